// A Modbus RTU session against a slave that the test plays itself on the master side of a pty,
// byte for byte: replies that no real slave library would send, at moments the test chooses.
#include "codec/crc16.hpp"
#include "pty_pair.hpp"
#include "session_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using testing_support::PtyPair;
using testing_support::SessionProbe;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSlave = 17;

Bytes with_crc(Bytes frame) {
  const std::uint16_t crc = codec::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// The reply to a read of two holding registers.
Bytes two_registers(std::uint16_t first, std::uint16_t second) {
  return with_crc({kSlave, 3, 4, std::uint8_t(first >> 8), std::uint8_t(first),
                   std::uint8_t(second >> 8), std::uint8_t(second)});
}

// The request the session sends for a read of two holding registers at address.
Bytes read_request(std::uint16_t address) {
  return with_crc({kSlave, 3, std::uint8_t(address >> 8), std::uint8_t(address), 0, 2});
}

class ScriptedSlave : public testing::Test {
 protected:
  void start(std::uint64_t timeout_ms) {
    ASSERT_TRUE(pty_.ok());
    probe_ = std::make_unique<SessionProbe>(
        ModbusRtuConfig{pty_.path(), 115200, 8, "none", 1, "none", kSlave, timeout_ms, 0});
    auto connected = probe_->state_where(
        [](const StateEvent& s) { return s.state != SessionState::Connecting; });
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected) << connected->message.value_or("");
  }

  // Queues a read of two holding registers; its answer comes through the receiver.
  session::ReplyReceiver<session::ReadResult> read(std::uint16_t address) {
    auto [reply, answer] = session::make_reply<session::ReadResult>();
    EXPECT_TRUE(probe_->command(
        session::ModbusRead{kSlave, 3, address, 2, 0, {}, false, std::move(reply)}));
    return std::move(answer);
  }

  static std::optional<session::ReadResult> answer_of(
      session::ReplyReceiver<session::ReadResult>& answer, std::chrono::milliseconds limit = 10s) {
    std::optional<session::ReadResult> out;
    SessionProbe::wait_until(
        [&] {
          auto got = answer.try_receive();
          if (got.item) out = std::move(got.item);
          return !got.empty();
        },
        limit);
    return out;
  }

  // The next request as the slave receives it.
  Bytes request(std::chrono::milliseconds limit = 10s) { return pty_.read_some(8, limit); }

  PtyPair pty_;
  std::unique_ptr<SessionProbe> probe_;
};

TEST_F(ScriptedSlave, AReplyWhoseCrcDoesNotMatchIsRefusedAndTheSessionGoesOn) {
  start(1000);
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<std::string> refusal;
  };
  Bytes low_byte_wrong = two_registers(0x1234, 0x5678);
  low_byte_wrong[7] ^= 0x01;
  Bytes high_byte_wrong = two_registers(0x1234, 0x5678);
  high_byte_wrong[8] ^= 0x80;
  Bytes data_changed = two_registers(0x1234, 0x5678);
  data_changed[4] ^= 0x10;  // the CRC of the registers as they were sent
  const std::vector<Case> cases{
      {"low CRC byte", low_byte_wrong, "reply CRC does not match its contents"},
      {"high CRC byte", high_byte_wrong, "reply CRC does not match its contents"},
      {"register bit", data_changed, "reply CRC does not match its contents"},
      {"sound reply", two_registers(0x1234, 0x5678), std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = read(100);
    ASSERT_EQ(request(), read_request(100)) << c.what;
    ASSERT_TRUE(pty_.write_all(c.reply));
    auto got = answer_of(answer);
    ASSERT_TRUE(got) << c.what;
    if (c.refusal) {
      EXPECT_EQ(*got, std::unexpected(*c.refusal)) << c.what;
    } else {
      ASSERT_TRUE(got->has_value()) << got->error();
      EXPECT_EQ((*got)->registers, (std::vector<std::uint16_t>{0x1234, 0x5678}));
    }
  }
}

// What a slave sends after its reply lies on the line until the next request: it comes in the
// same write as the reply, so it has surely arrived by the time the reply has. It is never taken
// for (a part of) the next request's answer.
TEST_F(ScriptedSlave, BytesAfterAReplyAreNeverTakenForTheNextAnswer) {
  start(1000);
  const Bytes reply = two_registers(1, 2);
  const std::vector<std::pair<const char*, Bytes>> strays{
      {"a whole second reply", two_registers(0xDEAD, 0xBEEF)},
      {"the head of a reply", Bytes(reply.begin(), reply.begin() + 4)},
      {"one byte", {0x00}},
  };
  for (const auto& [what, stray] : strays) {
    auto first = read(100);
    ASSERT_EQ(request(), read_request(100)) << what;
    Bytes followed = reply;
    followed.insert(followed.end(), stray.begin(), stray.end());
    ASSERT_TRUE(pty_.write_all(followed));
    auto got = answer_of(first);
    ASSERT_TRUE(got && got->has_value()) << what << ": " << (got ? got->error() : "no answer");
    EXPECT_EQ((*got)->registers, (std::vector<std::uint16_t>{1, 2})) << what;

    auto second = read(200);
    ASSERT_EQ(request(), read_request(200)) << what;
    ASSERT_TRUE(pty_.write_all(two_registers(3, 4)));
    got = answer_of(second);
    ASSERT_TRUE(got && got->has_value()) << what << ": " << (got ? got->error() : "no answer");
    EXPECT_EQ((*got)->registers, (std::vector<std::uint16_t>{3, 4})) << what;
  }
}

TEST_F(ScriptedSlave, AReplyAfterTheTimeOutIsDiscardedAndTheNextRequestWaitsForQuiet) {
  // A long time-out, so that the late reply surely lands inside the quiet window after it.
  constexpr auto kTimeout = 1000ms;
  start(kTimeout.count());
  auto first = read(100);
  ASSERT_EQ(request(), read_request(100));
  auto timed_out = answer_of(first);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, std::unexpected(std::string("超时")));

  // The next read is queued at once; the late reply arrives while it waits for a quiet line.
  auto second = read(200);
  const auto late_written = Clock::now();
  ASSERT_TRUE(pty_.write_all(two_registers(0xBEEF, 0xBEEF)));
  ASSERT_EQ(request(), read_request(200));
  EXPECT_GE(Clock::now() - late_written, kTimeout) << "sent before the line had been quiet";
  ASSERT_TRUE(pty_.write_all(two_registers(7, 8)));
  auto got = answer_of(second);
  ASSERT_TRUE(got && got->has_value()) << (got ? got->error() : "no answer");
  EXPECT_EQ((*got)->registers, (std::vector<std::uint16_t>{7, 8}));
}

TEST_F(ScriptedSlave, ALineThatNeverFallsQuietStillLetsTheNextRequestOut) {
  start(200);
  // A reply that announces 250 bytes and then trickles: the read times out half-way, and the
  // line keeps bringing bytes every 20 ms after that.
  auto first = read(100);
  ASSERT_EQ(request(), read_request(100));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    EXPECT_TRUE(pty_.write_all({kSlave, 3, 250}));
    for (int i = 0; i < 500 && !stop; ++i) {
      pty_.write_all({0x55});
      std::this_thread::sleep_for(20ms);
    }
  });
  auto timed_out = answer_of(first);
  auto second = read(200);
  const Bytes sent = request();
  stop = true;
  trickle.join();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out, std::unexpected(std::string("超时")));
  EXPECT_EQ(sent, read_request(200)) << "the next request never went out";
  EXPECT_TRUE(answer_of(second));  // answered one way or another, the session still serving
}

}  // namespace
}  // namespace tarnwick
