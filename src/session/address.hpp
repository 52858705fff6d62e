#pragma once
// Socket addresses as the kinds and the registry's checks read them: numeric only.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::session {

namespace asio = boost::asio;

struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;

  asio::ip::tcp::endpoint tcp() const { return {address, port}; }
  asio::ip::udp::endpoint udp() const { return {address, port}; }
};

// A numeric IPv4 or IPv6 address and a port; never resolves a name. host is trimmed of white
// space for parsing only.
std::expected<SocketAddress, std::string> parse_addr(std::string_view host, std::uint16_t port);

}  // namespace tarnwick::session
