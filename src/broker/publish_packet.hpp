#pragma once
// The broker reads PUBLISH with the shared layout (mqtt::parse_publish) and sends every delivery
// the same way: QoS 0, no packet id, DUP and RETAIN clear, whatever the publisher asked for.

#include "mqtt/publish.hpp"

#include <cstddef>
#include <string_view>

namespace tarnwick::broker {

using mqtt::parse_publish;
using mqtt::PublishPacket;

mqtt::Bytes build_publish(std::uint8_t level, std::string_view topic, mqtt::ByteView payload);

// Everything of that packet but its payload, for writing the payload from where it is kept.
mqtt::Bytes build_publish_head(std::uint8_t level, std::string_view topic,
                               std::size_t payload_size);

}  // namespace tarnwick::broker
