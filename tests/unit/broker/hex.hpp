/*
 * Converts between byte vectors and space-separated hex text for the broker tests, in both
 * directions.
 */
#pragma once

#include "mqtt/wire.hpp"

#include <string>
#include <string_view>

namespace tarnwick::broker::test {

// "30 05 00 01" → bytes; spaces are ignored.
inline mqtt::Bytes hex(std::string_view text) {
  mqtt::Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    // Setting bit 0x20 lower-cases a letter, so 'A' and 'a' both give 10. A lone final digit stays
    // in high and is dropped.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(std::uint8_t(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

// Writes upper-case pairs joined by single spaces, e.g. {0x30, 0x05} gives "30 05".
inline std::string to_hex(const mqtt::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tarnwick::broker::test
