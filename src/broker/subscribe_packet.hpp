#pragma once

#include "mqtt/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::broker {

// SUBSCRIBE and UNSUBSCRIBE share this shape; the requested options are not kept.
struct FilterPacket {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;  // in packet order; may be empty

  bool operator==(const FilterPacket&) const = default;
};
using SubscribePacket = FilterPacket;
using UnsubscribePacket = FilterPacket;

// nullopt when any filter does not fit the body or is not UTF-8 (no filter of the packet is
// kept). A last filter missing its options byte is still taken.
std::optional<SubscribePacket> parse_subscribe(std::uint8_t level, mqtt::ByteView body);
std::optional<UnsubscribePacket> parse_unsubscribe(std::uint8_t level, mqtt::ByteView body);

// The broker grants QoS 0 to every filter, so the callers pass one 0x00 per filter.
mqtt::Bytes build_suback(std::uint8_t level, std::uint16_t packet_id, mqtt::ByteView codes);
// At level 5 one success reason per filter, whether or not the filter was subscribed.
mqtt::Bytes build_unsuback(std::uint8_t level, std::uint16_t packet_id, std::size_t filters);

}  // namespace tarnwick::broker
