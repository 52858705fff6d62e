#include "broker/broker_state.hpp"

#include "broker/publish_packet.hpp"
#include "broker/topic_filter.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::broker {

namespace {

void erase_subscriptions_of(std::vector<BrokerSubscription>& subscriptions,
                            std::uint64_t client_key) {
  std::erase_if(subscriptions,
                [&](const BrokerSubscription& s) { return s.client_key == client_key; });
}

// Encodes a publication at most once per protocol level.
class LevelPackets {
 public:
  LevelPackets(std::string_view topic, mqtt::ByteView payload) : topic_(topic), payload_(payload) {}

  const SharedPacket& for_level(std::uint8_t level) {
    SharedPacket& packet = packets_[level % packets_.size()];
    if (!packet)
      packet = std::make_shared<const mqtt::Bytes>(build_publish(level, topic_, payload_));
    return packet;
  }

 private:
  std::string_view topic_;
  mqtt::ByteView payload_;
  std::array<SharedPacket, 3> packets_;  // levels 3, 4, 5 fall on distinct slots
};

}  // namespace

std::shared_ptr<SharedBrokerState> new_broker_state() {
  return std::make_shared<SharedBrokerState>();
}

std::optional<std::uint64_t> register_client(BrokerState& state, std::string client_id,
                                             std::uint8_t protocol_level, QueueSender outgoing) {
  if (state.stopped) return std::nullopt;
  for (const std::uint64_t older : find_clients_by_id(state.client_table, client_id)) {
    state.client_table.erase(older);
    erase_subscriptions_of(state.subscriptions, older);
  }
  const std::uint64_t key = ++state.last_client_key;
  state.client_table.emplace(
      key, BrokerClient{std::move(client_id), std::move(outgoing), protocol_level});
  return key;
}

std::vector<std::uint64_t> find_clients_by_id(
    const std::unordered_map<std::uint64_t, BrokerClient>& client_table,
    std::string_view client_id) {
  std::vector<std::uint64_t> keys;
  if (client_id.empty()) return keys;
  for (const auto& [key, client] : client_table)
    if (client.client_id == client_id) keys.push_back(key);
  return keys;
}

void unregister_client(BrokerState& state, std::uint64_t client_key) {
  state.client_table.erase(client_key);
  erase_subscriptions_of(state.subscriptions, client_key);
}

void remove_subscriptions(std::vector<BrokerSubscription>& subscriptions, std::uint64_t client_key,
                          const std::vector<std::string>& filters) {
  std::erase_if(subscriptions, [&](const BrokerSubscription& s) {
    return s.client_key == client_key &&
           std::find(filters.begin(), filters.end(), s.filter) != filters.end();
  });
}

void update_retained(BrokerState& state, const std::string& topic, mqtt::ByteView payload) {
  auto found = state.retained.find(topic);
  if (found != state.retained.end()) {
    // Replaced or deleted: the outdated message goes even when the new one does not fit, as it
    // must not be handed out as the topic's current state.
    state.retained_bytes -=
        found->second->topic.size() + found->second->payload.size() + kRetainedEntryOverhead;
    state.retained.erase(found);
  }
  const std::size_t size = topic.size() + payload.size() + kRetainedEntryOverhead;
  if (payload.empty() || state.retained_bytes + size > state.retained_limit_bytes) return;
  auto message = std::make_shared<const RetainedMessage>(
      RetainedMessage{topic, mqtt::Bytes(payload.begin(), payload.end())});
  const std::string_view key = message->topic;
  state.retained.emplace(key, std::move(message));
  state.retained_bytes += size;
}

std::vector<Delivery> route_publish(const BrokerState& state, std::string_view topic,
                                    mqtt::ByteView payload) {
  std::vector<Delivery> deliveries;
  LevelPackets packets(topic, payload);
  for (const BrokerSubscription& subscription : state.subscriptions) {
    if (!topic_matches(subscription.filter, topic)) continue;
    const auto client = state.client_table.find(subscription.client_key);
    if (client == state.client_table.end()) continue;
    deliveries.emplace_back(subscription.client_key,
                            packets.for_level(client->second.protocol_level));
  }
  return deliveries;
}

std::vector<SharedRetained> retained_matching(const BrokerState& state, std::uint64_t client_key,
                                              const std::vector<std::string>& filters) {
  std::vector<SharedRetained> messages;
  if (!state.client_table.contains(client_key)) return messages;
  for (const auto& [topic, message] : state.retained) {
    const bool any = std::any_of(filters.begin(), filters.end(), [&](const std::string& filter) {
      return topic_matches(filter, topic);
    });
    if (any) messages.push_back(message);
  }
  return messages;
}

void send_to_clients(SharedBrokerState& shared, std::vector<Delivery> deliveries) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(shared.lock);
    for (auto& [key, packet] : deliveries) {
      const auto client = shared.state.client_table.find(key);
      if (client == shared.state.client_table.end()) continue;
      if (auto wake = client->second.outgoing.push(std::move(packet)))
        wakes.push_back(std::move(wake));
    }
  }
  // Wake-ups post to other strands; doing that outside the lock keeps the section short.
  for (auto& wake : wakes) wake();
}

void stop_broker_state(SharedBrokerState& shared) {
  std::unordered_map<std::uint64_t, BrokerClient> clients;
  std::unordered_map<std::uint64_t, std::function<void()>> opening;
  {
    std::lock_guard lock(shared.lock);
    shared.state.stopped = true;
    clients.swap(shared.state.client_table);
    shared.state.subscriptions.clear();
    opening.swap(shared.state.opening);
  }
  // Closing the queues and the unregistered connections wakes other strands: outside the lock.
  clients.clear();
  for (auto& [key, close] : opening) close();
}

}  // namespace tarnwick::broker
