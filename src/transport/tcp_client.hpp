#pragma once
// The TCP client session: run_tcp_client is declared with the other kinds in
// session/session_kinds.hpp. What it shares with the other TCP kinds lives here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tarnwick::transport {

// The connect may not take longer than this, whatever the system's own time-out.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::size_t kTcpReadSize = 8192;

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Opens socket (close-on-exec) and connects it to endpoint, given up after timeout. Nothing once
// connected; otherwise the session's error text, "连接失败: {reason}" or "连接超时".
boost::asio::awaitable<std::optional<std::string>> connect_within(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
    std::chrono::steady_clock::duration timeout);

}  // namespace tarnwick::transport
