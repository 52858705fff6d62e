// The indexes against the plain walks they replace: random subscription sets and retained stores,
// changed at random, asked about random topics and filters, must answer exactly what trying every
// subscription (or every retained topic) with topic_matches answers, in the same order.

#include "broker/broker_state.hpp"
#include "broker/retained_index.hpp"
#include "broker/subscription_index.hpp"
#include "broker/topic_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::broker {
namespace {

// Few level texts, so that filters and topics meet often: empty levels, $-topics, and wildcard
// characters both as wildcards and inside ordinary levels.
const std::vector<std::string> kFilterLevels{"a", "b", "", "$SYS", "$", "+", "#", "a+", "#b"};
const std::vector<std::string> kTopicLevels{"a", "b", "", "$SYS", "$", "+", "#", "a+"};

std::string random_text(std::mt19937& random, const std::vector<std::string>& levels,
                        int max_levels) {
  const int count = std::uniform_int_distribution<int>(1, max_levels)(random);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += levels[std::uniform_int_distribution<std::size_t>(0, levels.size() - 1)(random)];
  }
  return text;
}

// The walk over one list, as the broker routed before it had an index.
std::vector<std::uint64_t> walk(const std::vector<BrokerSubscription>& list,
                                const std::string& topic) {
  std::vector<std::uint64_t> keys;
  for (const auto& s : list)
    if (topic_matches(s.filter, topic)) keys.push_back(s.client_key);
  return keys;
}

std::vector<std::uint64_t> indexed(const SubscriptionIndex& index, const std::string& topic) {
  std::vector<SubscriptionIndex::Match> matches;
  index.match(topic, matches);
  std::vector<std::uint64_t> keys;
  for (const auto& m : matches) keys.push_back(m.client_key);
  return keys;
}

TEST(IndexDifferentialTest, SubscriptionsMatchAsTheWalkDoesInTheSameOrder) {
  std::mt19937 random(20261216);
  std::size_t compared = 0;
  std::size_t delivered = 0;
  for (int round = 0; round < 400; ++round) {
    SubscriptionIndex index;
    std::vector<BrokerSubscription> list;
    const int clients = std::uniform_int_distribution<int>(1, 12)(random);
    const int depth = std::uniform_int_distribution<int>(1, 5)(random);
    for (int step = 0; step < 1500; ++step) {
      const std::uint64_t client = std::uniform_int_distribution<std::uint64_t>(1, clients)(random);
      const int action = std::uniform_int_distribution<int>(0, 99)(random);
      if (action < 25) {
        const std::string filter = random_text(random, kFilterLevels, depth);
        ASSERT_TRUE(index.add(client, filter));
        list.push_back({client, filter});
      } else if (action < 32) {
        // Mostly a filter the client holds, so that removal really happens.
        std::string filter = random_text(random, kFilterLevels, depth);
        for (const auto& s : list)
          if (s.client_key == client && action % 2 == 0) filter = s.filter;
        index.remove(client, filter);
        std::erase_if(list, [&](const auto& s) { return s.client_key == client && s.filter == filter; });
      } else if (action < 34) {
        // Removed in small steps, as an ending connection does.
        while (!index.remove_client(client, 3)) {
        }
        std::erase_if(list, [&](const auto& s) { return s.client_key == client; });
      } else {
        const std::string topic = random_text(random, kTopicLevels, depth + 1);
        const auto expected = walk(list, topic);
        ASSERT_EQ(indexed(index, topic), expected) << "topic '" << topic << "' round " << round;
        ++compared;
        delivered += expected.size();
      }
      ASSERT_EQ(index.size(), list.size());
    }
    ASSERT_EQ(index.in_order(), list) << "round " << round;
    index.clear();
    EXPECT_EQ(index.bytes(), 0u);
  }
  // Dense enough sets: a topic matched more than one subscription on average.
  EXPECT_GT(delivered, compared);
}

