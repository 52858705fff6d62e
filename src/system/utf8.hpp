#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::system {

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when it is ill-formed (no
// overlong forms, no surrogates, nothing above U+10FFFF); `valid_prefix` then receives the length
// of its maximal ill-formed subpart (at least 1), which stands for one U+FFFD. Inline: the JSON
// reader and writer call it for every non-ASCII character.
inline std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i,
                                        std::size_t& valid_prefix) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    valid_prefix = k + 1;
  }
  return length;
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (so "\xE2\x82" gives one U+FFFD and "\xFF\xFF" two).
std::string utf8_lossy(std::string_view bytes);

// Strict UTF-8, as utf8_sequence_length reads it.
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space characters (U+3000 included).
bool is_white_space(char32_t code);

// Removes Unicode white space at both ends of a valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tarnwick::system
