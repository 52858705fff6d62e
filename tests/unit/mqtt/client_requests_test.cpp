/*
 * Tests the MQTT client's packet identifier allocator and its refusal of oversized SUBSCRIBE and
 * UNSUBSCRIBE requests. The allocator is driven through a full cycle of 65535 identifiers, and the
 * client is built over a shared request queue whose contents show whether a request was queued or
 * refused.
 */
#include "protocol/mqtt/client.hpp"
#include "protocol/mqtt/packet_ids.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::mqtt_client {
namespace {

TEST(PacketIds, RunFromOneToTheLastAndStartAgainAtOneNeverZero) {
  PacketIds ids;
  // allocate returns an optional; the loop checks identifiers are handed out in order from 1 with
  // no gaps.
  for (std::uint32_t expected = 1; expected <= 65535; ++expected) {
    const auto id = ids.allocate();
    ASSERT_TRUE(id);
    ASSERT_EQ(*id, expected);
  }
  EXPECT_TRUE(ids.all_in_use());
  // With all 65535 in use the allocator returns empty rather than reusing one.
  EXPECT_FALSE(ids.allocate()) << "an identifier was given twice";
  for (std::uint32_t id = 1; id <= 65535; ++id) ids.release(static_cast<std::uint16_t>(id));
  // The last one given was 65535, so the search wraps to 1, never yielding 0.
  EXPECT_EQ(ids.allocate(), 1);
  EXPECT_EQ(ids.allocate(), 2);
}

TEST(PacketIds, SkipTheIdentifiersStillInFlight) {
  PacketIds ids;
  for (int i = 0; i < 65535; ++i) ASSERT_TRUE(ids.allocate());
  // Freed out of order, and across the wrap: the search goes on from the last one given.
  for (std::uint16_t id : {65535, 7, 3}) ids.release(id);
  // The search resumes after 65535, the last one given, wraps to the low end and so finds 3 before
  // 7, with 65535 last.
  EXPECT_EQ(ids.allocate(), 3);
  EXPECT_EQ(ids.allocate(), 7);
  EXPECT_EQ(ids.allocate(), 65535);
  EXPECT_FALSE(ids.allocate());
}

struct FilterCase {
  const char* name;
  std::size_t length;
  std::string refusal;  // empty: queued
};

class FilterSize : public testing::TestWithParam<FilterCase> {};

// Each is asked of SUBSCRIBE and UNSUBSCRIBE alike, against an outgoing limit far above them.
TEST_P(FilterSize, TooLongForItsCountOrThePacketIsRefusedBeforeSizing) {
  const FilterCase& c = GetParam();
  const std::string filter(c.length, 'f');
  auto queue = std::make_shared<RequestQueue>();
  // Capacity 4 leaves room for both requests of an accepted row.
  queue->capacity = 4;
  // The outgoing limit is so high that only the filter length can cause a refusal; the expected
  // message quotes this limit.
  MqttClient client(queue, SIZE_MAX - 1);
  const Result subscribed = client.subscribe(filter, 1);
  const Result unsubscribed = client.unsubscribe(filter);
  if (c.refusal.empty()) {
    EXPECT_TRUE(subscribed.has_value()) << subscribed.error();
    EXPECT_TRUE(unsubscribed.has_value()) << unsubscribed.error();
    EXPECT_EQ(queue->requests.size(), 2u);
  } else {
    EXPECT_EQ(subscribed, std::unexpected(c.refusal));
    EXPECT_EQ(unsubscribed, std::unexpected(c.refusal));
    EXPECT_TRUE(queue->requests.empty());
  }
}

const std::string kTooLarge =
    "Outgoing packet is too large to encode (limit 18446744073709551614 bytes)";

// 65535 bytes is the most a two-byte string count holds, so 65536 is refused, with the same
// too-large message as a filter beyond 256 MiB.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FilterSize,
    testing::Values(FilterCase{"LongestString", 65535, ""},
                    FilterCase{"OneBeyondTheCount", 65536, kTooLarge},
                    FilterCase{"BeyondTheLargestPacket", (std::size_t(256) << 20) + 1, kTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::mqtt_client
