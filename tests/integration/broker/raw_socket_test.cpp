#include "../../unit/broker/hex.hpp"
#include "broker/accept_loop.hpp"
#include "broker/listener.hpp"
#include "mqtt/packet_reader.hpp"
#include "test_broker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tarnwick::broker::test {
namespace {

using namespace std::chrono_literals;

mqtt::Bytes packet(std::uint8_t header, const mqtt::Bytes& body) {
  return mqtt::encode_packet(header, body);
}

mqtt::Bytes cat(std::initializer_list<mqtt::Bytes> parts) {
  mqtt::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

mqtt::Bytes str(std::string_view text) {
  mqtt::Bytes out;
  mqtt::put_mqtt_string(out, text);
  return out;
}

// The empty property block of level 5, nothing at the other levels.
mqtt::Bytes props(std::uint8_t level) {
  return level == 5 ? mqtt::Bytes{0x00} : mqtt::Bytes{};
}

mqtt::Bytes connect_packet(std::uint8_t level, std::string_view client_id,
                           std::uint8_t header = 0x10) {
  return packet(header,
                cat({str("MQTT"), {level, 0x02, 0x00, 0x3C}, props(level), str(client_id)}));
}

mqtt::Bytes subscribe_packet(std::uint8_t level, std::uint16_t id,
                             std::initializer_list<std::string_view> filters) {
  mqtt::Bytes body{std::uint8_t(id >> 8), std::uint8_t(id)};
  body = cat({body, props(level)});
  for (auto f : filters) body = cat({body, str(f), {0x01}});
  return packet(0x82, body);
}

mqtt::Bytes unsubscribe_packet(std::uint8_t level, std::uint16_t id,
                               std::initializer_list<std::string_view> filters) {
  mqtt::Bytes body = cat({{std::uint8_t(id >> 8), std::uint8_t(id)}, props(level)});
  for (auto f : filters) body = cat({body, str(f)});
  return packet(0xA2, body);
}

mqtt::Bytes publish_packet(std::uint8_t level, std::string_view topic, const mqtt::Bytes& payload,
                           std::uint8_t qos = 0, std::uint16_t id = 0, bool retain = false) {
  mqtt::Bytes body = str(topic);
  if (qos != 0) body = cat({body, {std::uint8_t(id >> 8), std::uint8_t(id)}});
  body = cat({body, props(level), payload});
  return packet(std::uint8_t(0x30 | qos << 1 | (retain ? 1 : 0)), body);
}

std::uint16_t port_of(const sockaddr_in& address) {
  return ntohs(address.sin_port);
}

// True while the broker, which runs in this process, holds its end of c's connection: it has
// accepted it and not closed it yet.
bool broker_holds(std::uint16_t broker_port, const RawClient& c) {
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (local.sin_family == AF_INET && port_of(local) == broker_port &&
        port_of(peer) == port_of(mine))
      return true;
  }
  return false;
}

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Bytes that arrived on c and wait unread.
int unread_bytes(const RawClient& c) {
  int waiting = 0;
  return ::ioctl(c.fd(), FIONREAD, &waiting) == 0 ? waiting : -1;
}

class RawBrokerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(broker.start(), 0); }

  // A client that has its CONNACK.
  std::unique_ptr<RawClient> client(std::uint8_t level, std::string_view id = "") {
    auto c = std::make_unique<RawClient>(broker.port());
    EXPECT_TRUE(c->send(connect_packet(level, id)));
    EXPECT_EQ(c->read(level == 5 ? 5 : 4), level == 5 ? hex("20 03 00 00 00") : hex("20 02 00 00"));
    return c;
  }

  void subscribe(RawClient& c, std::uint8_t level,
                 std::initializer_list<std::string_view> filters) {
    ASSERT_TRUE(c.send(subscribe_packet(level, 1, filters)));
    const std::size_t size = 4 + (level == 5 ? 1 : 0) + filters.size();
    ASSERT_EQ(c.read(size).size(), size);
  }

  TestBroker broker;
};

// One exchange per step: what the client sends and the exact bytes it gets back.
struct Step {
  mqtt::Bytes send;
  mqtt::Bytes expect;
};

