#pragma once
// MQTT wire primitives shared by the client engine and the local broker.
//
// Writers append to a byte vector; readers take a body and a cursor (a byte index into it) and
// move the cursor past what they read. A reader that returns nothing (nullopt / false) leaves the
// cursor of no further use. Every reader checks the body's bounds first, so a cursor that already
// lies beyond the end simply makes the next read fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/utf8.hpp"

namespace tarnwick::mqtt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Control packet types: the high four bits of the first byte of the fixed header.
enum class PacketType : std::uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
  auth = 15,
};

inline PacketType packet_type(std::uint8_t header) {
  return PacketType(header >> 4);
}
inline std::uint8_t packet_flags(std::uint8_t header) {
  return header & 0x0F;
}

// Largest value a variable byte integer can carry (four bytes of seven bits).
inline constexpr std::uint32_t kMaxVarint = 268'435'455;
// Largest MQTT string (its length is a 16-bit count).
inline constexpr std::size_t kMaxStringBytes = 65'535;

// --- writing -------------------------------------------------------------------------------

void put_u16(Bytes& out, std::uint16_t value);

// Appends value as a variable byte integer (0 is the single byte 00). value must not exceed
// kMaxVarint.
void put_varint(Bytes& out, std::uint32_t value);

// Number of bytes put_varint writes for value (1 to 4).
std::size_t varint_size(std::uint32_t value);

// Appends a 16-bit count and the bytes of text. text must hold at most kMaxStringBytes bytes;
// its UTF-8 validity is the caller's business.
void put_mqtt_string(Bytes& out, std::string_view text);

// A whole packet: the header byte, the body length as a variable byte integer, the body.
// body.size() must not exceed kMaxVarint.
Bytes encode_packet(std::uint8_t header, ByteView body);

// Size of the packet encode_packet would make of a body of body_size bytes, or nullopt when no
// packet can carry that many bytes.
std::optional<std::size_t> packet_size(std::size_t body_size);

// --- reading -------------------------------------------------------------------------------

std::optional<std::uint16_t> read_u16(ByteView body, std::size_t& cursor);

// A variable byte integer of at most four bytes; nullopt when the body ends inside it or a fourth
// byte still has its continuation bit set.
std::optional<std::uint32_t> read_varint(ByteView body, std::size_t& cursor);

// A 16-bit count and that many bytes, which must be valid UTF-8. An empty string is valid.
std::optional<std::string> read_mqtt_string(ByteView body, std::size_t& cursor);

// Moves the cursor past a property block (its variable byte integer length and that many bytes)
// without reading it. False when there is no byte for the length or the length is malformed. The
// cursor may end up beyond the body's end; later reads then fail.
bool skip_properties(ByteView body, std::size_t& cursor);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using system::is_valid_utf8;

}  // namespace tarnwick::mqtt
