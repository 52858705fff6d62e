// The UDP session: run_udp is declared with the other kinds in session/session_kinds.hpp.
#include "session/address.hpp"
#include "session/select.hpp"
#include "session/session_kinds.hpp"
#include "transport/cloexec_socket.hpp"
#include "transport/datagram_reader.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace tarnwick::session {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using transport::io_error_text;
// as_tuple makes each awaited operation return its error_code as the first element instead of
// throwing, so a failed send or wait is handled as a value (send_datagram reads it with
// std::get<0>).
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Large enough for any datagram over IPv4 or IPv6 (without jumbograms).
constexpr std::size_t kDatagramBufferSize = 65535;

std::string udp_text(const udp::endpoint& endpoint) {
  // Rebuilds the UDP address and port as a TCP endpoint so that UDP endpoints are printed by the
  // same formatter as TCP ones.
  return transport::endpoint_text(asio::ip::tcp::endpoint(endpoint.address(), endpoint.port()));
}

// Not connected to the remote, so datagrams from every source arrive; no broadcast permission.
boost::system::error_code bind_socket(udp::socket& socket, const udp::endpoint& local) {
  // If opening fails, bind is never attempted and that error is returned as it is.
  if (auto error = transport::open_cloexec(socket, local.protocol())) return error;
  boost::system::error_code error;
  socket.bind(local, error);
  // Non-blocking mode is what lets the loop in run_udp poll for datagrams: an empty queue then
  // reports would_block or try_again at once, which the loop treats as "no datagram now".
  if (!error) socket.non_blocking(true, error);
  return error;
}

// One datagram to the remote, awaited in line. A failure is shown and the session goes on.
asio::awaitable<void> send_datagram(udp::socket& socket, const udp::endpoint& remote,
                                    const std::string& remote_text, const Send& send,
                                    SessionEmitter& emitter) {
  // Awaited in line, so the session's loop reads no datagram and takes no other command until this
  // send has finished.
  const auto sent = co_await socket.async_send_to(asio::buffer(send.bytes), remote, kTok);
  const boost::system::error_code error = std::get<0>(sent);
  if (error) {
    emitter.emit_frame(FrameDirection::Error, {}, fmt::format("发送失败: {}", io_error_text(error)),
                       remote_text);
  } else {
    emitter.emit_frame(FrameDirection::Tx, send.bytes, std::nullopt, remote_text);
  }
}

// The race of two readiness waits sits in a coroutine of its own: g++ 12 crashes on some larger
// coroutines that hold it directly.
asio::awaitable<void> datagram_or_command(CommandReceiver& commands, udp::socket& socket) {
  // The || operator ends the wait on whichever readiness comes first and cancels the other;
  // nothing is read here, and the loop polls both sources again afterwards.
  co_await (commands.async_ready(kTok) || socket.async_wait(udp::socket::wait_read, kTok));
}

}  // namespace

asio::awaitable<void> run_udp(UdpConfig config, CommandReceiver commands, SessionEmitter emitter,
                              SessionServices) {
  emitter.emit_state(SessionState::Connecting,
                     fmt::format("正在绑定 {}:{}", config.bind_host, config.bind_port));
  auto local_address = parse_addr(config.bind_host, config.bind_port);
  if (!local_address) {
    emitter.emit_state(SessionState::Error, local_address.error());
    co_return;
  }
  auto remote_address = parse_addr(config.remote_host, config.remote_port);
  if (!remote_address) {
    emitter.emit_state(SessionState::Error, remote_address.error());
    co_return;
  }
  // Checked only after both addresses have parsed, so an unreadable host is reported before a zero
  // remote port.
  if (config.remote_port == 0) {
    emitter.emit_state(SessionState::Error, "远端端口不能为 0");
    co_return;
  }

  const udp::endpoint local = local_address->udp();
  const udp::endpoint remote = remote_address->udp();
  udp::socket socket(co_await asio::this_coro::executor);
  if (auto error = bind_socket(socket, local)) {
    emitter.emit_state(SessionState::Error, fmt::format("绑定失败: {}", io_error_text(error)));
    co_return;
  }
  transport::DatagramReader reader(socket);
  boost::system::error_code bound_error;
  // When bind_port is 0, the system chooses the port, and the bound endpoint shows which one it
  // chose; if that query fails, the configured endpoint is shown instead.
  const udp::endpoint bound = socket.local_endpoint(bound_error);
  const std::string local_text = udp_text(bound_error ? local : bound);
  const std::string remote_text = udp_text(remote);
  std::string bound_text = fmt::format("已绑定 {}，发往 {}", local_text, remote_text);
  emitter.emit_state(SessionState::Connected, bound_text, {}, local_text);
  emitter.emit_frame(FrameDirection::Info, {}, std::move(bound_text));

  // One buffer is reused for every receive, and n says how much of it the current datagram filled.
  std::vector<std::uint8_t> buffer(kDatagramBufferSize);
  // Two sources, indexed by Source; each round the loop tries them in the order turns.order()
  // gives and takes at most one item.
  FairTurns turns(2);
  enum Source : std::size_t { kCommand, kReceive };
  // Set by a Close command or by the end of the commands; it ends the loop after the current
  // round.
  bool closing = false;

  while (!closing) {
    co_await turns.pace();
    bool took = false;
    for (std::size_t source : turns.order()) {
      if (source == kReceive) {
        udp::endpoint sender;
        boost::system::error_code error;
        const std::size_t n = reader.receive(buffer, sender, error);
        // Dropped counts are reported on every poll, even when no datagram was returned.
        if (const std::uint64_t dropped = reader.take_dropped()) emitter.count_dropped(dropped);
        // Nothing is waiting on the socket: took stays false and the other source is tried.
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        took = true;
        // Any other receive error ends the session at once, reported both as a frame and as the
        // Error state; co_return also skips the Disconnecting and Disconnected states below.
        if (error) {
          std::string text = fmt::format("接收失败: {}", io_error_text(error));
          emitter.emit_frame(FrameDirection::Error, {}, text);
          emitter.emit_state(SessionState::Error, std::move(text));
          co_return;
        }
        // A datagram of 0 bytes is a datagram too: it is shown like any other.
        emitter.emit_frame(FrameDirection::Rx, std::span(buffer.data(), n), std::nullopt,
                           udp_text(sender));
        break;
      }
      // try_receive does not wait; an empty result means no command is queued, so the loop moves
      // on to the next source.
      auto got = commands.try_receive();
      if (got.empty()) continue;
      took = true;
      // The end of the commands is handled like Close, because no Send can ever arrive after it.
      if (got.ended() || std::holds_alternative<Close>(*got.item)) {
        closing = true;
      } else if (auto* send = std::get_if<Send>(&*got.item)) {
        co_await send_datagram(socket, remote, remote_text, *send, emitter);
      } else {
        // Commands other than Send and Close are turned away with kNotServedRaw, and the session
        // keeps running.
        reject(std::move(*got.item), kNotServedRaw);
      }
      break;
    }
    // Once an item was taken, the loop polls again without waiting, so queued datagrams and
    // commands drain one per round; it waits only after a round in which both sources were empty.
    if (took || closing) continue;
    co_await datagram_or_command(commands, socket);
    turns.waited();
  }

  // Reached only when closing was set; the error paths returned before this and emit neither
  // state.
  emitter.emit_state(SessionState::Disconnecting, "正在关闭", {}, local_text);
  emitter.emit_state(SessionState::Disconnected, "已关闭");
}

}  // namespace tarnwick::session
