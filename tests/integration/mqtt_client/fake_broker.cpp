/*
 * Plays an MQTT broker on a loopback TCP listener, with one client connection at a time. Received
 * bytes collect in pending_ and are fed to a PacketReader, so each read returns one whole packet
 * even when a single recv brought several. accept first calls close_client, which resets the
 * reader, buffer and end-of-stream flag, so each connection starts clean.
 */
#include "fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick::test {

using Clock = std::chrono::steady_clock;

namespace {

int wait_fd(int fd, Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // A deadline that has already passed gives 0, the same as a poll time-out.
  if (left.count() <= 0) return 0;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(left.count()));
}

}  // namespace

FakeBroker::FakeBroker() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("fake broker cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

FakeBroker::~FakeBroker() {
  close_client();
  ::close(listen_fd_);
}

bool FakeBroker::accept(std::chrono::milliseconds limit) {
  close_client();
  if (wait_fd(listen_fd_, Clock::now() + limit) <= 0) return false;
  client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_fd_ >= 0;
}

void FakeBroker::close_client() {
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
  reader_ = mqtt::PacketReader(1 << 20);
  pending_.clear();
  eof_ = false;
}

std::optional<mqtt::RawPacket> FakeBroker::read(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    if (!pending_.empty()) {
      auto step = reader_.feed(pending_);
      // Only consumed bytes are dropped; the rest may begin the next packet.
      pending_.erase(pending_.begin(), pending_.begin() + step.consumed);
      if (step.status == mqtt::PacketReader::Status::packet) return reader_.take();
      if (step.status != mqtt::PacketReader::Status::need_more) return std::nullopt;
    }
    // Buffered bytes are parsed before eof_ is checked, so packets that arrived before the close
    // are still returned.
    if (eof_ || client_fd_ < 0 || wait_fd(client_fd_, end) <= 0) return std::nullopt;
    std::uint8_t buffer[4096];
    const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Once set, later reads return at once without another recv.
      eof_ = true;
      return std::nullopt;
    }
    pending_.insert(pending_.end(), buffer, buffer + n);
  }
}

std::optional<mqtt::RawPacket> FakeBroker::read_type(mqtt::PacketType type,
                                                     std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto packet = read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    // One deadline covers every skipped packet, and a time-out or close ends the search.
    if (!packet) return std::nullopt;
    if (mqtt::packet_type(packet->header) == type) return packet;
  }
  return std::nullopt;
}

void FakeBroker::send(const mqtt::Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; on failure the
    // rest stays unsent.
    const ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

bool FakeBroker::client_closed(std::chrono::milliseconds limit) {
  // Any arriving packet counts as not closed; otherwise eof_ tells a close from a time-out.
  if (read(limit)) return false;
  return eof_;
}

}  // namespace tarnwick::test
