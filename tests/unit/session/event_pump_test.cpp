/*
 * Tests the event pump that carries a session's frames and states from its channels to an
 * EventSink, comparing what a RecordingSink got in describe's short text form. Most tests make an
 * emitter with new_session_emitter, emit into it, start run_event_pump on a strand of a two-thread
 * pool, then destroy the last emitter copy so the pump can drain and end, and wait for the
 * completion handler to set pump_done_. tally splits frame events into delivered frames and drop
 * reports, so delivered plus reported can be checked against the number emitted. The last two
 * tests check now_text's format and the JSON of one frame.
 */
#include "session/event_pump.hpp"
#include "recording_sink.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace tarnwick::session {
namespace {

using namespace std::chrono_literals;
using testing_support::describe;
using testing_support::RecordedEvent;
using testing_support::RecordingSink;

// A drop report is a frame event whose described form matches this whole pattern; group 1 is the
// number of frames it counts as dropped.
const std::regex kReport("frame info 接收过快，已丢弃 ([0-9]+) 帧 0 null");

// Frames the pump delivered and frames it reported as dropped.
struct Tally {
  std::size_t delivered = 0;
  std::uint64_t reported = 0;
  std::size_t reports = 0;
};

// State events are skipped by name; a frame event matching kReport adds its captured count to
// reported and one to reports, any other adds one to delivered. Example: 256 plain frames and one
// report of 44 give delivered 256, reported 44, reports 1.
Tally tally(const std::vector<RecordedEvent>& events) {
  Tally t;
  for (const auto& e : events) {
    if (e.name != kFrameEventName) continue;
    std::smatch m;
    std::string d = describe(e);
    if (std::regex_match(d, m, kReport)) {
      t.reported += std::stoull(m[1]);
      ++t.reports;
    } else {
      ++t.delivered;
    }
  }
  return t;
}

class EventPump : public ::testing::Test {
 protected:
  // Starts the pump for made on a strand of the pool; pump_done_ turns true when it ends.
  void start_pump(NewEmitter& made) {
    // The handler ignores the exception_ptr, so pump_done_ turns true whether run_event_pump
    // returned or threw.
    asio::co_spawn(asio::make_strand(pool_),
                   run_event_pump(sink_, made.emitter.session_id(), std::move(made.frames),
                                  std::move(made.states), made.dropped_frames),
                   [this](std::exception_ptr) { pump_done_ = true; });
  }
  // Polls every 5ms until limit; returning false lets ASSERT_TRUE end a test whose pump never
  // finishes instead of hanging it.
  bool wait_pump_done(std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pump_done_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return pump_done_;
  }
  // Joining here keeps pump handlers from running after the fixture's members are destroyed.
  void TearDown() override { pool_.join(); }