std::vector<Step> exchange(std::uint8_t level) {
  const bool v5 = level == 5;
  const mqtt::Bytes delivery = publish_packet(level, "t/x", hex("68"));
  return {
      {connect_packet(level, "raw"), v5 ? hex("20 03 00 00 00") : hex("20 02 00 00")},
      {subscribe_packet(level, 1, {"t/#", "t/+"}),
       v5 ? hex("90 05 00 01 00 00 00") : hex("90 04 00 01 00 00")},
      // The acknowledgement is written at once; the two deliveries (one per matching filter)
      // come through the client's own queue afterwards, always at QoS 0 with retain clear.
      {publish_packet(level, "t/x", hex("68"), 1, 0x0102, true),
       cat({hex("40 02 01 02"), delivery, delivery})},
      {publish_packet(level, "u", hex("69"), 2, 5), hex("50 02 00 05")},
      {packet(0x62, hex("00 05")), hex("70 02 00 05")},
      {unsubscribe_packet(level, 2, {"t/#", "t/+"}),
       v5 ? hex("B0 05 00 02 00 00 00") : hex("B0 02 00 02")},
      {hex("C0 00"), hex("D0 00")},
      // Level 5 SUBACK after a retained message was stored: the message follows the SUBACK.
      {subscribe_packet(level, 3, {"t/x", "#"}),
       cat({v5 ? hex("90 05 00 03 00 00 00") : hex("90 04 00 03 00 00"), delivery})},
  };
}

class ExchangeTest : public RawBrokerTest, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(ExchangeTest, RepliesWithExactBytes) {
  RawClient c(broker.port());
  int index = 0;
  for (const Step& step : exchange(GetParam())) {
    ASSERT_TRUE(c.send(step.send));
    EXPECT_EQ(to_hex(c.read(step.expect.size())), to_hex(step.expect)) << "step " << index;
    ++index;
  }
  EXPECT_TRUE(c.silent_for(100ms));
  ASSERT_TRUE(c.send(hex("E0 00")));
  EXPECT_TRUE(c.closed_without_bytes());
}

INSTANTIATE_TEST_SUITE_P(Levels, ExchangeTest, testing::Values(3, 4, 5));

struct RefusedOpening {
  const char* name;
  mqtt::Bytes first;
};

class RefusedOpeningTest : public RawBrokerTest,
                           public testing::WithParamInterface<RefusedOpening> {};

TEST_P(RefusedOpeningTest, ClosesWithoutWritingAnything) {
  RawClient c(broker.port());
  ASSERT_TRUE(c.send(GetParam().first));
  EXPECT_TRUE(c.closed_without_bytes());
}

