#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "session_probe.hpp"

namespace tarnwick {
namespace {

using testing_support::PtyPair;
using testing_support::bytes_of;
using testing_support::SessionProbe;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

SerialConfig line(const std::string& path, std::uint32_t baud, std::uint8_t stop_bits = 1) {
  return SerialConfig{path, baud, 8, "none", stop_bits, "none"};
}

// Pauses shorter than a millisecond or two must not be stretched by the scheduler, so the writer
// spins instead of sleeping.
void spin_for(std::chrono::microseconds pause) {
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) {
  }
}

bool is_rx(const FrameEvent& frame) {
  return frame.direction == FrameDirection::Rx;
}

// A session on the slave side of a fresh pty, past its start-up events.
class SerialSessionTest : public testing::Test {
 protected:
  void start(std::uint32_t baud, std::uint8_t stop_bits = 1) {
    ASSERT_TRUE(pty_.ok());
    probe_ = std::make_unique<SessionProbe>(line(pty_.path(), baud, stop_bits));
    auto connecting = probe_->next_state();
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->message, "正在打开 " + pty_.path());
    auto opened = probe_->next_state();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->state, SessionState::Connected) << opened->message.value_or("");
    const std::string text =
        "已打开 " + pty_.path() + " " + std::to_string(baud) + " 8N" + std::to_string(stop_bits);
    EXPECT_EQ(opened->message, text);
    EXPECT_TRUE(opened->clients.empty());
    EXPECT_FALSE(opened->listen_addr);
    auto info = probe_->next_frame();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->direction, FrameDirection::Info);
    EXPECT_EQ(info->text, text);
    EXPECT_EQ(info->peer, pty_.path());
  }

  // A session that writes reads nothing and takes no command until the write is done. A write
  // far larger than the pty's buffer, which the master does not read, holds it there; bytes put
  // on the line meanwhile wait, unread, until the write is let go.
  static constexpr std::size_t kHeldWrite = 256 * 1024;
  void hold_in_a_write() {
    ASSERT_TRUE(probe_->send(Bytes(kHeldWrite, 'w')));
    ASSERT_TRUE(pty_.master_readable(10s)) << "the write never began";
  }
  void put_on_the_held_line(const Bytes& bytes) {
    ASSERT_TRUE(pty_.write_all(bytes));
    ASSERT_TRUE(SessionProbe::wait_until(
        [&] { return pty_.waiting_on_line() >= static_cast<int>(bytes.size()); }, 10s));
  }
  void let_the_write_go() {
    ASSERT_EQ(pty_.read_some(kHeldWrite, 10s).size(), kHeldWrite);
    auto tx = probe_->next_frame(10s);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->direction, FrameDirection::Tx);
    EXPECT_EQ(tx->bytes.size(), kHeldWrite);
  }
  // Once the line is empty again the session has read what waited there: it is pending now, or
  // already shown.
  void wait_until_read_from_the_line() {
    ASSERT_TRUE(SessionProbe::wait_until([&] { return pty_.waiting_on_line() == 0; }, 10s));
  }

  PtyPair pty_;
  std::unique_ptr<SessionProbe> probe_;
};

struct GapCase {
  std::uint32_t baud;
  std::uint8_t stop_bits;
  std::chrono::microseconds gap;  // 16 character times, at least 4 ms
};

class SerialGapTest : public SerialSessionTest, public testing::WithParamInterface<GapCase> {};

