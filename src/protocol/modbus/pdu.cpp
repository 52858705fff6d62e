/*
 * Builds Modbus request PDUs, each a function code followed by big-endian 16-bit fields. Also
 * checks a reply PDU against the request it answers: an exception reply becomes an Exception
 * failure and any other mismatch a Protocol failure. reply_bits and reply_registers index the
 * reply without checks of their own. They rely on check_reply having already matched the byte
 * count and length to the request.
 */
#include "protocol/modbus/pdu.hpp"

#include <fmt/format.h>

namespace tarnwick::modbus::pdu {
namespace {

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool is_bit_read(std::uint8_t function) {
  return function == 1 || function == 2;
}
bool is_register_read(std::uint8_t function) {
  return function == 3 || function == 4 || function == 23;
}

// The data bytes a read reply must carry for what the request asked.
std::size_t expected_data_bytes(std::span<const std::uint8_t> request) {
  // The quantity sits at bytes 3 and 4 of a read request, after the function code and the address.
  const std::uint16_t quantity = get16(request, 3);
  // For example, 10 coils need (10 + 7) / 8 = 2 data bytes, and 10 registers need 20.
  return is_bit_read(request[0]) ? (quantity + 7u) / 8u : quantity * 2u;
}

}  // namespace

Bytes read_request(std::uint8_t function, std::uint16_t address, std::uint16_t quantity) {
  Bytes out{function};
  put16(out, address);
  put16(out, quantity);
  return out;
}

Bytes write_single_coil_request(std::uint16_t address, bool value) {
  Bytes out{5};
  put16(out, address);
  // ON is sent as 0xFF00 and OFF as 0x0000.
  put16(out, value ? 0xFF00 : 0x0000);
  return out;
}

Bytes write_single_register_request(std::uint16_t address, std::uint16_t value) {
  Bytes out{6};
  put16(out, address);
  put16(out, value);
  return out;
}

Bytes write_multiple_coils_request(std::uint16_t address, const std::vector<bool>& coils) {
  // For example, 10 coils round up to 2 bytes.
  const std::size_t byte_count = (coils.size() + 7) / 8;
  Bytes out{15};
  out.reserve(6 + byte_count);
  put16(out, address);
  put16(out, static_cast<std::uint16_t>(coils.size()));
  out.push_back(static_cast<std::uint8_t>(byte_count));
  const std::size_t first = out.size();
  out.resize(first + byte_count, 0);
  for (std::size_t i = 0; i < coils.size(); ++i) {
    // Coil i goes into bit i % 8 of byte i / 8, lowest bit first. Coil 9, for instance, sets bit 1
    // of the second byte.
    if (coils[i]) out[first + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

Bytes write_multiple_registers_request(std::uint16_t address,
                                       std::span<const std::uint16_t> values) {
  Bytes out{16};
  out.reserve(6 + values.size() * 2);
  put16(out, address);
  put16(out, static_cast<std::uint16_t>(values.size()));
  // The byte count is two per register.
  out.push_back(static_cast<std::uint8_t>(values.size() * 2));
  for (std::uint16_t value : values) put16(out, value);
  return out;
}

Bytes mask_write_register_request(std::uint16_t address, std::uint16_t and_mask,
                                  std::uint16_t or_mask) {
  Bytes out{22};
  put16(out, address);
  put16(out, and_mask);
  put16(out, or_mask);
  return out;
}

Bytes read_write_registers_request(std::uint16_t read_address, std::uint16_t read_quantity,
                                   std::uint16_t write_address,
                                   std::span<const std::uint16_t> values) {
  // The layout is read address, read quantity, write address, write quantity, byte count, then the
  // values.
  Bytes out{23};
  out.reserve(10 + values.size() * 2);
  put16(out, read_address);
  put16(out, read_quantity);
  put16(out, write_address);
  put16(out, static_cast<std::uint16_t>(values.size()));
  out.push_back(static_cast<std::uint8_t>(values.size() * 2));
  for (std::uint16_t value : values) put16(out, value);
  return out;
}

std::expected<void, ModbusFailure> check_reply(std::span<const std::uint8_t> request,
                                               std::span<const std::uint8_t> reply) {
  const std::uint8_t function = request[0];
  if (reply.empty()) return std::unexpected(ModbusFailure::protocol("empty reply"));
  // An exception reply is the function code with its high bit set, followed by the exception code.
  if (reply[0] == (function | 0x80)) {
    if (reply.size() != 2) {
      return std::unexpected(ModbusFailure::protocol(
          fmt::format("exception reply of {} bytes, expected 2", reply.size())));
    }
    return std::unexpected(ModbusFailure::exception(reply[1]));
  }
  if (reply[0] != function) {
    return std::unexpected(ModbusFailure::protocol(
        fmt::format("reply has function code {}, expected {}", reply[0], function)));
  }
  if (is_bit_read(function) || is_register_read(function)) {
    const std::size_t expected = expected_data_bytes(request);
    // The size is tested before reply[1] is read as the byte count.
    if (reply.size() < 2)
      return std::unexpected(ModbusFailure::protocol("reply without byte count"));
    if (reply[1] != expected) {
      return std::unexpected(ModbusFailure::protocol(
          fmt::format("reply byte count {}, expected {}", reply[1], expected)));
    }
    // The whole reply is the function code, the byte count and exactly that many data bytes.
    if (reply.size() != 2 + expected) {
      return std::unexpected(ModbusFailure::protocol(
          fmt::format("reply of {} bytes for a byte count of {}", reply.size(), expected)));
    }
    return {};
  }
  // Writes echo the request (5, 6, 22) or its address and quantity (15, 16).
  const std::size_t echoed = (function == 15 || function == 16) ? 5 : request.size();
  // std::equal reads as many request bytes as the reply holds, which the size test just above
  // bounds to echoed.
  if (reply.size() != echoed || !std::equal(reply.begin(), reply.end(), request.begin())) {
    return std::unexpected(ModbusFailure::protocol(
        fmt::format("reply of function {} does not echo the request", function)));
  }
  return {};
}

std::vector<bool> reply_bits(std::span<const std::uint8_t> reply, std::uint16_t quantity) {
  std::vector<bool> bits(quantity);
  // Spare bits in the last data byte, beyond quantity, are ignored.
  for (std::size_t i = 0; i < quantity; ++i) bits[i] = (reply[2 + i / 8] >> (i % 8)) & 1u;
  return bits;
}

std::vector<std::uint16_t> reply_registers(std::span<const std::uint8_t> reply) {
  // The register count comes from the reply length less the function code and byte count, so a
  // 22-byte reply gives 10 registers.
  std::vector<std::uint16_t> values((reply.size() - 2) / 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = get16(reply, 2 + 2 * i);
  return values;
}

}  // namespace tarnwick::modbus::pdu
