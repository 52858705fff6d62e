#pragma once

#include "commands/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace tarnwick {

// Runs a body that waits (for room in a channel, for a session's reply) as a coroutine on the
// command runtime and answers with its outcome. An exception escaping the coroutine is a bug;
// it is answered as a failure rather than left to end the process.
inline void spawn_command(CommandHost& host, boost::asio::awaitable<CommandAnswer> work,
                          AnswerFn answer) {
  boost::asio::co_spawn(
      host.tasks, std::move(work),
      [answer = std::move(answer)](std::exception_ptr error, CommandAnswer result) {
        if (error) {
          answer(std::unexpected(std::string("internal error")));
          return;
        }
        answer(std::move(result));
      });
}

}  // namespace tarnwick