TEST_P(SerialGapTest, ShortPausesJoinBytesIntoOneFrameALongerPauseSplits) {
  const GapCase& c = GetParam();
  start(c.baud, c.stop_bits);

  // Pauses of half the gap: a gap taken too short (the 1376 µs of 16 characters at 115200
  // baud, say) splits them every time. A loaded machine can delay a delivery by more than
  // that, so a join is asked of one attempt out of several, bounded in time.
  const auto give_up = Clock::now() + 30s;
  bool joined = false;
  for (int attempt = 0; attempt < 50 && !joined && Clock::now() < give_up; ++attempt) {
    // A moment between attempts lets a burst of load on the machine pass.
    if (attempt > 0) std::this_thread::sleep_for(attempt * 20ms);
    for (std::string_view piece : {"ab", "cd", "ef", "gh"}) {
      ASSERT_TRUE(pty_.write_all(bytes_of(piece)));
      spin_for(c.gap / 2);
    }
    Bytes seen;
    int frames = 0;
    while (seen.size() < 8) {
      auto frame = probe_->next_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->direction, FrameDirection::Rx);
      EXPECT_FALSE(frame->text);
      EXPECT_EQ(frame->peer, pty_.path());
      seen.insert(seen.end(), frame->bytes.begin(), frame->bytes.end());
      ++frames;
    }
    ASSERT_EQ(seen, bytes_of("abcdefgh"));
    joined = frames == 1;
  }
  EXPECT_TRUE(joined) << "pauses shorter than the gap split the bytes in every attempt";

  // A pause of a few gaps splits. Bytes are never shown before a gap has passed on the test's
  // own clock; a join here can only come from a session held up for the whole pause, so a split
  // is asked of one attempt out of several.
  bool split = false;
  for (int attempt = 0; attempt < 10 && !split && Clock::now() < give_up; ++attempt) {
    const auto written = Clock::now();
    ASSERT_TRUE(pty_.write_all(bytes_of("12")));
    spin_for(c.gap * 4);
    ASSERT_TRUE(pty_.write_all(bytes_of("34")));
    auto first = probe_->next_frame();
    ASSERT_TRUE(first);
    EXPECT_GE(Clock::now() - written, c.gap);
    Bytes seen = first->bytes;
    if (seen.size() < 4) {
      auto second = probe_->next_frame();
      ASSERT_TRUE(second);
      seen.insert(seen.end(), second->bytes.begin(), second->bytes.end());
      split = first->bytes == bytes_of("12") && second->bytes == bytes_of("34");
    }
    ASSERT_EQ(seen, bytes_of("1234"));
  }
  EXPECT_TRUE(split) << "a pause of four gaps never split the bytes";
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialGapTest,
                         testing::Values(GapCase{9600, 1, 16656us}, GapCase{115200, 2, 4000us}),
                         [](const auto& info) {
                           return std::to_string(info.param.baud) + "_8N" +
                                  std::to_string(info.param.stop_bits);
                         });

TEST_F(SerialSessionTest, ContinuousStreamIsShownInFramesOfAtLeastTheThreshold) {
  start(9600);
  Bytes stream(50000);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 7);

  // A writer held up for a gap by a loaded machine lets the line fall quiet, which shows a short
  // frame as it should; so frames of the threshold are asked of one stream out of several.
  const auto give_up = Clock::now() + 30s;
  bool unbroken = false;
  for (int attempt = 0; attempt < 5 && !unbroken && Clock::now() < give_up; ++attempt) {
    std::thread writer([&] { pty_.write_all(stream); });
    Bytes seen;
    std::vector<std::size_t> sizes;
    while (seen.size() < stream.size()) {
      auto frame = probe_->frame_where(is_rx);
      if (!frame) break;
      sizes.push_back(frame->bytes.size());
      seen.insert(seen.end(), frame->bytes.begin(), frame->bytes.end());
    }
    writer.join();
    ASSERT_EQ(seen, stream);
    ASSERT_GE(sizes.size(), 2u);
    // No frame ever holds more than one read beyond the threshold.
    for (std::size_t size : sizes) EXPECT_LE(size, 8191u);
    // Only the last frame can be short: it is shown once the line falls quiet.
    unbroken = std::all_of(sizes.begin(), sizes.end() - 1,
                           [](std::size_t size) { return size >= 4096u; });
  }
  EXPECT_TRUE(unbroken) << "a stream without pauses was shown in short frames every time";
}

TEST_F(SerialSessionTest, SendWhileBytesArePendingShowsTheTxFrameFirst) {
  start(1200);  // a gap of 40 ms
  // The reply and the query both wait for the session when its write is let go; whichever it
  // takes first, the query's Tx frame comes before the reply's Rx frame. A session that showed
  // pending bytes before a send's Tx frame does so whenever it happens to read first: half the
  // attempts.
  for (int attempt = 0; attempt < 4; ++attempt) {
    hold_in_a_write();
    put_on_the_held_line(bytes_of("reply"));
    ASSERT_TRUE(probe_->send(bytes_of("query")));
    let_the_write_go();
    auto first = probe_->next_frame();
    auto second = probe_->next_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->direction, FrameDirection::Tx) << "attempt " << attempt;
    EXPECT_EQ(first->bytes, bytes_of("query"));
    EXPECT_EQ(first->peer, pty_.path());
    EXPECT_EQ(second->direction, FrameDirection::Rx);
    EXPECT_EQ(second->bytes, bytes_of("reply"));
    EXPECT_EQ(pty_.read_some(5, 2s), bytes_of("query"));
  }
}

