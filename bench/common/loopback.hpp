#pragma once
// Small pieces the benchmarks share: sockets on 127.0.0.1, and the count inside the event pump's
// dropped-frames notice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnwick::bench {

// A TCP socket listening on 127.0.0.1 at a port the system picks (stored in port).
inline int listen_loopback(std::uint16_t& port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A TCP socket connected to 127.0.0.1 at port; -1 when nothing listens there.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The number of frames a "session://frame" payload reports dropped, 0 for any other frame.
inline std::uint64_t dropped_in(const std::string& payload) {
  constexpr std::string_view kDropped = "接收过快，已丢弃 ";
  const auto notice = payload.find(kDropped);
  if (notice == std::string::npos) return 0;
  return std::strtoull(payload.c_str() + notice + kDropped.size(), nullptr, 10);
}

}  // namespace tarnwick::bench
