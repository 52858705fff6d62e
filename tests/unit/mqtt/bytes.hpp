#pragma once
// Test helper: bytes written as hex text ("30 04 00 01"), so tables read like packet dumps.

#include "mqtt/wire.hpp"

#include <string_view>

namespace tarnwick::mqtt::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(std::uint8_t(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace tarnwick::mqtt::test
