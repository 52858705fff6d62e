/*
 * Computes CRC-16/MODBUS one byte at a time. It uses a table, built at compile time, that holds
 * the eight bit-steps of every byte value.
 */
#include "codec/crc16.hpp"

#include <array>

namespace tarnwick::codec {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  // The low byte of crc, XORed with the input byte, picks the table entry, and the high byte
  // shifts down to meet it. An empty span returns 0xFFFF unchanged.
  for (std::uint8_t byte : bytes) crc = (crc >> 8) ^ kTable[(crc ^ byte) & 0xFF];
  return crc;
}

}  // namespace tarnwick::codec
