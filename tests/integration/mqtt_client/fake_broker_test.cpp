// The client engine and the session against a broker played by the test, for what a real broker
// will not do on demand.

#include "fake_broker.hpp"
#include "../../unit/session/driven_clock.hpp"
#include "engine_runner.hpp"
#include "mqtt/publish.hpp"
#include "peers.hpp"
#include "session_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

namespace tarnwick::test {
namespace {

using mqtt::Bytes;
using mqtt::PacketType;
using mqtt_client::ConnectionError;
using mqtt_client::Incoming;
using Clock = std::chrono::steady_clock;

// Only stops a hung test: a product timer that is merely late on a busy machine must not fail.
constexpr std::chrono::milliseconds kHang = 60s;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes whole(const mqtt::RawPacket& p) {
  return mqtt::encode_packet(p.header, p.body);
}

// Accepts the engine's connection, checks it opens with a CONNECT and answers CONNACK.
void handshake(FakeBroker& broker) {
  ASSERT_TRUE(broker.accept(kHang));
  auto connect = broker.read(kHang);
  ASSERT_TRUE(connect);
  ASSERT_EQ(mqtt::packet_type(connect->header), PacketType::connect);
  broker.connack();
}

void expect_connack_event(EngineRunner& engine) {
  auto event = engine.next_event();
  ASSERT_TRUE(event);
  auto* incoming = std::get_if<Incoming>(&*event);
  ASSERT_TRUE(incoming) << std::get<ConnectionError>(*event).description;
  EXPECT_EQ(incoming->type, PacketType::connack);
}

std::string error_text(const std::optional<mqtt_client::Event>& event) {
  if (!event) return "<no event>";
  if (auto* e = std::get_if<ConnectionError>(&*event)) return e->description;
  return "<packet>";
}

// Skips packets (PINGRESP, acknowledgements) up to the next connection error.
std::string next_error(EngineRunner& engine, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto event = engine.next_event(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!event || std::holds_alternative<ConnectionError>(*event)) return error_text(event);
  }
  return "<no event>";
}

// An engine with default options, connected to the fake broker.
class ConnectedEngine : public testing::Test {
 protected:
  void SetUp() override {
    handshake(broker);
    expect_connack_event(engine);
  }

