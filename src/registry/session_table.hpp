#pragma once

#include "runtime/runtime.hpp"
#include "session/session_command.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnwick {

namespace session {

// The registry: session id (exactly as the page gave it) to the sending end of that session's
// command channel. The entry's sender keeps a running session's channel from ending; an entry
// whose channel is closed belongs to a session that has ended and is replaced by the next open.
// The mutex is held only for a lookup, a closed test and an insert, never across a wait.
struct SessionTable {
  std::mutex mutex;
  std::unordered_map<std::string, CommandSender> senders;
};

// What the registry needs of the application state: the table of sessions and the session
// runtime. The application state hands these out, so the registry knows nothing above it.
struct SessionHost {
  SessionTable& sessions;
  asio::io_context::executor_type runtime_handle;
  Runtime* runtime;
};

}  // namespace session

using session::SessionTable;

}  // namespace tarnwick
