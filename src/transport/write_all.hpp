#pragma once

#include "session/session_command.hpp"
#include "transport/close_request.hpp"
#include "transport/io_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick::transport {

enum class WriteOutcome { written, failed, abandoned };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::written;
  std::string error;  // the failure's text when failed
};

// In a coroutine of its own: g++ 12 crashes on some larger coroutines that hold such a race.
template <class Stream>
boost::asio::awaitable<void> writable_or_close(Stream& stream, session::CommandReceiver& commands) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await (stream.async_wait(Stream::wait_write, tok) ||
            commands.async_wait_for(is_close_command, tok));
}

// Writes every byte of bytes in line, on a stream whose user-side non-blocking mode is on (a
// serial port's descriptor, a socket). While the other side takes nothing more (a peer that does
// not read, flow control that is never released), a Close queued in commands, or the end of the
// commands, abandons the write: a session must stay closable whatever its device does. A write
// that accepts no bytes is a failure ("write zero").
template <class Stream>
boost::asio::awaitable<WriteResult> write_all_unless_closed(Stream& stream,
                                                            std::span<const std::uint8_t> bytes,
                                                            session::CommandReceiver& commands) {
  namespace asio = boost::asio;
  std::size_t done = 0;
  while (done < bytes.size()) {
    boost::system::error_code error;
    const std::size_t n =
        stream.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), error);
    if (!error && n == 0) co_return WriteResult{WriteOutcome::failed, "write zero"};
    if (!error) {
      done += n;
      continue;
    }
    if (error != asio::error::would_block && error != asio::error::try_again)
      co_return WriteResult{WriteOutcome::failed, io_error_text(error)};
    if (commands.any_queued(is_close_command) || commands.senders_gone())
      co_return WriteResult{WriteOutcome::abandoned, {}};
    co_await writable_or_close(stream, commands);
  }
  co_return WriteResult{};
}

}  // namespace tarnwick::transport
