#pragma once
// The broker's place in AppState: the status its start answered and the sending end of its stop
// signal, nothing else, so the commands can only read the status and signal the stop.

#include "broker/listener.hpp"
#include "broker/stop_signal.hpp"
#include "model/payloads.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace tarnwick {

struct BrokerHandle {
  BrokerStatus status;
  broker::StopSender shutdown;
};

struct BrokerSlot {
  std::mutex mutex;
  std::optional<BrokerHandle> handle;
  // Set when a holder of mutex failed while holding it; every command then refuses the slot.
  bool unusable = false;
  // Held for the whole of a start (never by stop or status): a second start waits, then finds
  // the first one's handle instead of listening beside it.
  std::mutex start_mutex;
  // Where a start listens. Only a test harness changes it, before the first start.
  std::string bind_host{broker::kBindAllInterfaces};
};

}  // namespace tarnwick
