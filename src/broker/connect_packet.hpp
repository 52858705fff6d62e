#pragma once

#include "mqtt/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::broker {

struct ConnectPacket {
  std::string client_id;            // empty when the CONNECT carries none that can be read
  std::uint8_t protocol_level = 0;  // 3, 4 or 5

  bool operator==(const ConnectPacket&) const = default;
};

// Reads only what the broker uses: the protocol name ("MQTT" or "MQIsdp", with any of the three
// levels), the level, and the client identifier. Flags, keep alive, will and credentials are not
// looked at. nullopt refuses the connection.
std::optional<ConnectPacket> parse_connect(mqtt::ByteView body);

// The CONNACK that accepts every client: no session present, return or reason code 0.
mqtt::Bytes build_connack(std::uint8_t level);

}  // namespace tarnwick::broker
