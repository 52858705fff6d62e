#pragma once
// A listener on 127.0.0.1 whose accept queue is full for as long as this object lives: it never
// accepts, and one connection of its own fills its queue of one, so the kernel drops every
// further SYN and a connect to it neither succeeds nor fails until the client gives up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarnwick::testing_support {

class HangingListener {
 public:
  HangingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler_ < 0) return;
    const int rc = ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) return;
    // The filler counts once its handshake is done: then it sits in the queue.
    pollfd p{filler_, POLLOUT, 0};
    int error = 0;
    socklen_t error_size = sizeof error;
    if (::poll(&p, 1, 10000) == 1 &&
        ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 && error == 0)
      port_ = ntohs(address.sin_port);
  }
  ~HangingListener() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  // 0 when the listener could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::testing_support
