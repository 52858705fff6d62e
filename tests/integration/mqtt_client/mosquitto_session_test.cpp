// The MQTT session against a real mosquitto started by each test.

#include "../../unit/session/driven_clock.hpp"
#include "peers.hpp"
#include "refusing_port.hpp"
#include "session_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

using session::DoneResult;

// Expected error text for the table cases whose wildcard is misplaced: a '#' that is not the last
// level, a '+' sharing a level with other characters, or any wildcard in a publish topic.
constexpr std::string_view kRequestFailed = "Failed to send mqtt requests to eventloop";
// Only stops a hung test: a reconnect timer that is merely late on a busy machine must not fail.
constexpr std::chrono::milliseconds kHang = 60s;

// Each byte becomes one char, with no check of the encoding, so payloads can be compared as plain
// text.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Success maps to "<ok>". One string comparison then checks both success and the exact error, and
// a failure prints the error text instead of a bare boolean.
std::string error_of(const DoneResult& r) {
  return r ? std::string("<ok>") : r.error();
}

// The next state is (state, message).
void expect_state(SessionDriver& s, SessionState state, const std::string& message,
                  std::chrono::milliseconds limit = 5000ms) {
  // Inside this void helper, ASSERT_TRUE returns from the helper only. The caller carries on
  // unless it checks for fatal failures.
  auto got = s.next_state(limit);
  ASSERT_TRUE(got) << message;
  EXPECT_EQ(got->state, state) << message;
  EXPECT_EQ(got->message, message);
  // States of an MQTT session are expected to carry no client list and no listen address.
  EXPECT_TRUE(got->clients.empty());
  EXPECT_FALSE(got->listen_addr);
}

// Opens a session on the broker and waits for its Connected state and information frame.
void expect_connects(SessionDriver& s, unsigned short port) {
  const std::string where = fmt::format("127.0.0.1:{}", port);
  expect_state(s, SessionState::Connecting, "正在连接 " + where);
  expect_state(s, SessionState::Connected, "已连接 " + where);
  // After the two states, the first frame is an information frame repeating the Connected text,
  // with no bytes and no peer.
  auto info = s.next_frame();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->direction, FrameDirection::Info);
  EXPECT_EQ(info->text, "已连接 " + where);
  EXPECT_TRUE(info->bytes.empty());
  EXPECT_FALSE(info->peer);
}

// Subscribes and waits until the broker has acknowledged it (the "订阅已确认" frame).
void subscribe_confirmed(SessionDriver& s, const std::string& topic, std::uint8_t qos) {
  // The call must succeed first. Then the request's own frame and the broker's confirmation are
  // both awaited, so the subscription is live before the caller goes on.
  ASSERT_EQ(error_of(s.subscribe(topic, qos)), "<ok>");
  ASSERT_TRUE(s.frame_with_text(fmt::format("订阅 {} QoS {}", topic, qos)));
  ASSERT_TRUE(s.frame_with_text("订阅已确认"));
}

// A session with client id "quill", connected to a broker of its own.
class ConnectedSession : public testing::Test {
 protected:
  // If SetUp has a fatal failure, gtest skips the test body, so no test runs on a session that
  // never connected.
  void SetUp() override { expect_connects(s, broker.port()); }

  // Declared before s, so the broker is built first and its port exists when s's config is made;
  // it is also destroyed after the session.
  Mosquitto broker;
  SessionDriver s{"s1", mqtt_config(broker.port(), "quill")};
};

// One CONNECT variant: the session config fields, and a fragment of mosquitto's log line that must
// show them.
struct ConnectCase {
  const char* name;
  const char* client_id;
  const char* username;
  const char* password;
  bool clean;
  const char* broker_log;  // what mosquitto writes about the CONNECT
};

class ConnectSeenByBroker : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectSeenByBroker, ClientIdFlagsKeepAliveUser) {
  const auto& c = GetParam();
  Mosquitto broker;
  // All five config fields come from the case; the broker is new for each case.
  SessionDriver s("s1", mqtt_config(broker.port(), c.client_id, c.username, c.password, c.clean));
  expect_connects(s, broker.port());
  // The fragments differ in the client id, in the c digit that follows the clean flag (c1 for
  // true, c0 for false), and in the u'...' part, which is present only when a user name is set.
  EXPECT_TRUE(broker.wait_log(c.broker_log)) << broker.log();
}

