/*
 * Checks three serial framing helpers against fixed expectations. serial_gap gives the silence
 * interval for a set of line settings, and serial_description gives the text form of a port and
 * its frame. SerialRxFramer gathers received bytes, arms a deadline on each read and reports when
 * a size threshold is crossed. The framer tests pass explicit time points, so every expected
 * deadline is exact and no test sleeps.
 */
#include "transport/serial_framing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::transport {
namespace {

using namespace std::chrono_literals;

struct GapCase {
  std::uint32_t baud_rate;
  std::uint8_t data_bits;
  const char* parity;
  std::uint8_t stop_bits;
  std::chrono::microseconds gap;
};

class SerialGapTest : public testing::TestWithParam<GapCase> {};

TEST_P(SerialGapTest, SixteenCharacterTimesWithinBounds) {
  const GapCase& c = GetParam();
  EXPECT_EQ(serial_gap(c.baud_rate, c.data_bits, c.parity, c.stop_bits), c.gap);
}

// Each gap is 16 character times, clamped to 4000..40000 µs. A character time is start bit, data
// bits, an optional parity bit and the stop bits, times one million over the rate, truncated. For
// 9600 8N1 that is 10 bits, giving 1041 µs and 16 × 1041 = 16656 µs. For 4000000 5N1 it is 7 bits,
// giving 1.75 truncated to 1, so 16 µs is raised to 4000.
INSTANTIATE_TEST_SUITE_P(
    LineSettings, SerialGapTest,
    testing::Values(GapCase{9600, 8, "none", 1, 16656us},     // character time 1041 µs
                    GapCase{19200, 8, "even", 1, 9152us},     // parity adds a bit
                    GapCase{9600, 8, "none", 2, 18320us},     // 11 bits: 1145 µs
                    GapCase{115200, 8, "none", 1, 4000us},    // 16 × 86 raised to the floor
                    GapCase{1200, 7, "even", 2, 40000us},     // 16 × 9166 lowered to the ceiling
                    GapCase{38400, 7, "odd", 1, 4160us},      // 10 bits: 260 µs
                    GapCase{1, 8, "none", 1, 40000us},        // slowest rate stays bounded
                    GapCase{4000000, 5, "none", 1, 4000us}),  // character time truncates to 1
    [](const auto& info) {
      // Names read like 9600_8n1, using the first letter of the parity word; every case differs in
      // rate or frame, so no two names clash.
      const GapCase& c = info.param;
      return std::to_string(c.baud_rate) + "_" + std::to_string(c.data_bits) + c.parity[0] +
             std::to_string(c.stop_bits);
    });

struct DescriptionCase {
  const char* port;
  std::uint32_t baud_rate;
  std::uint8_t data_bits;
  const char* parity;
  std::uint8_t stop_bits;
  const char* text;
};

class SerialDescriptionTest : public testing::TestWithParam<DescriptionCase> {};

TEST_P(SerialDescriptionTest, PortRateAndFrameFormat) {
  const DescriptionCase& c = GetParam();
  EXPECT_EQ(serial_description(c.port, c.baud_rate, c.data_bits, c.parity, c.stop_bits), c.text);
}

// The last case shows that the port text is copied as given: its trailing space plus the separator
// leaves two spaces before the rate.
INSTANTIATE_TEST_SUITE_P(
    Formats, SerialDescriptionTest,
    testing::Values(DescriptionCase{"/dev/ttyS0", 19200, 7, "odd", 2, "/dev/ttyS0 19200 7O2"},
                    DescriptionCase{"/dev/ttyUSB0", 9600, 8, "none", 1, "/dev/ttyUSB0 9600 8N1"},
                    DescriptionCase{"/dev/ttyACM1", 115200, 8, "even", 1,
                                    "/dev/ttyACM1 115200 8E1"},
                    // only the exact lower-case words give a letter other than N
                    DescriptionCase{"/dev/ttyS1", 4800, 5, "Even", 2, "/dev/ttyS1 4800 5N2"},
                    DescriptionCase{"/dev/ttyS0 ", 300, 6, "odd", 1, "/dev/ttyS0  300 6O1"}));

// The default 0x55 marks older bytes, so a later read of 0xAA shows where one read ends and the
// next begins.
std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t value = 0x55) {
  return std::vector<std::uint8_t>(count, value);
}

TEST(SerialRxFramerTest, EveryReadMovesTheDeadlineAndTakeShowsAllPending) {
  SerialRxFramer framer(16656us);
  // A fixed point one second past the clock's epoch makes each expected deadline a plain sum.
  const auto start = SerialRxFramer::Clock::time_point{} + 1s;
  EXPECT_FALSE(framer.deadline());

  // Each add re-arms the deadline from its own time point, so the second read at start+10ms moves
  // it to start+10ms+16656µs.
  EXPECT_FALSE(framer.add(std::vector<std::uint8_t>{1, 2}, start));
  EXPECT_EQ(framer.deadline(), start + 16656us);
  EXPECT_FALSE(framer.add(std::vector<std::uint8_t>{3}, start + 10ms));
  EXPECT_EQ(framer.deadline(), start + 10ms + 16656us);

  const auto shown = framer.take();
  EXPECT_EQ(std::vector<std::uint8_t>(shown.begin(), shown.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(framer.deadline());
  EXPECT_FALSE(framer.pending());
}

TEST(SerialRxFramerTest, TakeWithNothingPendingOnlyDisarms) {
  SerialRxFramer framer(4000us);
  EXPECT_TRUE(framer.take().empty());
  EXPECT_FALSE(framer.deadline());
}

TEST(SerialRxFramerTest, ThresholdIsReachedAtFourThousandNinetySixBytes) {
  SerialRxFramer framer(4000us);
  const auto now = SerialRxFramer::Clock::now();
  EXPECT_FALSE(framer.add(bytes(4095), now));
  // The read that crosses the threshold is shown whole, so a frame holds up to 8191 bytes.
  EXPECT_TRUE(framer.add(bytes(4096, 0xAA), now));
  const auto shown = framer.take();
  ASSERT_EQ(shown.size(), 8191u);
  // Index 4094 is the last byte of the first read and 4095 the first byte of the crossing read.
  EXPECT_EQ(shown[4094], 0x55);
  EXPECT_EQ(shown[4095], 0xAA);
  // After take empties the framer, a single 4096-byte read reaches the threshold by itself.
  EXPECT_TRUE(framer.add(bytes(4096), now));
}

}  // namespace
}  // namespace tarnwick::transport
