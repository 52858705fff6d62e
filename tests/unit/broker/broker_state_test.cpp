/*
 * Drives the broker's shared state directly, with no sockets. Each connect registers a client with
 * the sending end of a fresh queue and keeps the receiving end. Subscriptions are written straight
 * into the state's list, and publish stores a retained message before routing copies into the
 * matching queues. Tests then drain the receiving ends to see what was delivered, and in what
 * layout.
 */
#include "broker/broker_state.hpp"
#include "broker/publish_packet.hpp"
#include "hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick::broker {
namespace {

using test::hex;

struct ClientEnd {
  std::uint64_t key = 0;
  QueueReceiver queue;

  // Packets queued so far, and whether the queue has closed behind them.
  std::vector<SharedPacket> drain(bool* closed = nullptr) {
    std::vector<SharedPacket> out;
    QueueReceiver::Take take;
    // With a SIZE_MAX budget each take moves everything queued, so the loop ends at the first take
    // that finds nothing; that take reports empty, closed or overflowed, and only closed sets the
    // flag.
    while ((take = queue.take(out, SIZE_MAX)) == QueueReceiver::Take::packets) {
    }
    if (closed) *closed = take == QueueReceiver::Take::closed;
    return out;
  }
};

struct StateFixture : testing::Test {
  std::shared_ptr<SharedBrokerState> shared = new_broker_state();
  BrokerState& state = shared->state;

  // A 1 MiB queue whose wake does nothing, so only the drained contents matter; a refused
  // registration fails the test and yields key 0.
  ClientEnd connect(std::string id, std::uint8_t level = 4) {
    auto [sender, receiver] = make_client_queue(1 << 20, [] {});
    auto key = register_client(state, std::move(id), level, std::move(sender));
    EXPECT_TRUE(key);
    return ClientEnd{key.value_or(0), std::move(receiver)};
  }

  // Bypasses SUBSCRIBE handling, so a filter may be held twice and is matched exactly as written.
  void subscribe(const ClientEnd& client, std::vector<std::string> filters) {
    for (auto& f : filters) state.subscriptions.push_back({client.key, f});
  }