INSTANTIATE_TEST_SUITE_P(FirstPackets, RefusedOpeningTest,
                         testing::Values(RefusedOpening{"pingreq", hex("C0 00")},
                                         RefusedOpening{"level_6", connect_packet(6, "x")},
                                         RefusedOpening{"publish",
                                                        publish_packet(4, "t", hex("01"))},
                                         RefusedOpening{"bad_length", hex("10 80 80 80 80")},
                                         RefusedOpening{"too_large", hex("10 81 80 40")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RawBrokerTest, ConnectHeaderFlagsAreNotLookedAt) {
  RawClient c(broker.port());
  ASSERT_TRUE(c.send(connect_packet(4, "flags", 0x1F)));
  EXPECT_EQ(c.read(4), hex("20 02 00 00"));
}

TEST_F(RawBrokerTest, SecondConnectIsIgnored) {
  auto c = client(4, "twice");
  ASSERT_TRUE(c->send(connect_packet(4, "twice")));
  ASSERT_TRUE(c->send(hex("C0 00")));
  EXPECT_EQ(c->read(2), hex("D0 00"));
}

TEST_F(RawBrokerTest, QosTwoIsRoutedOncePerPacketIdUntilItsRelease) {
  auto sub = client(4);
  subscribe(*sub, 4, {"q"});
  auto pub = client(5);
  const mqtt::Bytes first = publish_packet(5, "q", hex("01"), 2, 9);
  ASSERT_TRUE(pub->send(cat({first, first})));  // the second is a resend before PUBREL
  EXPECT_EQ(pub->read(8), hex("50 02 00 09 50 02 00 09"));
  ASSERT_TRUE(pub->send(packet(0x62, hex("00 09"))));
  EXPECT_EQ(pub->read(4), hex("70 02 00 09"));
  ASSERT_TRUE(pub->send(publish_packet(5, "q", hex("02"), 2, 9)));  // the id is free again
  EXPECT_EQ(pub->read(4), hex("50 02 00 09"));

  const mqtt::Bytes one = publish_packet(4, "q", hex("01"));
  const mqtt::Bytes two = publish_packet(4, "q", hex("02"));
  EXPECT_EQ(to_hex(sub->read(one.size() + two.size())), to_hex(cat({one, two})));
  EXPECT_TRUE(sub->silent_for(100ms));
}

// Between two messages both connections have nothing to do, so each message finds them without
// a task and starts one: what was half read carries over, and every delivery comes, in order.
TEST_F(RawBrokerTest, ConnectionsThatFallIdleBetweenMessagesLoseNothing) {
  auto sub = client(4);
  subscribe(*sub, 4, {"seq"});
  auto pub = client(4);
  for (std::uint16_t n = 1; n <= 100; ++n) {
    const mqtt::Bytes payload{std::uint8_t(n >> 8), std::uint8_t(n)};
    const mqtt::Bytes message = publish_packet(4, "seq", payload, 1, n);
    if (n % 2) {
      ASSERT_TRUE(pub->send(mqtt::Bytes(message.begin(), message.begin() + 3)));
      // Gives the publisher's task time to end with the packet half read; the outcome does not
      // depend on whether it did.
      EXPECT_TRUE(pub->silent_for(2ms));
      ASSERT_TRUE(pub->send(mqtt::Bytes(message.begin() + 3, message.end())));
    } else {
      ASSERT_TRUE(pub->send(message));
    }
    ASSERT_EQ(pub->read(4), cat({hex("40 02"), {std::uint8_t(n >> 8), std::uint8_t(n)}}));
    const mqtt::Bytes delivery = publish_packet(4, "seq", payload);
    ASSERT_EQ(to_hex(sub->read(delivery.size())), to_hex(delivery)) << "message " << n;
  }
  // Then many at once, while the subscriber's own packets come in between.
  mqtt::Bytes burst;
  mqtt::Bytes expected;
  for (std::uint16_t n = 0; n < 3000; ++n) {
    const mqtt::Bytes payload{std::uint8_t(n >> 8), std::uint8_t(n)};
    burst = cat({burst, publish_packet(4, "seq", payload)});
    expected = cat({expected, publish_packet(4, "seq", payload)});
  }
  ASSERT_TRUE(pub->send(burst));
  ASSERT_TRUE(sub->send(hex("C0 00")));
  mqtt::Bytes received = sub->read(expected.size() + 2, 10s);
  const mqtt::Bytes pong = hex("D0 00");
  const auto at = std::search(received.begin(), received.end(), pong.begin(), pong.end());
  ASSERT_NE(at, received.end());
  received.erase(at, at + 2);
  EXPECT_EQ(to_hex(received), to_hex(expected));
  EXPECT_TRUE(sub->silent_for(50ms));
}

TEST_F(RawBrokerTest, TakeOverEndsTheOlderConnectionAfterWhatWasQueued) {
  auto older = client(4, "same");
  subscribe(*older, 4, {"k"});
  auto pub = client(4);
  ASSERT_TRUE(pub->send(publish_packet(4, "k", hex("01"), 1, 1)));
  EXPECT_EQ(pub->read(4), hex("40 02 00 01"));
  auto newer = client(5, "same");
  const mqtt::Bytes delivery = publish_packet(4, "k", hex("01"));
  EXPECT_EQ(older->read(delivery.size()), delivery);
  EXPECT_TRUE(older->closed_without_bytes());
  ASSERT_TRUE(pub->send(publish_packet(4, "k", hex("02"), 1, 2)));
  EXPECT_EQ(pub->read(4), hex("40 02 00 02"));
  EXPECT_TRUE(newer->silent_for(100ms));  // the newer client starts without subscriptions
}

TEST_F(RawBrokerTest, OverLongLengthDisconnectsAndDropsTheSubscription) {
  auto c = client(4);
  subscribe(*c, 4, {"gone"});
  ASSERT_TRUE(c->send(hex("30 81 80 40")));
  EXPECT_TRUE(c->closed_without_bytes());
  auto watcher = client(4);
  subscribe(*watcher, 4, {"gone"});
  auto pub = client(4);
  ASSERT_TRUE(pub->send(publish_packet(4, "gone", hex("01"), 1, 1)));
  EXPECT_EQ(pub->read(4), hex("40 02 00 01"));
  const mqtt::Bytes delivery = publish_packet(4, "gone", hex("01"));
  EXPECT_EQ(watcher->read(delivery.size()), delivery);
}

TEST_F(RawBrokerTest, LargestBodyIsTakenWholeWhileDeliveriesKeepArriving) {
  auto c = client(5);
  subscribe(*c, 5, {"tick", "big"});
  auto ticker = client(4);
  // A body of exactly 1,048,576 bytes, sent in small pieces with deliveries for c in between.
  const mqtt::Bytes big = publish_packet(5, "big", mqtt::Bytes(1'048'576 - 8, 0x42), 1, 7);
  ASSERT_EQ(big.size(), 1 + 3 + 1'048'576u);
  const mqtt::Bytes tick = publish_packet(4, "tick", hex("01"));
  const mqtt::Bytes tick_delivery = publish_packet(5, "tick", hex("01"));
  std::size_t sent = 0;
  std::size_t ticks = 0;
  mqtt::Bytes received;
  while (sent < big.size()) {
    const std::size_t n = std::min<std::size_t>(64 * 1024, big.size() - sent);
    ASSERT_TRUE(c->send(mqtt::Bytes(big.begin() + long(sent), big.begin() + long(sent + n))));
    sent += n;
    ASSERT_TRUE(ticker->send(tick));
    ++ticks;
    // Reading the deliveries as they come keeps both directions moving.
    const auto got = c->read(tick_delivery.size(), 2s);
    received.insert(received.end(), got.begin(), got.end());
  }
  const mqtt::Bytes big_delivery = publish_packet(5, "big", mqtt::Bytes(1'048'576 - 8, 0x42));
  const std::size_t rest =
      (ticks * tick_delivery.size() + 4 + big_delivery.size()) - received.size();
  const auto tail = c->read(rest, 10s);
  received.insert(received.end(), tail.begin(), tail.end());
  ASSERT_EQ(received.size(), ticks * tick_delivery.size() + 4 + big_delivery.size());
  // Exactly one acknowledgement and one delivery of the big message, somewhere among the ticks.
  const auto find = [&](const mqtt::Bytes& needle) {
    return std::search(received.begin(), received.end(), needle.begin(), needle.end());
  };
  EXPECT_NE(find(hex("40 02 00 07")), received.end());
  EXPECT_NE(find(big_delivery), received.end());
  EXPECT_TRUE(c->silent_for(100ms));
}

TEST_F(RawBrokerTest, ClientThatStopsReadingIsDisconnectedOnceItsQueueIsTooLarge) {
  auto slow = client(4);
  subscribe(*slow, 4, {"flood"});
  auto pub = client(4);
  const mqtt::Bytes message = publish_packet(4, "flood", mqtt::Bytes(512 * 1024, 0x41), 1, 1);
  // 96 MiB in all: more than the queue may hold, whatever the socket buffers take.
  for (int i = 0; i < 192; ++i) {
    ASSERT_TRUE(pub->send(message));
    ASSERT_EQ(pub->read(4), hex("40 02 00 01"));
  }
  // The slow client now reads: it finds the end of its connection after at most what the
  // socket buffers held.
  std::size_t total = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto got = slow->read(65536, 5s);
    if (got.empty()) break;
    total += got.size();
  }
  EXPECT_LT(total, std::size_t(64) << 20);
  EXPECT_TRUE(slow->closed_without_bytes(1s));
  // The publisher was never slowed down or disconnected.
  ASSERT_TRUE(pub->send(hex("C0 00")));
  EXPECT_EQ(pub->read(2), hex("D0 00"));
}

TEST_F(RawBrokerTest, FinalDrainAfterTakeOverIsBounded) {
  auto stuck = client(4, "stuck");
  subscribe(*stuck, 4, {"fill"});
  auto pub = client(4);
  // 32 MiB for a client that reads next to nothing: far more than the socket buffers take, below
  // the queue's limit. It takes a little after each message, so that however long filling its
  // queue takes, the broker never counts it as stalled before the take-over.
  const mqtt::Bytes message = publish_packet(4, "fill", mqtt::Bytes(512 * 1024, 0x41), 1, 1);
  std::size_t total = 0;  // what the stuck client got, before the take-over and after
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(pub->send(message));
    ASSERT_EQ(pub->read(4, 30s), hex("40 02 00 01"));
    ASSERT_EQ(stuck->read(64 * 1024, 30s).size(), 64u * 1024);
    total += 64 * 1024;
  }
  ASSERT_TRUE(broker_holds(broker.port(), *stuck));
  auto newer = client(4, "stuck");
  // Reading would let the drain go on: the broker has to give up on its own.
  EXPECT_TRUE(eventually([&] { return !broker_holds(broker.port(), *stuck); }))
      << "the drain after the take-over never ended";
  for (int i = 0; i < 10'000; ++i) {
    const auto got = stuck->read(65536, 2s);
    if (got.empty()) break;
    total += got.size();
  }
  EXPECT_LT(total, std::size_t(32) << 20);
  EXPECT_TRUE(stuck->closed_without_bytes(1s));
}

