#pragma once
// Takes datagrams from a UDP socket and keeps count of those the system dropped on it: a link
// tester that loses datagrams without saying so gives a wrong result.

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarnwick::transport {

// The receive buffer asked for: room for thousands of small datagrams, so that a burst outlasts a
// pause of the session's thread. The system caps what it gives at net.core.rmem_max (212992 bytes
// unless the administrator raised it) without saying so; what does not fit is still counted.
inline constexpr int kDatagramReceiveBuffer = 4 * 1024 * 1024;

class DatagramReader {
 public:
  // Sizes the socket's receive buffer and asks the system to tell its drop count with each
  // datagram. Either may be refused; the socket works as before then.
  explicit DatagramReader(boost::asio::ip::udp::socket& socket);

  // One datagram into buffer, without waiting (would_block when none is there); its sender goes
  // to sender.
  std::size_t receive(std::span<std::uint8_t> buffer, boost::asio::ip::udp::endpoint& sender,
                      boost::system::error_code& error);

  // Datagrams the system dropped that no earlier call has given.
  std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }

 private:
  // The system's running count (32 bits, wrapping). A datagram carries the count as it was when
  // it was queued, so one queued before the last count was read lags it and adds nothing.
  void note_count(std::uint32_t count);

  int fd_;
  std::uint32_t seen_ = 0;
  std::uint64_t dropped_ = 0;
  // A datagram came since the count was last read on an empty queue; only then can it have grown
  // (datagrams are dropped only while others wait to be read).
  bool received_since_drained_ = false;
};

}  // namespace tarnwick::transport
