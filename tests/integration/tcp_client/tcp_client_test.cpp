#include "transport/tcp_client.hpp"
#include "../../unit/session/driven_clock.hpp"
#include "hanging_listener.hpp"
#include "peer_process.hpp"
#include "refusing_port.hpp"
#include "session_fixture.hpp"
#include "session_probe.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

namespace tarnwick::testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class TcpClientSession : public SessionFixture {
 protected:
  std::expected<void, std::string> open_to(std::uint16_t port, std::string host = "127.0.0.1") {
    return open("s1", TcpClientConfig{std::move(host), port});
  }
  CommandAnswer send_text(const std::string& text) {
    return call(session_send, SendRequest{"s1", "ascii", text, false, std::nullopt});
  }
  CommandAnswer close_session() { return call(session_close, SessionIdRequest{"s1"}); }

  // The Rx bytes delivered so far, concatenated.
  std::string received_bytes() const { return received_in(sink_.events()); }
  static std::string received_in(const std::vector<RecordedEvent>& events) {
    std::string out;
    for (const auto& e : events) {
      if (e.name != "session://frame") continue;
      auto value = json::parse(e.payload);
      const auto& members = *value->as_object();
      if (*members.at("direction").as_string() != "rx") continue;
      for (const auto& b : *members.at("bytes").as_array())
        out.push_back(static_cast<char>(*b.as_unsigned()));
    }
    return out;
  }
};

// Bytes that the session's socket to 127.0.0.1:port holds unsent: its write is under way.
int unsent_bytes_to(std::uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0) return unsent;
  }
  return 0;
}

TEST_F(TcpClientSession, EchoesAndClosesWithTheExactEvents) {
  PeerProcess peer({"echo"});
  std::string addr = fmt::format("127.0.0.1:{}", peer.port());
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_TRUE(wait_state("state connected"));
  ASSERT_EQ(send_text("hello\\n"), CommandAnswer("null"));
  ASSERT_TRUE(sink_.wait_for([&](auto& events) { return received_in(events).size() == 6; }));
  ASSERT_EQ(close_session(), CommandAnswer("null"));
  ASSERT_TRUE(wait_state("state disconnected"));

  EXPECT_EQ(received_bytes(), "hello\n");
  EXPECT_THAT(states(),
              ElementsAre("state connecting 正在连接 " + addr, "state connected 已连接 " + addr,
                          "state disconnecting 正在断开", "state disconnected 已断开"));
  std::vector<std::string> f = frames();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[0], "frame info 已连接 " + addr + " 0 " + addr);
  EXPECT_EQ(f[1], "frame tx null 6 " + addr);
  for (std::size_t i = 2; i < f.size(); ++i) EXPECT_EQ(f[i].rfind("frame rx null ", 0), 0u);
}

TEST_F(TcpClientSession, PeerThatSendsThenClosesEndsTheSession) {
  PeerProcess peer({"send_close", "20000"});
  std::string addr = fmt::format("127.0.0.1:{}", peer.port());
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_TRUE(wait_state("state disconnected"));
  ASSERT_TRUE(sink_.wait_for([&](auto& events) {
    auto f = frames_in(events);
    return !f.empty() && f.back().find("对端已关闭连接") != std::string::npos;
  }));

  EXPECT_THAT(states(), ElementsAre("state connecting 正在连接 " + addr,
                                    "state connected 已连接 " + addr, "state disconnected 已断开"));
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected.push_back(static_cast<char>(i % 256));
  EXPECT_EQ(received_bytes(), expected);
  auto f = frames();
  EXPECT_EQ(f.front(), "frame info 已连接 " + addr + " 0 " + addr);
  EXPECT_EQ(f.back(), "frame info 对端已关闭连接 0 " + addr);
  for (std::size_t i = 1; i + 1 < f.size(); ++i)
    EXPECT_EQ(f[i].rfind("frame rx null ", 0), 0u) << f[i];
  // No read delivers more than the buffer holds.
  for (const auto& e : sink_.events()) {
    if (e.name != "session://frame") continue;
    EXPECT_LE(byte_count(*json::parse(e.payload)), 8192u);
  }
  EXPECT_GE(f.size(), 2u + 3u);  // 20000 bytes need at least three reads
}