  FakeBroker broker;
  EngineRunner engine{local_options(broker.port())};
};

struct ConnectCase {
  const char* name;
  const char* client_id;
  bool clean;
  std::optional<mqtt_client::Credentials> credentials;
  const char* bytes;
};

class ConnectPacket : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectPacket, Bytes) {
  const auto& c = GetParam();
  FakeBroker broker;
  auto options = local_options(broker.port(), c.client_id);
  options.clean_session = c.clean;
  options.credentials = c.credentials;
  EngineRunner engine(options);
  ASSERT_TRUE(broker.accept());
  auto connect = broker.read();
  ASSERT_TRUE(connect);
  EXPECT_EQ(whole(*connect), hex(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectPacket,
    testing::Values(
        // name MQTT, level 4, flags, keep-alive 30, client id [, user name, password]
        ConnectCase{"NoCredentials", "c", true, std::nullopt,
                    "10 0D 00 04 4D 51 54 54 04 02 00 1E 00 01 63"},
        ConnectCase{"SpacesKeptNoClean", " x ", false, std::nullopt,
                    "10 0F 00 04 4D 51 54 54 04 00 00 1E 00 03 20 78 20"},
        ConnectCase{"EmptyPasswordStillSent", "c", true, mqtt_client::Credentials{"u", ""},
                    "10 12 00 04 4D 51 54 54 04 C2 00 1E 00 01 63 00 01 75 00 00"},
        ConnectCase{"UserAndPassword", "c", false, mqtt_client::Credentials{"u", "pw"},
                    "10 14 00 04 4D 51 54 54 04 C0 00 1E 00 01 63 00 01 75 00 02 70 77"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  std::uint8_t code;
  const char* text;
};

class ConnackRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(ConnackRefused, IsAConnectionError) {
  FakeBroker broker;
  EngineRunner engine(local_options(broker.port()));
  ASSERT_TRUE(broker.accept());
  ASSERT_TRUE(broker.read());
  broker.connack(GetParam().code);
  EXPECT_EQ(error_text(engine.next_event()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ConnackRefused,
    testing::Values(
        RefusalCase{
            1, "Connection refused by the broker: unacceptable protocol version (return code 1)"},
        RefusalCase{2, "Connection refused by the broker: identifier rejected (return code 2)"},
        RefusalCase{4,
                    "Connection refused by the broker: bad user name or password (return code 4)"},
        RefusalCase{9, "Connection refused by the broker: unknown reason (return code 9)"}));

TEST(FakeBroker, ConnackThatNeverComesEndsTheFirstAttemptAfterFiveSeconds) {
  FakeBroker broker;
  const auto start = Clock::now();
  SessionDriver s("s1", mqtt_config(broker.port()));
  ASSERT_TRUE(broker.accept());
  ASSERT_TRUE(broker.read());  // the CONNECT, never answered
  auto connecting = s.next_state();
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->state, SessionState::Connecting);
  auto error = s.next_state(kHang);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->state, SessionState::Error);
  EXPECT_EQ(error->message, "MQTT 连接异常: Connection attempt timed out after 5 s");
  EXPECT_GT(took, 4800ms);
  EXPECT_TRUE(s.ended(kHang));
  EXPECT_TRUE(broker.client_closed(kHang));
  EXPECT_FALSE(s.next_frame(0ms));
}

// Commands taken while the first attempt waits for its CONNACK are queued (32 at most, the 33rd
// refused at once) and written after the CONNACK, in order.
TEST(FakeBroker, RequestsQueuedDuringFirstConnectGoOutAfterConnack) {
  FakeBroker broker;
  SessionDriver s("s1", mqtt_config(broker.port()));
  ASSERT_TRUE(broker.accept());
  ASSERT_TRUE(broker.read());
  for (int i = 0; i < 32; ++i) {
    auto r = s.publish("q", fmt::format("m{}", i), 0, false);
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  auto refused = s.publish("q", "m32", 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to send mqtt requests to eventloop");
  for (int i = 0; i < 32; ++i) {  // a tx frame for each queued one
    auto frame = s.next_frame(kHang);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->direction, FrameDirection::Tx) << i;
  }
  EXPECT_TRUE(s.frames_for(100ms).empty());  // and none for the refused one
  EXPECT_FALSE(broker.read(300ms));          // nothing is written before the CONNACK

  broker.connack();
  for (int i = 0; i < 32; ++i) {
    auto publish = broker.read();
    ASSERT_TRUE(publish) << i;
    auto parsed = mqtt::parse_publish(4, 0, publish->body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), fmt::format("m{}", i));
  }
  EXPECT_TRUE(s.publish("q", "after", 0, false));
}

// MQTT 5 brokers say goodbye with a DISCONNECT before closing; the session shows both.
TEST(FakeBroker, DisconnectFromBrokerThenReconnect) {
  FakeBroker broker;
  SessionDriver s("s1", mqtt_config(broker.port()));
  handshake(broker);
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
  broker.send(hex("E0 00"));
  ASSERT_TRUE(s.frame_with_text("代理已断开"));
  broker.close_client();
  auto error = s.next_frame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->direction, FrameDirection::Error);
  EXPECT_EQ(error->text, "MQTT 连接异常: Connection closed by the broker");
  handshake(broker);  // the next attempt, after the pause
  EXPECT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
}

// The pause before a new attempt, as designed: a slip in the session's constant must fail here.
constexpr auto kDesignedReconnectPause = 1s;

// On a clock that only the test moves, the attempt after a lost connection comes once the pause
// has passed, and not before: the listener has no connection waiting while the pause runs (a
// look that can only miss an early attempt, never invent one).
TEST(FakeBroker, ReconnectComesOnceThePauseHasPassedOnTheSessionsClock) {
  FakeBroker broker;
  testing_support::DrivenClock clock;
  SessionDriver s("s1", mqtt_config(broker.port()), clock);
  handshake(broker);
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
  for (int lost = 0; lost < 2; ++lost) {
    broker.close_client();
    ASSERT_TRUE(clock.wait_for_pending()) << lost;
    ASSERT_EQ(clock.advance(kDesignedReconnectPause - 1ms), 0) << "the pause ended early";
    EXPECT_FALSE(broker.accept(200ms)) << "an attempt during the pause";
    ASSERT_EQ(clock.advance(1ms), 1) << "the pause did not end when it had passed";
    handshake(broker);
    ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port()), kHang));
  }
}

