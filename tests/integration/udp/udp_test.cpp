/*
 * Tests the UDP session against real loopback sockets. A Peer is a small UDP endpoint that plays
 * both the configured remote and an unrelated stranger. The tests check the bind states, where
 * sends go, the source shown for each arrival and the close sequence, for both families. They also
 * check the errors for a remote of the wrong family and for a port that is already in use. The
 * last test wires TallySink and PumpedSession to run the session and its event pump on two
 * threads, parks both threads while a burst overflows the receive buffer, and then checks that
 * every datagram is either shown or counted as dropped.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "fd_scan.hpp"
#include "json/reader.hpp"
#include "runtime/event_sink.hpp"
#include "session/event_pump.hpp"
#include "session_probe.hpp"

namespace tarnwick {
namespace {

using testing_support::bytes_of;
using testing_support::SessionProbe;
using namespace std::chrono_literals;

// A UDP peer bound to the loopback address of one family, port chosen by the system.
class Peer {
 public:
  // Binds to port 0 so the system picks a free port, then reads the actual port back with
  // getsockname.
  explicit Peer(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length());
    socklen_t len = length();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    // sin_port and sin6_port are both in network byte order, so one ntohs works for either family.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  // Must match the session's own peer format exactly, since Rx frames are compared against it:
  // IPv6 is bracketed, as in "[::1]:5000".
  std::string text() const {
    return family_ == AF_INET ? "127.0.0.1:" + std::to_string(port_)
                              : "[::1]:" + std::to_string(port_);
  }

  bool send_to(std::uint16_t port, std::string_view payload) {
    sockaddr_storage address = loopback(port);
    // Sends to the loopback address of this peer's own family. It is true only when the whole
    // payload was accepted as one datagram.
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                    length()) == ssize_t(payload.size());
  }

  // One datagram and its source port, or nothing within limit.
  std::optional<std::pair<std::string, std::uint16_t>> receive(
      std::chrono::milliseconds limit = 3s) {
    pollfd p{fd_, POLLIN, 0};
    // Returns nothing on timeout or poll error, so a missing datagram fails a test instead of
    // hanging it.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // A larger datagram would be cut to this size by recvfrom. The peers here only receive short
    // payloads.
    char buffer[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    const std::uint16_t port =
        ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in&>(from).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(from).sin6_port);
    return std::pair{std::string(buffer, static_cast<std::size_t>(n)), port};
  }

 private:
  // sockaddr_storage fits either family; length() gives the matching size that bind and sendto
  // need.
  sockaddr_storage loopback(std::uint16_t port) const {
    sockaddr_storage address{};
    if (family_ == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      v6.sin6_addr = in6addr_loopback;
    }
    return address;
  }
  socklen_t length() const {
    return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }

  int family_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t port_of(const std::string& text) {
  // Takes the digits after the last colon, so "[::1]:5000" gives 5000 despite the colons inside
  // the address. std::stoi throws if nothing follows the colon.
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

// The parameter is the address family, AF_INET or AF_INET6.
class UdpExchangeTest : public testing::TestWithParam<int> {};

TEST_P(UdpExchangeTest, DatagramsBothWaysWithTheirPeers) {
  const int family = GetParam();
  Peer remote(family);
  Peer stranger(family);
  // The session binds in the same family as the remote, so its sends can reach it.
  const std::string bind_host = family == AF_INET ? "127.0.0.1" : "::1";
  SessionProbe probe(UdpConfig{bind_host, 0, remote.host(), remote.port()});

  auto connecting = probe.next_state();
  ASSERT_TRUE(connecting);
  // The Connecting state repeats the requested port 0. The real port only appears once the bind
  // has succeeded.
  EXPECT_EQ(connecting->message, "正在绑定 " + bind_host + ":0");
  auto bound = probe.next_state();
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->state, SessionState::Connected);
  ASSERT_TRUE(bound->listen_addr);
  const std::string local_text = *bound->listen_addr;
  const std::uint16_t local_port = port_of(local_text);
  EXPECT_EQ(local_text, (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(local_port));
  EXPECT_NE(local_port, 0);
  const std::string bound_text = "已绑定 " + local_text + "，发往 " + remote.text();
  EXPECT_EQ(bound->message, bound_text);
  auto info = probe.next_frame();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->direction, FrameDirection::Info);
  EXPECT_EQ(info->text, bound_text);
  EXPECT_FALSE(info->peer);
  EXPECT_EQ(testing_support::sockets_without_cloexec(), std::vector<int>{});

  // The target of a Send means nothing here: the datagram goes to the remote.
  ASSERT_TRUE(probe.send(bytes_of("ping"), "c7"));
  auto got = remote.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "ping");
  // The source port equals the bound port, which shows the datagram left through the session's
  // bound socket.
  EXPECT_EQ(got->second, local_port);
  auto tx = probe.next_frame();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->direction, FrameDirection::Tx);
  EXPECT_EQ(tx->bytes, bytes_of("ping"));
  EXPECT_EQ(tx->peer, remote.text());

  // Each arrival pairs a sender with its payload, so the Rx frame's peer can be checked against
  // that sender.
  struct Arrival {
    Peer* from;
    std::string payload;
  };
  // The stranger is shown like the remote, and an empty datagram still yields an Rx frame with
  // empty bytes.
  for (const Arrival& arrival :
       {Arrival{&remote, "pong"}, Arrival{&stranger, "hello"}, Arrival{&stranger, ""}}) {
    ASSERT_TRUE(arrival.from->send_to(local_port, arrival.payload));
    auto rx = probe.next_frame();
    ASSERT_TRUE(rx) << "datagram '" << arrival.payload << "' not shown";
    EXPECT_EQ(rx->direction, FrameDirection::Rx);
    EXPECT_EQ(rx->bytes, bytes_of(arrival.payload));
    EXPECT_FALSE(rx->text);
    EXPECT_EQ(rx->peer, arrival.from->text());
  }
  // The stranger sent data but must receive nothing: Sends always go to the configured remote.
  EXPECT_FALSE(stranger.receive(100ms)) << "replies go to the configured remote only";

  EXPECT_EQ(probe.refusal_of_modbus_read(), "当前会话不支持该操作");
  ASSERT_TRUE(probe.close());
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe.drain_until_ended(frames, states));
  // Closing produces two states and no frames, with the bound address still present in
  // Disconnecting.
  EXPECT_TRUE(frames.empty());
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, SessionState::Disconnecting);
  EXPECT_EQ(states[0].message, "正在关闭");
  EXPECT_EQ(states[0].listen_addr, local_text);
  EXPECT_EQ(states[1].state, SessionState::Disconnected);
  EXPECT_EQ(states[1].message, "已关闭");
  EXPECT_FALSE(states[1].listen_addr);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpExchangeTest, testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "v4" : "v6"; });

TEST(UdpTest, RemoteOfTheOtherFamilyFailsEachSendAndTheSessionGoesOn) {
  // IPv4 wildcard bind with an IPv6 remote: each send fails at the socket with error 97 (address
  // family not supported).
  SessionProbe probe(UdpConfig{"0.0.0.0", 0, "::1", 9});
  ASSERT_TRUE(
      probe.state_where([](const StateEvent& s) { return s.state == SessionState::Connected; }));
  ASSERT_TRUE(probe.next_frame());  // the Info frame
  // Two rounds show that one failure neither ends the session nor blocks the next Send.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(probe.send(bytes_of("x")));
    auto error = probe.next_frame();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->direction, FrameDirection::Error);
    EXPECT_EQ(error->text, "发送失败: Address family not supported by protocol (os error 97)");
    EXPECT_EQ(error->peer, "[::1]:9");
  }
  EXPECT_FALSE(probe.next_state(100ms)) << "a failed send changes no state";
  EXPECT_FALSE(probe.task_ended());
}

TEST(UdpTest, BindToAPortInUseFailsWithOneErrorState) {
  // The holder keeps the port bound for the whole test, so the session's bind must fail.
  Peer holder(AF_INET);
  SessionProbe probe(UdpConfig{"127.0.0.1", holder.port(), "127.0.0.1", 9});
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe.drain_until_ended(frames, states));
  // The first state is the Connecting one, followed by exactly one Error state.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].state, SessionState::Error);
  EXPECT_EQ(states[1].message, "绑定失败: Address already in use (os error 98)");
  EXPECT_FALSE(states[1].listen_addr);
  EXPECT_TRUE(frames.empty());
}

// What the page would be told: frames received, frames reported dropped, and where the session
// is bound. Keeps no frame, so a flood of large ones costs no memory here.
class TallySink : public EventSink {
 public:
  // Counts only, and the bound address from the last connected state.
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t reported_dropped = 0;
    std::optional<std::string> bound;
  };

  void emit(std::string_view event, std::string payload_json) override {
    // Each payload must be a JSON object. A missing or non-string key reads as an empty string
    // below.
    auto value = json::parse(payload_json);
    ASSERT_TRUE(value && value->is_object()) << payload_json.substr(0, 200);
    auto text = [&](const char* key) -> std::string {
      const auto& members = *value->as_object();
      auto it = members.find(key);
      const std::string* s = it == members.end() ? nullptr : it->second.as_string();
      return s ? *s : std::string();
    };
    // emit runs on io threads while wait_for and tally run on the test thread, hence the mutex.
    std::lock_guard lock(mutex_);
    if (event == session::kStateEventName) {
      if (text("state") == "connected") tally_.bound = text("listen_addr");
    } else if (text("direction") == "rx") {
      ++tally_.received;
    } else if (const std::string said = text("text"); text("direction") == "info") {
      // regex_match must match the whole text, and m[1] holds only digits, so stoull cannot fail
      // here.
      if (std::smatch m; std::regex_match(said, m, kDropReport))
        tally_.reported_dropped += std::stoull(m[1]);
    }
    // Notifies after every event, so wait_for re-checks its predicate.
    changed_.notify_all();
  }
  std::size_t backlog() const override { return 0; }

  // Waits until done(tally) holds; false when bound (which only stops a hung test) passes first.
  bool wait_for(const std::function<bool(const Tally&)>& done, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mutex_);
    // The predicate form returns its last result: false only when bound expired while done was
    // still false.
    return changed_.wait_for(lock, bound, [&] { return done(tally_); });
  }
  Tally tally() {
    std::lock_guard lock(mutex_);
    return tally_;
  }

 private:
  inline static const std::regex kDropReport{"接收过快，已丢弃 ([0-9]+) 帧"};
  std::mutex mutex_;
  std::condition_variable changed_;
  Tally tally_;
};

// A session and its event pump on two threads, as the program runs them, with a way to keep both
// threads busy so that the session reads nothing for a while.
class PumpedSession {
 public:
  explicit PumpedSession(SessionConfig config) {
    // The emitter feeds the frame and state channels, which the pump drains, and dropped_frames is
    // the count it reports as drops.
    auto made = session::new_session_emitter("udp");
    auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
    commands_ = std::move(tx);
    // The session and the pump get separate strands of one io_context, so either may run on either
    // thread.
    asio::co_spawn(
        asio::make_strand(io_),
        session::run_session(std::move(made.emitter), std::move(config), std::move(rx), {}),
        asio::detached);
    asio::co_spawn(asio::make_strand(io_),
                   session::run_event_pump(sink_, "udp", std::move(made.frames),
                                           std::move(made.states), made.dropped_frames),
                   [this](std::exception_ptr) { pump_ended_ = true; });
    // The threads start only after both coroutines are spawned.
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~PumpedSession() {
    // Held handlers occupy every thread, so release must come first or nothing below could run and
    // join would hang.
    release();
    close();
    commands_.reset();
    // Closing and dropping the sender lets the pump finish before the threads are stopped.
    SessionProbe::wait_until([this] { return pump_ended_.load(); }, 10s);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Returns once every thread is held; false when that does not come about within bound.
  bool hold() {
    {
      // Reset under the lock before posting, so stale counts from an earlier hold cannot satisfy
      // the wait.
      std::lock_guard lock(hold_mutex_);
      holding_ = true;
      held_ = 0;
    }
    // One blocking handler per thread. Once all kThreads run, no thread is left for the session,
    // so it reads nothing until release.
    for (int i = 0; i < kThreads; ++i) {
      asio::post(io_, [this] {
        std::unique_lock lock(hold_mutex_);
        ++held_;
        hold_changed_.notify_all();
        hold_changed_.wait(lock, [this] { return !holding_; });
      });
    }
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, 30s, [this] { return held_ == kThreads; });
  }
  void release() {
    std::lock_guard lock(hold_mutex_);
    holding_ = false;
    hold_changed_.notify_all();
  }

  bool close() {
    session::SessionCommand command = session::Close{};
    // try_send is false when the command channel is full or closed.
    return commands_.try_send(command) == session::TrySend::ok;
  }
  bool wait_pump_ended() {
    return SessionProbe::wait_until([this] { return pump_ended_.load(); }, 30s);
  }

  TallySink sink_;

 private:
  // Must equal the number of handlers hold posts, or hold would never see every thread parked.
  static constexpr int kThreads = 2;
  asio::io_context io_;
  // Keeps io_.run() from returning when the queue is briefly empty.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  session::CommandSender commands_;
  // Written on an io thread and read on the test thread.
  std::atomic<bool> pump_ended_{false};
  std::vector<std::thread> threads_;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  // holding_ and held_ are guarded by hold_mutex_.
  bool holding_ = false;
  int held_ = 0;
};

// A burst that the session's receive buffer cannot hold, sent while the session reads nothing:
// what the system drops is told in the same report as what the session could not pass on, so
// every datagram sent is either shown or counted.
TEST(UdpTest, EveryDatagramOfABurstIsShownOrReportedDropped) {
  Peer peer(AF_INET);
  PumpedSession session(UdpConfig{"127.0.0.1", 0, "127.0.0.1", peer.port()});
  ASSERT_TRUE(session.sink_.wait_for([](const auto& t) { return t.bound.has_value(); }));
  const std::uint16_t port = port_of(*session.sink_.tally().bound);

  // More bytes than the largest receive buffer the session can have (8 MiB, twice what it asks
  // for, as the system counts it), in fewer datagrams than the loopback device queues.
  constexpr std::size_t kDatagram = 32 * 1024;
  // 400 × 32 KiB = 12.5 MiB, above the 8 MiB ceiling.
  constexpr int kBurst = 400;
  const std::string payload(kDatagram, 'u');
  // Holding before the burst means the datagrams pile up in the socket buffer, or are dropped by
  // the system.
  ASSERT_TRUE(session.hold());
  std::uint64_t sent = 0;
  // Only datagrams that sendto fully accepted are counted as sent.
  for (int i = 0; i < kBurst; ++i) sent += peer.send_to(port, payload) ? 1 : 0;
  session.release();
  EXPECT_EQ(sent, std::uint64_t(kBurst));

  // At least as many as were sent: the wait ends once every datagram is accounted for.
  auto settled = [&](const TallySink::Tally& t) { return t.received + t.reported_dropped >= sent; };
  EXPECT_TRUE(session.sink_.wait_for(settled));
  ASSERT_TRUE(session.close());
  ASSERT_TRUE(session.wait_pump_ended());
  const auto tally = session.sink_.tally();
  // Equality also rules out a datagram being counted both as shown and as dropped.
  EXPECT_EQ(tally.received + tally.reported_dropped, sent)
      << tally.received << " shown, " << tally.reported_dropped << " reported dropped";
  EXPECT_GT(tally.reported_dropped, 0u) << "the burst did not overflow the receive buffer";
}

}  // namespace
}  // namespace tarnwick
