#pragma once
// The broker's memory: connected clients, their subscriptions and the retained messages, shared by
// the accept loop and every client connection under one lock. Every function here but
// send_to_clients and stop_broker_state expects the caller to hold that lock.

#include "broker/broker_lock.hpp"
#include "broker/client_queue.hpp"
#include "broker/retained_index.hpp"
#include "broker/subscription_index.hpp"
#include "mqtt/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::broker {

// A retained store beyond this is not grown: the message is still routed. Counts topic and
// payload bytes, since a peer controls both, and what the store spends on each entry besides, so
// that a flood of tiny messages on distinct topics is bounded as well.
inline constexpr std::size_t kRetainedLimitBytes = 256u << 20;
inline constexpr std::size_t kRetainedEntryOverhead = 160;

// A stored retained message. Immutable and shared: a SUBSCRIBE hands out the stored message
// itself, so a subscriber that does not read holds on to it rather than to a copy of its own.
struct RetainedMessage {
  std::string topic;
  mqtt::Bytes payload;
};

struct BrokerClient {
  std::string client_id;
  QueueSender outgoing;  // the only sending end: erasing the entry closes the client's queue
  std::uint8_t protocol_level = 4;
};

// A connection that has not sent its CONNECT yet: when it is overdue, and what closes it.
struct OpeningConnection {
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> close;
};

// What the broker's longest locked sections did, in steps of work: one change to the
// subscriptions, one node of the retained tree visited. Counted, not timed, so that a test holds
// the sections to a bound that a busy or slow machine does not move; the benchmark reports their
// durations.
struct SectionWork {
  std::size_t sections = 0;
  std::size_t largest = 0;       // the work of the largest section
  std::size_t largest_step = 0;  // the work of the largest single step of one

  void note(std::size_t work, std::size_t step) {
    ++sections;
    largest = std::max(largest, work);
    largest_step = std::max(largest_step, step);
  }
};

struct BrokerState {
  std::unordered_map<std::uint64_t, BrokerClient> client_table;
  SubscriptionIndex subscriptions;  // in the order they were added, indexed by filter level
  RetainedIndex retained;  // by topic, indexed by level
  std::uint64_t last_client_key = 0;

  std::size_t retained_bytes = 0;
  std::size_t retained_limit_bytes = kRetainedLimitBytes;
  // Set when the broker stops: no client registers afterwards.
  bool stopped = false;
  // Connections that have not registered yet, with what closes each; the stop closes them too.
  // Ordered by key, which is the order of their deadlines: one sweep for all of them finds the
  // overdue ones at the front, and no connection keeps a timer of its own while it waits.
  std::map<std::uint64_t, OpeningConnection> opening;
  std::uint64_t last_opening_key = 0;
  SectionWork section_work;
};

// One state per broker start; the accept loop and every connection hold a share.
struct SharedBrokerState {
  BrokerLock lock;
  BrokerState state;
};

std::shared_ptr<SharedBrokerState> new_broker_state();

// Takes over the same non-empty identifier (the older entries and their subscriptions go first),
// then inserts the client under a fresh key. nullopt once the broker has stopped.
std::optional<std::uint64_t> register_client(BrokerState& state, std::string client_id,
                                             std::uint8_t protocol_level, QueueSender outgoing);

std::vector<std::uint64_t> find_clients_by_id(
    const std::unordered_map<std::uint64_t, BrokerClient>& client_table,
    std::string_view client_id);

void unregister_client(BrokerState& state, std::uint64_t client_key);

// The retained update of one retained publication: an empty payload deletes. Hands back the
// message it replaced or deleted, for the caller to let go of outside the lock.
SharedRetained update_retained(BrokerState& state, const std::string& topic,
                               mqtt::ByteView payload);

using Delivery = std::pair<std::uint64_t, SharedPacket>;

// One delivery per matching subscription, in subscription order. Clients of the same protocol
// level share one encoded packet.
std::vector<Delivery> route_publish(const BrokerState& state, std::string_view topic,
                                    mqtt::ByteView payload);

// At most one message per retained topic that any of these filters matches; the caller encodes
// each for the client's protocol level as it writes it.
std::vector<SharedRetained> retained_matching(BrokerState& state, std::uint64_t client_key,
                                              const std::vector<std::string>& filters);

// Takes the lock itself. Receivers that are gone or unknown miss their copy. The queues left above
// their high-water mark are added to full, each once.
void send_to_clients(SharedBrokerState& shared, std::vector<Delivery> deliveries,
                     std::vector<QueueHold>* full = nullptr);

// Takes the lock itself: closes the connections whose CONNECT is overdue at now.
void close_overdue_openings(SharedBrokerState& shared, std::chrono::steady_clock::time_point now);

// Takes the lock itself: empties the client table (closing every queue) and the subscriptions,
// refuses later registrations and closes the connections that have not registered yet.
void stop_broker_state(SharedBrokerState& shared);

}  // namespace tarnwick::broker
