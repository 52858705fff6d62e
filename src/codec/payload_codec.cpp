/*
 * Turns typed payloads into bytes. encode_payload picks the hex or the text reader by mode,
 * refuses an empty result and, if asked, appends the CRC low byte first. The text reader copies
 * runs between backslashes and turns each escape into one byte. The hex reader walks UTF-8
 * characters, pairing digits high then low. Each reader stops at its first error and returns that
 * message.
 */
#include "codec/payload_codec.hpp"

#include "codec/crc16.hpp"
#include "codec/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::codec {

namespace {

using Result = std::expected<std::vector<std::uint8_t>, std::string>;

// Gives the digit's value in either case, or -1 for anything else, including every non-ASCII code
// point.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Lists what may stand between hex digits: Unicode white space, comma, underscore and the
// fullwidth comma U+FF0C.
bool is_separator(char32_t c) {
  return is_white_space(c) || c == U',' || c == U'_' || c == U'\uFF0C';
}

// The escapes \0, \\, \n, \r and \t each give one fixed byte, and \xHH gives one byte from two hex
// digits. Any other escape, or one cut short, fails the whole payload.
Result encode_text(std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  std::size_t pos = 0;
  while (pos < payload.size()) {
    // Everything up to the next backslash goes out as it stands. A backslash byte is never part
    // of a longer UTF-8 sequence, so the run ends exactly where a character-wise walk would stop.
    const std::size_t escape_at = std::min(payload.find('\\', pos), payload.size());
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
               payload.begin() + static_cast<std::ptrdiff_t>(escape_at));
    pos = escape_at;
    if (pos == payload.size()) break;
    ++pos;
    // A lone backslash at the very end is an error, not a literal byte.
    if (pos >= payload.size()) return std::unexpected("转义序列不完整");
    Utf8Char escape = next_utf8(payload, pos);
    switch (escape.code) {
      case U'0':
        out.push_back(0x00);
        continue;
      case U'\\':
        out.push_back(0x5C);
        continue;
      case U'n':
        out.push_back(0x0A);
        continue;
      case U'r':
        out.push_back(0x0D);
        continue;
      case U't':
        out.push_back(0x09);
        continue;
      case U'x':
        break;
      default:
        return std::unexpected(fmt::format("不支持的转义 \\{}", escape.text));
    }
    // \x always consumes exactly two characters, whatever they are.
    std::size_t digits_start = pos;
    if (pos >= payload.size()) return std::unexpected("\\x 需要两位十六进制");
    Utf8Char high = next_utf8(payload, pos);
    if (pos >= payload.size()) return std::unexpected("\\x 需要两位十六进制");
    Utf8Char low = next_utf8(payload, pos);
    int h = hex_value(high.code);
    int l = hex_value(low.code);
    // The message quotes both characters as written: "\x4g" gives h = 4 and l = -1, and reports
    // \x4g.
    if (h < 0 || l < 0)
      return std::unexpected(
          fmt::format("无效转义 \\x{}", payload.substr(digits_start, pos - digits_start)));
    // Example: "\x4A" gives 4 << 4 | 10 = 0x4A.
    out.push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return out;
}

Result encode_hex(std::string_view payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() / 2);
  int pending = -1;  // the high digit of a byte not yet complete
  std::size_t pos = 0;
  while (pos < payload.size()) {
    Utf8Char c = next_utf8(payload, pos);
    if (is_separator(c.code)) continue;
    // A 0 directly followed by x or X is dropped along with the x, even in mid-number. So "10x2"
    // reads 1, then 2, and gives the byte 0x12.
    if (c.code == U'0' && pos < payload.size() && (payload[pos] == 'x' || payload[pos] == 'X')) {
      ++pos;  // a 0x prefix goes wherever it stands
      continue;
    }
    int digit = hex_value(c.code);
    if (digit < 0) return std::unexpected(fmt::format("HEX 中有无法识别的字符: {}", c.text));
    if (pending < 0) {
      pending = digit;
    } else {
      // Digits pair across separators: "1 2" yields 0x12, just as "12" does.
      out.push_back(static_cast<std::uint8_t>(pending << 4 | digit));
      pending = -1;
    }
  }
  // An odd number of digits leaves a high digit unpaired, which is an error; no byte is padded.
  if (pending >= 0) return std::unexpected("HEX 位数必须是偶数");
  return out;
}

}  // namespace

Result encode_payload(std::string_view mode, std::string_view payload, bool append_crc16) {
  Result bytes;
  if (mode == "hex") {
    bytes = encode_hex(payload);
  } else if (mode == "ascii") {
    bytes = encode_text(payload);
  } else {
    return std::unexpected(fmt::format("未知编码: {}", mode));
  }
  if (!bytes) return bytes;
  // The empty check runs before the CRC, so an empty payload is refused even when a CRC was asked
  // for.
  if (bytes->empty()) return std::unexpected("发送内容为空");
  if (append_crc16) {
    std::uint16_t crc = crc16_modbus(*bytes);
    // The low byte goes first: a CRC of 0x1234 appends 0x34, then 0x12.
    bytes->push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes->push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return bytes;
}

}  // namespace tarnwick::codec
