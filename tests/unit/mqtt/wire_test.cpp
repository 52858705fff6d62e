/*
 * Tests the MQTT wire helpers: variable-length integers, length-prefixed UTF-8 strings, big-endian
 * 16-bit reads, property-block skipping and whole-packet framing. The readers take bytes and a
 * cursor they advance on success, and return an empty optional or false on malformed or truncated
 * input.
 */
#include "mqtt/wire.hpp"

#include "bytes.hpp"

#include <gtest/gtest.h>

namespace tarnwick::mqtt {
namespace {

using test::hex;

struct VarintCase {
  std::uint32_t value;
  const char* bytes;
};

class VarintTest : public testing::TestWithParam<VarintCase> {};

// Each value is encoded, sized and decoded again, and the cursor must end exactly after the last
// byte.
TEST_P(VarintTest, EncodesAndDecodes) {
  const auto& c = GetParam();
  Bytes out;
  put_varint(out, c.value);
  EXPECT_EQ(out, hex(c.bytes));
  EXPECT_EQ(varint_size(c.value), out.size());
  std::size_t cursor = 0;
  EXPECT_EQ(read_varint(out, cursor), c.value);
  EXPECT_EQ(cursor, out.size());
}

// Every boundary where the encoding gains a byte.
INSTANTIATE_TEST_SUITE_P(Boundaries, VarintTest,
                         testing::Values(VarintCase{0, "00"}, VarintCase{127, "7F"},
                                         VarintCase{128, "80 01"}, VarintCase{16383, "FF 7F"},
                                         VarintCase{16384, "80 80 01"},
                                         VarintCase{2097151, "FF FF 7F"},
                                         VarintCase{2097152, "80 80 80 01"},
                                         VarintCase{268435455, "FF FF FF 7F"}));

TEST(Varint, RefusesMalformedAndTruncated) {
  // Refused: empty input, a continuation bit with no following byte, and a fifth byte after four
  // continuation bytes even when it would end the number.
  for (const char* bytes : {"", "80", "FF FF", "FF FF FF", "80 80 80 80", "FF FF FF FF 01"}) {
    const Bytes body = hex(bytes);
    std::size_t cursor = 0;
    EXPECT_FALSE(read_varint(body, cursor)) << bytes;
  }
}

struct StringCase {
  const char* body;
  std::optional<std::string> text;
  // Checked only for rows with text; failing rows leave it 0.
  std::size_t cursor_after;  // when text is present
};

class MqttStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(MqttStringTest, Reads) {
  const auto& c = GetParam();
  const Bytes body = hex(c.body);
  std::size_t cursor = 0;
  EXPECT_EQ(read_mqtt_string(body, cursor), c.text) << c.body;
  if (c.text) {
    EXPECT_EQ(cursor, c.cursor_after);
  }
}

// The count is two bytes big-endian and only that many bytes are read, so the trailing FF after
// a/b stays and the cursor stops at 5. Each malformed UTF-8 form below must be rejected, including
// a four-byte sequence above U+10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, MqttStringTest,
    testing::Values(
        StringCase{"00 00", "", 2}, StringCase{"00 03 61 2F 62 FF", "a/b", 5},
        StringCase{"00 06 E4 B8 BB E9 A2 98", "\xE4\xB8\xBB\xE9\xA2\x98", 8},
        StringCase{"00 04 F0 9F 98 80", "\xF0\x9F\x98\x80", 6},
        // too short for the count, count past the end
        StringCase{"", std::nullopt, 0}, StringCase{"00", std::nullopt, 0},
        StringCase{"00 04 61 62 63", std::nullopt, 0},
        // not UTF-8: overlong, surrogate, above U+10FFFF, stray continuation,
        // truncated sequence, invalid lead byte
        StringCase{"00 02 C0 80", std::nullopt, 0}, StringCase{"00 03 ED A0 80", std::nullopt, 0},
        StringCase{"00 04 F4 90 80 80", std::nullopt, 0}, StringCase{"00 01 80", std::nullopt, 0},
        StringCase{"00 02 E4 B8", std::nullopt, 0}, StringCase{"00 01 FF", std::nullopt, 0}));

TEST(MqttString, WritesCountThenBytes) {
  Bytes out;
  put_mqtt_string(out, "a/b");
  // An empty string still writes its two-byte zero count.
  put_mqtt_string(out, "");
  EXPECT_EQ(out, hex("00 03 61 2F 62 00 00"));
}

TEST(ReadU16, BigEndianAndBounded) {
  const Bytes body = hex("12 34 56");
  std::size_t cursor = 0;
  EXPECT_EQ(read_u16(body, cursor), 0x1234);
  EXPECT_EQ(cursor, 2u);
  // Only one byte is left after the first read, so a second read fails.
  EXPECT_FALSE(read_u16(body, cursor));
  cursor = 10;  // a cursor moved past the end by a property length
  EXPECT_FALSE(read_u16(body, cursor));
}

TEST(SkipProperties, MovesPastBlockEvenBeyondEnd) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t cursor;
  };
  // The block is a varint length and the cursor moves past both; 05 AA moves it to 6 though the
  // body has 2 bytes, leaving later reads such as read_u16 to fail. An invalid length varint
  // returns false.
  for (const Case& c :
       {Case{"00 AA", true, 1}, Case{"02 AA BB CC", true, 3}, Case{"05 AA", true, 6},
        Case{"", false, 0}, Case{"80", false, 0}, Case{"80 80 80 80", false, 0}}) {
    const Bytes body = hex(c.body);
    std::size_t cursor = 0;
    EXPECT_EQ(skip_properties(body, cursor), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(cursor, c.cursor) << c.body;
    }
  }
}

TEST(EncodePacket, LengthPrefixGrowsWithBody) {
  struct Case {
    std::size_t body_size;
    const char* length_bytes;
  };
  // The body sizes sit at varint boundaries, so the prefix grows from one byte to three.
  for (const Case& c :
       {Case{0, "00"}, Case{127, "7F"}, Case{128, "80 01"}, Case{16384, "80 80 01"}}) {
    const Bytes body(c.body_size, 0xAB);
    const Bytes packet = encode_packet(0x90, body);
    Bytes expected{0x90};
    const Bytes length = hex(c.length_bytes);
    expected.insert(expected.end(), length.begin(), length.end());
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(packet, expected) << c.body_size;
    EXPECT_EQ(packet_size(c.body_size), packet.size());
  }
  // A body one byte larger than kMaxVarint has no length encoding, so packet_size returns no
  // value.
  EXPECT_FALSE(packet_size(std::size_t(kMaxVarint) + 1));
}

}  // namespace
}  // namespace tarnwick::mqtt
