/*
 * Checks each caller request, works out the size of the packet it would become against the
 * outgoing limit, and appends it to the queue shared with the event loop. The size is checked
 * before queuing, so a request whose packet could never be written is refused here with a text.
 * push is the single place that looks at capacity and the closed flag.
 */
#include "protocol/mqtt/client.hpp"

#include "mqtt/publish.hpp"
#include "protocol/mqtt/topic_check.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::mqtt_client {

Result MqttClient::subscribe(std::string filter, std::uint8_t qos) {
  if (!is_valid_filter(filter)) return std::unexpected(std::string(kRequestFailed));
  // value_or(SIZE_MAX) maps a filter too long for its 16-bit count onto the one size that
  // check_size reports as impossible to encode, rather than as over the limit.
  if (auto ok = check_size(subscribe_packet_size(filter).value_or(SIZE_MAX)); !ok) return ok;
  return push(SubscribeRequest{std::move(filter), qos});
}

Result MqttClient::unsubscribe(std::string filter) {
  if (auto ok = check_size(unsubscribe_packet_size(filter).value_or(SIZE_MAX)); !ok) return ok;
  return push(UnsubscribeRequest{std::move(filter)});
}

Result MqttClient::publish(std::string topic, std::uint8_t qos, bool retain, Bytes payload) {
  if (!is_valid_topic(topic)) return std::unexpected(std::string(kRequestFailed));
  // The packet id is counted only when qos is non-zero. This matches the event loop, which encodes
  // a QoS 0 publish without an id.
  const auto size =
      mqtt::publish_packet_size(kProtocolLevel, topic.size(), qos != 0, payload.size());
  if (auto ok = check_size(size.value_or(SIZE_MAX)); !ok) return ok;
  return push(PublishRequest{std::move(topic), qos, retain, std::move(payload)});
}

Result MqttClient::disconnect() {
  return push(DisconnectRequest{});
}

bool MqttClient::has_room() const {
  return !queue_->closed && queue_->requests.size() < queue_->capacity;
}

bool MqttClient::subscribe_queued(std::string_view filter) const {
  return std::ranges::any_of(queue_->requests, [&](const Request& r) {
    const auto* subscribe = std::get_if<SubscribeRequest>(&r);
    return subscribe && subscribe->filter == filter;
  });
}

Result MqttClient::push(Request request) {
  // A full queue and a closed queue give the same kRequestFailed text. Nothing is queued in either
  // case.
  if (!has_room()) return std::unexpected(std::string(kRequestFailed));
  queue_->requests.push_back(std::move(request));
  return {};
}

std::expected<void, std::string> MqttClient::check_size(std::size_t packet_bytes) const {
  // A size within the limit passes first. Otherwise SIZE_MAX gets the encoding text, and any other
  // size names both numbers: with a limit of 10240, a size of 10300 gives "Outgoing packet of
  // 10300 bytes exceeds the limit of 10240 bytes".
  if (packet_bytes <= max_outgoing_packet_) return {};
  if (packet_bytes == SIZE_MAX)
    return std::unexpected(fmt::format("Outgoing packet is too large to encode (limit {} bytes)",
                                       max_outgoing_packet_));
  return std::unexpected(fmt::format("Outgoing packet of {} bytes exceeds the limit of {} bytes",
                                     packet_bytes, max_outgoing_packet_));
}

}  // namespace tarnwick::mqtt_client