TEST_F(SerialSessionTest, CloseWhileBytesArePendingShowsThemFirst) {
  start(1200);
  hold_in_a_write();
  put_on_the_held_line(bytes_of("late"));
  let_the_write_go();
  wait_until_read_from_the_line();
  ASSERT_TRUE(probe_->close());
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe_->drain_until_ended(frames, states));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].direction, FrameDirection::Rx);
  EXPECT_EQ(frames[0].bytes, bytes_of("late"));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, SessionState::Disconnecting);
  EXPECT_EQ(states[0].message, "正在关闭串口");
  EXPECT_EQ(states[1].state, SessionState::Disconnected);
  EXPECT_EQ(states[1].message, "串口已关闭");
}

TEST_F(SerialSessionTest, OtherEndClosingEndsTheSessionAfterThePendingBytes) {
  start(1200);
  // A hang-up discards what the line still holds: the session must have read the bytes first.
  hold_in_a_write();
  put_on_the_held_line(bytes_of("last words"));
  let_the_write_go();
  wait_until_read_from_the_line();
  pty_.close_master();
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe_->drain_until_ended(frames, states));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].direction, FrameDirection::Rx);
  EXPECT_EQ(frames[0].bytes, bytes_of("last words"));
  // Until the kernel has finished hanging up the line, a read of it fails with EIO rather than
  // reporting the end of input, so the ending is either one, with its own texts.
  struct Ending {
    FrameDirection frame;
    SessionState state;
    std::string text;
  };
  const Ending endings[] = {
      {FrameDirection::Info, SessionState::Disconnected, "串口已关闭"},
      {FrameDirection::Error, SessionState::Error, "接收失败: Input/output error (os error 5)"},
  };
  ASSERT_EQ(states.size(), 1u);
  const auto ending = std::ranges::find(endings, states[0].state, &Ending::state);
  ASSERT_NE(ending, std::end(endings)) << "state " << static_cast<int>(states[0].state);
  EXPECT_EQ(states[0].message, ending->text);
  EXPECT_EQ(frames[1].direction, ending->frame);
  EXPECT_EQ(frames[1].text, ending->text);
  EXPECT_EQ(frames[1].peer, pty_.path());
}

TEST_F(SerialSessionTest, WriteThatCannotCompleteIsAbandonedByClose) {
  start(115200);
  // The master never reads: the pty's buffer fills and the write waits for room forever.
  ASSERT_TRUE(probe_->send(Bytes(1 << 20, 'w')));
  ASSERT_TRUE(pty_.master_readable(10s)) << "the write never began";
  ASSERT_TRUE(probe_->close());
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe_->drain_until_ended(frames, states)) << "Close did not end the write";
  for (const auto& frame : frames) EXPECT_NE(frame.direction, FrameDirection::Tx);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().message, "串口已关闭");
}

TEST_F(SerialSessionTest, SecondSessionOnTheSameDeviceIsRefused) {
  start(9600);
  SessionProbe second(line(pty_.path(), 9600));
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(second.drain_until_ended(frames, states));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].state, SessionState::Error);
  EXPECT_EQ(states[1].message, "打开串口失败: Device or resource busy (os error 16)");
  EXPECT_TRUE(frames.empty());
  // The first session is untouched.
  ASSERT_TRUE(pty_.write_all(bytes_of("still here")));
  auto rx = probe_->frame_where(is_rx);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->bytes, bytes_of("still here"));
}

TEST(SerialOpenTest, PathWithATrailingSpaceIsOpenedAsGiven) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string path = pty.path() + " ";
  SessionProbe probe(line(path, 9600));
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe.drain_until_ended(frames, states));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].message, "正在打开 " + path);
  EXPECT_EQ(states[1].state, SessionState::Error);
  EXPECT_EQ(states[1].message, "打开串口失败: No such file or directory (os error 2)");
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace tarnwick