// The filter, QoS and packet id of a SUBSCRIBE with one filter.
struct SubscribeSeen {
  std::uint16_t id = 0;
  std::string filter;
  int qos = -1;
};

std::optional<SubscribeSeen> read_subscribe(FakeBroker& broker) {
  auto packet = broker.read(kHang);
  if (!packet || mqtt::packet_type(packet->header) != PacketType::subscribe) return std::nullopt;
  const Bytes& b = packet->body;
  if (b.size() < 5) return std::nullopt;
  const std::size_t length = std::size_t(b[2]) << 8 | b[3];
  if (b.size() != 5 + length) return std::nullopt;
  return SubscribeSeen{std::uint16_t(b[0] << 8 | b[1]),
                       std::string(b.begin() + 4, b.begin() + 4 + std::ptrdiff_t(length)),
                       b[4 + length]};
}

Bytes suback(std::uint16_t id, std::uint8_t code) {
  return Bytes{0x90, 0x03, std::uint8_t(id >> 8), std::uint8_t(id & 0xff), code};
}

// Drops the connection and lets the session back in with a CONNACK of the given session flag.
void reconnect(FakeBroker& broker, SessionDriver& s, bool session_present) {
  broker.close_client();
  ASSERT_TRUE(broker.accept(kHang));
  auto connect = broker.read(kHang);
  ASSERT_TRUE(connect);
  ASSERT_EQ(mqtt::packet_type(connect->header), PacketType::connect);
  broker.send(Bytes{0x20, 0x02, std::uint8_t(session_present ? 1 : 0), 0x00});
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port()), kHang));
}

// Whatever the session writes next is the SUBSCRIBE of a filter subscribed now: so nothing else
// was due before it.
void expect_next_subscribe_is(FakeBroker& broker, SessionDriver& s, const std::string& filter) {
  ASSERT_TRUE(s.subscribe(filter, 0));
  auto seen = read_subscribe(broker);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->filter, filter);
  broker.send(suback(seen->id, 0));
}

// More filters than the request queue holds at once; one refused by the broker and one
// unsubscribed, neither of which is held any more.
TEST(FakeBroker, RenewsWhatItHoldsOnlyWhenTheBrokerHasNoSession) {
  constexpr int kHeld = 40;
  FakeBroker broker;
  SessionDriver s("s1", mqtt_config(broker.port()));
  handshake(broker);
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
  ASSERT_TRUE(s.subscribe("no/#", 1));
  auto refused = read_subscribe(broker);
  ASSERT_TRUE(refused);
  broker.send(suback(refused->id, 0x80));
  ASSERT_TRUE(s.frame_with_text("订阅已确认"));
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(s.subscribe(fmt::format("f/{}", i), std::uint8_t(i % 3)));
    auto seen = read_subscribe(broker);
    ASSERT_TRUE(seen) << i;
    broker.send(suback(seen->id, std::uint8_t(i % 3)));
  }
  ASSERT_TRUE(s.subscribe("gone", 2));
  ASSERT_TRUE(s.unsubscribe("gone"));
  ASSERT_TRUE(s.frame_with_text("取消订阅 gone"));

  reconnect(broker, s, false);
  for (int i = 0; i < kHeld; ++i) {
    auto seen = read_subscribe(broker);
    ASSERT_TRUE(seen) << i;
    EXPECT_EQ(seen->filter, fmt::format("f/{}", i));
    EXPECT_EQ(seen->qos, i % 3);
    broker.send(suback(seen->id, std::uint8_t(i % 3)));
  }
  // Each renewal is shown as a subscribe is; the broker's answers come in between.
  for (int i = 0; i < kHeld;) {
    auto frame = s.next_frame(kHang);
    ASSERT_TRUE(frame) << i;
    if (frame->text == "订阅已确认") continue;
    EXPECT_EQ(frame->direction, FrameDirection::Info);
    EXPECT_EQ(frame->text, fmt::format("订阅 f/{} QoS {}", i, i % 3));
    ++i;
  }
  expect_next_subscribe_is(broker, s, "marker");

  reconnect(broker, s, true);
  expect_next_subscribe_is(broker, s, "marker2");
}