// A blank or spaces-only id is replaced by a generated one ending in the session name s1. A
// non-blank id is kept with its spaces, and clean=false shows as c0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectSeenByBroker,
    testing::Values(
        // No user name: neither user name nor password, whatever the password holds.
        ConnectCase{"BlankIdGenerated", "", "", "secret", true, "as quillmoor-s1 (p2, c1, k30)."},
        ConnectCase{"SpacesOnlyIdGenerated", "   ", "", "", true, "as quillmoor-s1 (p2, c1, k30)."},
        ConnectCase{"SpacesKeptNoCleanSession", " x ", "", "", false, "as  x  (p2, c0, k30)."},
        ConnectCase{"UserWithEmptyPassword", "id-7", "user", "", true,
                    "as id-7 (p2, c1, k30, u'user')."}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the ConnectedSession setup once for each QoS 0, 1 and 2.
class QosBothWays : public ConnectedSession, public testing::WithParamInterface<int> {};

TEST_P(QosBothWays, SubscribeReceivePublish) {
  const int qos = GetParam();
  const std::string q = std::to_string(qos);

  // In: a message from mosquitto_pub at the subscription's QoS.
  subscribe_confirmed(s, "in/" + q, std::uint8_t(qos));
  // run_tool waits for mosquitto_pub to exit; status 0 means the broker took the message.
  auto pub = run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "-q", q, "-t", "in/" + q, "-m", "hello " + q});
  ASSERT_EQ(pub.status, 0) << pub.output;
  // The received frame's text names the topic and QoS, while the peer holds the topic alone.
  auto rx = s.frame_with_text(fmt::format("主题 in/{} QoS {}", q, q));
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->direction, FrameDirection::Rx);
  EXPECT_EQ(text_of(rx->bytes), "hello " + q);
  EXPECT_EQ(rx->peer, "in/" + q);

  // Out: mosquitto_sub receives what the session publishes.
  TempDir dir;
  // mosquitto_sub runs in the background: -C 1 makes it exit after one message and -W 10 gives up
  // after ten seconds. Its output goes to a file, and the -i id lets the broker log be matched.
  Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "2",
               "-t", "out/" + q, "-C", "1", "-W", "10", "-i", "watcher"},
              dir.file("sub"));
  // Without waiting for the SUBACK, the publish could reach the broker before the watcher is
  // subscribed, and the message, not being retained, would be lost.
  ASSERT_TRUE(broker.wait_log("Sending SUBACK to watcher"));
  ASSERT_EQ(error_of(s.publish("out/" + q, "payload " + q, std::uint8_t(qos), false)), "<ok>");
  auto tx = s.frame_with_text(fmt::format("发布 out/{} QoS {}", q, q));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->direction, FrameDirection::Tx);
  EXPECT_EQ(text_of(tx->bytes), "payload " + q);
  EXPECT_EQ(tx->peer, "out/" + q);
  // mosquitto_sub prints the payload followed by a newline, checked below.
  EXPECT_EQ(sub.wait(10s), 0);
  EXPECT_EQ(read_file(dir.file("sub")), "payload " + q + "\n");

  // Both flows ran to their end with the broker.
  if (qos == 1) {
    EXPECT_TRUE(broker.wait_log("Received PUBACK from quill")) << broker.log();
  }
  // The PUBCOMP from quill ends the inbound QoS 2 flow, and the PUBREL from quill is the session's
  // step in its own outbound QoS 2 publish.
  if (qos == 2) {
    EXPECT_TRUE(broker.wait_log("Received PUBCOMP from quill")) << broker.log();
    EXPECT_TRUE(broker.wait_log("Received PUBREL from quill")) << broker.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Qos, QosBothWays, testing::Values(0, 1, 2));

// Topics are trimmed before they go to the broker, but frame texts and the peer keep them exactly
// as given.
TEST_F(ConnectedSession, TopicTrimmedForBrokerButKeptInTexts) {
  ASSERT_EQ(error_of(s.subscribe("  a/b  ", 1)), "<ok>");
  EXPECT_TRUE(s.frame_with_text("订阅   a/b   QoS 1"));
  // Both ends are anchored: "1 a/b" shows the leading spaces are gone and "\n" shows the trailing
  // ones are gone.
  EXPECT_TRUE(broker.wait_log("quill 1 a/b\n")) << broker.log();

  ASSERT_EQ(error_of(s.publish(" t ", "x", 2, true)), "<ok>");
  // Retain adds "retain" to the text, and the broker sees r1 with the trimmed 't'.
  auto tx = s.frame_with_text("发布  t  QoS 2 retain");
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->peer, " t ");
  EXPECT_TRUE(broker.wait_log("Received PUBLISH from quill (d0, q2, r1, m")) << broker.log();
  EXPECT_TRUE(broker.wait_log("'t', ... (1 bytes))")) << broker.log();

  ASSERT_EQ(error_of(s.unsubscribe("  a/b  ")), "<ok>");
  EXPECT_TRUE(s.frame_with_text("取消订阅   a/b  "));
  EXPECT_TRUE(broker.wait_log("Received UNSUBSCRIBE from quill")) << broker.log();
}

