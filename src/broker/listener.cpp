/*
 * Builds the broker's listening socket with direct system calls, then hands the descriptor to an
 * Asio acceptor on the given executor. Descriptor closes the socket on each early return until
 * release marks it as handed over.
 */
#include "broker/listener.hpp"

#include "system/os_error.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::broker {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Owns the descriptor until the acceptor takes it, so every failure path closes it.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Called once the acceptor holds the descriptor; after that the destructor closes nothing.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::expected<tcp::acceptor, std::string> open_broker_listener(
    const asio::any_io_executor& executor, std::string_view host, std::uint16_t port) {
  boost::system::error_code error;
  // Only dotted IPv4 text is accepted here; a host name fails.
  const auto address = asio::ip::make_address_v4(std::string(host), error);
  if (error)
    return std::unexpected(fmt::format("端口无效: {}", system::os_error_text(error.value())));

  Descriptor socket;
  socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket.fd < 0)
    return std::unexpected(fmt::format("创建监听失败: {}", system::os_error_text(errno)));

  const int on = 1;
  // Set before bind, because that is when it lets the port be bound again while old connections on
  // it are still closing.
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(fmt::format("设置端口复用失败: {}", system::os_error_text(errno)));

  const tcp::endpoint endpoint(address, port);
  if (::bind(socket.fd, endpoint.data(), endpoint.size()) != 0)
    return std::unexpected(fmt::format("端口 {} 无法监听: {}", port, system::os_error_text(errno)));

  // 128 is the backlog of connections that have arrived but are not yet accepted.
  if (::listen(socket.fd, 128) != 0)
    return std::unexpected(fmt::format("开始监听失败: {}", system::os_error_text(errno)));
  tcp::acceptor acceptor(executor);
  acceptor.assign(tcp::v4(), socket.fd, error);
  if (error)
    return std::unexpected(fmt::format("开始监听失败: {}", system::os_error_text(error.value())));
  socket.release();

  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  // With port 0 the system picks the port at bind; a failure here returns only the system's error
  // text.
  if (::getsockname(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&local), &local_size) !=
      0)
    return std::unexpected(system::os_error_text(errno));
  return acceptor;
}

}  // namespace tarnwick::broker
