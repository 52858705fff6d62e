#pragma once
// The requesting side of the MQTT client: queues SUBSCRIBE, UNSUBSCRIBE, PUBLISH and disconnect
// requests for the event loop (event_loop.hpp), which writes them while it is connected.
//
// The queue holds at most ClientOptions::request_capacity requests. Queuing never waits: a full
// queue refuses the request at once, like a closed one, with kRequestFailed. A caller on the same
// strand as the event loop would otherwise wait for room that only its own next poll can make.
// The client and its event loop are used from one strand; nothing here is locked.

#include "protocol/mqtt/client_options.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace tarnwick::mqtt_client {

inline constexpr std::string_view kRequestFailed = "Failed to send mqtt requests to eventloop";

struct SubscribeRequest {
  std::string filter;
  std::uint8_t qos = 0;
};
struct UnsubscribeRequest {
  std::string filter;
};
struct PublishRequest {
  std::string topic;
  std::uint8_t qos = 0;
  bool retain = false;
  Bytes payload;
};
struct DisconnectRequest {};

using Request =
    std::variant<SubscribeRequest, UnsubscribeRequest, PublishRequest, DisconnectRequest>;

// Shared by one client and one event loop.
struct RequestQueue {
  std::deque<Request> requests;
  std::size_t capacity = 0;
  bool closed = false;  // the event loop is gone
};

using Result = std::expected<void, std::string>;

class MqttClient {
 public:
  MqttClient(std::shared_ptr<RequestQueue> queue, std::size_t max_outgoing_packet)
      : queue_(std::move(queue)), max_outgoing_packet_(max_outgoing_packet) {}

  // qos 0 to 2. Refuses a filter that is not a valid topic filter with kRequestFailed.
  Result subscribe(std::string filter, std::uint8_t qos);
  // No check of the filter.
  Result unsubscribe(std::string filter);
  // qos 0 to 2. Refuses a topic holding "+" or "#" with kRequestFailed, and a message whose packet
  // would pass the outgoing limit with a text naming both sizes: such a packet could never be
  // written, so it is not kept.
  Result publish(std::string topic, std::uint8_t qos, bool retain, Bytes payload);
  Result disconnect();

  // Whether a request can be queued now.
  bool has_room() const;
  // Whether a SUBSCRIBE for filter still waits in the queue.
  bool subscribe_queued(std::string_view filter) const;

 private:
  Result push(Request request);
  std::expected<void, std::string> check_size(std::size_t packet_bytes) const;

  std::shared_ptr<RequestQueue> queue_;
  std::size_t max_outgoing_packet_;
};

}  // namespace tarnwick::mqtt_client
