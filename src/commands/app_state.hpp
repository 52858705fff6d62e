#pragma once

#include "broker/broker_slot.hpp"
#include "registry/session_table.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <mutex>

namespace tarnwick {

// The one state value that every command shares. Created once by run() and never moved.
struct AppState {
  explicit AppState(std::unique_ptr<Runtime> session_runtime)
      : runtime_handle(session_runtime->executor()), runtime(std::move(session_runtime)) {}
  // The registry's senders and the broker's stop go while the runtime still exists: dropping a
  // sender wakes its session, the stop wakes the accept loop, and both wake-ups must reach a live
  // io_context. The stop also shuts the loop's listening socket down by its descriptor number,
  // which is the loop's only while the runtime holds the loop: once the runtime is gone the socket
  // is closed and the number may name another file. The members alone would destroy the runtime
  // first.
  ~AppState() {
    {
      std::lock_guard lock(sessions.mutex);
      sessions.senders.clear();
    }
    std::lock_guard lock(broker.mutex);
    if (broker.handle) broker.handle->shutdown.send();
  }

  // What the session registry works on.
  operator session::SessionHost() { return {sessions, runtime_handle, runtime.get()}; }

  SessionTable sessions;
  asio::io_context::executor_type runtime_handle;
  BrokerSlot broker;
  // Held for the life of the process so the session runtime's threads stay alive.
  std::unique_ptr<Runtime> runtime;
};

}  // namespace tarnwick
