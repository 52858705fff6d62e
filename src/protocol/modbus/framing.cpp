/*
 * Wraps a Modbus PDU into an application data unit and reads such units back. For TCP that means a
 * big-endian MBAP header; for RTU it means a leading slave address and a trailing CRC-16/MODBUS.
 * For a serial reader, rtu_reply_length can be called on a growing prefix until it yields a
 * length. Once that many bytes are in, rtu_crc_ok validates the whole frame. Header fields are
 * sent high byte first, and only the RTU CRC goes low byte first.
 */
#include "protocol/modbus/framing.hpp"

#include "codec/crc16.hpp"

namespace tarnwick::modbus::framing {

Bytes tcp_frame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
  // The length counts the unit byte plus the PDU. A 5-byte read PDU gives length 6 and a 12-byte
  // frame.
  const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
  Bytes out;
  out.reserve(kMbapHeaderSize + pdu.size());
  out.push_back(static_cast<std::uint8_t>(transaction >> 8));
  out.push_back(static_cast<std::uint8_t>(transaction & 0xFF));
  // Protocol identifier 0, two bytes.
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

MbapHeader read_mbap_header(std::span<const std::uint8_t> header) {
  auto get16 = [&](std::size_t at) {
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    return static_cast<std::uint16_t>((header[at] << 8) | header[at + 1]);
  };
  // The fields are at offsets 0, 2 and 4, and the unit is the single byte at 6.
  return MbapHeader{get16(0), get16(2), get16(4), header[6]};
}

Bytes rtu_frame(std::uint8_t slave, std::span<const std::uint8_t> pdu) {
  Bytes out;
  out.reserve(pdu.size() + 3);
  out.push_back(slave);
  out.insert(out.end(), pdu.begin(), pdu.end());
  // The CRC covers the slave address and the PDU, not the CRC bytes themselves.
  const std::uint16_t crc = codec::crc16_modbus(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

std::optional<std::size_t> rtu_reply_length(std::span<const std::uint8_t> head) {
  if (head.size() < 2) return std::nullopt;
  const std::uint8_t function = head[1];
  // A set high bit marks an exception reply, whose length is fixed whatever the function was.
  if (function & 0x80) return 5;  // address, function, exception code, CRC
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 23:
      if (head.size() < 3) return std::nullopt;
      // Address, function, byte count, data, CRC. A read of 10 registers has byte count 20, so 3 +
      // 20 + 2 = 25 bytes.
      return std::size_t{3} + head[2] + 2;
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;  // address, function, two 16-bit fields, CRC
    case 22:
      return 10;  // address, function, address, AND mask, OR mask, CRC
    default:
      // 0 differs from nullopt: nullopt asks for more bytes, while 0 says no length can be known.
      return 0;
  }
}

bool rtu_crc_ok(std::span<const std::uint8_t> frame) {
  // Four bytes is the smallest frame holding an address, a function code and the two CRC bytes.
  if (frame.size() < 4) return false;
  const std::uint16_t crc = codec::crc16_modbus(frame.first(frame.size() - 2));
  // The computed CRC is compared low byte first, matching the order rtu_frame writes it.
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace tarnwick::modbus::framing
