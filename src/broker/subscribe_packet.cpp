/*
 * Parses the packet id and topic filters of SUBSCRIBE and UNSUBSCRIBE bodies, and builds the
 * SUBACK and UNSUBACK replies, adding the empty level 5 property length where needed. Both parsers
 * share one loop that differs only in the option bytes after each filter.
 */
#include "broker/subscribe_packet.hpp"

namespace tarnwick::broker {

namespace {

std::optional<FilterPacket> parse_filters(std::uint8_t level, mqtt::ByteView body,
                                          std::size_t options_bytes) {
  std::size_t cursor = 0;
  const auto packet_id = mqtt::read_u16(body, cursor);
  if (!packet_id) return std::nullopt;
  if (level == 5) {
    // At level 5 a body holding only the packet id lacks the property length, so it is refused.
    if (body.size() == 2 || !mqtt::skip_properties(body, cursor)) return std::nullopt;
  }
  FilterPacket packet{*packet_id, {}};
  while (cursor < body.size()) {
    auto filter = mqtt::read_mqtt_string(body, cursor);
    if (!filter) return std::nullopt;
    packet.filters.push_back(std::move(*filter));
    // The options byte is skipped unread; when the last filter lacks it, the cursor passes the end
    // and the loop stops with that filter kept.
    cursor += options_bytes;
  }
  return packet;
}

}  // namespace

std::optional<SubscribePacket> parse_subscribe(std::uint8_t level, mqtt::ByteView body) {
  return parse_filters(level, body, 1);
}

std::optional<UnsubscribePacket> parse_unsubscribe(std::uint8_t level, mqtt::ByteView body) {
  return parse_filters(level, body, 0);
}

mqtt::Bytes build_suback(std::uint8_t level, std::uint16_t packet_id, mqtt::ByteView codes) {
  mqtt::Bytes body;
  // Two bytes of packet id plus the level 5 property length.
  body.reserve(3 + codes.size());
  mqtt::put_u16(body, packet_id);
  if (level == 5) body.push_back(0x00);
  body.insert(body.end(), codes.begin(), codes.end());
  return mqtt::encode_packet(0x90, body);
}

mqtt::Bytes build_unsuback(std::uint8_t level, std::uint16_t packet_id, std::size_t filters) {
  mqtt::Bytes body;
  mqtt::put_u16(body, packet_id);
  if (level == 5) {
    body.push_back(0x00);
    // One 0x00 reason code per filter after the zero property length: three filters give a
    // six-byte body.
    body.insert(body.end(), filters, 0x00);
  }
  return mqtt::encode_packet(0xB0, body);
}

}  // namespace tarnwick::broker
