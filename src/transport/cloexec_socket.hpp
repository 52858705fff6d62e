#pragma once

#include <sys/socket.h>
#include <unistd.h>
#include <boost/system/error_code.hpp>

#include <cerrno>

namespace tarnwick::transport {

// Opens a socket (TCP, UDP or a listener) for protocol with close-on-exec set from the start:
// Asio's own open leaves it off, and the window's engine forks helper processes that would
// inherit the descriptor (keeping a port bound, or a peer's connection open, after we closed it).
template <class Socket>
boost::system::error_code open_cloexec(Socket& socket,
                                       const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code error;
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

}  // namespace tarnwick::transport
