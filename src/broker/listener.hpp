#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::broker {

// Every IPv4 interface: what the broker command listens on. Tests pass the loopback address.
inline constexpr std::string_view kBindAllInterfaces = "0.0.0.0";

// Opens the broker's listening socket on host:port step by step, each failure with its own text;
// the socket is non-blocking and close-on-exec, with address reuse on, so a stop followed by a
// start on the same port works. port 0 asks the system for a free port (tests only: the command
// refuses 0 before it gets here).
std::expected<boost::asio::ip::tcp::acceptor, std::string> open_broker_listener(
    const boost::asio::any_io_executor& executor, std::string_view host, std::uint16_t port);

}  // namespace tarnwick::broker