TEST_F(TcpClientSession, RefusedConnectIsAnErrorStateWithoutFrames) {
  RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(open_to(port).has_value());
  ASSERT_TRUE(wait_state("state error"));
  EXPECT_THAT(states(), ElementsAre(fmt::format("state connecting 正在连接 127.0.0.1:{}", port),
                                    "state error 连接失败: Connection refused (os error 111)"));
  EXPECT_TRUE(frames().empty());
}

// The time-out as designed, not as the code has it: a slip in the constant must fail here.
constexpr auto kDesignedConnectTimeout = 5s;

// On a clock that only the test moves, the connect gives up exactly once the time-out has passed,
// however long a busy machine takes to get there.
TEST(TcpClientConnect, GivesUpOnceTheTimeOutHasPassedOnTheSessionsClock) {
  HangingListener hanging;
  ASSERT_NE(hanging.port(), 0);
  DrivenClock clock;
  SessionProbe probe(TcpClientConfig{"127.0.0.1", hanging.port()}, "s1", 2, {nullptr, &clock});
  ASSERT_TRUE(clock.wait_for_pending());
  ASSERT_EQ(clock.advance(kDesignedConnectTimeout - 1ms), 0) << "gave up before the time-out";
  ASSERT_EQ(clock.advance(1ms), 1) << "did not give up when the time-out had passed";
  auto connecting = probe.next_state();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->message, fmt::format("正在连接 127.0.0.1:{}", hanging.port()));
  auto timed_out = probe.next_state(60s);  // the bound only stops a hung test
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->state, SessionState::Error);
  EXPECT_EQ(timed_out->message, "连接超时");
  EXPECT_FALSE(probe.next_frame(0ms));
}

// The program's own clock, end to end: no answer before the time-out (timers never fire early,
// and the start is taken before the session's).
TEST_F(TcpClientSession, HangingConnectTimesOutOnTheSteadyClock) {
  HangingListener hanging;
  ASSERT_NE(hanging.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_to(hanging.port()).has_value());
  ASSERT_TRUE(wait_state("state error", 60s));  // only stops a hung test
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDesignedConnectTimeout);
  EXPECT_THAT(states(),
              ElementsAre(fmt::format("state connecting 正在连接 127.0.0.1:{}", hanging.port()),
                          "state error 连接超时"));
  EXPECT_TRUE(frames().empty());
}

TEST_F(TcpClientSession, CloseEndsAHangingConnectAtOnce) {
  HangingListener hanging;
  ASSERT_NE(hanging.port(), 0);
  ASSERT_TRUE(open_to(hanging.port()).has_value());
  ASSERT_TRUE(wait_state("state connecting"));
  // A Send queued before it does not hide the Close.
  ASSERT_EQ(send_text("never sent"), CommandAnswer("null"));
  ASSERT_EQ(close_session(), CommandAnswer("null"));
  ASSERT_TRUE(sink_.wait_for(
      [](const std::vector<RecordedEvent>& events) {
        auto s = described(events, "session://state");
        return !s.empty() &&
               (s.back().starts_with("state disconnected") || s.back().starts_with("state error"));
      },
      60s));  // only stops a hung test
  EXPECT_THAT(states(),
              ElementsAre(fmt::format("state connecting 正在连接 127.0.0.1:{}", hanging.port()),
                          "state disconnecting 正在断开", "state disconnected 已断开"));
  EXPECT_TRUE(frames().empty());
}

TEST_F(TcpClientSession, CloseMidStreamEndsAfterTheDataAlreadyRead) {
  PeerProcess peer({"flood"});
  ASSERT_TRUE(open_to(peer.port()).has_value());
  // Counted by name: describing every flood frame of 8 KiB again at each new event took seconds
  // under the sanitizers.
  ASSERT_TRUE(sink_.wait_for(
      [&](auto& events) {
        return std::count_if(events.begin(), events.end(), [](const RecordedEvent& e) {
                 return e.name == "session://frame";
               }) > 20;
      },
      60s));  // only stops a hung test
  ASSERT_EQ(close_session(), CommandAnswer("null"));
  ASSERT_TRUE(wait_state("state disconnected"));
  auto s = states();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[2], "state disconnecting 正在断开");
  EXPECT_EQ(s[3], "state disconnected 已断开");
  // The session has ended: its entry is stale. It turns so a moment after the last state event,
  // when the task lets go of its command channel; until then a Close is accepted and does nothing.
  CommandAnswer after = close_session();
  for (int i = 0; i < 300 && after == CommandAnswer("null"); ++i) {
    std::this_thread::sleep_for(10ms);
    after = close_session();
  }
  EXPECT_EQ(after, CommandAnswer(std::unexpected("会话未连接")));
}

