#pragma once
// The broker reads PUBLISH with the shared layout (mqtt::parse_publish) and sends every delivery
// the same way: QoS 0, no packet id, DUP and RETAIN clear, whatever the publisher asked for.

#include "mqtt/publish.hpp"

#include <string_view>

namespace tarnwick::broker {

using mqtt::parse_publish;
using mqtt::PublishPacket;

mqtt::Bytes build_publish(std::uint8_t level, std::string_view topic, mqtt::ByteView payload);

}  // namespace tarnwick::broker
