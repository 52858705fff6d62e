#pragma once
// The PUBLISH packet, for both directions and for protocol levels 3, 4 and 5.
//
// Layout: header 0x30 | DUP << 3 | QoS << 1 | RETAIN; body = topic (MQTT string), packet id
// (two bytes, only when QoS is not 0), at level 5 a property block, then the payload (the rest).

#include "mqtt/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::mqtt {

inline constexpr std::uint8_t kLevel5 = 5;

struct PublishFlags {
  std::uint8_t qos = 0;  // 0 to 2
  bool retain = false;
  bool dup = false;

  bool operator==(const PublishFlags&) const = default;
};

std::uint8_t publish_header(PublishFlags flags);

// The flags of a PUBLISH header byte. qos is the raw two-bit field (3 is possible on the wire).
PublishFlags publish_flags(std::uint8_t header);

// The parsed body of a PUBLISH; every field owns its bytes.
struct PublishPacket {
  std::string topic;
  std::optional<std::uint16_t> packet_id;  // present exactly when the header's QoS is not 0
  Bytes payload;

  bool operator==(const PublishPacket&) const = default;
};

// Size of the whole packet encode_publish makes (fixed header included), or nullopt when no
// packet could carry it. Lets a sender refuse an oversized message before building it.
std::optional<std::size_t> publish_packet_size(std::uint8_t level, std::size_t topic_bytes,
                                               bool has_packet_id, std::size_t payload_bytes);

// A whole PUBLISH packet. The topic must hold at most kMaxStringBytes bytes and the packet must
// fit (publish_packet_size is not nullopt); a packet id is written when one is given, which the
// caller gives exactly when flags.qos is not 0. At level 5 an empty property block is written.
Bytes encode_publish(std::uint8_t level, PublishFlags flags, std::string_view topic,
                     std::optional<std::uint16_t> packet_id, ByteView payload);

// Reads a PUBLISH body. qos comes from the header (0 to 3; anything but 0 means a packet id
// follows the topic). The topic must be valid UTF-8; it is not checked for wildcards. At level 5
// the property block must be present and is skipped unread. nullopt when the body does not fit.
std::optional<PublishPacket> parse_publish(std::uint8_t level, std::uint8_t qos, ByteView body);

}  // namespace tarnwick::mqtt
