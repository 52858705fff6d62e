#pragma once
// Placeholder until the broker lands; its owner replaces this file.
#include <mutex>
#include <optional>

namespace tarnwick {

struct BrokerSlot {
  std::mutex mutex;
};

}  // namespace tarnwick
