#pragma once
// The short fixed replies. Their bytes are the same at every protocol level: a level 5 client
// reads a missing reason code as success.

#include "mqtt/wire.hpp"

#include <cstdint>
#include <optional>

namespace tarnwick::broker {

mqtt::Bytes build_puback(std::uint16_t packet_id);
// A QoS 2 publication: PUBREC when it arrives, PUBCOMP when its PUBREL does.
mqtt::Bytes build_pubrec(std::uint16_t packet_id);
mqtt::Bytes build_pubcomp(std::uint16_t packet_id);
mqtt::Bytes build_pingresp();

// The packet id of a PUBREL body; a level 5 reason code and properties after it are not read.
std::optional<std::uint16_t> parse_pubrel(mqtt::ByteView body);

}  // namespace tarnwick::broker