// Splits what a client received into whole packets.
std::vector<mqtt::Bytes> split_packets(const mqtt::Bytes& stream) {
  std::vector<mqtt::Bytes> packets;
  mqtt::PacketReader reader(1 << 21);
  mqtt::ByteView rest(stream);
  while (!rest.empty()) {
    const auto step = reader.feed(rest);
    rest = rest.subspan(step.consumed);
    if (step.status != mqtt::PacketReader::Status::packet) break;
    const mqtt::RawPacket p = reader.take();
    packets.push_back(mqtt::encode_packet(p.header, p.body));
  }
  return packets;
}

TEST_F(RawBrokerTest, SubscribersThatDoNotReadHoldNoCopyOfTheRetainedStore) {
  auto pub = client(4);
  std::vector<std::pair<std::string, mqtt::Bytes>> stored;
  for (int i = 0; i < 24; ++i)  // large ones, each written on its own
    stored.emplace_back(fmt::format("big/{}", i), mqtt::Bytes(1'000'000, std::uint8_t(i)));
  for (int i = 0; i < 150; ++i)  // small ones, many to a write
    stored.emplace_back(fmt::format("small/{}", i), mqtt::Bytes(i % 7 + 1, std::uint8_t(i)));
  for (const auto& [topic, payload] : stored) {
    ASSERT_TRUE(pub->send(publish_packet(4, topic, payload, 1, 1, true)));
    ASSERT_EQ(pub->read(4), hex("40 02 00 01"));
  }

  const long before = resident_kib();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(client(4));
    ASSERT_TRUE(idle.back()->send(subscribe_packet(4, 1, {"#"})));
    ASSERT_EQ(idle.back()->read(5), hex("90 03 00 01 00"));  // then it stops reading
  }
  // Each of them has the store handed to it, and the first of it on its way.
  for (const auto& c : idle)
    ASSERT_TRUE(eventually([&] { return unread_bytes(*c) > 0; })) << "no retained message came";
  const long grown_mib = (resident_kib() - before) / 1024;
  // A copy of the store per subscriber would be 8 times 24 MB.
  EXPECT_LT(grown_mib, 48) << "resident memory grew by " << grown_mib << " MiB";

  // A subscriber that reads gets every stored message once, encoded for its level.
  auto reader = client(5);
  ASSERT_TRUE(reader->send(subscribe_packet(5, 2, {"#", "big/+"})));
  std::vector<mqtt::Bytes> expected{hex("90 05 00 02 00 00 00")};
  std::size_t total = expected[0].size();
  for (const auto& [topic, payload] : stored) {
    expected.push_back(publish_packet(5, topic, payload));
    total += expected.back().size();
  }
  auto got = split_packets(reader->read(total, 20s));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(to_hex(got.front()), to_hex(expected.front()));
  std::sort(got.begin() + 1, got.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(reader->silent_for(100ms));
}

