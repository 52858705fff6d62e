/*
 * Implements the big-endian, variable-length and length-prefixed encodings that MQTT packets are
 * built from, with the matching readers. Writers append to the caller's vector. Readers move the
 * caller's cursor past what they consume, and a failing reader may already have moved it. Each
 * reader tests bounds before indexing, so a parser can chain them and stop at the first nullopt.
 */
#include "mqtt/wire.hpp"

namespace tarnwick::mqtt {

void put_u16(Bytes& out, std::uint16_t value) {
  // Big-endian order puts the high byte first, so 0x1234 becomes 12 34.
  out.push_back(std::uint8_t(value >> 8));
  out.push_back(std::uint8_t(value & 0xFF));
}

void put_varint(Bytes& out, std::uint32_t value) {
  do {
    // Each byte holds seven value bits, lowest group first, and the high bit marks that another
    // byte follows. Example: 300 is written as AC 02 (0x2C | 0x80, then 2).
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::size_t varint_size(std::uint32_t value) {
  // The thresholds 2^7, 2^14 and 2^21 match the number of bytes put_varint emits, so the two
  // always agree.
  if (value < 128) return 1;
  if (value < 16'384) return 2;
  if (value < 2'097'152) return 3;
  return 4;
}

void put_mqtt_string(Bytes& out, std::string_view text) {
  // The count is cast to 16 bits, which is why text must hold at most kMaxStringBytes bytes.
  put_u16(out, std::uint16_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

Bytes encode_packet(std::uint8_t header, ByteView body) {
  Bytes out;
  out.reserve(1 + varint_size(std::uint32_t(body.size())) + body.size());
  out.push_back(header);
  put_varint(out, std::uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<std::size_t> packet_size(std::size_t body_size) {
  // Example: a 200-byte body needs a 2-byte length, giving 1 + 2 + 200 = 203.
  if (body_size > kMaxVarint) return std::nullopt;
  return 1 + varint_size(std::uint32_t(body_size)) + body_size;
}

std::optional<std::uint16_t> read_u16(ByteView body, std::size_t& cursor) {
  // Testing cursor first stops the unsigned subtraction from wrapping when the cursor already lies
  // past the end.
  if (cursor >= body.size() || body.size() - cursor < 2) return std::nullopt;
  std::uint16_t value = std::uint16_t(body[cursor] << 8 | body[cursor + 1]);
  cursor += 2;
  return value;
}

std::optional<std::uint32_t> read_varint(ByteView body, std::size_t& cursor) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (cursor >= body.size()) return std::nullopt;
    std::uint8_t byte = body[cursor++];
    // Byte i contributes its seven bits at position 7*i, mirroring the order put_varint writes.
    value |= std::uint32_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // If the fourth byte still has its continuation bit set, a fifth byte would be needed, which the
  // format does not allow.
  return std::nullopt;
}

std::optional<std::string> read_mqtt_string(ByteView body, std::size_t& cursor) {
  auto count = read_u16(body, cursor);
  // Because read_u16 succeeded, the cursor lies within the body, so this subtraction cannot wrap.
  if (!count || body.size() - cursor < *count) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(body.data() + cursor), *count);
  if (!is_valid_utf8(text)) return std::nullopt;
  // The cursor passes the string only after the UTF-8 check succeeds.
  cursor += *count;
  return text;
}

bool skip_properties(ByteView body, std::size_t& cursor) {
  auto length = read_varint(body, cursor);
  if (!length) return false;
  // No bounds check happens here: an overlong length leaves the cursor past the end, and callers
  // must test for that before slicing.
  cursor += *length;
  return true;
}

}  // namespace tarnwick::mqtt
