#pragma once
// A Close on a session's command channel, looked for without taking anything: a session that is
// busy with its device (a write, a connect) still has to notice that the user wants out.

#include "session/session_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::transport {

inline bool is_close_command(const session::SessionCommand& command) {
  return std::holds_alternative<session::Close>(command);
}

// Completes once a Close is queued or no sender is left (the end of the channel counts as a
// Close); other commands stay queued. Meant for an operator|| with the busy operation, which
// cancels it when that operation wins.
inline boost::asio::awaitable<void> until_close_requested(session::CommandReceiver& commands) {
  constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    if (commands.any_queued(is_close_command) || commands.senders_gone()) co_return;
    // Wakes for any command arriving, not only a Close; the test above tells them apart.
    auto [error] = co_await commands.async_wait_for(is_close_command, tok);
    if (error == boost::asio::error::operation_aborted) co_return;
  }
}

}  // namespace tarnwick::transport