TEST_F(RawBrokerTest, ConnectionWithoutConnectStaysOpen) {
  RawClient idle(broker.port());
  EXPECT_TRUE(idle.silent_for(300ms));
}

// --- the stop ------------------------------------------------------------------------------

TEST_F(RawBrokerTest, StopEndsEveryConnectionAndRefusesLateConnects) {
  auto registered = client(4, "reg");
  subscribe(*registered, 4, {"s"});
  RawClient opening(broker.port());
  RawClient late(broker.port());
  ASSERT_TRUE(opening.connected());
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(eventually([&] {
    return broker_holds(broker.port(), opening) && broker_holds(broker.port(), late);
  })) << "the broker did not accept both";

  broker.stop();
  EXPECT_TRUE(registered->closed_without_bytes());
  EXPECT_TRUE(opening.closed_without_bytes());
  late.send(connect_packet(4, "late"));
  EXPECT_TRUE(late.closed_without_bytes());
}

TEST_F(RawBrokerTest, StopThenStartOnTheSamePortServesAgainWithoutOldRetained) {
  auto pub = client(4);
  ASSERT_TRUE(pub->send(publish_packet(4, "keep", hex("01"), 1, 1, true)));
  ASSERT_EQ(pub->read(4), hex("40 02 00 01"));
  const std::uint16_t port = broker.port();
  broker.stop();
  auto again = broker.start(port);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, port);
  auto c = client(4);
  ASSERT_TRUE(c->send(subscribe_packet(4, 1, {"#"})));
  EXPECT_EQ(c->read(5), hex("90 03 00 01 00"));
  EXPECT_TRUE(c->silent_for(100ms));
}

