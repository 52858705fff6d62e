// The drop count of a real socket on 127.0.0.1, overflowed by a burst that nobody reads.
#include "transport/datagram_reader.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Keeps the calling thread on the processor it runs on, so that every datagram it sends takes the
// same queue through the loopback device and arrives in the order sent.
class PinnedThread {
 public:
  PinnedThread() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof before_, &before_); }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Whether a datagram waits on the socket, so that a receive surely finds one (bound only stops a
// hung test).
bool readable(udp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

// While datagrams keep coming the queue is never found empty, so the count must come with the
// datagrams themselves: the first one queued after the drops carries them. Once the queue is
// found empty, drops after the last datagram are counted too.
TEST(DatagramReader, CountsWhatTheSystemDroppedWithTheNextDatagramAndOnAnEmptyQueue) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  DatagramReader reader(socket);
  const udp::endpoint to = socket.local_endpoint();
  udp::socket sender(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  PinnedThread pinned;
  ASSERT_TRUE(pinned.pinned());

  // More bytes than the largest buffer the reader can have: twice what it asks for.
  const std::string payload(32 * 1024, 'b');
  const std::string marker = "marker";
  constexpr int kBurst = 2 * kDatagramReceiveBuffer / (32 * 1024) + 100;
  auto burst = [&] {
    for (int i = 0; i < kBurst; ++i)
      ASSERT_EQ(sender.send_to(asio::buffer(payload), to), payload.size());
  };
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  boost::system::error_code error;

  burst();
  ASSERT_TRUE(readable(socket));
  std::size_t n = reader.receive(buffer, from, error);  // room for the marker
  ASSERT_FALSE(error) << error.message();
  std::uint64_t received = 1;
  std::uint64_t dropped = reader.take_dropped();
  ASSERT_EQ(sender.send_to(asio::buffer(marker), to), marker.size());
  for (;;) {
    ASSERT_TRUE(readable(socket));
    n = reader.receive(buffer, from, error);
    ASSERT_FALSE(error) << error.message();
    dropped += reader.take_dropped();
    if (n == marker.size()) break;
    ASSERT_LT(++received, std::uint64_t(kBurst));
  }
  EXPECT_EQ(received + dropped, std::uint64_t(kBurst));
  EXPECT_GT(dropped, 0u);

  // A second burst ends in drops, and nothing comes after it to that socket. A datagram to another
  // socket, behind the burst in the loopback device's queue, tells when all of it has been
  // delivered or dropped.
  burst();
  udp::socket witness(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_EQ(sender.send_to(asio::buffer(marker), witness.local_endpoint()), marker.size());
  ASSERT_TRUE(readable(witness));
  received = 0;
  dropped = 0;
  for (int i = 0; i <= kBurst; ++i) {
    n = reader.receive(buffer, from, error);
    dropped += reader.take_dropped();
    if (error == asio::error::would_block) break;
    ASSERT_FALSE(error) << error.message();
    ++received;
  }
  EXPECT_EQ(received + dropped, std::uint64_t(kBurst));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(from.port(), sender.local_endpoint().port());
}

}  // namespace
}  // namespace tarnwick::transport
