#include "broker/broker_state.hpp"

#include "broker/publish_packet.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::broker {

namespace {

// A take-over removes at most this many of the older client's subscriptions at once; its own
// connection, which the take-over ends, removes the rest (the index no longer routes to them, as
// their key is gone from the client table).
constexpr std::size_t kTakeOverRemovals = 4096;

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
    state.subscriptions.remove_client(older, kTakeOverRemovals);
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
  state.subscriptions.remove_client(client_key);
}

SharedRetained update_retained(BrokerState& state, const std::string& topic,
                               mqtt::ByteView payload) {
  SharedRetained outdated;
  if (const SharedRetained* found = state.retained.find(topic)) {
    // Replaced or deleted: the outdated message goes even when the new one does not fit, as it
    // must not be handed out as the topic's current state.
    state.retained_bytes -=
        (*found)->topic.size() + (*found)->payload.size() + kRetainedEntryOverhead;
    outdated = state.retained.remove(topic);
  }
  const std::size_t size = topic.size() + payload.size() + kRetainedEntryOverhead;
  if (payload.empty() || state.retained_bytes + size > state.retained_limit_bytes) return outdated;
  auto message = std::make_shared<const RetainedMessage>(
      RetainedMessage{topic, mqtt::Bytes(payload.begin(), payload.end())});
  state.retained.put(topic, std::move(message));
  state.retained_bytes += size;
  return outdated;
}

std::vector<Delivery> route_publish(const BrokerState& state, std::string_view topic,
                                    mqtt::ByteView payload) {
  std::vector<Delivery> deliveries;
  // Kept per thread: a publication that matches nothing allocates nothing.
  thread_local std::vector<SubscriptionIndex::Match> matches;
  state.subscriptions.match(topic, matches);
  if (matches.empty()) return deliveries;
  deliveries.reserve(matches.size());
  LevelPackets packets(topic, payload);
  for (const SubscriptionIndex::Match& match : matches) {
    const auto client = state.client_table.find(match.client_key);
    if (client == state.client_table.end()) continue;
    deliveries.emplace_back(match.client_key, packets.for_level(client->second.protocol_level));
  }
  if (matches.capacity() > 4096) std::vector<SubscriptionIndex::Match>().swap(matches);
  return deliveries;
}

std::vector<SharedRetained> retained_matching(BrokerState& state, std::uint64_t client_key,
                                              const std::vector<std::string>& filters) {
  std::vector<SharedRetained> messages;
  if (!state.client_table.contains(client_key)) return messages;
  state.retained.collect(filters, messages);
  return messages;
}

void send_to_clients(SharedBrokerState& shared, std::vector<Delivery> deliveries,
                     std::vector<QueueHold>* full) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(shared.lock);
    std::uint64_t last_full = 0;
    for (auto& [key, packet] : deliveries) {
      const auto client = shared.state.client_table.find(key);
      if (client == shared.state.client_table.end()) continue;
      QueueHold hold;
      bool is_full = false;
      if (auto wake = client->second.outgoing.push(std::move(packet), hold, is_full))
        wakes.push_back(std::move(wake));
      if (!is_full || !full || key == last_full) continue;
      last_full = key;
      const bool known = std::any_of(full->begin(), full->end(),
                                     [&](const QueueHold& h) { return h.same_queue(hold); });
      if (!known) full->push_back(std::move(hold));
    }
  }
  // Wake-ups post to other strands; doing that outside the lock keeps the section short.
  for (auto& wake : wakes) wake();
}

void stop_broker_state(SharedBrokerState& shared) {
  std::unordered_map<std::uint64_t, BrokerClient> clients;
  std::map<std::uint64_t, OpeningConnection> opening;
  SubscriptionIndex subscriptions;
  {
    std::lock_guard lock(shared.lock);
    shared.state.stopped = true;
    clients.swap(shared.state.client_table);
    subscriptions = std::move(shared.state.subscriptions);
    shared.state.subscriptions = SubscriptionIndex();
    opening.swap(shared.state.opening);
  }
  // Closing the queues and the unregistered connections wakes other strands, and freeing the
  // index may take a while: outside the lock.
  clients.clear();
  subscriptions.clear();
  for (auto& [key, connection] : opening) connection.close();
}

void close_overdue_openings(SharedBrokerState& shared, std::chrono::steady_clock::time_point now) {
  std::vector<std::function<void()>> overdue;
  {
    std::lock_guard lock(shared.lock);
    auto& opening = shared.state.opening;
    while (!opening.empty() && opening.begin()->second.deadline <= now) {
      overdue.push_back(std::move(opening.begin()->second.close));
      opening.erase(opening.begin());
    }
  }
  // Each posts to its connection's strand: outside the lock.
  for (auto& close : overdue) close();
}

}  // namespace tarnwick::broker