TEST(FakeBroker, ARenewalTheBrokerRefusesIsAnErrorFrameAndIsNotTriedAgain) {
  FakeBroker broker;
  SessionDriver s("s1", mqtt_config(broker.port()));
  handshake(broker);
  ASSERT_TRUE(s.subscribe(" lab/# ", 1));
  auto first = read_subscribe(broker);
  ASSERT_TRUE(first);
  broker.send(suback(first->id, 1));
  ASSERT_TRUE(s.frame_with_text("订阅已确认"));

  reconnect(broker, s, false);
  auto renewal = read_subscribe(broker);
  ASSERT_TRUE(renewal);
  EXPECT_EQ(renewal->filter, "lab/#");
  EXPECT_EQ(renewal->qos, 1);
  broker.send(suback(renewal->id, 0x80));
  auto info = s.next_frame(kHang);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text, "订阅  lab/#  QoS 1");
  ASSERT_TRUE(s.frame_with_text("订阅已确认", kHang));
  auto error = s.next_frame(kHang);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->direction, FrameDirection::Error);
  EXPECT_EQ(error->text,
            "重新订阅  lab/#  失败: Subscription refused by the broker (return code 128)");

  reconnect(broker, s, false);
  expect_next_subscribe_is(broker, s, "marker");
}

// A QoS 1 PUBLISH from the broker, sent no earlier than `at` from a thread of its own. The
// client's PUBACK to it marks that moment in the stream the client writes: whatever the client
// wrote before the PUBACK, its own event loop wrote before the marker came, however slow this
// thread or the machine is.
std::jthread marker_at(FakeBroker& broker, Clock::time_point at, std::uint16_t packet_id) {
  return std::jthread([&broker, at, packet_id] {
    std::this_thread::sleep_until(at);
    broker.send(mqtt::encode_publish(4, {1, false, false}, "marker", packet_id, Bytes{'m'}));
  });
}

Bytes puback(std::uint16_t packet_id) {
  return Bytes{0x40, 0x02, std::uint8_t(packet_id >> 8), std::uint8_t(packet_id & 0xff)};
}

TEST(FakeBroker, PingreqWhenNothingWasSentAndMissingPingrespIsAnError) {
  // A PINGREQ must not come before a period has passed (timed here: a slow machine cannot make
  // it early), nor wait for a second period (told by order: it comes before a marker the broker
  // sends half a period after the first one ran out).
  constexpr auto kPeriod = 3s;
  FakeBroker broker;
  auto options = local_options(broker.port());
  options.keep_alive = kPeriod;
  EngineRunner engine(options);
  handshake(broker);
  const auto connected = Clock::now();
  expect_connack_event(engine);

  {
    auto marker = marker_at(broker, connected + kPeriod * 3 / 2, 1);
    auto ping = broker.read(kHang);
    ASSERT_TRUE(ping);
    ASSERT_EQ(whole(*ping), hex("C0 00")) << "the marker came before the first PINGREQ";
    EXPECT_GT(Clock::now() - connected, kPeriod - 100ms);
    broker.send(hex("D0 00"));
    auto ack = broker.read(kHang);
    ASSERT_TRUE(ack);
    ASSERT_EQ(whole(*ack), puback(1));
  }

  // A packet sent in between moves the next PINGREQ to a full period after it. Should this thread
  // lag so long that the PINGREQ goes out first, the publish still comes between the two pings.
  ASSERT_TRUE(engine.call([](auto& client) { return client.publish("t", 0, false, {}); }));
  const auto published = Clock::now();
  auto publish = broker.read(kHang);
  ASSERT_TRUE(publish);
  if (whole(*publish) == hex("C0 00")) {
    broker.send(hex("D0 00"));
    publish = broker.read(kHang);
    ASSERT_TRUE(publish);
  }
  ASSERT_EQ(whole(*publish)[0], 0x30);

  auto marker = marker_at(broker, published + kPeriod * 3 / 2, 2);
  auto ping = broker.read(kHang);
  ASSERT_TRUE(ping);
  ASSERT_EQ(whole(*ping), hex("C0 00")) << "the marker came before the PINGREQ after the publish";
  const auto second_ping = Clock::now();
  EXPECT_GT(second_ping - published, kPeriod - 100ms);

  // No PINGRESP this time: a keep-alive period later the connection is given up.
  EXPECT_EQ(next_error(engine, kHang), "No PINGRESP from the broker within 3 s");
  EXPECT_GT(Clock::now() - second_ping, kPeriod - 100ms);
  // The marker is acknowledged in between, unless this thread sent it too late for that.
  marker.join();
  if (auto ack = broker.read(kHang)) EXPECT_EQ(whole(*ack), puback(2));
  EXPECT_TRUE(broker.client_closed(kHang));
}

