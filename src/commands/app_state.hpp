#pragma once

#include "runtime/runtime.hpp"
#include "broker/broker_slot.hpp"
#include "registry/session_table.hpp"

#include <memory>

namespace tarnwick {

// The one state value that every command shares. Created once by run() and never moved.
struct AppState {
  explicit AppState(std::unique_ptr<Runtime> session_runtime)
      : runtime_handle(session_runtime->executor()), runtime(std::move(session_runtime)) {}
  // The registry's senders go while the runtime still exists: dropping one wakes its session,
  // and that wake-up must reach a live io_context.
  ~AppState() {
    std::lock_guard lock(sessions.mutex);
    sessions.senders.clear();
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