TEST(BrokerLifecycleTest, AnswersAndFailures) {
  TestBroker broker;
  EXPECT_EQ(broker_status(broker.slot()).value().running, false);
  EXPECT_EQ(broker.start(0).error(), "端口必须在 1 到 65535 之间");
  const std::uint16_t port = broker.start();
  ASSERT_NE(port, 0);
  const auto running = broker_status(broker.slot()).value();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.port, port);
  // A start while running answers the stored status whatever port it asks for.
  const auto again = broker.start(port == 65535 ? 65534 : port + 1).value();
  EXPECT_EQ(again.port, port);
  EXPECT_EQ(again.addresses, running.addresses);
  EXPECT_EQ(broker.start(0).error(), "端口必须在 1 到 65535 之间");
  EXPECT_TRUE(broker_status(broker.slot()).value().running);

  const auto stopped = stop_broker(broker.slot()).value();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.port, 0);
  EXPECT_TRUE(stopped.addresses.empty());
  EXPECT_FALSE(stop_broker(broker.slot()).value().running);
  EXPECT_FALSE(broker_status(broker.slot()).value().running);
}

TEST(BrokerLifecycleTest, PortInUseIsRefusedAndLeavesTheSlotEmpty) {
  TestBroker holder;
  const std::uint16_t port = holder.start();
  TestBroker second;
  EXPECT_EQ(second.start(port).error(),
            fmt::format("端口 {} 无法监听: Address already in use (os error 98)", port));
  EXPECT_FALSE(broker_status(second.slot()).value().running);
}

TEST(BrokerLifecycleTest, ConcurrentStartsLeaveOneBroker) {
  TestBroker broker;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 8; ++i) ports.push_back(free_port());
  std::vector<std::expected<BrokerStatus, std::string>> answers(ports.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ports.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = broker.start(ports[i]); });
  for (auto& t : threads) t.join();
  const auto stored = broker_status(broker.slot()).value();
  int listening = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error();
    EXPECT_EQ(answers[i]->port, stored.port);
    RawClient probe(ports[i]);
    listening += probe.connected() ? 1 : 0;
  }
  EXPECT_EQ(listening, 1);
}

TEST(BrokerLifecycleTest, AcceptKeepsGoingAfterRunningOutOfDescriptors) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  RawClient first(broker.port());
  ASSERT_TRUE(first.send(connect_packet(4, "first")));
  ASSERT_EQ(first.read(4), hex("20 02 00 00"));

  // The next client's socket is made first; then the limit allows no descriptor at all, so the
  // broker's accept of that connection fails with EMFILE, whatever another thread of this
  // process opens or lets go meanwhile.
  RawClient second;
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool connected = second.connect(broker.port()) && second.send(connect_packet(4, "second"));
  // Not served while descriptors are short: every accept fails meanwhile.
  const bool silent = second.silent_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(silent);

  EXPECT_EQ(second.read(4, 60s), hex("20 02 00 00"));  // accepting resumes on a timer
  EXPECT_TRUE(broker_status(broker.slot()).value().running);
  ASSERT_TRUE(first.send(hex("C0 00")));
  EXPECT_EQ(first.read(2), hex("D0 00"));
}

TEST(BrokerLifecycleTest, ListeningSocketIsCloseOnExec) {
  TestBroker broker;
  ASSERT_NE(broker.start(), 0);
  RawClient c(broker.port());
  ASSERT_TRUE(c.send(connect_packet(4, "x")));
  ASSERT_EQ(c.read(4).size(), 4u);
  // Every socket of this process that listens or is connected to the broker's port.
  int sockets = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != broker.port()) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_EQ(sockets, 2);  // the listener and the accepted connection
}

}  // namespace
}  // namespace tarnwick::broker::test
