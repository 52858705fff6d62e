/*
 * Runs the TCP client session and holds the connect helpers that the other TCP kinds share.
 * connect_within races the connect against a time-out and a Close; ended_unconnected turns any
 * outcome but a made connection into the session's final states. Once connected, run_tcp_client
 * loops over two sources, the command queue and the socket, trying each without waiting and
 * waiting only when neither has anything. Every exit after the connect goes through
 * ShutdownOnExit, so the peer always sees the end of the stream.
 */
#include "transport/tcp_client.hpp"

#include "session/address.hpp"
#include "session/select.hpp"
#include "session/session_kinds.hpp"
#include "transport/cloexec_socket.hpp"
#include "transport/close_request.hpp"
#include "transport/io_error.hpp"
#include "transport/write_all.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <vector>

namespace tarnwick::transport {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

boost::asio::awaitable<ConnectResult> connect_within(boost::asio::ip::tcp::socket& socket,
                                                     const boost::asio::ip::tcp::endpoint& endpoint,
                                                     std::chrono::steady_clock::duration timeout,
                                                     session::SessionClock& clock,
                                                     session::CommandReceiver& commands) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  // The socket is opened here rather than by async_connect, so it is close-on-exec before it is
  // connected.
  if (auto error = open_cloexec(socket, endpoint.protocol())) {
    co_return ConnectResult{ConnectOutcome::failed,
                            fmt::format("连接失败: {}", io_error_text(error))};
  }
  // The || race finishes with the first wait to complete and cancels the other two; the variant's
  // index tells which one won: 0 the connect, 1 the clock, 2 a Close request.
  auto connected =
      co_await (socket.async_connect(endpoint, tok) || clock.wait_until(clock.now() + timeout) ||
                until_close_requested(commands));
  // On a time-out the socket stays open; the caller's socket object closes it when destroyed.
  if (connected.index() == 1) co_return ConnectResult{ConnectOutcome::failed, "连接超时"};
  if (connected.index() == 2) {
    boost::system::error_code ignored;
    // A Close must leave no half-open socket behind, so it is closed here and the outcome carries
    // no text.
    socket.close(ignored);
    co_return ConnectResult{ConnectOutcome::closed, {}};
  }
  // The connect finished first, but it may have finished with an error, for example a refused
  // connection.
  if (auto [error] = std::get<0>(connected); error) {
    co_return ConnectResult{ConnectOutcome::failed,
                            fmt::format("连接失败: {}", io_error_text(error))};
  }
  // A default ConnectResult is connected with an empty error.
  co_return ConnectResult{};
}

bool ended_unconnected(session::SessionEmitter& emitter, ConnectResult result) {
  switch (result.outcome) {
    case ConnectOutcome::connected:
      return false;
    case ConnectOutcome::failed:
      emitter.emit_state(SessionState::Error, std::move(result.error));
      return true;
    case ConnectOutcome::closed:
      emitter.emit_state(SessionState::Disconnecting, "正在断开");
      emitter.emit_state(SessionState::Disconnected, "已断开");
      return true;
  }
  // Reached only with a value outside the enum; ending the session is the cautious answer.
  return true;
}

}  // namespace tarnwick::transport