// The retained message is stored before the session exists, so only the retain delivery can bring
// it; its frame text is marked "retain".
TEST(MqttSession, RetainedMessageOnSubscribe) {
  Mosquitto broker;
  auto pub = run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "-r", "-t", "r/1", "-m", "kept"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  SessionDriver s("s1", mqtt_config(broker.port()));
  expect_connects(s, broker.port());
  ASSERT_EQ(error_of(s.subscribe("r/#", 0)), "<ok>");
  auto rx = s.frame_with_text("主题 r/1 QoS 0 retain");
  ASSERT_TRUE(rx);
  EXPECT_EQ(text_of(rx->bytes), "kept");
}

// One command and how the session answers it; first_frame defaults to empty and is used only when
// answer is empty.
struct RefusalCase {
  const char* name;
  int kind;  // 0 subscribe, 1 unsubscribe, 2 publish, 3 modbus read
  const char* topic;
  std::uint8_t qos;
  std::string answer;  // empty: accepted, with the frame first_frame
  std::string first_frame = "";
};

class CommandAnswers : public ConnectedSession, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CommandAnswers, RefusedWithoutFrameOrAccepted) {
  const auto& c = GetParam();
  DoneResult result;
  switch (c.kind) {
    case 0:
      result = s.subscribe(c.topic, c.qos);
      break;
    case 1:
      result = s.unsubscribe(c.topic);
      break;
    case 2:
      result = s.publish(c.topic, "x", c.qos, false);
      break;
    default: {
      // The Modbus read goes through the generic send with a reply channel, polled until an answer
      // arrives or five seconds pass.
      auto [reply, answer] = session::make_reply<session::ReadResult>();
      s.send(session::ModbusRead{1, 3, 0, 1, 0, {}, false, std::move(reply)});
      std::optional<session::ReadResult> got;
      eventually(
          [&] {
            auto r = answer.try_receive();
            if (r.item) got = std::move(*r.item);
            return got.has_value();
          },
          5s);
      ASSERT_TRUE(got);
      // The read's value is dropped; only success or the error is kept, so all four kinds share
      // the checks below.
      result = got->has_value() ? DoneResult{} : DoneResult(std::unexpected(got->error()));
    }
  }
  // Accepted means the first frame within 300 ms is the request's own text. Refused means no frame
  // at all, so refusal happens before anything is reported.
  if (c.answer.empty()) {
    EXPECT_EQ(error_of(result), "<ok>");
    const auto frames = s.frames_for(300ms);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].text, c.first_frame);
  } else {
    EXPECT_EQ(error_of(result), c.answer);
    EXPECT_TRUE(s.frames_for(300ms).empty());
  }
}

// A whole-level '+' and a lone '#' are accepted. "SubscribeBlankBeforeQos" pairs a blank topic
// with QoS 3 and expects the blank-topic error, so the topic is checked before the QoS.
// Unsubscribe has no wildcard check.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandAnswers,
    testing::Values(
        RefusalCase{"SubscribeHashInside", 0, "a/#/b", 0, std::string(kRequestFailed)},
        RefusalCase{"SubscribePlusInLevel", 0, "a/b+", 0, std::string(kRequestFailed)},
        RefusalCase{"SubscribePlusLevel", 0, "a/+/c", 0, "", "订阅 a/+/c QoS 0"},
        RefusalCase{"SubscribeHashAlone", 0, "#", 2, "", "订阅 # QoS 2"},
        RefusalCase{"SubscribeBlankBeforeQos", 0, "  ", 3, "主题不能为空"},
        RefusalCase{"SubscribeEmpty", 0, "", 0, "主题不能为空"},
        RefusalCase{"SubscribeQos3", 0, "a", 3, "QoS 只能是 0、1 或 2"},
        RefusalCase{"UnsubscribeBlank", 1, " ", 0, "主题不能为空"},
        // The broker may drop the connection over it afterwards; the session does not check.
        RefusalCase{"UnsubscribeWildcardUnchecked", 1, "a/#/b", 0, "", "取消订阅 a/#/b"},
        RefusalCase{"PublishPlus", 2, "a/+", 0, std::string(kRequestFailed)},
        RefusalCase{"PublishHash", 2, "a/#", 1, std::string(kRequestFailed)},
        RefusalCase{"PublishQos3", 2, "a", 3, "QoS 只能是 0、1 或 2"},
        RefusalCase{"PublishBlank", 2, "\t", 0, "主题不能为空"},
        RefusalCase{"ModbusRead", 3, "", 0, "请使用 MQTT 订阅或发布"}),
    [](const auto& info) { return std::string(info.param.name); });

