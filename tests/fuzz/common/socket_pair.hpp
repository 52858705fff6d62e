#pragma once
// Two connected ends of a local stream socket, for handing a target's byte stream to code that
// reads a TCP socket or a serial port: the calls those make (read, write, recv with flags,
// shutdown) behave on a local stream socket as they do on theirs, and no port is taken.

#include "common/fuzz_input.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <utility>

namespace tarnwick::fuzz {

// The first descriptor goes to the code under test, the second is the peer the target plays.
inline std::pair<int, boost::asio::local::stream_protocol::socket> socket_pair(
    boost::asio::io_context& io) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  boost::asio::local::stream_protocol::socket peer(io);
  peer.assign(boost::asio::local::stream_protocol(), fds[1]);
  return {fds[0], std::move(peer)};
}

inline boost::asio::ip::tcp::socket as_tcp_socket(boost::asio::io_context& io, int fd) {
  boost::asio::ip::tcp::socket socket(io);
  socket.assign(boost::asio::ip::tcp::v4(), fd);
  return socket;
}

}  // namespace tarnwick::fuzz
