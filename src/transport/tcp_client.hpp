#pragma once
// The TCP client session: run_tcp_client is declared with the other kinds in
// session/session_kinds.hpp. What it shares with the other TCP kinds lives here.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace tarnwick::transport {

// The connect may not take longer than this, whatever the system's own time-out.
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::size_t kTcpReadSize = 8192;

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwick::transport