// Worked: 10232 bytes of payload give 1+2+2+1+2+10232 = 10240, exactly the limit. One more byte
// gives 10241, which publish itself refuses, so only one Tx frame exists and the broker logs only
// 10232 bytes.
TEST_F(ConnectedSession, OversizedPublishRefusedWhenQueued) {
  // QoS 1 adds a packet id: 1 + 2 (length) + 2 + 1 (topic) + 2 + payload.
  EXPECT_EQ(error_of(s.publish("t", std::string(10232, 'p'), 1, false)), "<ok>");
  EXPECT_EQ(error_of(s.publish("t", std::string(10233, 'p'), 1, false)),
            "Outgoing packet of 10241 bytes exceeds the limit of 10240 bytes");
  const auto frames = s.frames_for(300ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 10232u);
  EXPECT_TRUE(broker.wait_log("(10232 bytes))")) << broker.log();
}

TEST_F(ConnectedSession, SendDroppedSilently) {
  // Raw bytes sent to an MQTT session produce no frame and do not end it.
  s.send(session::Send{{1, 2, 3}, std::nullopt});
  EXPECT_TRUE(s.frames_for(300ms).empty());
  EXPECT_FALSE(s.ended(0ms));
}

TEST(MqttSession, UnreachableAtStartEndsWithError) {
  // Connecting to this port is refused, so the first attempt fails.
  const testing_support::RefusingPort refusing;
  const unsigned short port = refusing.port();
  ASSERT_NE(port, 0);
  SessionDriver s("s1", mqtt_config(port));
  expect_state(s, SessionState::Connecting, fmt::format("正在连接 127.0.0.1:{}", port));
  // A failure on the very first attempt ends the session in Error with no retry, unlike a loss
  // after connecting, which reconnects.
  expect_state(s, SessionState::Error, "MQTT 连接异常: Connection refused (os error 111)");
  EXPECT_TRUE(s.ended());
  EXPECT_FALSE(s.next_frame(200ms));
  EXPECT_FALSE(s.next_state(0ms));
}

// A host name is looked up (off the I/O threads) and the texts keep the name as configured.
TEST(MqttSession, HostNameLookedUp) {
  Mosquitto broker;
  MqttConfig config = mqtt_config(broker.port());
  // Only the host changes; the texts show the name as configured, not the address it resolves to.
  config.host = "localhost";
  SessionDriver s("s1", config);
  expect_state(s, SessionState::Connecting, fmt::format("正在连接 localhost:{}", broker.port()));
  expect_state(s, SessionState::Connected, fmt::format("已连接 localhost:{}", broker.port()));
}

TEST(MqttSession, BlankHostOrPortZero) {
  // A whitespace-only host or port zero is refused before any Connecting state, and the session
  // ends.
  for (MqttConfig config :
       {MqttConfig{" \t", 1883, "", "", "", true}, MqttConfig{"127.0.0.1", 0, "", "", "", true}}) {
    SessionDriver s("s1", config);
    expect_state(s, SessionState::Error, "MQTT 主机和端口无效");
    EXPECT_TRUE(s.ended());
  }
}

// Skips states up to the next Connected one (a few failed attempts may come first).
std::optional<StateEvent> next_connected(SessionDriver& s) {
  // At most 20 states are read. A timeout returns the empty state, and 20 states without Connected
  // also give nullopt.
  for (int i = 0; i < 20; ++i) {
    auto state = s.next_state(kHang);
    if (!state || state->state == SessionState::Connected) return state;
  }
  return std::nullopt;
}