TEST_F(TcpClientSession, CloseAbandonsAWriteThePeerNeverTakes) {
  PeerProcess peer({"hold"});
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_TRUE(wait_state("state connected"));
  // Far more than the socket buffers on both ends hold, so the write cannot finish.
  std::string big(32 * 1024 * 1024, 'a');
  // Encoding 32 MiB is slow in a sanitizer build: the send gets longer to answer.
  auto queued = call_later(session_send, SendRequest{"s1", "ascii", big, false, std::nullopt});
  ASSERT_EQ(queued.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(queued.get(), CommandAnswer("null"));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (unsent_bytes_to(peer.port()) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(unsent_bytes_to(peer.port()), 0) << "the write never began";
  ASSERT_EQ(close_session(), CommandAnswer("null"));
  ASSERT_TRUE(wait_state("state disconnected", 60s));  // only stops a hung close
  auto s = states();
  EXPECT_EQ(s.back(), "state disconnected 已断开");
  for (const auto& f : frames()) EXPECT_EQ(f.rfind("frame tx", 0), std::string::npos) << f;
}

TEST_F(TcpClientSession, ResetByThePeerIsAReadFailure) {
  PeerProcess peer({"reset"});
  std::string addr = fmt::format("127.0.0.1:{}", peer.port());
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_TRUE(wait_state("state error"));
  // A frame and a state have no order between them: wait for the frame as well.
  ASSERT_TRUE(sink_.wait_for([&](auto& events) {
    auto f = frames_in(events);
    return !f.empty() && f.back().rfind("frame error", 0) == 0;
  }));
  const std::string text = "接收失败: Connection reset by peer (os error 104)";
  EXPECT_EQ(states().back(), "state error " + text);
  EXPECT_EQ(frames().back(), "frame error " + text + " 0 " + addr);
}

TEST_F(TcpClientSession, RefusesCommandsItDoesNotServeAndGoesOn) {
  PeerProcess peer({"echo"});
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_TRUE(wait_state("state connected"));
  EXPECT_EQ(call(modbus_read, ModbusReadRequest{"s1", 1, 3, 0, 1, false, 0, {}}, kReplyWait),
            CommandAnswer(std::unexpected("当前会话不支持该操作")));
  EXPECT_EQ(call(mqtt_subscribe, MqttSubscribeRequest{"s1", "a/b", 0}, kReplyWait),
            CommandAnswer(std::unexpected("当前会话不支持该操作")));
  ASSERT_EQ(send_text("x"), CommandAnswer("null"));
  EXPECT_TRUE(sink_.wait_for([&](auto& events) { return received_in(events) == "x"; }));
  EXPECT_EQ(close_session(), CommandAnswer("null"));
}

TEST_F(TcpClientSession, HostWithSpacesIsShownAsConfiguredAndConnectsTrimmed) {
  PeerProcess peer({"echo"});
  ASSERT_TRUE(open_to(peer.port(), " 127.0.0.1 ").has_value());
  ASSERT_TRUE(wait_state("state connected"));
  auto s = states();
  EXPECT_EQ(s[0], fmt::format("state connecting 正在连接  127.0.0.1 :{}", peer.port()));
  EXPECT_EQ(s[1], fmt::format("state connected 已连接 127.0.0.1:{}", peer.port()));
  EXPECT_EQ(close_session(), CommandAnswer("null"));
}

TEST_F(TcpClientSession, StalledPageCostsCountedFramesNotMemory) {
  // More frames than the channel and the pump's hand can hold, each at most one read.
  constexpr std::size_t kOverflow =
      (session::kFrameCapacity + session::kPumpFrameBatch + 1) * transport::kTcpReadSize;
  PeerProcess peer({"flood", std::to_string(kOverflow)});
  sink_.stall(true);
  ASSERT_TRUE(open_to(peer.port()).has_value());
  ASSERT_EQ(peer.read_line(60s), "read");
  EXPECT_TRUE(sink_.events().empty());  // nothing handed to a page that takes nothing
  ASSERT_EQ(close_session(), CommandAnswer("null"));
  sink_.stall(false);
  ASSERT_TRUE(wait_state("state disconnected", 60s));
  auto is_report = [](const RecordedEvent& e) {
    return e.name == "session://frame" && describe(e).rfind("frame info 接收过快，已丢弃 ", 0) == 0;
  };
  // Each event is read once: the sink asks again with every event, and each of these frames
  // carries kilobytes of JSON, so reading them all every time grows with the square of the count.
  std::size_t scanned = 0;
  ASSERT_TRUE(sink_.wait_for(
      [&](const std::vector<RecordedEvent>& events) {
        for (; scanned < events.size(); ++scanned)
          if (is_report(events[scanned])) return true;
        return false;
      },
      60s));
  // While stalled the channel held at most 256 frames (and the pump one batch in hand); the rest
  // were counted, not queued.
  std::size_t rx = 0;
  for (const auto& f : frames()) rx += f.rfind("frame rx", 0) == 0;
  EXPECT_LE(rx, session::kFrameCapacity + session::kPumpFrameBatch);
}

TEST_F(TcpClientSession, PeerThatFloodsThenClosesKeepsItsReasonPastTheDroppedFrames) {
  // Twice what the channel and the pump's hand can hold, at one frame per read at most.
  constexpr std::size_t kFlood =
      2 * (session::kFrameCapacity + session::kPumpFrameBatch) * transport::kTcpReadSize;
  PeerProcess peer({"send_close", std::to_string(kFlood)});
  const std::string addr = fmt::format("127.0.0.1:{}", peer.port());
  sink_.stall(true);
  ASSERT_TRUE(open_to(peer.port()).has_value());
  // The entry turns stale once the task has ended: it has read to the end of the stream and said
  // so, into a channel full of frames the page did not take.
  ASSERT_TRUE(SessionProbe::wait_until(
      [&] {
        auto found = session::find_session(*state_, "s1");
        return !found && found.error() == "会话未连接";
      },
      60s));
  sink_.stall(false);
  const std::string closed = "frame info 对端已关闭连接 0 " + addr;
  const std::regex report("frame info 接收过快，已丢弃 ([0-9]+) 帧 0 null");
  // Each event is described once: the frames carry kilobytes of JSON each.
  std::vector<std::string> seen;
  std::size_t rx_bytes = 0;
  std::uint64_t dropped = 0;
  bool reported = false;
  ASSERT_TRUE(sink_.wait_for(
      [&](const std::vector<RecordedEvent>& events) {
        for (; seen.size() < events.size();) {
          const RecordedEvent& e = events[seen.size()];
          seen.push_back(e.name == "session://frame" ? describe(e) : "");
          std::smatch m;
          if (std::regex_match(seen.back(), m, report)) {
            dropped += std::stoull(m[1]);
            reported = true;
            seen.back() = "report";
          } else if (seen.back().starts_with("frame rx")) {
            rx_bytes += byte_count(*json::parse(e.payload));
            seen.back() = "rx";
          }
        }
        return reported && std::find(seen.begin(), seen.end(), closed) != seen.end();
      },
      60s))
      << "the reason the session closed never came";
  // The reason comes after every frame of data, and what did not reach the page is counted.
  std::vector<std::string> frames;
  for (const auto& d : seen)
    if (!d.empty() && d != "report") frames.push_back(d);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), closed);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), closed), 1);
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(rx_bytes + dropped * transport::kTcpReadSize, kFlood);
  EXPECT_LE(rx_bytes, kFlood);
  EXPECT_TRUE(wait_state("state disconnected 已断开"));
}

}  // namespace
}  // namespace tarnwick::testing_support
