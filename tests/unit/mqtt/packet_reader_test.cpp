/*
 * Tests the incremental MQTT packet reader, which splits a byte stream into packets of header byte
 * plus body under a body-size limit. drive feeds chunks as a socket loop would: after each packet
 * it calls take and feeds the rest of the chunk, stops at the first error, and expects need_more
 * to mean the whole chunk was taken. Each table row runs split at every cut point and byte by
 * byte, so results must not depend on how the stream is chunked.
 */
#include "mqtt/packet_reader.hpp"

#include "bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::mqtt {
namespace {

using test::hex;
using Status = PacketReader::Status;
using Stage = PacketReader::Stage;

// Accumulated result of drive: packets taken, the status after the last feed, and total bytes
// consumed.
struct Outcome {
  std::vector<RawPacket> packets;
  Status status = Status::need_more;  // of the last step
  std::size_t consumed = 0;           // bytes taken over all chunks
};

// Feeds the chunks in order as a caller would: what a step did not take is fed again.
Outcome drive(PacketReader& reader, const std::vector<ByteView>& chunks) {
  Outcome out;
  for (ByteView chunk : chunks) {
    while (true) {
      auto step = reader.feed(chunk);
      out.consumed += step.consumed;
      out.status = step.status;
      // Moves past what the reader took, so the next feed starts at the first untaken byte.
      chunk = chunk.subspan(step.consumed);
      if (step.status == Status::packet) {
        out.packets.push_back(reader.take());
        // Reset so that a stream ending right after a packet reports need_more, not packet.
        out.status = Status::need_more;
        continue;
      }
      // Any error status ends the drive; its untaken bytes are not counted.
      if (step.status != Status::need_more) return out;
      EXPECT_TRUE(chunk.empty()) << "need_more left bytes untaken";
      break;
    }
  }
  return out;
}

struct ReaderCase {
  const char* name;
  std::size_t max_body;
  const char* stream;
  std::vector<RawPacket> packets;
  Status status;  // after the whole stream
  Stage stage;    // after the whole stream (need_more only)
  std::size_t consumed;
};

class PacketReaderTest : public testing::TestWithParam<ReaderCase> {
 protected:
  void check(const Outcome& got, const std::string& how) {
    const auto& c = GetParam();
    EXPECT_EQ(got.packets, c.packets) << how;
    EXPECT_EQ(got.status, c.status) << how;
    EXPECT_EQ(got.consumed, c.consumed) << how;
  }
};

// The same stream gives the same packets however the network cuts it.
TEST_P(PacketReaderTest, SplitAtEveryBoundary) {
  const auto& c = GetParam();
  const Bytes stream = hex(c.stream);
  // cut runs from 0 to the stream size inclusive, so one of the two chunks may be empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    PacketReader reader(c.max_body);
    const ByteView all(stream);
    check(drive(reader, {all.first(cut), all.subspan(cut)}), "cut at " + std::to_string(cut));
    // The stage is only meaningful while waiting for bytes, so it is compared only for need_more
    // rows.
    if (c.status == Status::need_more) {
      EXPECT_EQ(reader.stage(), c.stage);
    }
  }
}

TEST_P(PacketReaderTest, ByteByByte) {
  const auto& c = GetParam();
  const Bytes stream = hex(c.stream);
  std::vector<ByteView> chunks;
  for (std::size_t i = 0; i < stream.size(); ++i) chunks.push_back(ByteView(stream).subspan(i, 1));
  PacketReader reader(c.max_body);
  check(drive(reader, chunks), "byte by byte");
}

RawPacket raw(std::uint8_t header, const char* body) {
  return {header, hex(body)};
}