TEST(IndexDifferentialTest, RetainedLookupFindsWhatTryingEveryTopicFinds) {
  std::mt19937 random(1612);
  for (int round = 0; round < 200; ++round) {
    RetainedIndex index;
    std::set<std::string> stored;
    const int depth = std::uniform_int_distribution<int>(1, 5)(random);
    for (int step = 0; step < 1500; ++step) {
      const int action = std::uniform_int_distribution<int>(0, 99)(random);
      if (action < 30) {
        const std::string topic = random_text(random, kTopicLevels, depth);
        index.put(topic, std::make_shared<const RetainedMessage>(RetainedMessage{topic, {1}}));
        stored.insert(topic);
      } else if (action < 40) {
        const std::string topic = random_text(random, kTopicLevels, depth);
        index.remove(topic);
        stored.erase(topic);
      } else {
        std::vector<std::string> filters;
        const int count = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i < count; ++i)
          filters.push_back(random_text(random, kFilterLevels, depth + 1));
        std::vector<std::string> expected;
        for (const auto& topic : stored)
          if (std::any_of(filters.begin(), filters.end(),
                          [&](const std::string& f) { return topic_matches(f, topic); }))
            expected.push_back(topic);
        std::vector<SharedRetained> found;
        index.collect(filters, found);
        std::vector<std::string> got;
        for (const auto& message : found) got.push_back(message->topic);
        std::sort(got.begin(), got.end());  // the order is free; each topic once is not
        ASSERT_EQ(got, expected) << "round " << round;
      }
    }
  }
}

// Deep filters and topics (one level per byte) must not take the stack down.
TEST(IndexDifferentialTest, ThousandsOfLevelsAreWalkedAndFreed) {
  const std::string deep(60'000, '/');
  SubscriptionIndex subscriptions;
  ASSERT_TRUE(subscriptions.add(1, deep));
  ASSERT_TRUE(subscriptions.add(1, deep + "#"));
  EXPECT_EQ(indexed(subscriptions, deep), (std::vector<std::uint64_t>{1, 1}));
  RetainedIndex retained;
  retained.put(deep, std::make_shared<const RetainedMessage>(RetainedMessage{deep, {1}}));
  std::vector<SharedRetained> found;
  retained.collect(std::vector<std::string>{"#"}, found);
  EXPECT_EQ(found.size(), 1u);
}

TEST(SubscriptionBoundsTest, AClientOrTheStatePastItsBoundIsRefused) {
  SubscriptionIndex index;
  index.limits().per_client = 3;
  index.limits().filter_bytes_per_client = 10;
  for (const char* filter : {"a", "b", "c"}) EXPECT_TRUE(index.add(1, filter));
  EXPECT_FALSE(index.add(1, "d"));  // a fourth subscription
  EXPECT_TRUE(index.add(2, "0123456789"));
  EXPECT_FALSE(index.add(2, "x"));  // an eleventh byte of filters
  EXPECT_FALSE(index.add(3, "0123456789a"));
  index.remove(1, "a");
  EXPECT_TRUE(index.add(1, "d"));  // room again
  EXPECT_EQ(index.size(), 4u);

  // The total counts what the index spends, more than the filters' bytes; a refused one leaves
  // it as it was.
  SubscriptionIndex total;
  total.limits().total_bytes = 4096;
  int added = 0;
  while (total.add(std::uint64_t(added % 5 + 1), "t/" + std::to_string(added))) ++added;
  EXPECT_GT(added, 2);
  EXPECT_LT(added, 4096 / 8);
  const std::size_t bytes = total.bytes();
  EXPECT_LE(bytes, 4096u);
  EXPECT_FALSE(total.add(9, "t/" + std::to_string(added)));
  EXPECT_EQ(total.bytes(), bytes);
  EXPECT_EQ(total.size(), std::size_t(added));
  for (std::uint64_t client = 1; client <= 5; ++client) EXPECT_TRUE(total.remove_client(client));
  EXPECT_EQ(total.bytes(), 0u);
}

}  // namespace
}  // namespace tarnwick::broker
