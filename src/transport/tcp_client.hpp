#pragma once
// The TCP client session: run_tcp_client is declared with the other kinds in
// session/session_kinds.hpp. What it shares with the other TCP kinds lives here.

#include "session/emitter.hpp"
#include "session/session_clock.hpp"
#include "session/session_command.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace tarnwick::transport {

// The connect may not take longer than this, whatever the system's own time-out.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::size_t kTcpReadSize = 8192;

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

enum class ConnectOutcome { connected, failed, closed };

struct ConnectResult {
  ConnectOutcome outcome = ConnectOutcome::connected;
  std::string error;  // when failed: the session's error text, "连接失败: {reason}" or "连接超时"
};

// Opens socket (close-on-exec) and connects it to endpoint, given up after timeout on clock. A
// Close queued in commands meanwhile (or the end of the commands) gives the connect up at once: a
// connect that hangs must not keep the user waiting for its time-out. Other commands stay queued.
boost::asio::awaitable<ConnectResult> connect_within(boost::asio::ip::tcp::socket& socket,
                                                     const boost::asio::ip::tcp::endpoint& endpoint,
                                                     std::chrono::steady_clock::duration timeout,
                                                     session::SessionClock& clock,
                                                     session::CommandReceiver& commands);

// True when the session ends with the connect: a failure as the Error state with its text, a
// Close as Disconnecting and Disconnected.
bool ended_unconnected(session::SessionEmitter& emitter, ConnectResult result);

}  // namespace tarnwick::transport