// In TwoByteLength, 80 01 is 0 + 1 × 128 = 128, within 200, so the reader waits in the body stage.
// FourContinuationBytes stops after the header and four length bytes; in
// ValidFourByteLengthTooLarge, 80 80 80 01 is 2097152, over 1 MiB, refused before any body byte.
// OneAboveLimit consumes 4 + 2 + 2 = 8 bytes, since length 4 is checked against limit 3 before the
// body. Header bytes such as 0x3D and 0xFF are kept as given.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketReaderTest,
    testing::Values(
        ReaderCase{"BackToBack",
                   100,
                   "20 02 00 00 30 05 00 01 74 78 79 D0 00",
                   {raw(0x20, "00 00"), raw(0x30, "00 01 74 78 79"), raw(0xD0, "")},
                   Status::need_more,
                   Stage::header,
                   13},
        ReaderCase{"HeaderFlagsKept",
                   100,
                   "3D 03 00 00 41 FF 00",
                   {raw(0x3D, "00 00 41"), raw(0xFF, "")},
                   Status::need_more,
                   Stage::header,
                   7},
        ReaderCase{"TwoByteLength", 200, "30 80 01", {}, Status::need_more, Stage::body, 3},
        ReaderCase{"EndsAfterHeader", 100, "C0", {}, Status::need_more, Stage::length, 1},
        ReaderCase{"EndsInsideLength", 100, "C0 80", {}, Status::need_more, Stage::length, 2},
        ReaderCase{"EndsInsideBody",
                   100,
                   "30 14 00 01 74 00 00 00 00 00 00 00",
                   {},
                   Status::need_more,
                   Stage::body,
                   12},
        // A fifth length byte is never taken.
        ReaderCase{"FourContinuationBytes",
                   1 << 20,
                   "30 80 80 80 80 01",
                   {},
                   Status::bad_length,
                   Stage::length,
                   5},
        ReaderCase{"ValidFourByteLengthTooLarge",
                   1 << 20,
                   "30 80 80 80 01 AA",
                   {},
                   Status::too_large,
                   Stage::length,
                   5},
        ReaderCase{"LimitItselfAllowed",
                   3,
                   "30 03 01 02 03",
                   {raw(0x30, "01 02 03")},
                   Status::need_more,
                   Stage::header,
                   5},
        ReaderCase{"OneAboveLimit",
                   3,
                   "90 02 00 01 D0 00 30 04 01 02 03 04",
                   {raw(0x90, "00 01"), raw(0xD0, "")},
                   Status::too_large,
                   Stage::length,
                   8},
        ReaderCase{"ZeroLimitAllowsEmptyBodies",
                   0,
                   "C0 00 E0 00",
                   {raw(0xC0, ""), raw(0xE0, "")},
                   Status::need_more,
                   Stage::header,
                   4}),
    [](const auto& info) { return std::string(info.param.name); });

// A declared length of 3 against a limit of 2 fails at once, and announced_length still reports
// the 3.
TEST(PacketReader, StaysFailedAfterAnError) {
  PacketReader reader(2);
  const Bytes stream = hex("30 03 00 00 00");
  auto step = reader.feed(stream);
  EXPECT_EQ(step.status, Status::too_large);
  EXPECT_EQ(reader.announced_length(), 3u);
  const Bytes next = hex("C0 00");
  // After an error the reader takes nothing more and repeats the same status, whatever is fed.
  step = reader.feed(next);
  EXPECT_EQ(step.status, Status::too_large);
  EXPECT_EQ(step.consumed, 0u);
}

TEST(PacketReader, CompletedPacketWaitsForTake) {
  PacketReader reader(10);
  const Bytes stream = hex("C0 00 D0 00");
  auto step = reader.feed(stream);
  // Only the first packet is produced; its two bytes are consumed and D0 00 waits.
  ASSERT_EQ(step.status, Status::packet);
  EXPECT_EQ(step.consumed, 2u);
  // Feeding again before take() must not overwrite the packet.
  step = reader.feed(ByteView(stream).subspan(2));
  EXPECT_EQ(step.status, Status::packet);
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_EQ(reader.take(), raw(0xC0, ""));
}

// The largest body the broker accepts (1 MiB, length bytes 80 80 40) arrives in pieces.
TEST(PacketReader, LargeBodyInPieces) {
  constexpr std::size_t kMax = 1 << 20;
  PacketReader reader(kMax);
  Bytes stream = hex("30 80 80 40");
  // i * 7 truncated to a byte varies the body, so a misplaced slice would fail the comparison.
  for (std::size_t i = 0; i < kMax; ++i) stream.push_back(std::uint8_t(i * 7));
  std::vector<ByteView> chunks;
  // Chunks are 4096 bytes, the last possibly shorter.
  for (std::size_t at = 0; at < stream.size(); at += 4096)
    chunks.push_back(ByteView(stream).subspan(at, std::min<std::size_t>(4096, stream.size() - at)));
  const Outcome got = drive(reader, chunks);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0].body, Bytes(stream.begin() + 4, stream.end()));

  PacketReader strict(kMax);
  // 81 80 40 is 1 + 0 × 128 + 64 × 16384 = 1048577, one byte over the limit.
  const Bytes over = hex("30 81 80 40");
  EXPECT_EQ(strict.feed(over).status, Status::too_large);
}

}  // namespace
}  // namespace tarnwick::mqtt