  RecordingSink sink_;
  asio::thread_pool pool_{2};
  std::atomic<bool> pump_done_{false};
};

// All 300 frames are emitted before the pump runs, so the channel keeps 256 and counts the other
// 300 - 256 = 44, which reach the sink as a single report.
TEST_F(EventPump, BurstBeforeThePumpRunsKeeps256AndReportsTheRest) {
  auto made = new_session_emitter("tab-1");
  const std::uint8_t byte = 7;
  for (int i = 0; i < 300; ++i) made.emitter.emit_frame(FrameDirection::Rx, {&byte, 1});
  start_pump(made);
  { SessionEmitter last = std::move(made.emitter); }
  ASSERT_TRUE(wait_pump_done());
  Tally t = tally(sink_.events());
  EXPECT_EQ(t.delivered, 256u);
  EXPECT_EQ(t.reported, 44u);
  EXPECT_EQ(t.reports, 1u);
}

// The info frame takes one of the 256 slots and 255 rx frames fill the rest; the last 45 rx frames
// and the tx frame are counted, while the error and closing info frames still get through after
// the queued ones.
TEST_F(EventPump, InfoAndErrorFramesPassAFullChannelInTheirOrder) {
  auto made = new_session_emitter("tab-1");
  const std::uint8_t byte = 7;
  made.emitter.emit_frame(FrameDirection::Info, {}, "open");
  for (int i = 0; i < 300; ++i) made.emitter.emit_frame(FrameDirection::Rx, {&byte, 1});
  made.emitter.emit_frame(FrameDirection::Error, {}, "failed");
  made.emitter.emit_frame(FrameDirection::Tx, {&byte, 1});
  made.emitter.emit_frame(FrameDirection::Info, {}, "closed");
  start_pump(made);
  { SessionEmitter last = std::move(made.emitter); }
  ASSERT_TRUE(wait_pump_done());
  // The report goes straight to the page and may come before the queued frames: it stands apart.
  std::vector<std::string> frames;
  for (const auto& e : sink_.events())
    if (!std::regex_match(describe(e), kReport)) frames.push_back(describe(e));
  // One opening info frame, 255 rx frames, then the error and closing info frames.
  ASSERT_EQ(frames.size(), 1u + 255 + 2);
  EXPECT_EQ(frames.front(), "frame info open 0 null");
  for (std::size_t i = 1; i <= 255; ++i) ASSERT_EQ(frames[i], "frame rx null 1 null") << i;
  EXPECT_THAT(std::vector(frames.begin() + 256, frames.end()),
              ::testing::ElementsAre("frame error failed 0 null", "frame info closed 0 null"));
  // The channel was full of traffic: the tx frame went with the 45 rx frames past it, counted.
  EXPECT_EQ(tally(sink_.events()).reported, 46u);
}

// Info frames may use the frame capacity plus kNoticeFrameRoom; the 10 emitted beyond both must
// show up only in the reported count.
TEST_F(EventPump, InfoFramesPastTheirRoomAreCountedNotQueued) {
  auto made = new_session_emitter("tab-1");
  for (std::size_t i = 0; i < kFrameCapacity + kNoticeFrameRoom + 10; ++i)
    made.emitter.emit_frame(FrameDirection::Info, {}, std::to_string(i));
  start_pump(made);
  { SessionEmitter last = std::move(made.emitter); }
  ASSERT_TRUE(wait_pump_done());
  Tally t = tally(sink_.events());
  EXPECT_EQ(t.delivered, kFrameCapacity + kNoticeFrameRoom);
  EXPECT_EQ(t.reported, 10u);
}

// With the sink stalled, four producers each emit 5000 frames through their own emitter copy; the
// producers must finish while the pump is held, and once the sink takes events again every frame
// is either delivered or reported.
TEST_F(EventPump, StalledPageWithFourProducersLosesNothingUncounted) {
  constexpr int kPerProducer = 5000;
  sink_.stall(true);
  auto made = new_session_emitter("tab-1");
  start_pump(made);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread holds its own copy, so the pump can end only after every producer has finished.
    producers.emplace_back([copy = made.emitter]() mutable {
      std::vector<std::uint8_t> bytes(16, 1);
      for (int i = 0; i < kPerProducer; ++i) copy.emit_frame(FrameDirection::Rx, bytes);
    });
  }
  { SessionEmitter last = std::move(made.emitter); }
  for (auto& t : producers) t.join();
  // Gives a pump that wrongly ignored the stalled sink time to finish before the check below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pump_done_);  // a page that takes nothing holds the pump, not the producers
  sink_.stall(false);
  ASSERT_TRUE(wait_pump_done());
  Tally t = tally(sink_.events());
  EXPECT_EQ(t.delivered + t.reported, 4u * kPerProducer);
  EXPECT_GT(t.reported, 0u);
  // At most a full channel plus one batch the pump had already taken can be delivered; everything
  // else emitted while stalled must be counted.
  EXPECT_LE(t.delivered, kFrameCapacity + kPumpFrameBatch);  // the channel and the pump's hand
}

