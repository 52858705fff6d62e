// One client's byte stream into the built-in broker, as a connection hands it over: the CONNECT,
// then whatever packets follow, then the end of the stream. The target plays the client on the
// other end of a local socket and reads everything the broker writes back, which must be whole,
// well-formed packets of the kinds a broker sends, beginning with a CONNACK.

#include "broker/broker_state.hpp"
#include "broker/client_connection.hpp"
#include "common/fuzz_input.hpp"
#include "common/packet_stream.hpp"
#include "common/socket_pair.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

using namespace tarnwick;
namespace asio = boost::asio;
using asio::local::stream_protocol;
using mqtt::PacketType;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool sent_by_broker(PacketType type) {
  switch (type) {
    case PacketType::connack:
    case PacketType::publish:
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubcomp:
    case PacketType::suback:
    case PacketType::unsuback:
    case PacketType::pingresp:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> play_client(stream_protocol::socket peer,
                                  std::span<const std::uint8_t> stream) {
  auto [write_error, written] = co_await asio::async_write(peer, asio::buffer(stream), kTuple);
  (void)written;
  // The broker may close before it has read everything; what it wrote is still checked.
  boost::system::error_code ignored;
  if (!write_error) peer.shutdown(stream_protocol::socket::shutdown_send, ignored);

  // The broker writes packets of at most the size it reads.
  fuzz::PacketStream replies(broker::kMaxPacketBody);
  bool first = true;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [error, n] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
    if (error) break;
    for (const PacketType type : replies.take(mqtt::ByteView(buffer.data(), n))) {
      fuzz::require(!first || type == PacketType::connack, "the broker answers first a CONNACK");
      fuzz::require(sent_by_broker(type), "the broker writes only packets a broker sends");
      first = false;
    }
  }
  fuzz::require(replies.between_packets(), "the broker's last packet is whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [fd, peer] = fuzz::socket_pair(io);
  broker::broker_client_loop(fuzz::as_tcp_socket(io, fd), broker::new_broker_state());
  asio::co_spawn(io, play_client(std::move(peer), std::span(data, size)), asio::detached);
  io.run();
  return 0;
}
