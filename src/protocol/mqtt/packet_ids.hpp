#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace tarnwick::mqtt_client {

// The packet identifiers of the requests in flight. Identifiers run 1 to 65535 and then start at
// 1 again (0 is no identifier at all); one still in flight is skipped, so two requests never
// share one.
class PacketIds {
 public:
  static constexpr std::size_t kCount = 65535;

  // The next free identifier after the last one given, or none while all 65535 are in flight.
  std::optional<std::uint16_t> allocate();
  void release(std::uint16_t id) { in_use_.erase(id); }
  bool all_in_use() const { return in_use_.size() >= kCount; }

 private:
  std::unordered_set<std::uint16_t> in_use_;
  std::uint16_t last_ = 0;
};

}  // namespace tarnwick::mqtt_client
