#pragma once
// The connection side of the MQTT client: owns the network connection and performs the protocol
// one step at a time.
//
// The loop is polled, and all of its progress lives in the object, so a caller can race its
// readiness against other sources without losing anything:
//
//   for (;;) {
//     if (auto event = loop.try_poll()) handle(*event);            // never waits
//     else co_await (loop.ready() || commands.async_ready(tok));    // takes nothing
//   }
//
// try_poll() does whatever can be done now (start a connection attempt, write queued requests,
// send a PINGREQ, read and acknowledge packets) and returns at most one event. ready() completes
// when try_poll() may have something to do; cancelling it loses nothing.
//
// The first poll, and the first poll after a connection error, starts a connection attempt: name
// lookup on the runtime's blocking pool, TCP connect, CONNECT, CONNACK, all within
// connect_timeout. The attempt runs by itself while the caller serves other sources; its CONNACK
// is the event of the poll that finds it complete. Requests are taken from the queue and written
// only while connected. Received QoS 1 and 2 messages are acknowledged here (PUBACK; PUBREC, then
// PUBCOMP on PUBREL), and a QoS 2 message repeated before its PUBREL is reported once. Outgoing
// QoS 1 and 2 messages stay in flight until fully acknowledged and are written again (DUP set,
// PUBRELs as they were) after a reconnect. Packets that the loop writes are not reported.
//
// The loop and its client (client.hpp) must be used from one strand: the strand the loop was
// created with, on which the connection attempt also runs.

#include "mqtt/packet_reader.hpp"
#include "protocol/mqtt/client.hpp"
#include "protocol/mqtt/client_options.hpp"
#include "protocol/mqtt/packet_ids.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tarnwick::mqtt_client {

namespace asio = boost::asio;

struct Message {
  std::string topic;
  std::uint8_t qos = 0;
  bool retain = false;
  Bytes payload;
};

// The broker's answer to one SUBSCRIBE: the filter it was for and the return code (0 to 2 the
// QoS granted, 0x80 a refusal).
struct SubscribeAnswer {
  std::string filter;
  std::uint8_t return_code = 0;
};

// A packet received from the broker. message is set for a PUBLISH, suback for a SUBACK that
// answers a SUBSCRIBE of this connection; session_present is the CONNACK's flag.
struct Incoming {
  mqtt::PacketType type = mqtt::PacketType::connack;
  std::optional<Message> message;
  std::optional<SubscribeAnswer> suback;
  bool session_present = false;
};

// The connection is gone (or never came up); description is the reason in English. The next poll
// starts a new attempt.
struct ConnectionError {
  std::string description;
};

using Event = std::variant<Incoming, ConnectionError>;

struct Attempt;

class MqttEventLoop {
 public:
  // runtime: its blocking pool resolves host names. Without one, only numeric hosts connect.
  MqttEventLoop(asio::any_io_executor strand, ClientOptions options, Runtime* runtime,
                std::shared_ptr<RequestQueue> queue);
  // Closes the request queue and the connection. A disconnect request still queued is written
  // first when that can be done without waiting; nothing else is.
  ~MqttEventLoop();
  MqttEventLoop(const MqttEventLoop&) = delete;
  MqttEventLoop& operator=(const MqttEventLoop&) = delete;

  std::optional<Event> try_poll();
  asio::awaitable<void> ready();
  // Waits for and returns the next event.
  asio::awaitable<Event> poll();

  // For tests and benchmarks: outgoing QoS 1 and 2 messages not yet fully acknowledged.
  std::size_t inflight() const { return inflight_.size(); }

 private:
  enum class State { idle, attempting, connected };
  enum class Stage { puback, pubrec, pubcomp };
  struct Flow {
    std::uint16_t packet_id;
    Stage stage;
    Bytes packet;  // written again after a reconnect
  };

  void start_attempt();
  std::optional<Event> finish_attempt();
  std::optional<Event> poll_connected();
  std::optional<Event> handle_packet(mqtt::RawPacket packet);
  ConnectionError fail(std::string description);
  void take_requests();
  bool can_take_request() const;
  bool flush(boost::system::error_code& error);
  std::chrono::steady_clock::time_point keep_alive_deadline() const;
  void append(ByteView packet) { out_.insert(out_.end(), packet.begin(), packet.end()); }

  asio::any_io_executor strand_;
  ClientOptions options_;
  Runtime* runtime_;
  std::shared_ptr<RequestQueue> queue_;
  State state_ = State::idle;

  std::shared_ptr<Attempt> attempt_;
  std::chrono::steady_clock::time_point attempt_deadline_;
  asio::steady_timer timer_;

  asio::ip::tcp::socket socket_;
  mqtt::PacketReader reader_;
  std::array<std::uint8_t, 8192> in_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  Bytes out_;
  std::size_t out_pos_ = 0;
  std::chrono::steady_clock::time_point last_sent_;
  std::chrono::steady_clock::time_point ping_sent_;
  bool awaiting_pingresp_ = false;

  std::vector<Flow> inflight_;
  PacketIds ids_;
  // SUBSCRIBE ids with their filter, UNSUBSCRIBE ids with none.
  std::unordered_map<std::uint16_t, std::optional<std::string>> awaiting_ack_;
  std::unordered_set<std::uint16_t> incoming_qos2_;  // PUBREC sent, PUBREL not yet received
};

// The largest remaining length that keeps a whole packet within max_packet bytes.
std::size_t max_body_for(std::size_t max_packet);

// A client handle and its event loop sharing one request queue; nothing touches the network yet.
struct ClientPair {
  MqttClient client;
  std::unique_ptr<MqttEventLoop> loop;
};
ClientPair make_mqtt_client(asio::any_io_executor strand, ClientOptions options, Runtime* runtime);

}  // namespace tarnwick::mqtt_client
