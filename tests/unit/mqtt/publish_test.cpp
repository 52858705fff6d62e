/*
 * Tests PUBLISH encoding and parsing for protocol levels 4 and 5. Each encode row is also sized
 * with publish_packet_size and then read back through publish_flags, read_varint and
 * parse_publish, so encoder, size calculation and parser must agree on one layout. Parse rows give
 * a body without the fixed header and expect nullopt for any malformed input.
 */
#include "mqtt/publish.hpp"

#include "bytes.hpp"

#include <gtest/gtest.h>

namespace tarnwick::mqtt {
namespace {

using test::hex;
using test::text_bytes;

struct EncodeCase {
  std::uint8_t level;
  PublishFlags flags;
  const char* topic;
  std::optional<std::uint16_t> packet_id;
  const char* payload;
  const char* bytes;
};

class EncodePublishTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodePublishTest, Layout) {
  const auto& c = GetParam();
  const Bytes payload = text_bytes(c.payload);
  const Bytes packet = encode_publish(c.level, c.flags, c.topic, c.packet_id, payload);
  EXPECT_EQ(packet, hex(c.bytes));
  // The size is computed from the topic length and whether an id is present, and must equal the
  // encoded length.
  EXPECT_EQ(publish_packet_size(c.level, std::string_view(c.topic).size(), c.packet_id.has_value(),
                                payload.size()),
            packet.size());

  // And back: what was written reads as the same message.
  const PublishFlags flags = publish_flags(packet[0]);
  EXPECT_EQ(flags, c.flags);
  // Skips the header byte; read_varint then moves the cursor past the length bytes so the parser
  // sees only the body.
  std::size_t cursor = 1;
  ASSERT_TRUE(read_varint(packet, cursor));
  auto parsed = parse_publish(c.level, flags.qos, ByteView(packet).subspan(cursor));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->topic, c.topic);
  EXPECT_EQ(parsed->packet_id, c.packet_id);
  EXPECT_EQ(parsed->payload, payload);
}

// The header byte is 0x30 plus flags: qos 1 sets 0x02, qos 2 sets 0x04, the second flag 0x01 and
// the third 0x08, so {1, false, true} gives 0x3A. Level 5 inserts a zero property length after the
// topic, or after the packet id when there is one; an empty topic still encodes.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodePublishTest,
    testing::Values(
        EncodeCase{4, {}, "t", std::nullopt, "x", "30 04 00 01 74 78"},
        EncodeCase{5, {}, "t", std::nullopt, "x", "30 05 00 01 74 00 78"},
        EncodeCase{4, {1, false, false}, "a/b", 0x1234, "hi", "32 09 00 03 61 2F 62 12 34 68 69"},
        EncodeCase{4, {2, true, false}, "t", 1, "", "35 05 00 01 74 00 01"},
        EncodeCase{4, {1, false, true}, "t", 0xFFFF, "", "3A 05 00 01 74 FF FF"},
        EncodeCase{4, {0, true, false}, "", std::nullopt, "", "31 02 00 00"},
        EncodeCase{5, {1, false, false}, "t", 7, "z", "32 07 00 01 74 00 07 00 7A"}));

struct ParseCase {
  const char* name;
  std::uint8_t level;
  std::uint8_t qos;
  const char* body;
  std::optional<PublishPacket> expected;
};

class ParsePublishTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsePublishTest, Body) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_publish(c.level, c.qos, hex(c.body)), c.expected);
}

// Any nonzero qos, even 3, means a packet id follows the topic. At level 5 the next byte is a
// property length whose block is skipped, while the same bytes at level 4 are payload. Wildcard
// characters are not refused here.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePublishTest,
    testing::Values(ParseCase{"Qos0EmptyPayload", 4, 0, "00 03 61 2F 62",
                              PublishPacket{"a/b", std::nullopt, {}}},
                    ParseCase{"Qos1NeedsPacketId", 4, 1, "00 03 61 2F 62", std::nullopt},
                    ParseCase{"Qos3ReadsPacketId", 4, 3, "00 01 74 00 09 41",
                              PublishPacket{"t", 9, hex("41")}},
                    ParseCase{"WildcardsAreOrdinary", 4, 0, "00 03 2B 2F 23 FF",
                              PublishPacket{"+/#", std::nullopt, hex("FF")}},
                    ParseCase{"TopicPastEnd", 4, 0, "00 05 61", std::nullopt},
                    ParseCase{"TopicNotUtf8", 4, 0, "00 01 FF", std::nullopt},
                    ParseCase{"TooShort", 4, 0, "00", std::nullopt},
                    ParseCase{"Level5SkipsProperties", 5, 1, "00 01 74 00 02 02 AA BB 78",
                              PublishPacket{"t", 2, hex("78")}},
                    ParseCase{"Level5PropertiesPastEnd", 5, 0, "00 01 74 05 AA", std::nullopt},
                    ParseCase{"Level4SameBytesArePayload", 4, 0, "00 01 74 05 AA",
                              PublishPacket{"t", std::nullopt, hex("05 AA")}},
                    ParseCase{"Level5MissingPropertyLength", 5, 0, "00 01 74", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublishPacketSize, RefusesWhatNoPacketCarries) {
  // A topic longer than kMaxStringBytes or a payload of kMaxVarint bytes cannot fit, so no size is
  // returned.
  EXPECT_FALSE(publish_packet_size(4, kMaxStringBytes + 1, false, 0));
  EXPECT_FALSE(publish_packet_size(4, 0, false, kMaxVarint));
  // 10240 bytes in all: 1 header byte, 2 length bytes, 2 + 1 topic, 10234 payload.
  EXPECT_EQ(publish_packet_size(4, 1, false, 10234), 10240u);
  // The packet id adds 2 to the body, making 10239 bytes, still within two length bytes, so the
  // total grows by exactly 2.
  EXPECT_EQ(publish_packet_size(4, 1, true, 10234), 10242u);
}

}  // namespace
}  // namespace tarnwick::mqtt
