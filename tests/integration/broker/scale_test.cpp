// The broker under loads that a bench peer can produce: bursts larger than a client's queue may
// hold, a reader that stops, packets of very many filters against very many subscriptions or
// retained topics, its bounds on subscriptions, idle connections.

#include "../../unit/broker/hex.hpp"
#include "broker/accept_loop.hpp"
#include "broker/client_connection.hpp"
#include "broker/listener.hpp"
#include "mqtt/packet_reader.hpp"
#include "test_broker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tarnwick::broker::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A broker whose state the test can see, on its own runtime.
class OwnBroker {
 public:
  OwnBroker() {
    runtime_ = std::move(Runtime::create("broker-scale", 3, 0).value());
    auto strand = asio::make_strand(runtime_->executor());
    auto acceptor = open_broker_listener(strand, "127.0.0.1", 0);
    port_ = acceptor.value().local_endpoint().port();
    auto [sender, receiver] = make_stop_signal();
    stop_ = std::move(sender);
    asio::co_spawn(strand,
                   broker_accept_loop(std::move(*acceptor), state_, std::move(receiver),
                                      runtime_->executor()),
                   asio::detached);
  }
  ~OwnBroker() {
    stop();
    runtime_->stop();
  }

  void stop() {
    stop_.send();
    stop_.wait_stopped(5s);
  }
  std::uint16_t port() const { return port_; }
  SharedBrokerState& shared() { return *state_; }
  StopSender& stop_signal() { return stop_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<SharedBrokerState> state_ = new_broker_state();
  StopSender stop_;
  std::uint16_t port_ = 0;
};

mqtt::Bytes connect_packet(std::string_view id) {
  mqtt::Bytes body;
  mqtt::put_mqtt_string(body, "MQTT");
  body.insert(body.end(), {4, 0x02, 0x00, 0x00});
  mqtt::put_mqtt_string(body, id);
  return mqtt::encode_packet(0x10, body);
}

mqtt::Bytes filters_packet(std::uint8_t header, std::uint16_t id,
                           const std::vector<std::string>& filters) {
  mqtt::Bytes body{std::uint8_t(id >> 8), std::uint8_t(id)};
  for (const auto& f : filters) {
    mqtt::put_mqtt_string(body, f);
    if (header == 0x82) body.push_back(0x00);
  }
  return mqtt::encode_packet(header, body);
}

mqtt::Bytes publish_packet(std::string_view topic, const mqtt::Bytes& payload, bool retain = false) {
  mqtt::Bytes body;
  mqtt::put_mqtt_string(body, topic);
  body.insert(body.end(), payload.begin(), payload.end());
  return mqtt::encode_packet(retain ? 0x31 : 0x30, body);
}

std::unique_ptr<RawClient> client(std::uint16_t port, std::string_view id = "") {
  auto c = std::make_unique<RawClient>(port);
  EXPECT_TRUE(c->send(connect_packet(id)));
  EXPECT_EQ(c->read(4), hex("20 02 00 00"));
  return c;
}

// A PINGREQ answered: everything the client sent before has been handled.
bool settled(RawClient& c, std::chrono::milliseconds limit = 30s) {
  return c.send(hex("C0 00")) && c.read(2, limit) == hex("D0 00");
}

// The size of the SUBACK for that many filters.
std::size_t suback_size(std::size_t filters) {
  return mqtt::encode_packet(0x90, mqtt::Bytes(2 + filters, 0)).size();
}

void subscribe(RawClient& c, const std::vector<std::string>& filters) {
  ASSERT_TRUE(c.send(filters_packet(0x82, 1, filters)));
  const std::size_t size = suback_size(filters.size());
  ASSERT_EQ(c.read(size, 30s).size(), size);
}

// Publications numbered per publisher: the first eight payload bytes are the publisher's number
// and the message's, the rest filler.
mqtt::Bytes numbered_burst(std::uint32_t publisher, std::uint32_t count, std::size_t size) {
  mqtt::Bytes burst;
  mqtt::Bytes payload(size, 0x5A);
  for (std::uint32_t n = 0; n < count; ++n) {
    std::memcpy(payload.data(), &publisher, 4);
    std::memcpy(payload.data() + 4, &n, 4);
    const mqtt::Bytes packet = publish_packet("burst", payload);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  return burst;
}

// Reads deliveries of numbered publications at full speed on a thread of its own.
class NumberedReader {
 public:
  NumberedReader(int fd, std::size_t publishers, std::uint64_t expected)
      : fd_(fd), next_(publishers, 0), expected_(expected), thread_([this] { run(); }) {}
  ~NumberedReader() {
    stop_ = true;
    thread_.join();
  }

  // Waits until every expected message came, the connection ended, or the limit passed.
  void finish(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done_ && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    stop_ = true;
  }
  std::uint64_t received() const { return received_; }
  bool in_order() const { return in_order_; }
  bool ended() const { return ended_; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(1 << 18);
    mqtt::PacketReader reader(1 << 21);
    while (!stop_ && received_ < expected_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      mqtt::ByteView rest(buffer.data(), std::size_t(n));
      while (!rest.empty()) {
        const auto step = reader.feed(rest);
        rest = rest.subspan(step.consumed);
        if (step.status != mqtt::PacketReader::Status::packet) break;
        const mqtt::RawPacket packet = reader.take();
        const std::size_t at = 2 + (std::size_t(packet.body[0]) << 8 | packet.body[1]);
        std::uint32_t publisher = 0, number = 0;
        std::memcpy(&publisher, packet.body.data() + at, 4);
        std::memcpy(&number, packet.body.data() + at + 4, 4);
        if (publisher >= next_.size() || next_[publisher] != number) in_order_ = false;
        if (publisher < next_.size()) next_[publisher] = number + 1;
        ++received_;
      }
    }
    done_ = true;
  }

  int fd_;
  std::vector<std::uint32_t> next_;
  std::uint64_t expected_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> in_order_{true};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Burst {
  const char* name;
  std::uint32_t publishers;
  std::uint32_t messages;  // per publisher
  std::size_t size;
};

class BurstTest : public testing::TestWithParam<Burst> {};

// More than a client's queue may hold, sent by publishers that never wait: a reader that keeps
// reading gets all of it, each publisher's messages in their order.
TEST_P(BurstTest, EveryMessageReachesAReaderThatKeepsReading) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  const Burst burst = GetParam();
  auto sub = client(broker.port());
  subscribe(*sub, {"burst"});
  std::vector<std::unique_ptr<RawClient>> publishers;
  for (std::uint32_t p = 0; p < burst.publishers; ++p) publishers.push_back(client(broker.port()));

  const std::uint64_t expected = std::uint64_t(burst.publishers) * burst.messages;
  NumberedReader reader(sub->fd(), burst.publishers, expected);
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (std::uint32_t p = 0; p < burst.publishers; ++p)
    senders.emplace_back([&, p] {
      if (publishers[p]->send(numbered_burst(p, burst.messages, burst.size))) ++sent;
    });
  for (auto& t : senders) t.join();
  reader.finish(120s);
  EXPECT_EQ(sent, int(burst.publishers));
  EXPECT_EQ(reader.received(), expected);
  EXPECT_TRUE(reader.in_order());
  EXPECT_FALSE(reader.ended());
}

INSTANTIATE_TEST_SUITE_P(Bursts, BurstTest,
                         testing::Values(Burst{"two_of_1k", 2, 48'000, 1024},
                                         Burst{"four_of_8000", 4, 2'500, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleTest, AReaderThatStopsIsCutOffAndTheOthersGoOn) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  auto stopped = client(broker.port());
  subscribe(*stopped, {"burst"});
  auto live = client(broker.port());
  subscribe(*live, {"burst"});
  auto pub = client(broker.port());
  // Far more than the stopped reader's queue and socket buffers take.
  constexpr std::uint32_t kMessages = 24'000;
  NumberedReader reader(live->fd(), 1, kMessages);
  ASSERT_TRUE(pub->send(numbered_burst(0, kMessages, 4096)));
  ASSERT_TRUE(settled(*pub));
  // Held back only until the stopped reader counted as stalled, then let go: the wait only
  // stops a test whose publisher stays held.
  reader.finish(120s);
  EXPECT_EQ(reader.received(), kMessages);
  EXPECT_TRUE(reader.in_order());
  std::size_t total = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto got = stopped->read(1 << 16, 5s);
    if (got.empty()) break;
    total += got.size();
  }
  EXPECT_LT(total, std::size_t(kMessages) * 4096);
  EXPECT_TRUE(stopped->closed_without_bytes(1s));
}

// What the broker's locked sections did while f ran.
template <class F>
SectionWork section_work(OwnBroker& broker, F f) {
  {
    std::lock_guard lock(broker.shared().lock);
    broker.shared().state.section_work = {};
  }
  f();
  std::lock_guard lock(broker.shared().lock);
  return broker.shared().state.section_work;
}

std::vector<std::string> numbered(std::string_view pattern, int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format(fmt::runtime(pattern), i));
  return out;
}

std::size_t subscription_count(OwnBroker& broker) {
  std::lock_guard lock(broker.shared().lock);
  return broker.shared().state.subscriptions.size();
}

// A section goes on while its work is below the limit, so it ends at most one step past it.
void expect_brief_sections(const SectionWork& work, std::size_t at_least) {
  EXPECT_GE(work.sections, at_least);
  EXPECT_LT(work.largest, kSectionWorkLimit + work.largest_step)
      << "largest step " << work.largest_step;
}

// A client at its bound of subscriptions unsubscribes a packet's worth of filters at once, in
// sections that let a second client register meanwhile; its end is as brief.
TEST(ScaleTest, OneUnsubscribeOfManyFiltersAgainstManySubscriptionsHoldsTheLockBriefly) {
  OwnBroker broker;
  auto heavy = client(broker.port(), "heavy");
  const auto subscribing = section_work(broker, [&] {
    for (int from = 0; from < int(kClientSubscriptionLimit); from += 50'000)
      subscribe(*heavy, numbered("s/{}/+/#", from, 50'000));
    ASSERT_TRUE(settled(*heavy));
  });
  ASSERT_EQ(subscription_count(broker), kClientSubscriptionLimit);
  expect_brief_sections(subscribing, kClientSubscriptionLimit / kSectionWorkLimit);
  // 1 MiB of filters, held and not held ones in turn.
  std::vector<std::string> filters;
  std::size_t bytes = 2;
  for (int i = 0; bytes < 1'000'000; ++i) {
    filters.push_back(i % 2 ? fmt::format("s/{}/+/#", i) : fmt::format("n/{}", i));
    bytes += 2 + filters.back().size();
  }
  std::unique_ptr<RawClient> other;  // kept: its end would be counted with the packet's sections
  const auto unsubscribing = section_work(broker, [&] {
    ASSERT_TRUE(heavy->send(filters_packet(0xA2, 2, filters)));
    other = client(broker.port(), "other");
    EXPECT_EQ(heavy->read(4, 30s), hex("B0 02 00 02"));
  });
  // Each filter is one step, whether the client held it or not.
  EXPECT_EQ(unsubscribing.largest_step, 1u);
  expect_brief_sections(unsubscribing, filters.size() / kSectionWorkLimit);
  const std::size_t left = kClientSubscriptionLimit - filters.size() / 2;
  EXPECT_EQ(subscription_count(broker), left);

  const auto leaving = section_work(broker, [&] {
    heavy.reset();
    auto probe = client(broker.port());
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(broker.shared().lock);
        if (broker.shared().state.subscriptions.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(subscription_count(broker), 0u);
  expect_brief_sections(leaving, left / (kSectionWorkLimit + leaving.largest_step));
}

// Many retained topics against a SUBSCRIBE of many filters, some of which make the lookup try
// every topic of a level: no section of the lookup grows with the packet or the store. (One
// filter that matches every topic is one step of the lookup, as long as those matches take to
// hand out.)
TEST(ScaleTest, OneSubscribeOfManyFiltersAgainstManyRetainedTopicsHoldsTheLockBriefly) {
  OwnBroker broker;
#if defined(TARNWICK_SANITIZED)
  constexpr int kTopics = 3'000;  // runs in seconds there too
#else
  constexpr int kTopics = 20'000;
#endif
  auto pub = client(broker.port());
  mqtt::Bytes stores;
  for (int i = 0; i < kTopics; ++i) {
    const mqtt::Bytes packet = publish_packet(fmt::format("t/{}", i), hex("01"), true);
    stores.insert(stores.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(pub->send(stores));
  ASSERT_TRUE(settled(*pub));

  std::vector<std::string> filters = numbered("t/{}", 0, kTopics);  // each topic once
  const auto wide = numbered("t/+/x{}", 0, 1000);                    // each tries every topic
  filters.insert(filters.end(), wide.begin(), wide.end());
  // Each retained message once: 2 bytes of fixed header, topic, one payload byte.
  std::size_t expected = 0;
  for (int i = 0; i < kTopics; ++i) expected += 2 + 2 + fmt::format("t/{}", i).size() + 1;
  auto sub = client(broker.port());
  const auto work = section_work(broker, [&] {
    ASSERT_TRUE(sub->send(filters_packet(0x82, 3, filters)));
    // The whole lookup takes seconds, many times that on a loaded machine.
    const std::size_t suback = suback_size(filters.size());
    ASSERT_EQ(sub->read(suback, 120s).size(), suback);
    EXPECT_EQ(sub->read(expected, 120s).size(), expected);
    // Nothing more before the answer to a later packet.
    EXPECT_TRUE(settled(*sub));
  });
  // A wide filter's step visits the topics of one level, a few nodes more for the levels above
  // and the subscription it adds; no step tries every filter or every topic of the store twice.
  EXPECT_LE(work.largest_step, std::size_t(kTopics) + 8);
  expect_brief_sections(work, filters.size() / kSectionWorkLimit);
}

struct Bound {
  const char* name;
  std::size_t filter_size;
  std::size_t filters;  // in all, spread over packets of at most 1 MiB
};

class BoundTest : public testing::TestWithParam<Bound> {};

// Past its bound a client is disconnected, and what it held is gone.
TEST_P(BoundTest, AClientPastItsSubscriptionBoundIsDisconnected) {
  OwnBroker broker;
  auto c = client(broker.port());
  const Bound bound = GetParam();
  const std::size_t per_packet = std::min<std::size_t>(1'000'000 / (bound.filter_size + 3), 50'000);
  std::size_t sent = 0;
  bool closed = false;
  for (std::uint16_t id = 1; sent < bound.filters && !closed; ++id) {
    std::vector<std::string> filters;
    for (; filters.size() < per_packet && sent < bound.filters; ++sent) {
      std::string filter = fmt::format("{}/", sent);
      filter.resize(bound.filter_size, 'f');
      filters.push_back(std::move(filter));
    }
    ASSERT_TRUE(c->send(filters_packet(0x82, id, filters)));
    const std::size_t suback = suback_size(filters.size());
    closed = c->read(suback, 30s).size() < suback;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(c->closed_without_bytes(10s));
  const auto deadline = Clock::now() + 30s;
  bool empty = false;
  while (!empty && Clock::now() < deadline) {
    {
      std::lock_guard lock(broker.shared().lock);
      empty = broker.shared().state.subscriptions.empty();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(empty);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundTest,
    testing::Values(Bound{"count", 8, kClientSubscriptionLimit + 1},
                    Bound{"bytes", 60'000, kClientFilterBytesLimit / 60'000 + 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaleTest, ClientsAtTheirBoundsAreServed) {
  OwnBroker broker;
  auto c = client(broker.port());
  for (int from = 0; from < int(kClientSubscriptionLimit); from += 50'000)
    subscribe(*c, numbered("b/{}", from, 50'000));
  auto pub = client(broker.port());
  ASSERT_TRUE(pub->send(publish_packet("b/99999", hex("07"))));
  EXPECT_EQ(c->read(12), publish_packet("b/99999", hex("07")));
}

TEST(ScaleTest, StopFreesThePortWhileTheLockIsHeld) {
  OwnBroker broker;
  auto c = client(broker.port());
  {
    std::lock_guard lock(broker.shared().lock);
    broker.stop_signal().send();
    RawClient refused(broker.port());
    EXPECT_FALSE(refused.connected());
    auto again = open_broker_listener(asio::system_executor(), "127.0.0.1", broker.port());
    EXPECT_TRUE(again) << again.error();
  }
  EXPECT_TRUE(c->closed_without_bytes());
}

TEST(ScaleTest, AConnectionWithoutConnectIsClosedAfterThirtySeconds) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  RawClient idle(broker.port());
  RawClient started(broker.port());
  ASSERT_TRUE(started.send(hex("10")));  // a CONNECT begun, never finished
  const auto start = Clock::now();
  EXPECT_TRUE(idle.closed_without_bytes(45s));
  EXPECT_TRUE(started.closed_without_bytes(5s));
  EXPECT_GE(Clock::now() - start, kConnectLimit - 1s);
}

// The resident memory that each of that many idle connections adds, both ends counted: each
// connection sends its CONNECT and a PINGREQ first, so whatever reading needed has come and
// gone. The threads' own buffers and the allocator are warmed first.
double idle_kib_per_connection(int idle) {
  TestBroker broker;
  if (broker.start() == 0) return -1;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(client(broker.port()));
  for (auto& c : clients)
    if (!settled(*c)) return -1;
  const long before = resident_kib();
  for (int i = 0; i < idle; ++i) {
    clients.push_back(client(broker.port()));
    if (!settled(*clients.back())) return -1;
  }
  return double(resident_kib() - before) / idle;
}

TEST(ScaleTest, AnIdleConnectionKeepsNoReadBuffer) {
#if defined(TARNWICK_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator adds guard zones and a quarantine to every block";
#endif
  const double per_connection = idle_kib_per_connection(2000);
  ASSERT_GE(per_connection, 0);
  // Well below the 16 KiB that a read buffer of its own would add.
  EXPECT_LT(per_connection, 8.0) << per_connection << " KiB per idle connection";
}

// No suspended task, timer or buffer per idle connection: what is left is the connection's own
// state, its socket's registration, its queue and its entry in the client table.
TEST(ScaleTest, AnIdleConnectionHoldsUnderTwoKibibytes) {
#if defined(TARNWICK_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator adds guard zones and a quarantine to every block";
#endif
  const double per_connection = idle_kib_per_connection(2000);
  ASSERT_GE(per_connection, 0);
  EXPECT_LT(per_connection, 2.0) << per_connection << " KiB per idle connection";
}

}  // namespace
}  // namespace tarnwick::broker::test