TEST_F(ConnectedEngine, ReceivedQos1And2AreAcknowledgedAndAQos2RepeatIsReportedOnce) {
  broker.send(mqtt::encode_publish(4, {1, false, false}, "a", 7, Bytes{'x'}));
  auto ack = broker.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(whole(*ack), hex("40 02 00 07"));

  const Bytes qos2 = mqtt::encode_publish(4, {2, true, false}, "b", 9, Bytes{'y'});
  broker.send(qos2);
  auto rec = broker.read();
  ASSERT_TRUE(rec);
  EXPECT_EQ(whole(*rec), hex("50 02 00 09"));
  Bytes again = qos2;
  again[0] |= 0x08;  // DUP
  broker.send(again);
  rec = broker.read();
  ASSERT_TRUE(rec);
  EXPECT_EQ(whole(*rec), hex("50 02 00 09"));
  broker.send(hex("62 02 00 09"));
  auto comp = broker.read();
  ASSERT_TRUE(comp);
  EXPECT_EQ(whole(*comp), hex("70 02 00 09"));

  std::vector<mqtt_client::Message> messages;
  while (auto event = engine.next_event(300ms)) {
    if (auto* in = std::get_if<Incoming>(&*event); in && in->message)
      messages.push_back(*in->message);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].topic, "a");
  EXPECT_EQ(messages[0].qos, 1);
  EXPECT_EQ(messages[1].topic, "b");
  EXPECT_EQ(messages[1].qos, 2);
  EXPECT_TRUE(messages[1].retain);
  EXPECT_EQ(messages[1].payload, Bytes{'y'});
}

TEST_F(ConnectedEngine, OutgoingQos2FlowUsesStrictPubrel) {
  ASSERT_TRUE(engine.call([](auto& client) { return client.publish("t", 2, false, {'z'}); }));
  auto publish = broker.read();
  ASSERT_TRUE(publish);
  EXPECT_EQ(publish->header, 0x34);
  auto parsed = mqtt::parse_publish(4, 2, publish->body);
  ASSERT_TRUE(parsed && parsed->packet_id);
  const std::uint16_t id = *parsed->packet_id;
  const Bytes id_bytes{std::uint8_t(id >> 8), std::uint8_t(id & 0xFF)};
  EXPECT_EQ(engine.inflight(), 1u);
  broker.send(Bytes{0x50, 0x02, id_bytes[0], id_bytes[1]});
  auto rel = broker.read();
  ASSERT_TRUE(rel);
  EXPECT_EQ(whole(*rel), (Bytes{0x62, 0x02, id_bytes[0], id_bytes[1]}));
  broker.send(Bytes{0x70, 0x02, id_bytes[0], id_bytes[1]});
  EXPECT_TRUE(eventually([&] { return engine.inflight() == 0; }, 2s));
}

