/*
 * Builds and reads MQTT PUBLISH packets. publish_header and publish_flags map the flags to and
 * from the first header byte. encode_publish writes the header, the body length, the topic, an
 * optional packet id, the level-5 empty property block and the payload, and parse_publish reads
 * the body back. publish_packet_size adds up the same parts as encode_publish, so a size check
 * made beforehand matches what is later written.
 */
#include "mqtt/publish.hpp"

namespace tarnwick::mqtt {

std::uint8_t publish_header(PublishFlags flags) {
  // Example: qos 1 with retain and no dup gives 0x30 | 0x02 | 0x01 = 0x33; masking qos to two bits
  // keeps it out of the type nibble.
  return std::uint8_t(0x30 | (flags.dup ? 0x08 : 0) | (flags.qos & 0x03) << 1 |
                      (flags.retain ? 0x01 : 0));
}

PublishFlags publish_flags(std::uint8_t header) {
  // The type nibble is ignored, so any header byte yields flags, and a raw qos of 3 comes back as
  // 3.
  return {std::uint8_t((header >> 1) & 0x03), (header & 0x01) != 0, (header & 0x08) != 0};
}

std::optional<std::size_t> publish_packet_size(std::uint8_t level, std::size_t topic_bytes,
                                               bool has_packet_id, std::size_t payload_bytes) {
  // Limiting each part first keeps the sum below far from size_t overflow; packet_size then checks
  // the whole body.
  if (topic_bytes > kMaxStringBytes || payload_bytes > kMaxVarint) return std::nullopt;
  // The 2 is the topic's length prefix, and at level 5 the 1 is the empty property block's single
  // 00 byte. Example: a 5-byte topic, a packet id, level 5 and a 10-byte payload give 2+5+2+1+10 =
  // 20.
  const std::size_t body =
      2 + topic_bytes + (has_packet_id ? 2 : 0) + (level == kLevel5 ? 1 : 0) + payload_bytes;
  return packet_size(body);
}

Bytes encode_publish(std::uint8_t level, PublishFlags flags, std::string_view topic,
                     std::optional<std::uint16_t> packet_id, ByteView payload) {
  const std::size_t body_size =
      2 + topic.size() + (packet_id ? 2 : 0) + (level == kLevel5 ? 1 : 0) + payload.size();
  Bytes out;
  // Reserving the exact final size lets the appends below run without reallocating.
  out.reserve(1 + varint_size(std::uint32_t(body_size)) + body_size);
  out.push_back(publish_header(flags));
  put_varint(out, std::uint32_t(body_size));
  put_mqtt_string(out, topic);
  if (packet_id) put_u16(out, *packet_id);
  if (level == kLevel5) out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<PublishPacket> parse_publish(std::uint8_t level, std::uint8_t qos, ByteView body) {
  std::size_t cursor = 0;
  PublishPacket packet;
  auto topic = read_mqtt_string(body, cursor);
  if (!topic) return std::nullopt;
  packet.topic = std::move(*topic);
  // qos is the raw header field, so a value of 3 also makes a packet id required.
  if (qos != 0) {
    packet.packet_id = read_u16(body, cursor);
    if (!packet.packet_id) return std::nullopt;
  }
  if (level == kLevel5 && !skip_properties(body, cursor)) return std::nullopt;
  // skip_properties can leave the cursor past the end when the declared length exceeds the body;
  // this test keeps the assign below in range.
  if (cursor > body.size()) return std::nullopt;
  // Everything after the properties is payload, which may be empty.
  packet.payload.assign(body.begin() + cursor, body.end());
  return packet;
}

}  // namespace tarnwick::mqtt