// Each refused attempt is one pause after the one before it, on a clock that only the test moves.
TEST(BrokerRestart, ReconnectsOnePauseApartUntilTheBrokerIsBack) {
  // On the driven clock, time passes only when the test advances it, so the pause is measured
  // exactly rather than by wall time.
  constexpr auto kDesignedReconnectPause = 1s;
  Mosquitto broker;
  testing_support::DrivenClock clock;
  SessionDriver s("s1", mqtt_config(broker.port(), "quill"), clock);
  expect_connects(s, broker.port());
  // Losing the broker gives an Error frame but a Connecting state, and then a reconnect timer.
  broker.stop();

  auto lost = s.next_frame();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->direction, FrameDirection::Error);
  EXPECT_EQ(lost->text, "MQTT 连接异常: Connection closed by the broker");
  expect_state(s, SessionState::Connecting, "正在重连: Connection closed by the broker");

  // Each pause ends exactly when it has passed, and each refused attempt after it repeats the
  // error frame and the state.
  for (int i = 0; i < 3; ++i) {
    // wait_for_pending waits until the session has armed its timer; otherwise advance could run
    // first and fire nothing. advance returns how many timers fired: 999 ms fires none and the
    // next 1 ms fires one, so the pause is exactly 1 s.
    ASSERT_TRUE(clock.wait_for_pending()) << i;
    ASSERT_EQ(clock.advance(kDesignedReconnectPause - 1ms), 0) << i;
    ASSERT_EQ(clock.advance(1ms), 1) << i;
    auto frame = s.next_frame(kHang);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->text, "MQTT 连接异常: Connection refused (os error 111)");
    expect_state(s, SessionState::Connecting, "正在重连: Connection refused (os error 111)", kHang);
  }

  // The broker comes back on the same port; one more full pause fires the attempt that connects.
  broker.start();
  ASSERT_TRUE(clock.wait_for_pending());
  ASSERT_EQ(clock.advance(kDesignedReconnectPause), 1);
  auto connected = s.next_state(kHang);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->state, SessionState::Connected);
  EXPECT_EQ(connected->message, fmt::format("已连接 127.0.0.1:{}", broker.port()));
  EXPECT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port())));
}

struct RenewalCase {
  const char* name;
  bool clean_session;
  // Whether the session should send its subscriptions again after reconnecting.
  bool broker_keeps_sessions;  // persistence on: the broker comes back with the session
  bool renewed;
};

class SubscriptionsAfterBrokerRestart : public testing::TestWithParam<RenewalCase> {};

TEST_P(SubscriptionsAfterBrokerRestart, DeliverAgain) {
  const auto& c = GetParam();
  TempDir store;
  // With persistence, the broker stores sessions in the temp directory and restores them after the
  // restart.
  Mosquitto broker(c.broker_keeps_sessions
                       ? "allow_anonymous true\npersistence true\npersistence_location " +
                             store.path() + "/\n"
                       : "allow_anonymous true\n");
  SessionDriver s("s1", mqtt_config(broker.port(), "quill", "", "", c.clean_session));
  expect_connects(s, broker.port());
  subscribe_confirmed(s, "lab/#", 1);
  subscribe_confirmed(s, "gone/#", 0);
  // gone/# is dropped before the restart, so only lab/# may be renewed.
  ASSERT_EQ(error_of(s.unsubscribe("gone/#")), "<ok>");
  ASSERT_TRUE(s.frame_with_text("取消订阅 gone/#"));

  broker.stop();
  broker.start();
  // Failed attempts made while the broker restarts are skipped.
  auto connected = next_connected(s);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(s.frame_with_text(fmt::format("已连接 127.0.0.1:{}", broker.port()), kHang));
  // The renewals follow the CONNACK at once, before anything the broker could send.
  std::vector<std::string> after;
  // A renewal is expected as the two frames right after the connected frame. Any other non-Rx
  // frame seen before the message is also collected, so an unexpected frame makes the comparison
  // fail.
  if (c.renewed) {
    for (int i = 0; i < 2; ++i) {
      auto frame = s.next_frame();
      ASSERT_TRUE(frame);
      after.push_back(frame->text.value_or("<null>"));
    }
  }
  auto pub = run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "-q", "1", "-t", "lab/dev1/temp", "-m", "21.5"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  for (;;) {
    auto frame = s.next_frame(kHang);
    ASSERT_TRUE(frame) << "the message never came";
    if (frame->direction == FrameDirection::Rx) {
      EXPECT_EQ(frame->text, "主题 lab/dev1/temp QoS 1");
      EXPECT_EQ(text_of(frame->bytes), "21.5");
      break;
    }
    after.push_back(frame->text.value_or("<null>"));
  }
  const std::vector<std::string> renewal{"订阅 lab/# QoS 1", "订阅已确认"};
  // A kept session whose broker lost it is renewed like a clean one; when the broker kept the
  // session, nothing is resent and the message still arrives through the broker's stored
  // subscription.
  EXPECT_EQ(after, c.renewed ? renewal : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubscriptionsAfterBrokerRestart,
    testing::Values(RenewalCase{"CleanSession", true, false, true},
                    RenewalCase{"KeptSessionLostWithTheBroker", false, false, true},
                    RenewalCase{"KeptSessionKeptByTheBroker", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedSession, IncomingLimitIsTheWholePacket) {
  subscribe_confirmed(s, "big", 0);
  auto publish = [&](std::size_t size) {
    // The payload is written to a file in the broker's directory and sent with -f.
    const std::string file = broker.dir().file("payload");
    write_file(file, std::string(size, 'b'));
    auto pub = run_tool({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                         "-t", "big", "-f", file});
    ASSERT_EQ(pub.status, 0) << pub.output;
  };
  // 1 + 2 (length) + 2 + 3 (topic) + payload: 10232 bytes of payload fill 10240 exactly.
  publish(10232);
  auto rx = s.frame_with_text("主题 big QoS 0");
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->bytes.size(), 10232u);

  // An oversized incoming packet breaks the connection: an Error frame, then Connecting and
  // Connected again as the session reconnects.
  publish(10233);
  auto error = s.next_frame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->direction, FrameDirection::Error);
  EXPECT_EQ(error->text,
            "MQTT 连接异常: Incoming packet of 10241 bytes exceeds the limit of 10240 bytes");
  for (SessionState want : {SessionState::Connecting, SessionState::Connected}) {
    auto state = s.next_state(kHang);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, want);
  }
}

