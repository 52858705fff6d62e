/*
 * Hands out MQTT packet identifiers in rotation from 1 to 65535, skipping those still in use,
 * until they are released.
 */
#include "protocol/mqtt/packet_ids.hpp"

namespace tarnwick::mqtt_client {

std::optional<std::uint16_t> PacketIds::allocate() {
  // kCount tries visit every identifier once, so a full set yields nullopt.
  for (std::size_t tries = 0; tries < kCount; ++tries) {
    // Wraps around: 65535 % 65535 + 1 = 1, and the initial 0 also gives 1, so 0 is never returned.
    last_ = static_cast<std::uint16_t>(last_ % kCount + 1);
    if (in_use_.insert(last_).second) return last_;
  }
  return std::nullopt;
}

}  // namespace tarnwick::mqtt_client
