#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::json {

// The UTF-8 sequence starting at s[i] (s[i] >= 0x80): its length when valid, else 0 and, in
// *bad, the length of its longest valid prefix (at least 1), which becomes one U+FFFD.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  unsigned lead = at(0);
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned c = at(k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace tarnwick::json
