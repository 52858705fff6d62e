// A broker's byte stream into the MQTT client's event loop: the target accepts the client's
// connection on 127.0.0.1, reads its CONNECT and answers with the input, then ends the stream.
// The client has a subscription and a QoS 1 and a QoS 2 publication waiting, so that the input
// can acknowledge them (the first packet ids are 1, 2 and 3). The client must end with a
// connection error, never hang, and write back only well-formed packets a client sends.

#include "common/packet_stream.hpp"
#include "protocol/mqtt/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

using namespace tarnwick;
using namespace tarnwick::mqtt_client;
using asio::ip::tcp;
using mqtt::PacketType;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What the client may write, whatever the broker said.
constexpr std::size_t kClientPacketBody = 10240;

bool sent_by_client(PacketType type) {
  switch (type) {
    case PacketType::publish:
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubrel:
    case PacketType::pubcomp:
    case PacketType::subscribe:
    case PacketType::unsubscribe:
    case PacketType::pingreq:
    case PacketType::disconnect:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> play_broker(tcp::acceptor& acceptor, std::span<const std::uint8_t> stream) {
  auto [accept_error, peer] = co_await acceptor.async_accept(kTuple);
  fuzz::require(!accept_error, "the client connects");

  fuzz::PacketStream packets(kClientPacketBody);
  bool connected = false;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [error, n] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
    if (error) break;
    for (const PacketType type : packets.take(mqtt::ByteView(buffer.data(), n))) {
      fuzz::require(connected ? sent_by_client(type) : type == PacketType::connect,
                    "the client writes a CONNECT, then only packets a client sends");
      if (connected) continue;
      connected = true;
      auto [write_error, written] = co_await asio::async_write(peer, asio::buffer(stream), kTuple);
      (void)written;
      boost::system::error_code ignored;
      if (!write_error) peer.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  fuzz::require(connected, "the client sends its CONNECT");
}

asio::awaitable<void> run_client(std::unique_ptr<MqttEventLoop> loop) {
  for (;;) {
    const Event event = co_await loop->poll();
    if (std::holds_alternative<ConnectionError>(event)) break;
    const auto& incoming = std::get<Incoming>(event);
    fuzz::require(incoming.message.has_value() == (incoming.type == PacketType::publish),
                  "a message comes exactly with a PUBLISH");
    if (incoming.message) fuzz::require(incoming.message->qos <= 2, "a message's QoS is 0 to 2");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  ClientOptions options;
  options.client_id = "fuzz";
  options.host = "127.0.0.1";
  options.port = acceptor.local_endpoint().port();
  const auto strand = asio::make_strand(io);
  auto [client, loop] = make_mqtt_client(strand, std::move(options), nullptr);
  fuzz::require(client.subscribe("fuzz/#", 1).has_value(), "the subscription is queued");
  fuzz::require(client.publish("fuzz/1", 1, false, {1}).has_value(), "QoS 1 is queued");
  fuzz::require(client.publish("fuzz/2", 2, true, {2}).has_value(), "QoS 2 is queued");

  asio::co_spawn(io, play_broker(acceptor, std::span(data, size)), asio::detached);
  asio::co_spawn(strand, run_client(std::move(loop)), asio::detached);
  io.run();
  io.restart();
  return 0;
}