TEST_F(ConnectedEngine, SubscribeAndUnsubscribeCarryTheirFlagBits) {
  ASSERT_TRUE(engine.call([](auto& client) { return client.subscribe("a/+", 1); }));
  auto sub = broker.read();
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->header, 0x82);
  EXPECT_EQ(Bytes(sub->body.begin() + 2, sub->body.end()), hex("00 03 61 2F 2B 01"));
  ASSERT_TRUE(engine.call([](auto& client) { return client.unsubscribe("a/+"); }));
  auto unsub = broker.read();
  ASSERT_TRUE(unsub);
  ASSERT_EQ(unsub->header, 0xA2);
  EXPECT_EQ(Bytes(unsub->body.begin() + 2, unsub->body.end()), hex("00 03 61 2F 2B"));
  EXPECT_NE(Bytes(sub->body.begin(), sub->body.begin() + 2),
            Bytes(unsub->body.begin(), unsub->body.begin() + 2));
}

// With nothing acknowledged, 100 QoS 1 messages are written and the rest wait; each PUBACK lets
// one more go. Packet ids in flight are all different.
TEST_F(ConnectedEngine, AtMostOneHundredInFlightWithDistinctIds) {
  int queued = 0;
  std::set<std::uint16_t> ids;
  std::vector<std::uint16_t> order;
  auto read_publishes = [&](std::chrono::milliseconds limit) {
    while (auto packet = broker.read(limit)) {
      auto parsed = mqtt::parse_publish(4, 1, packet->body);
      if (!parsed || !parsed->packet_id) return;
      EXPECT_NE(*parsed->packet_id, 0);
      ids.insert(*parsed->packet_id);
      order.push_back(*parsed->packet_id);
    }
  };
  const auto end = Clock::now() + 10s;
  while (queued < 110 && Clock::now() < end) {
    if (engine.call([](auto& client) { return client.publish("t", 1, false, {'p'}); }))
      ++queued;
    else
      read_publishes(20ms);  // queue full: let the loop drain it
  }
  ASSERT_EQ(queued, 110);
  read_publishes(500ms);
  EXPECT_EQ(order.size(), 100u);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(engine.inflight(), 100u);

  broker.send(Bytes{0x40, 0x02, std::uint8_t(order[0] >> 8), std::uint8_t(order[0] & 0xFF)});
  read_publishes(500ms);
  ASSERT_EQ(order.size(), 101u);
  const std::set<std::uint16_t> still_in_flight(order.begin() + 1, order.begin() + 100);
  EXPECT_FALSE(still_in_flight.contains(order.back()));
}

TEST_F(ConnectedEngine, UnacknowledgedQos1IsWrittenAgainWithDupAfterReconnect) {
  ASSERT_TRUE(engine.call([](auto& client) { return client.publish("t", 1, false, {'r'}); }));
  auto first = broker.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header, 0x32);
  broker.close_client();
  EXPECT_EQ(next_error(engine), "Connection closed by the broker");

  handshake(broker);
  expect_connack_event(engine);
  auto again = broker.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header, 0x3A);
  EXPECT_EQ(again->body, first->body);
  broker.send(Bytes{0x40, 0x02, first->body[3], first->body[4]});
  EXPECT_TRUE(eventually([&] { return engine.inflight() == 0; }, 2s));
}

// Helper processes (the window's engine spawns some) must not inherit the broker connection.
TEST_F(ConnectedEngine, NoDescriptorLeaksIntoChildProcesses) {
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd < 3) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    const int flags = ::fcntl(fd, F_GETFD);
    // Only sockets: other descriptors may have been inherited from whoever started the test.
    if (flags < 0 || !target.starts_with("socket:")) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd << " " << target;
  }
  EXPECT_GE(sockets, 3);  // the fake broker's two and the engine's connection
}

TEST_F(ConnectedEngine, MalformedLengthFromBrokerIsAConnectionError) {
  broker.send(hex("30 80 80 80 80"));
  EXPECT_EQ(next_error(engine), "Malformed packet from the broker: invalid length");
}

}  // namespace
}  // namespace tarnwick::test