// One state and one frame are emitted per step and the test waits for each frame to be shown, so
// nothing overflows; all 200 states and 200 frames must then arrive in emission order with no
// report among them.
TEST_F(EventPump, NoDropsNoReportAndStatesKeepTheirOrder) {
  auto made = new_session_emitter("tab-1");
  start_pump(made);
  const auto frames_shown = [](const std::vector<RecordedEvent>& events) {
    return std::size_t(std::count_if(events.begin(), events.end(), [](const RecordedEvent& e) {
      return e.name == kFrameEventName;
    }));
  };
  for (std::size_t i = 0; i < 200; ++i) {
    made.emitter.emit_state(SessionState::Connected, std::to_string(i));
    made.emitter.emit_frame(FrameDirection::Tx, {}, std::to_string(i));
    // A page that keeps up: each frame is shown before the next comes, so the frame channel
    // never fills, however slowly the pump runs.
    const auto shown = [&](const std::vector<RecordedEvent>& events) {
      return frames_shown(events) == i + 1;
    };
    ASSERT_TRUE(sink_.wait_for(shown)) << "frame " << i;
  }
  { SessionEmitter last = std::move(made.emitter); }
  ASSERT_TRUE(wait_pump_done());
  std::vector<std::string> states, frames;
  for (const auto& e : sink_.events())
    (e.name == kStateEventName ? states : frames).push_back(describe(e));
  ASSERT_EQ(states.size(), 200u);
  ASSERT_EQ(frames.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(states[i], fmt::format("state connected {}", i));
    EXPECT_EQ(frames[i], fmt::format("frame tx {} 0 null", i));
  }
}

// 1000 frames and 1000 states are interleaved before the pump starts; every state must reach the
// sink while the frames overflow the channel and are only accounted for as delivered plus
// reported.
TEST_F(EventPump, StatesAreNeverDroppedWhileFramesOverflow) {
  auto made = new_session_emitter("tab-1");
  for (int i = 0; i < 1000; ++i) {
    made.emitter.emit_frame(FrameDirection::Rx, {});
    made.emitter.emit_state(SessionState::Connecting, std::nullopt);
  }
  start_pump(made);
  { SessionEmitter last = std::move(made.emitter); }
  ASSERT_TRUE(wait_pump_done());
  std::size_t states = 0;
  for (const auto& e : sink_.events()) states += e.name == kStateEventName;
  EXPECT_EQ(states, 1000u);
  Tally t = tally(sink_.events());
  EXPECT_EQ(t.delivered + t.reported, 1000u);
}

// The extra copy keeps the pump alive after the first emitter goes: it must not have ended after
// 100ms, and its late state must be the only event once the copy is destroyed.
TEST_F(EventPump, EndsOnlyWhenEveryEmitterCopyIsGone) {
  auto made = new_session_emitter("tab-1");
  SessionEmitter copy = made.emitter;
  start_pump(made);
  { SessionEmitter first = std::move(made.emitter); }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pump_done_);
  copy.emit_state(SessionState::Error, "late");
  { SessionEmitter last = std::move(copy); }
  ASSERT_TRUE(wait_pump_done());
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(describe(sink_.events()[0]), "state error late");
}

// Hours 00 to 23, minutes and seconds 00 to 59, and exactly three millisecond digits.
TEST(NowText, IsLocalTimeWithMilliseconds) {
  EXPECT_TRUE(std::regex_match(now_text(),
                               std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}")));
}

// Reads the frame straight from the channel without a pump: the quotes in the id are escaped,
// bytes 0 and 255 appear as numbers, the absent text as null, the peer as given, and ts as 12
// characters of digits, colons and dots.
TEST(FrameJson, CarriesIdBytesAndNulls) {
  RecordingSink sink;
  auto made = new_session_emitter("tab \"1\"");
  const std::uint8_t bytes[] = {0, 255};
  made.emitter.emit_frame(FrameDirection::Rx, bytes, std::nullopt, "1.2.3.4:5");
  auto got = made.frames.try_receive();
  ASSERT_TRUE(got.item.has_value());
  std::string json = to_json(*got.item);
  EXPECT_THAT(json, ::testing::MatchesRegex(
                        R"(\{"session_id":"tab \\"1\\"","ts":"[0-9:.]{12}","direction":"rx",)"
                        R"("bytes":\[0,255\],"text":null,"peer":"1.2.3.4:5"\})"));
}

}  // namespace
}  // namespace tarnwick::session