  // A retained publish updates the store first, but routing happens either way.
  void publish(std::string topic, const mqtt::Bytes& payload, bool retain = false) {
    if (retain) update_retained(state, topic, payload);
    send_to_clients(*shared, route_publish(state, topic, payload));
  }
};

TEST_F(StateFixture, KeysCountUpAcrossTakeOvers) {
  EXPECT_EQ(connect("a").key, 1u);
  EXPECT_EQ(connect("").key, 2u);
  EXPECT_EQ(connect("a").key, 3u);
  EXPECT_EQ(connect("").key, 4u);
  EXPECT_EQ(state.client_table.size(), 3u);  // the first "a" was taken over; both empty ids stay
}

TEST_F(StateFixture, TakeOverClosesTheOlderQueueAfterWhatWasQueuedAndDropsItsSubscriptions) {
  ClientEnd old_client = connect("same");
  ClientEnd other = connect("other");
  subscribe(old_client, {"t", "#"});
  subscribe(other, {"t"});
  publish("t", hex("01"));

  // Before this, "t" reached the old client twice (through "t" and "#") and the other client once;
  // the take-over removes both old subscriptions and gives the new client none.
  ClientEnd new_client = connect("same");
  ASSERT_EQ(state.subscriptions.size(), 1u);
  EXPECT_EQ(state.subscriptions[0].client_key, other.key);
  publish("t", hex("02"));

  bool closed = false;
  EXPECT_EQ(old_client.drain(&closed).size(), 2u);  // one copy per matching subscription
  EXPECT_TRUE(closed);
  EXPECT_TRUE(new_client.drain().empty());
  EXPECT_EQ(other.drain().size(), 2u);
}

TEST_F(StateFixture, EveryMatchingSubscriptionDeliversAndEachLevelGetsItsLayout) {
  ClientEnd v4 = connect("v4", 4);
  ClientEnd v5 = connect("v5", 5);
  // All three filters match "a/b", but "a/+" needs a second level and "a/b" is exact, so for "a"
  // only "a/#" matches.
  subscribe(v4, {"a/#", "a/+", "a/b"});
  subscribe(v5, {"a/b"});

  publish("a/b", hex("78"));
  publish("a", hex("79"));

  const auto got4 = v4.drain();
  ASSERT_EQ(got4.size(), 4u);  // three copies of a/b, one of a (only a/# matches it)
  // Each subscriber gets the packet layout of the level it connected with.
  EXPECT_EQ(*got4[0], build_publish(4, "a/b", hex("78")));
  EXPECT_EQ(got4[0], got4[1]);  // shared, not copied per subscriber
  EXPECT_EQ(*got4[3], build_publish(4, "a", hex("79")));
  const auto got5 = v5.drain();
  ASSERT_EQ(got5.size(), 1u);
  EXPECT_EQ(*got5[0], build_publish(5, "a/b", hex("78")));
}

TEST_F(StateFixture, UnsubscribeRemovesEveryCopyOfExactlyThatFilter) {
  ClientEnd c = connect("c");
  ClientEnd d = connect("d");
  subscribe(c, {"a/b", "a/+", "a/b"});
  subscribe(d, {"a/b"});
  // Both copies of c's "a/b" go, while its "a/+" and d's "a/b" stay; a filter c never held is
  // ignored, and the survivors keep their order.
  remove_subscriptions(state.subscriptions, c.key, {"a/b", "not/held"});
  ASSERT_EQ(state.subscriptions.size(), 2u);
  EXPECT_EQ(state.subscriptions[0].filter, "a/+");
  EXPECT_EQ(state.subscriptions[1].client_key, d.key);
  remove_subscriptions(state.subscriptions, c.key, {});
  EXPECT_EQ(state.subscriptions.size(), 2u);
}

TEST_F(StateFixture, UnregisterRemovesTheClientAndItsSubscriptionsOnly) {
  ClientEnd c = connect("c");
  ClientEnd d = connect("d");
  subscribe(c, {"x"});
  subscribe(d, {"x"});
  unregister_client(state, c.key);
  // An unknown key is a no-op.
  unregister_client(state, 999);
  EXPECT_EQ(state.client_table.count(c.key), 0u);
  ASSERT_EQ(state.subscriptions.size(), 1u);
  EXPECT_EQ(state.subscriptions[0].client_key, d.key);
}

TEST_F(StateFixture, RetainedStoredReplacedAndDeletedButAlwaysRouted) {
  ClientEnd live = connect("live");
  subscribe(live, {"r"});
  // The second retained publish replaces the first under the same topic, and the non-retained one
  // after it is routed but not stored.
  publish("r", hex("01 02"), true);
  publish("r", hex("03"), true);
  publish("r", hex("04"));  // not retained: leaves the stored one alone
  ASSERT_EQ(state.retained.count("r"), 1u);
  EXPECT_EQ(state.retained.at("r")->payload, hex("03"));
  EXPECT_EQ(state.retained.at("r")->topic, "r");
  // An empty retained payload deletes the entry and gives its bytes back.
  publish("r", {}, true);
  EXPECT_EQ(state.retained.count("r"), 0u);
  EXPECT_EQ(state.retained_bytes, 0u);
  EXPECT_EQ(live.drain().size(), 4u);  // the empty deleting message is delivered too
}

TEST_F(StateFixture, RetainedLookupGivesEachTopicOnceForTheGivenFiltersOnly) {
  publish("a/b", hex("01"), true);
  publish("$SYS/x", hex("02"), true);
  publish("c", hex("03"), true);
  ClientEnd c = connect("c", 5);
  subscribe(c, {"c"});  // held from before: plays no part
  // Matching uses only the filters passed in. "a/b" matches both filters but comes back once, and
  // "#" here also reaches "$SYS/x".
  const auto messages = retained_matching(state, c.key, {"a/+", "#"});
  ASSERT_EQ(messages.size(), 3u);
  std::vector<std::pair<std::string, mqtt::Bytes>> got;
  for (const auto& m : messages) got.emplace_back(m->topic, m->payload);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, mqtt::Bytes>>{
                     {"$SYS/x", hex("02")}, {"a/b", hex("01")}, {"c", hex("03")}}));
  const auto one = retained_matching(state, c.key, {"a/b"});
  ASSERT_EQ(one.size(), 1u);
  // Handed out as stored, not copied: every subscriber that does not read would hold a copy.
  EXPECT_EQ(one[0].get(), state.retained.at("a/b").get());
  EXPECT_TRUE(retained_matching(state, 999, {"#"}).empty());
}

