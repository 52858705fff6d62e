#pragma once
// Placeholder until the session registry lands; its owner replaces this file.
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnwick {

struct SessionTable {
  std::mutex mutex;
};

}  // namespace tarnwick
