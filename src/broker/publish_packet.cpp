/*
 * Encodes the broker's outgoing PUBLISH packets, either whole or as only the bytes that come
 * before the payload.
 */
#include "broker/publish_packet.hpp"

namespace tarnwick::broker {

mqtt::Bytes build_publish(std::uint8_t level, std::string_view topic, mqtt::ByteView payload) {
  return mqtt::encode_publish(level, mqtt::PublishFlags{}, topic, std::nullopt, payload);
}

mqtt::Bytes build_publish_head(std::uint8_t level, std::string_view topic,
                               std::size_t payload_size) {
  // 2 length bytes, the topic, a zero property length on level 5, then the payload: topic "a/b"
  // with 10 payload bytes at level 4 gives 15, and a head of 1 + 1 + 5 = 7 bytes.
  const std::size_t body_size = 2 + topic.size() + (level == mqtt::kLevel5 ? 1 : 0) + payload_size;
  mqtt::Bytes head;
  head.reserve(1 + mqtt::varint_size(std::uint32_t(body_size)) + body_size - payload_size);
  head.push_back(mqtt::publish_header(mqtt::PublishFlags{}));
  mqtt::put_varint(head, std::uint32_t(body_size));
  mqtt::put_mqtt_string(head, topic);
  if (level == mqtt::kLevel5) head.push_back(0x00);
  return head;
}

}  // namespace tarnwick::broker
