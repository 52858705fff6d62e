#pragma once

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

}  // namespace session

using session::SessionTable;

}  // namespace tarnwick
