/*
 * Checks the broker's packet codec at levels 3, 4 and 5. Builders are compared with exact bytes,
 * and the CONNECT, SUBSCRIBE, UNSUBSCRIBE and PUBREL parsers with tables of accepted and refused
 * bodies. PacketReader is checked cutting a byte stream into raw packets. decode stands in for a
 * connection, feeding chunks until the reader refuses. The split-stream and round-trip suites run
 * the same bytes through reader and parsers to show that where chunks break changes nothing.
 */
#include "broker/ack_packets.hpp"
#include "broker/client_connection.hpp"
#include "broker/connect_packet.hpp"
#include "broker/publish_packet.hpp"
#include "broker/subscribe_packet.hpp"
#include "hex.hpp"
#include "mqtt/packet_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tarnwick::broker {
namespace {

using test::hex;
using test::to_hex;

// --- builders ------------------------------------------------------------------------------

struct BuildCase {
  const char* name;
  std::function<mqtt::Bytes()> build;
  const char* expected;
};

class BuildTest : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, WritesExactBytes) {
  EXPECT_EQ(to_hex(GetParam().build()), GetParam().expected);
}

const mqtt::Bytes kT = hex("74");
const mqtt::Bytes kX = hex("78");

// Level 5 adds a properties length byte to CONNACK, SUBACK, UNSUBACK and PUBLISH; UNSUBACK at
// level 5 also carries one reason byte per filter in the count given, which levels 3 and 4 ignore.
INSTANTIATE_TEST_SUITE_P(
    PerLevel, BuildTest,
    testing::Values(
        BuildCase{"connack_3", [] { return build_connack(3); }, "20 02 00 00"},
        BuildCase{"connack_4", [] { return build_connack(4); }, "20 02 00 00"},
        BuildCase{"connack_5", [] { return build_connack(5); }, "20 03 00 00 00"},
        BuildCase{"puback", [] { return build_puback(0x1234); }, "40 02 12 34"},
        BuildCase{"pubrec", [] { return build_pubrec(0x1234); }, "50 02 12 34"},
        BuildCase{"pubcomp", [] { return build_pubcomp(0xFFFF); }, "70 02 FF FF"},
        BuildCase{"pingresp", [] { return build_pingresp(); }, "D0 00"},
        BuildCase{"suback_3_empty", [] { return build_suback(3, 1, {}); }, "90 02 00 01"},
        BuildCase{"suback_4", [] { return build_suback(4, 1, hex("00 00")); }, "90 04 00 01 00 00"},
        BuildCase{"suback_5", [] { return build_suback(5, 1, hex("00 00")); },
                  "90 05 00 01 00 00 00"},
        BuildCase{"unsuback_3", [] { return build_unsuback(3, 7, 2); }, "B0 02 00 07"},
        BuildCase{"unsuback_4", [] { return build_unsuback(4, 7, 2); }, "B0 02 00 07"},
        BuildCase{"unsuback_5", [] { return build_unsuback(5, 7, 2); }, "B0 05 00 07 00 00 00"},
        BuildCase{"publish_3", [] { return build_publish(3, "t", kX); }, "30 04 00 01 74 78"},
        BuildCase{"publish_4", [] { return build_publish(4, "t", kX); }, "30 04 00 01 74 78"},
        BuildCase{"publish_5", [] { return build_publish(5, "t", kX); }, "30 05 00 01 74 00 78"},
        BuildCase{"publish_5_empty_payload", [] { return build_publish(5, "t", {}); },
                  "30 04 00 01 74 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The length field of a delivery at the varint boundaries (body = 3 + payload at level 4).
struct LengthCase {
  std::size_t body;
  const char* length;
};

class PublishLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(PublishLengthTest, EncodesRemainingLength) {
  // Subtracting the three bytes of topic length and "t" makes the body exactly the tested size.
  const mqtt::Bytes payload(GetParam().body - 3, 0x55);
  const mqtt::Bytes packet = build_publish(4, "t", payload);
  const mqtt::Bytes length = hex(GetParam().length);
  // Header byte, then the length field, then the body: any other size means the length took the
  // wrong number of bytes.
  ASSERT_EQ(packet.size(), 1 + length.size() + GetParam().body);
  EXPECT_EQ(mqtt::Bytes(packet.begin() + 1, packet.begin() + 1 + long(length.size())), length);
}

// Each seven bits go in a byte whose high bit is set while more follow: 128 is 0 then 1; 16,384 is
// 128 squared, so 0, 0, 1; and 1,048,576 is 64 times 16,384, so 0, 0, 64.
INSTANTIATE_TEST_SUITE_P(Boundaries, PublishLengthTest,
                         testing::Values(LengthCase{127, "7F"}, LengthCase{128, "80 01"},
                                         LengthCase{16'383, "FF 7F"},
                                         LengthCase{16'384, "80 80 01"},
                                         LengthCase{1'048'576, "80 80 40"}));

// --- CONNECT -------------------------------------------------------------------------------

struct ConnectCase {
  const char* name;
  const char* body;
  std::optional<ConnectPacket> expected;
};

class ConnectTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTest, Parses) {
  EXPECT_EQ(parse_connect(hex(GetParam().body)), GetParam().expected);
}

// Levels 3 and 4 accept a body cut off right after the flags and give an empty id. Level 5 refuses
// that, as it refuses a body ending before the properties. A client id that is not UTF-8 or runs
// past the end also yields an empty id rather than a refusal. The protocol name and its length
// must match, and the level must be 3 to 5.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ConnectTest,
    testing::Values(
        ConnectCase{"mqtt_4", "00 04 4D 51 54 54 04 02 00 3C 00 03 61 62 63",
                    ConnectPacket{"abc", 4}},
        ConnectCase{"mqisdp_3", "00 06 4D 51 49 73 64 70 03 02 00 3C 00 01 78",
                    ConnectPacket{"x", 3}},
        ConnectCase{"mqisdp_5", "00 06 4D 51 49 73 64 70 05 02 00 3C 00 00 01 78",
                    ConnectPacket{"x", 5}},
        ConnectCase{"mqtt_3", "00 04 4D 51 54 54 03 02 00 3C 00 01 78", ConnectPacket{"x", 3}},
        ConnectCase{"level_5_properties_skipped",
                    "00 04 4D 51 54 54 05 02 00 3C 03 21 00 0A 00 01 79", ConnectPacket{"y", 5}},
        ConnectCase{"header_flags_and_will_ignored",
                    "00 04 4D 51 54 54 04 EE 00 3C 00 01 7A 00 01 77 00 01 6D",
                    ConnectPacket{"z", 4}},
        ConnectCase{"empty_client_id", "00 04 4D 51 54 54 04 02 00 3C 00 00", ConnectPacket{"", 4}},
        ConnectCase{"lower_case_name", "00 04 6D 71 74 74 04 02 00 3C 00 00", std::nullopt},
        ConnectCase{"mqisdp_level_6", "00 06 4D 51 49 73 64 70 06 02 00 3C 00 00", std::nullopt},
        ConnectCase{"mqtt_level_2", "00 04 4D 51 54 54 02 02 00 3C 00 00", std::nullopt},
        ConnectCase{"other_name_length", "00 03 4D 51 54 04 02 00 3C 00 00", std::nullopt},
        ConnectCase{"level_4_ends_after_flags", "00 04 4D 51 54 54 04 02", ConnectPacket{"", 4}},
        ConnectCase{"level_3_ends_after_flags", "00 04 4D 51 54 54 03 02", ConnectPacket{"", 3}},
        ConnectCase{"level_5_ends_after_flags", "00 04 4D 51 54 54 05 02", std::nullopt},
        ConnectCase{"level_5_ends_after_keep_alive", "00 04 4D 51 54 54 05 02 00 3C", std::nullopt},
        ConnectCase{"ends_after_level", "00 04 4D 51 54 54 04", std::nullopt},
        ConnectCase{"ends_in_name", "00 04 4D 51", std::nullopt},
        ConnectCase{"one_byte", "00", std::nullopt}, ConnectCase{"empty", "", std::nullopt},
        ConnectCase{"client_id_not_utf8", "00 04 4D 51 54 54 04 02 00 3C 00 02 C3 28",
                    ConnectPacket{"", 4}},
        ConnectCase{"client_id_past_end", "00 04 4D 51 54 54 04 02 00 3C 00 05 61",
                    ConnectPacket{"", 4}},
        ConnectCase{"level_5_properties_past_end", "00 04 4D 51 54 54 05 02 00 3C 09 00 01 61",
                    ConnectPacket{"", 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- SUBSCRIBE and UNSUBSCRIBE -------------------------------------------------------------

struct FilterCase {
  const char* name;
  bool subscribe;
  std::uint8_t level;
  const char* body;
  std::optional<FilterPacket> expected;
};

class FilterPacketTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterPacketTest, Parses) {
  const auto& c = GetParam();
  const auto body = hex(c.body);
  EXPECT_EQ(c.subscribe ? parse_subscribe(c.level, body) : parse_unsubscribe(c.level, body),
            c.expected);
}

// Level 5 needs a properties length after the packet id, so an id alone is refused there but gives
// an empty list at levels 3 and 4; a properties length past the end gives the id with no filters.
// One filter that is not UTF-8 refuses the whole packet. A last filter may lack its options byte,
// but a lone byte after a complete one is refused, and repeats are kept in order.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FilterPacketTest,
    testing::Values(
        FilterCase{"sub_4_one", true, 4, "00 0A 00 03 61 2F 62 01", FilterPacket{10, {"a/b"}}},
        FilterCase{"sub_3_two", true, 3, "00 0A 00 01 61 00 00 01 23 02",
                   FilterPacket{10, {"a", "#"}}},
        FilterCase{"sub_4_empty_filter", true, 4, "00 0A 00 00 00", FilterPacket{10, {""}}},
        FilterCase{"sub_5_empty_properties", true, 5, "00 0A 00 00 01 61 00",
                   FilterPacket{10, {"a"}}},
        FilterCase{"sub_5_properties", true, 5, "00 0A 02 0B 01 00 01 61 2C",
                   FilterPacket{10, {"a"}}},
        FilterCase{"sub_4_only_id", true, 4, "00 0A", FilterPacket{10, {}}},
        FilterCase{"sub_5_only_id", true, 5, "00 0A", std::nullopt},
        FilterCase{"sub_5_properties_past_end", true, 5, "00 0A 05", FilterPacket{10, {}}},
        FilterCase{"sub_third_not_utf8", true, 4, "00 0A 00 01 61 00 00 01 62 00 00 01 FF 00",
                   std::nullopt},
        FilterCase{"sub_last_without_options", true, 4, "00 0A 00 01 61 00 00 01 62",
                   FilterPacket{10, {"a", "b"}}},
        FilterCase{"sub_count_past_end", true, 4, "00 0A 00 05 61", std::nullopt},
        FilterCase{"sub_lone_byte_after_filter", true, 4, "00 0A 00 01 61 00 00", std::nullopt},
        FilterCase{"sub_one_byte", true, 4, "00", std::nullopt},
        FilterCase{"unsub_4_repeated", false, 4, "00 07 00 01 61 00 01 61",
                   FilterPacket{7, {"a", "a"}}},
        FilterCase{"unsub_5", false, 5, "00 07 00 00 03 61 2F 2B", FilterPacket{7, {"a/+"}}},
        FilterCase{"unsub_5_only_id", false, 5, "00 07", std::nullopt},
        FilterCase{"unsub_3_only_id", false, 3, "00 07", FilterPacket{7, {}}},
        FilterCase{"unsub_not_utf8", false, 4, "00 07 00 01 FF", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- PUBREL ----------------------------------------------------------------------------------

TEST(PubrelTest, ReadsThePacketIdAndIgnoresTheRest) {
  // Only the first two bytes form the id; a single byte is too short.
  EXPECT_EQ(parse_pubrel(hex("00 09")), 9);
  EXPECT_EQ(parse_pubrel(hex("01 02 92 00")), 0x0102);
  EXPECT_EQ(parse_pubrel(hex("00")), std::nullopt);
}

// --- reading packets off a stream ----------------------------------------------------------

// Feeds chunks the way a connection does and collects what comes out.
struct Decoded {
  std::vector<mqtt::RawPacket> packets;
  mqtt::PacketReader::Status last = mqtt::PacketReader::Status::need_more;
  std::size_t consumed = 0;
};

// Feeds each chunk until it is used up, since one feed may stop at a packet boundary mid-chunk;
// any status besides packet or need_more ends decoding at once, so last and consumed show where
// the reader refused.
Decoded decode(const std::vector<mqtt::ByteView>& chunks) {
  Decoded out;
  mqtt::PacketReader reader(kMaxPacketBody);
  for (mqtt::ByteView chunk : chunks) {
    while (!chunk.empty()) {
      const auto step = reader.feed(chunk);
      chunk = chunk.subspan(step.consumed);
      out.consumed += step.consumed;
      out.last = step.status;
      if (step.status == mqtt::PacketReader::Status::packet) {
        out.packets.push_back(reader.take());
      } else if (step.status != mqtt::PacketReader::Status::need_more) {
        return out;
      }
    }
  }
  return out;
}

mqtt::Bytes concat(std::initializer_list<mqtt::Bytes> parts) {
  mqtt::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A client's opening sequence at each level: CONNECT, SUBSCRIBE, a QoS 1 PUBLISH, PINGREQ,
// DISCONNECT.
mqtt::Bytes client_stream(std::uint8_t level) {
  // Level 5 adds a properties length to CONNECT and SUBSCRIBE and a two-byte property block to the
  // PUBLISH, which raises their length fields from 15, 7 and 6 to 16, 8 and 9.
  if (level == 5)
    return hex(
        "10 10 00 04 4D 51 54 54 05 02 00 3C 00 00 03 63 6C 69"
        " 82 08 00 01 00 00 02 61 2F 00"
        " 32 09 00 01 74 00 05 02 01 01 78"
        " C0 00 E0 00");
  // Splicing in the level byte lets one layout serve levels 3 and 4; the PUBLISH header asks for
  // QoS 1, which is why it carries packet id 5.
  return concat({hex("10 0F 00 04 4D 51 54 54"), mqtt::Bytes{level},
                 hex("02 00 3C 00 03 63 6C 69"
                     " 82 07 00 01 00 02 61 2F 00"
                     " 32 06 00 01 74 00 05 78"
                     " C0 00 E0 00")});
}

class SplitStreamTest : public testing::TestWithParam<std::uint8_t> {};

TEST_P(SplitStreamTest, SameThingsAtEverySplitPoint) {
  const std::uint8_t level = GetParam();
  const mqtt::Bytes stream = client_stream(level);
  const Decoded whole = decode({stream});
  ASSERT_EQ(whole.packets.size(), 5u);
  ASSERT_EQ(whole.consumed, stream.size());

  const auto connect = parse_connect(whole.packets[0].body);
  EXPECT_EQ(connect, (ConnectPacket{"cli", level}));
  EXPECT_EQ(parse_subscribe(level, whole.packets[1].body), (FilterPacket{1, {"a/"}}));
  EXPECT_EQ(
      parse_publish(level, mqtt::publish_flags(whole.packets[2].header).qos, whole.packets[2].body),
      (PublishPacket{"t", 5, hex("78")}));
  EXPECT_EQ(whole.packets[3].header, 0xC0);
  EXPECT_EQ(whole.packets[4].header, 0xE0);

  const mqtt::ByteView all(stream);
  // Every two-way split must give the same packets, so partial headers, lengths and bodies have to
  // carry over between feed calls.
  for (std::size_t split = 1; split < stream.size(); ++split) {
    const Decoded parts = decode({all.first(split), all.subspan(split)});
    EXPECT_EQ(parts.packets, whole.packets) << "split at " << split;
  }
  std::vector<mqtt::ByteView> bytes;
  // One byte per chunk makes every field arrive piecemeal.
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(all.subspan(i, 1));
  EXPECT_EQ(decode(bytes).packets, whole.packets);
}

INSTANTIATE_TEST_SUITE_P(Levels, SplitStreamTest, testing::Values(3, 4, 5));

struct LengthFieldCase {
  const char* name;
  const char* head;  // header byte and remaining length
  std::size_t body;  // body bytes that follow
  mqtt::PacketReader::Status status;
  std::size_t consumed;
};

class LengthFieldTest : public testing::TestWithParam<LengthFieldCase> {};

TEST_P(LengthFieldTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  mqtt::Bytes stream = hex(c.head);
  stream.resize(stream.size() + c.body, 0x00);
  // A byte beyond: a refused length must not take it.
  if (c.status != mqtt::PacketReader::Status::packet) stream.push_back(0xC0);
  const Decoded out = decode({stream});
  EXPECT_EQ(out.last, c.status);
  EXPECT_EQ(out.consumed, c.consumed);
}

// Four length bytes with the high bit set ask for a fifth and are refused as bad_length. 80 80 80
// 01 is 128 cubed, 2,097,152, which is past the limit. 81 80 40 is 1 + 64 × 16,384 = 1,048,577,
// one over the 1,048,576 still accepted. Refusals consume only the header and length bytes, never
// the byte beyond.
INSTANTIATE_TEST_SUITE_P(
    Limits, LengthFieldTest,
    testing::Values(LengthFieldCase{"four_continuation_bytes", "30 80 80 80 80", 0,
                                    mqtt::PacketReader::Status::bad_length, 5},
                    LengthFieldCase{"four_byte_length_too_large", "30 80 80 80 01", 0,
                                    mqtt::PacketReader::Status::too_large, 5},
                    LengthFieldCase{"exactly_one_mebibyte", "30 80 80 40", 1'048'576,
                                    mqtt::PacketReader::Status::packet, 1'048'580},
                    LengthFieldCase{"one_byte_over", "30 81 80 40", 1'048'577,
                                    mqtt::PacketReader::Status::too_large, 4},
                    LengthFieldCase{"zero_length", "C0 00", 0, mqtt::PacketReader::Status::packet,
                                    2}),
    [](const auto& info) { return std::string(info.param.name); });

// Deliveries read back as what was published, at every level and across the length boundaries.
class DeliveryRoundTripTest : public testing::TestWithParam<std::tuple<std::uint8_t, std::size_t>> {
};

TEST_P(DeliveryRoundTripTest, ReadsBackTopicAndPayload) {
  const auto [level, payload_size] = GetParam();
  mqtt::Bytes payload(payload_size);
  // Multiplying by 7 and truncating to a byte makes neighbouring bytes differ, so a payload read
  // from the wrong offset would not compare equal.
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = std::uint8_t(i * 7);
  // The topic is seven bytes, so at level 4 the body is 9 plus the payload, and at level 5 one
  // more for the properties length.
  const mqtt::Bytes packet = build_publish(level, "$SYS/\xC3\xA9", payload);
  const Decoded out = decode({packet});
  ASSERT_EQ(out.packets.size(), 1u);
  // 0x30 is a PUBLISH with QoS 0 and no flags, so the parse expects no packet id.
  EXPECT_EQ(out.packets[0].header, 0x30);
  EXPECT_EQ(parse_publish(level, 0, out.packets[0].body),
            (PublishPacket{"$SYS/\xC3\xA9", std::nullopt, payload}));
}

// With bodies of 9 or 10 bytes plus the payload, 117 and 118 put level 5 bodies at 127 and 128,
// and 16,373 and 16,374 put them at 16,383 and 16,384, crossing each length boundary. Levels 3 and
// 4 land on the largest body each shorter length holds. 1,048,560 stays within the 1,048,576-byte
// body the reader accepts.
INSTANTIATE_TEST_SUITE_P(Sizes, DeliveryRoundTripTest,
                         testing::Combine(testing::Values(3, 4, 5),
                                          testing::Values(0, 1, 117, 118, 16'373, 16'374,
                                                          1'048'560)));

}  // namespace
}  // namespace tarnwick::broker
