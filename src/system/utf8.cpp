/*
 * Checks, repairs and trims UTF-8 text. Each function steps sequence by sequence with
 * utf8_sequence_length, which also decides how many bytes an ill-formed spot covers.
 */
#include "system/utf8.hpp"

#include <cstdint>

namespace tarnwick::system {

namespace {

// Decodes the code point of a valid sequence.
char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (length == 1) return byte(i);
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = byte(i) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  return cp;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // The output can outgrow this reservation, since one bad byte becomes the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = utf8_sequence_length(bytes, i, prefix);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = utf8_sequence_length(bytes, i, prefix);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t prefix = 0;
    const std::size_t length = utf8_sequence_length(text, begin, prefix);
    // Stops at the first ill-formed sequence, so decode only ever sees valid ones.
    if (length == 0 || !is_white_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t prefix = 0;
    const std::size_t length = utf8_sequence_length(text, start, prefix);
    // The length test stops at a lead byte whose sequence does not end exactly at end, as with
    // stray continuation bytes. Example: "a" followed by E3 80 80 steps back to index 1, finds
    // length 3, decodes U+3000 and trims to "a".
    if (length != end - start || !is_white_space(decode(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarnwick::system
