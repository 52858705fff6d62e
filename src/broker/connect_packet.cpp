/*
 * Reads the protocol name, level and client identifier from a CONNECT body and builds the CONNACK
 * that accepts it, stepping over every other field by position.
 */
#include "broker/connect_packet.hpp"

#include <string_view>

namespace tarnwick::broker {

std::optional<ConnectPacket> parse_connect(mqtt::ByteView body) {
  std::size_t cursor = 0;
  const auto name_length = mqtt::read_u16(body, cursor);
  if (!name_length || 2 + std::size_t{*name_length} > body.size()) return std::nullopt;
  const std::size_t n = *name_length;
  if (2 + n >= body.size()) return std::nullopt;  // no level byte
  const std::string_view name(reinterpret_cast<const char*>(body.data()) + 2, n);
  if (name != "MQTT" && name != "MQIsdp") return std::nullopt;
  const std::uint8_t level = body[2 + n];
  if (level < 3 || level > 5 || 3 + n >= body.size()) return std::nullopt;
  // Past the connect flags and the keep alive, which may be missing: later reads check bounds.
  cursor = 6 + n;
  // The cursor has passed 2 length bytes, the name, the level, the flags and the keep alive: for
  // "MQTT" it is 6 + 4 = 10 before any level 5 properties.
  if (level == 5 && !mqtt::skip_properties(body, cursor)) return std::nullopt;
  auto client_id = mqtt::read_mqtt_string(body, cursor);
  return ConnectPacket{client_id ? std::move(*client_id) : std::string(), level};
}

mqtt::Bytes build_connack(std::uint8_t level) {
  // Level 5 adds a zero property length, so its remaining length is 3 instead of 2.
  if (level == 5) return {0x20, 0x03, 0x00, 0x00, 0x00};
  return {0x20, 0x02, 0x00, 0x00};
}

}  // namespace tarnwick::broker
