/*
 * Decodes UTF-8 one character at a time, falling back to single raw bytes. Trims white space as
 * judged on the characters that this decoding yields.
 */
#include "codec/utf8.hpp"

namespace tarnwick::codec {

Utf8Char next_utf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t start = pos;
  unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  char32_t code = 0;
  bool valid = length != 0 && start + length <= text.size();
  if (valid) {
    // A multibyte lead keeps only its low 7-length bits. For a two-byte lead, 0x7F >> 2 = 0x1F
    // keeps five bits.
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(start + i) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (byte(start + i) & 0x3F);
    }
  }
  // A bad or cut-short sequence consumes only its lead byte, so the bytes after it are decoded
  // afresh on the next call.
  if (!valid) {
    length = 1;
    code = lead;
  }
  pos = start + length;
  return {code, text.substr(start, length)};
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    if (is_white_space(next_utf8(text, pos).code)) continue;
    if (begin == text.size()) begin = at;
    end = pos;
  }
  // Empty or all-white-space text gives an empty view, because begin stays at size() and end stays
  // 0.
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace tarnwick::codec