namespace tarnwick::session {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using transport::io_error_text;
// as_tuple hands back the error_code as a value instead of throwing, so a cancelled loser of a
// race completes quietly.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// On every way out of a made connection: the peer sees the end of the stream, then the socket
// closes. Failures of either are of no interest any more.
struct ShutdownOnExit {
  // A reference: the guard must be destroyed before the socket, which it is, since run_tcp_client
  // declares it after the socket.
  tcp::socket& socket;
  ~ShutdownOnExit() {
    boost::system::error_code ignored;
    // Shutting down the sending side first sends the peer its end of stream; close alone could
    // also discard what is still unsent.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
};

}  // namespace

// The order of states is Connecting, then Connected or Error, and finally Disconnected. A parse or
// connect failure ends the session before any frame is emitted.
asio::awaitable<void> run_tcp_client(TcpClientConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services) {
  const std::string& host = config.host;
  emitter.emit_state(SessionState::Connecting, fmt::format("正在连接 {}:{}", host, config.port));
  auto address = parse_addr(host, config.port);
  if (!address) {
    emitter.emit_state(SessionState::Error, address.error());
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::endpoint endpoint = address->tcp();
  const std::chrono::steady_clock::duration timeout = transport::kConnectTimeout;
  auto connect =
      co_await transport::connect_within(socket, endpoint, timeout, *services.clock, commands);
  // ended_unconnected has already emitted the final states, so only the return is left to do.
  if (transport::ended_unconnected(emitter, std::move(connect))) co_return;

  // From here on, every co_return, including the error paths, shuts the socket down.
  ShutdownOnExit shutdown_on_exit{socket};
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  boost::system::error_code peer_error;
  // This can fail when the peer is already gone; the peer text then falls back to the host and
  // port as configured.
  tcp::endpoint remote = socket.remote_endpoint(peer_error);
  const std::string peer =
      peer_error ? fmt::format("{}:{}", host, config.port) : transport::endpoint_text(remote);
  std::string connected_text = fmt::format("已连接 {}", peer);
  emitter.emit_state(SessionState::Connected, connected_text);
  emitter.emit_frame(FrameDirection::Info, {}, std::move(connected_text), peer);

  // Reads are tried without waiting; readiness waits only ever race each other.
  socket.non_blocking(true, ignored);
  std::vector<std::uint8_t> buffer(transport::kTcpReadSize);
  // The two sources take turns, so a busy socket cannot starve commands, and a stream of commands
  // cannot starve reads.
  FairTurns turns(2);
  enum Source : std::size_t { kCommand, kRead };
  bool closing = false;

  while (!closing) {
    co_await turns.pace();
    bool took = false;
    // Each pass takes at most one thing and then breaks, so the turn order is consulted again
    // before anything else is taken.
    for (std::size_t source : turns.order()) {
      if (source == kCommand) {
        auto got = commands.try_receive();
        if (got.empty()) continue;
        took = true;
        // A Close, or a command channel whose senders are gone, ends the loop; the closing states
        // are emitted after it.
        if (got.ended() || transport::is_close_command(*got.item)) {
          closing = true;
          break;
        }
        if (auto* send = std::get_if<Send>(&*got.item)) {
          // The write gives way to a Close that arrives while it is blocked, so a peer that does
          // not read cannot keep the session from closing.
          auto written = co_await transport::write_all_unless_closed(socket, send->bytes, commands);
          if (written.outcome == transport::WriteOutcome::written) {
            emitter.emit_frame(FrameDirection::Tx, send->bytes, std::nullopt, peer);
          } else if (written.outcome == transport::WriteOutcome::abandoned) {
            closing = true;  // the Close (or the end) that abandoned it is acted on now
          } else {
            std::string text = fmt::format("发送失败: {}", written.error);
            emitter.emit_frame(FrameDirection::Error, {}, text, peer);
            emitter.emit_state(SessionState::Error, std::move(text));
            co_return;
          }
        } else {
          reject(std::move(*got.item), kNotServedRaw);
        }
        break;
      }
      boost::system::error_code error;
      std::size_t n = socket.read_some(asio::buffer(buffer), error);
      // No data yet: go on to the next source without counting this as taken.
      if (error == asio::error::would_block || error == asio::error::try_again) continue;
      took = true;
      if (!error) {
        // Each successful read becomes one Rx frame of at most kTcpReadSize (8192) bytes, so one
        // message from the peer may arrive as several frames.
        emitter.emit_frame(FrameDirection::Rx, std::span(buffer.data(), n), std::nullopt, peer);
      } else if (error == asio::error::eof) {
        emitter.emit_frame(FrameDirection::Info, {}, "对端已关闭连接", peer);
        emitter.emit_state(SessionState::Disconnected, "已断开");
        co_return;
      } else {
        std::string text = fmt::format("接收失败: {}", io_error_text(error));
        emitter.emit_frame(FrameDirection::Error, {}, text, peer);
        emitter.emit_state(SessionState::Error, std::move(text));
        co_return;
      }
      break;
    }
    // Something was taken, or a close is pending: try again at once, waiting only when every
    // source came up empty.
    if (took || closing) continue;
    // Either wait wakes the loop; nothing is read here, since the next pass retries the
    // non-blocking read.
    co_await (commands.async_ready(kTok) || socket.async_wait(tcp::socket::wait_read, kTok));
    turns.waited();
  }

  // These states go out before ShutdownOnExit runs at the end of the scope.
  emitter.emit_state(SessionState::Disconnecting, "正在断开");
  emitter.emit_state(SessionState::Disconnected, "已断开");
}

}  // namespace tarnwick::session
