#pragma once

#include <cstddef>
#include <string_view>

#include "system/utf8.hpp"

namespace tarnwick::codec {

// One character of a UTF-8 text: its code point and the bytes it was written with.
struct Utf8Char {
  char32_t code = 0;
  std::string_view text;
};

// Decodes the character at pos and advances pos past it. A byte that does not start a valid
// sequence is taken as a character of its own, so every input is consumed.
Utf8Char next_utf8(std::string_view text, std::size_t& pos);

using system::is_white_space;

// text without white space at either end. Unlike system::trim_unicode_whitespace it reads the
// text as next_utf8 does, so it also takes a lone byte such as 0x85 or 0xA0 for white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwick::codec