TEST_F(StateFixture, RetainedStoreStopsGrowingAtItsLimitButStillRoutes) {
  ClientEnd live = connect("live");
  subscribe(live, {"#"});
  // Two 500-byte payloads cannot both fit under 1000 bytes once their topics and per-entry cost
  // are counted.
  state.retained_limit_bytes = 1000;
  const mqtt::Bytes big(500, 0x41);
  publish("one", big, true);
  publish("two", big, true);  // would pass the limit: not stored
  EXPECT_EQ(state.retained.count("one"), 1u);
  EXPECT_EQ(state.retained.count("two"), 0u);
  publish("one", mqtt::Bytes(1000, 0x42), true);  // a replacement past the limit
  EXPECT_EQ(state.retained.count("one"), 0u);     // the outdated one is gone too
  EXPECT_EQ(state.retained_bytes, 0u);
  // With the store empty again, a small message fits.
  publish("three", hex("01"), true);
  EXPECT_EQ(state.retained.count("three"), 1u);
  EXPECT_EQ(live.drain().size(), 4u);
}

TEST_F(StateFixture, RetainedLimitCountsEachEntryNotOnlyItsBytes) {
  state.retained_limit_bytes = 2000;
  // 100 one-byte messages on distinct topics: 290 bytes of topics and payloads in all, but an
  // entry costs the store far more than its bytes.
  for (int i = 0; i < 100; ++i) publish(std::to_string(i), hex("01"), true);
  // Fewer than 20 entries fit under 2000 bytes, so each costs the limit over 100 bytes on average,
  // though none carries more than three.
  EXPECT_LT(state.retained.size(), 20u);
  EXPECT_GT(state.retained.size(), 0u);
  EXPECT_LE(state.retained_bytes, state.retained_limit_bytes);
  // Deleting gives the room back.
  const std::size_t stored = state.retained.size();
  for (int i = 0; i < 100; ++i) publish(std::to_string(i), {}, true);
  EXPECT_EQ(state.retained_bytes, 0u);
  // Refilling stores exactly as many as before, so deleting returned each entry's full charge.
  for (int i = 0; i < 100; ++i) publish(std::to_string(i), hex("01"), true);
  EXPECT_EQ(state.retained.size(), stored);
}

TEST_F(StateFixture, OnlyOverdueOpeningsAreClosed) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> closed;
  // Key k is due at now plus (k minus 2) seconds: key 1 a second overdue, key 2 due exactly now,
  // keys 3 and 4 ahead.
  for (int key = 1; key <= 4; ++key)
    state.opening.emplace(key, OpeningConnection{now + std::chrono::seconds(key - 2),
                                                 [&closed, key] { closed.push_back(key); }});
  // A deadline equal to now counts as overdue, and closed entries leave the opening set.
  close_overdue_openings(*shared, now);
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));  // due a second ago and due now
  ASSERT_EQ(state.opening.size(), 2u);
  EXPECT_EQ(state.opening.begin()->first, 3u);
  close_overdue_openings(*shared, now);
  EXPECT_EQ(closed.size(), 2u);  // each is closed once
  close_overdue_openings(*shared, now + std::chrono::seconds(5));
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(state.opening.empty());
}

TEST_F(StateFixture, StopClosesEveryQueueAndRefusesLaterClients) {
  ClientEnd c = connect("c");
  subscribe(c, {"#"});
  publish("t", hex("01"), true);
  int closed_openings = 0;
  state.opening.emplace(1, OpeningConnection{std::chrono::steady_clock::now(), [&] { ++closed_openings; }});

  // Closes each queue behind what it held, runs every opening's close callback, clears
  // subscriptions but keeps retained messages, and makes later registrations fail.
  stop_broker_state(*shared);
  bool closed = false;
  EXPECT_EQ(c.drain(&closed).size(), 1u);
  EXPECT_TRUE(closed);
  EXPECT_EQ(closed_openings, 1);
  EXPECT_TRUE(state.subscriptions.empty());
  EXPECT_EQ(state.retained.size(), 1u);
  auto [sender, receiver] = make_client_queue(100, [] {});
  EXPECT_EQ(register_client(state, "late", 4, std::move(sender)), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::broker
