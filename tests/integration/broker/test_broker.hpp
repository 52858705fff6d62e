#pragma once
// A broker on 127.0.0.1 inside the test process, and a blocking raw client with time limits.

#include "runtime/runtime.hpp"
#include "broker/broker_lifecycle.hpp"
#include "mqtt/wire.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::broker::test {

// A port that was free a moment ago. The broker command refuses port 0, so tests that go through
// it ask the system for a port first.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// This process's resident memory.
inline long resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// Starts the slot's broker on a port that was free a moment ago, again on another if a test took
// that one meanwhile; the port it listens on, 0 when it did not start.
inline std::uint16_t start_on_free_port(BrokerSlot& slot, asio::io_context::executor_type io) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto status = start_broker(slot, io, free_port());
    if (status) return status->port;
  }
  return 0;
}

class TestBroker {
 public:
  TestBroker() {
    runtime_ = std::move(Runtime::create("broker-test", 3, 0).value());
    slot_.bind_host = "127.0.0.1";
  }
  ~TestBroker() {
    (void)stop_broker(slot_);
    runtime_->stop();
  }

  std::expected<BrokerStatus, std::string> start(std::uint16_t port) {
    return start_broker(slot_, runtime_->executor(), port);
  }
  std::uint16_t start() {
    const std::uint16_t port = start_on_free_port(slot_, runtime_->executor());
    if (port != 0) port_ = port;
    return port;
  }
  void stop() { (void)stop_broker(slot_); }
  std::uint16_t port() const { return port_; }
  BrokerSlot& slot() { return slot_; }
  asio::io_context::executor_type io() { return runtime_->executor(); }

 private:
  std::unique_ptr<Runtime> runtime_;
  BrokerSlot slot_;
  std::uint16_t port_ = 0;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : RawClient() { connect(port); }
  // A socket that connects only when asked: it holds its descriptor from now on.
  RawClient() { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connected_;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const mqtt::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  // Exactly n bytes, or fewer when the connection ends or the time runs out.
  mqtt::Bytes read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    mqtt::Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      std::uint8_t buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) {
        ended_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  // True when the peer closed the connection within the limit and sent nothing more before.
  bool closed_without_bytes(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto bytes = read(1, limit);
    return bytes.empty() && ended_;
  }

  // True when nothing arrives within the limit and the connection stays open.
  bool silent_for(std::chrono::milliseconds limit) {
    const auto bytes = read(1, limit);
    return bytes.empty() && !ended_;
  }

 private:
  bool readable(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(limit.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace tarnwick::broker::test
