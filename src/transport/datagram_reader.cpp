/*
 * Reads datagrams with recvmsg so that the kernel's drop counter comes along as ancillary data,
 * and folds each count seen into dropped_ through note_count. When the queue is found empty after
 * receiving, the counter is fetched once through SO_MEMINFO instead.
 */
#include "transport/datagram_reader.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::transport {

DatagramReader::DatagramReader(boost::asio::ip::udp::socket& socket) : fd_(socket.native_handle()) {
  const int size = kDatagramReceiveBuffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

void DatagramReader::note_count(std::uint32_t count) {
  // The difference is taken in 32 bits and read as signed, so wrap-around still counts forward.
  // Example: seen_ 0xFFFFFFFE and count 3 add 5, while an older count gives a negative value and
  // is ignored.
  const auto ahead = static_cast<std::int32_t>(count - seen_);
  if (ahead <= 0) return;
  dropped_ += static_cast<std::uint64_t>(ahead);
  seen_ = count;
}

std::size_t DatagramReader::receive(std::span<std::uint8_t> buffer,
                                    boost::asio::ip::udp::endpoint& sender,
                                    boost::system::error_code& error) {
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
  msghdr message{};
  message.msg_name = sender.data();
  // The endpoint's full capacity is offered, then shrunk to the length the kernel filled in, so
  // IPv4 and IPv6 senders both fit.
  message.msg_namelen = static_cast<socklen_t>(sender.capacity());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
  if (n < 0) {
    error.assign(errno, boost::system::system_category());
    // The queue is empty: drops after the last datagram queued came with no datagram, so the
    // count is read here, or a burst that ended in drops would keep them from the report.
    if (received_since_drained_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      received_since_drained_ = false;
      std::uint32_t info[SK_MEMINFO_VARS] = {};
      socklen_t length = sizeof info;
      // The length test makes sure the kernel returned the drops slot before it is read.
      if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
          length > SK_MEMINFO_DROPS * sizeof(std::uint32_t))
        note_count(info[SK_MEMINFO_DROPS]);
    }
    return 0;
  }
  error.clear();
  received_since_drained_ = true;
  sender.resize(message.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      note_count(count);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace tarnwick::transport
