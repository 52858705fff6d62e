#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::codec {

// One character of a UTF-8 text: its code point and the bytes it was written with.
struct Utf8Char {
  char32_t code = 0;
  std::string_view text;
};

// Decodes the character at pos and advances pos past it. A byte that does not start a valid
// sequence is taken as a character of its own, so every input is consumed.
Utf8Char next_utf8(std::string_view text, std::size_t& pos);

// The Unicode White_Space characters.
bool is_white_space(char32_t code);

// text without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwick::codec