TEST(MqttSession, CredentialsRefusedByPasswordFile) {
  TempDir dir;
  const std::string passwords = dir.file("passwords");
  // -b takes the password on the command line and -c creates the file holding the single user
  // alice.
  auto made = run_tool({"mosquitto_passwd", "-b", "-c", passwords, "alice", "right"});
  ASSERT_EQ(made.status, 0) << made.output;
  Mosquitto broker("allow_anonymous false\npassword_file " + passwords + "\n");

  {
    SessionDriver s("s1", mqtt_config(broker.port(), "", "alice", "wrong"));
    // The first state is Connecting; its text is not checked.
    ASSERT_TRUE(s.next_state());
    // A refused CONNECT ends the session in Error with no retry.
    expect_state(s, SessionState::Error,
                 "MQTT 连接异常: Connection refused by the broker: not authorized (return code 5)");
    EXPECT_TRUE(s.ended());
  }
  {
    // No user name: nothing is sent, and the broker refuses the anonymous client.
    SessionDriver s("s1", mqtt_config(broker.port(), "", "", "right"));
    ASSERT_TRUE(s.next_state());
    auto error = s.next_state();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->state, SessionState::Error);
  }
  // The same broker accepts the right credentials, so the two refusals above came from the
  // credentials alone.
  SessionDriver s("s1", mqtt_config(broker.port(), "", "alice", "right"));
  expect_connects(s, broker.port());
}

TEST_F(ConnectedSession, CloseWhileReconnecting) {
  broker.stop();
  // Losing the broker first puts the session into reconnecting.
  auto reconnecting = s.next_state();
  ASSERT_TRUE(reconnecting);
  ASSERT_EQ(reconnecting->state, SessionState::Connecting);
  s.send(session::Close{});
  std::optional<StateEvent> state;
  for (int i = 0; i < 6; ++i) {  // each failed attempt before the Close is taken adds a state
    state = s.next_state(kHang);
    if (!state || state->state != SessionState::Connecting) break;
  }
  // The Close must lead to Disconnecting and then Disconnected, with no Error state in between.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, SessionState::Disconnecting);
  EXPECT_EQ(state->message, "正在断开");
  expect_state(s, SessionState::Disconnected, "已断开");
  EXPECT_TRUE(s.ended());
}

TEST_F(ConnectedSession, CloseSendsDisconnect) {
  // Closing a connected session ends it.
  s.send(session::Close{});
  EXPECT_TRUE(s.ended());
  // The disconnect request is written on the way out when the socket takes it at once.
  EXPECT_TRUE(broker.wait_log("Received DISCONNECT from quill")) << broker.log();
}

}  // namespace
}  // namespace tarnwick::test
