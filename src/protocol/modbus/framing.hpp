#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Application data units: a PDU wrapped for TCP (MBAP header) or for a serial line (RTU).
namespace tarnwick::modbus::framing {

using Bytes = std::vector<std::uint8_t>;

// MBAP: transaction id, protocol id 0, length of what follows (unit + PDU), unit identifier.
inline constexpr std::size_t kMbapHeaderSize = 7;
// A PDU holds at most 253 bytes, so the length field is 2 (unit + function) to 254.
inline constexpr std::uint16_t kMbapMinLength = 2;
inline constexpr std::uint16_t kMbapMaxLength = 254;

struct MbapHeader {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;
  std::uint8_t unit = 0;
};

Bytes tcp_frame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu);
// `header` holds at least kMbapHeaderSize bytes.
MbapHeader read_mbap_header(std::span<const std::uint8_t> header);

// Slave address, PDU, CRC-16/MODBUS low byte first.
Bytes rtu_frame(std::uint8_t slave, std::span<const std::uint8_t> pdu);

// The whole length of an RTU reply (address to CRC) as far as its first bytes tell it: two bytes
// decide exception replies and writes, a read needs its byte count (the third byte). Gives
// nullopt while more bytes are needed, and 0 for a function code no request of ours can get.
std::optional<std::size_t> rtu_reply_length(std::span<const std::uint8_t> head);

// Whether the CRC at the end of a whole RTU frame matches its contents.
bool rtu_crc_ok(std::span<const std::uint8_t> frame);

}  // namespace tarnwick::modbus::framing
