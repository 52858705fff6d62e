/*
 * Tests the session registry: the checks made when a session is opened, numeric address parsing,
 * and the path of commands from the fixture's call and call_later into a session's command channel
 * and of replies back. OpenChecks runs a table where each case expects the message of the first
 * failing check, or success, and a refused open must leave no entry. Registry tests plant a fake
 * session by storing a channel sender under an id in state_->sessions.senders and serve the
 * receiving end by hand, which lets them check that encoding is checked before the lookup, that
 * replies can time out or close, and that a full channel makes a command wait for room.
 */
#include "../../integration/tcp_client/session_fixture.hpp"
#include "transport/tcp_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace tarnwick::testing_support {
namespace {

using namespace std::chrono_literals;
using session::parse_addr;

// name becomes the generated test's name and is all PrintTo prints of a case.
struct OpenCase {
  std::string name;
  std::string id;
  SessionConfig config;
  std::string error;  // empty: the open succeeds
};

// Without this, gtest would print a failing case's parameter as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

// Fills SerialConfig in its field order; only the port has a default, so most cases vary one other
// field from a valid 9600 8 none 1 none.
SerialConfig serial(std::uint32_t baud, std::uint8_t bits, std::string parity, std::uint8_t stop,
                    std::string flow, std::string port = "/dev/ttyS0") {
  return SerialConfig{std::move(port), baud, bits, std::move(parity), stop, std::move(flow)};
}

class OpenChecks : public SessionFixture, public ::testing::WithParamInterface<OpenCase> {};

// An empty expected error means open must succeed; otherwise its error must match the text exactly
// and find_session must report the id as unknown.
TEST_P(OpenChecks, RefuseWithTheFirstFailingCheck) {
  const OpenCase& c = GetParam();
  auto result = open(c.id, c.config);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // A refused open leaves no entry behind.
    EXPECT_EQ(session::find_session(*state_, c.id).error(), "会话不存在");
  }
}

// Several cases pin the order of checks: a blank id is refused before the bad config, the UDP
// remote host is parsed before its port is checked, data bits come before parity, and for Modbus
// TCP a zero port is reported ahead of the zero timeout; a bare IPv6 host and a server on port 0
// are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenChecks,
    ::testing::Values(
        OpenCase{"EmptyId", "", TcpClientConfig{"x", 0}, "会话编号无效"},
        OpenCase{"BlankIdBeatsBadConfig", " \u3000\t", TcpClientConfig{"x", 0}, "会话编号无效"},
        OpenCase{"TcpHostName", "a", TcpClientConfig{"localhost", 80},
                 "地址无效 localhost:80: invalid socket address syntax"},
        OpenCase{"TcpPortZero", "a", TcpClientConfig{"127.0.0.1", 0}, "端口不能为 0"},
        OpenCase{"TcpBlankHost", "a", TcpClientConfig{"  ", 80}, "主机不能为空"},
        OpenCase{"TcpBareV6", "a", TcpClientConfig{"::1", 1}, ""},
        OpenCase{"TcpServerPortZero", "a", TcpServerConfig{"127.0.0.1", 0}, ""},
        OpenCase{"UdpRemotePortZero", "a", UdpConfig{"0.0.0.0", 0, "127.0.0.1", 0},
                 "远端端口不能为 0"},
        OpenCase{"UdpBadRemoteFirst", "a", UdpConfig{"0.0.0.0", 0, "nope", 0},
                 "地址无效 nope:0: invalid socket address syntax"},
        OpenCase{"MqttBlankHost", "a", MqttConfig{" ", 1883, "", "", "", true},
                 "MQTT 主机和端口无效"},
        OpenCase{"MqttPortZero", "a", MqttConfig{"broker", 0, "", "", "", true},
                 "MQTT 主机和端口无效"},
        OpenCase{"SerialBlankPort", "a", serial(9600, 8, "none", 1, "none", " "), "请选择串口"},
        OpenCase{"SerialParityCase", "a", serial(9600, 8, "None", 1, "none"),
                 "校验位只能是无、奇、偶"},
        OpenCase{"SerialDataBitsFirst", "a", serial(9600, 9, "bad", 1, "none"),
                 "数据位只能是 5、6、7、8"},
        OpenCase{"SerialBaudZero", "a", serial(0, 8, "none", 1, "none"), "波特率必须大于 0"},
        OpenCase{"SerialStopBits", "a", serial(9600, 8, "odd", 3, "none"), "停止位只能是 1 或 2"},
        OpenCase{"SerialFlow", "a", serial(9600, 8, "even", 2, "Hardware"),
                 "流控只能是无、软件或硬件"},
        OpenCase{"ModbusTcpTimeoutZero", "a", ModbusTcpConfig{"127.0.0.1", 502, 1, 0},
                 "超时必须大于 0"},
        OpenCase{"ModbusTcpPortZero", "a", ModbusTcpConfig{"127.0.0.1", 0, 1, 0}, "端口不能为 0"},
        OpenCase{"ModbusRtuTimeoutBeforeSerial", "a",
                 ModbusRtuConfig{"/dev/ttyS0", 0, 8, "none", 1, "none", 1, 0, 0},
                 "超时必须大于 0"}),
    [](const auto& info) { return info.param.name; });

// A case whose parse outcome differs from the expected one fails because the endpoint text and the
// error text never match.
struct AddrCase {
  std::string host;
  std::uint16_t port;
  std::string result;  // the endpoint text, or the error
};

class ParseAddr : public ::testing::TestWithParam<AddrCase> {};

// Success is compared through endpoint_text of the TCP endpoint, so IPv6 results appear bracketed.
TEST_P(ParseAddr, ParsesNumericAddressesOnly) {
  const AddrCase& c = GetParam();
  auto addr = parse_addr(c.host, c.port);
  if (addr) {
    EXPECT_EQ(transport::endpoint_text(addr->tcp()), c.result);
  } else {
    EXPECT_EQ(addr.error(), c.result);
  }
}

// Surrounding whitespace is trimmed and bare or bracketed IPv6 give the same endpoint; names,
// short dotted forms, hosts with a port, an unclosed bracket and a scoped address are refused, and
// the error echoes the host bracketed when it holds a colon and does not already start with one.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddr,
    ::testing::Values(
        AddrCase{"127.0.0.1", 80, "127.0.0.1:80"}, AddrCase{" 10.0.0.2\n", 9, "10.0.0.2:9"},
        AddrCase{"::1", 80, "[::1]:80"}, AddrCase{"[::1]", 80, "[::1]:80"},
        AddrCase{"", 80, "主机不能为空"},
        AddrCase{"example.com", 80, "地址无效 example.com:80: invalid socket address syntax"},
        AddrCase{"1.2.3", 80, "地址无效 1.2.3:80: invalid socket address syntax"},
        AddrCase{"1.2.3.4:80", 5, "地址无效 [1.2.3.4:80]:5: invalid socket address syntax"},
        AddrCase{"[::1", 5, "地址无效 [::1:5: invalid socket address syntax"},
        AddrCase{"fe80::1%eth0", 5, "地址无效 [fe80::1%eth0]:5: invalid socket address syntax"}));

class Registry : public SessionFixture {
 protected:
  // A listener that completes connects without ever accepting them.
  boost::asio::io_context io_;
  // Port 0 lets the system pick a free loopback port; the socket listens, so connects complete in
  // its backlog while io_ is never run.
  boost::asio::ip::tcp::acceptor listener_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return listener_.local_endpoint().port(); }

  // Puts a session into the registry whose channel this test serves by hand.
  session::CommandReceiver fake_session(const std::string& id) {
    // The sessions mutex is held while the sender is stored, so the registry routes commands for
    // id into rx, which the test then reads directly.
    auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
    std::lock_guard lock(state_->sessions.mutex);
    state_->sessions.senders[id] = std::move(tx);
    return std::move(rx);
  }

  // Returns once every command body handed to the intake before it has run: bodies run there one
  // at a time, and this one answers in place.
  void wait_for_the_intake() {
    // An unknown id is answered by the intake itself, so this answer arriving shows earlier bodies
    // have already run there.
    EXPECT_EQ(call(session_send, {"nobody", "hex", "00", false, std::nullopt}),
              CommandAnswer(std::unexpected("会话不存在")));
  }

  // The next command the fake session's channel holds, waiting for it a bounded time.
  static session::SessionCommand take_command(session::CommandReceiver& rx) {
    // Polls for about five seconds; on failure it records a non-fatal failure and returns Close,
    // so std::get on the result in the caller then fails the test too.
    for (int i = 0; i < 1000; ++i) {
      auto got = rx.try_receive();
      if (got.item) return std::move(*got.item);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no command arrived";
    return session::Close{};
  }
};

// A second open of a running id is refused; after close, the loop waits up to about a second for
// the task to drop its receiver, after which the lookup gives a not-connected error rather than
// the unknown-id one and the same id can be opened again.
TEST_F(Registry, RunningIdIsRefusedAndAnEndedOneIsReplaced) {
  ASSERT_TRUE(open("s", TcpClientConfig{"127.0.0.1", port()}).has_value());
  ASSERT_TRUE(wait_state("state connected"));
  EXPECT_EQ(open("s", TcpClientConfig{"127.0.0.1", port()}).error(), "会话仍在运行");
  EXPECT_EQ(call(session_close, {"s"}), CommandAnswer("null"));
  ASSERT_TRUE(wait_state("state disconnected"));
  // The task ends right after its last event; give it the moment to drop its receiver.
  for (int i = 0; i < 200 && session::find_session(*state_, "s").has_value(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(session::find_session(*state_, "s").error(), "会话未连接");
  EXPECT_TRUE(open("s", TcpClientConfig{"127.0.0.1", port()}).has_value());
  EXPECT_TRUE(session::find_session(*state_, "s").has_value());
}

// Ids are not trimmed: " s " and "s" are different keys for both lookup and close.
TEST_F(Registry, IdsAreComparedExactly) {
  ASSERT_TRUE(open(" s ", TcpClientConfig{"127.0.0.1", port()}).has_value());
  EXPECT_EQ(session::find_session(*state_, "s").error(), "会话不存在");
  EXPECT_TRUE(session::find_session(*state_, " s ").has_value());
  EXPECT_EQ(call(session_close, {"s"}), CommandAnswer(std::unexpected("会话不存在")));
  EXPECT_EQ(call(session_close, {" s "}), CommandAnswer("null"));
}

// Bad hex and an empty publish payload are refused even for an unknown id, so they are checked
// before the session is looked up.
TEST_F(Registry, EncodingComesBeforeTheLookup) {
  EXPECT_EQ(call(session_send, {"nobody", "hex", "zz", false, std::nullopt}),
            CommandAnswer(std::unexpected("HEX 中有无法识别的字符: z")));
  EXPECT_EQ(call(session_send, {"nobody", "hex", "00", false, std::nullopt}),
            CommandAnswer(std::unexpected("会话不存在")));
  EXPECT_EQ(call(mqtt_publish, {"nobody", "t", 0, false, "ascii", ""}, kReplyWait),
            CommandAnswer(std::unexpected("发送内容为空")));
  EXPECT_EQ(call(modbus_write, {"nobody", 1, 5, 0, {true}, {}}, kReplyWait),
            CommandAnswer(std::unexpected("会话不存在")));
}

// The expected bytes include 0x40 0x21 after the decoded 01 03 when the fourth argument is true,
// and an empty target string is kept rather than turned into no target.
TEST_F(Registry, SendCarriesTheEncodedBytesAndTargetAsGiven) {
  auto rx = fake_session("f");
  EXPECT_EQ(call(session_send, {"f", "hex", "01 03", true, std::string("")}),
            CommandAnswer("null"));
  auto got = rx.try_receive();
  ASSERT_TRUE(got.item.has_value());
  auto& send = std::get<session::Send>(*got.item);
  EXPECT_EQ(send.bytes, (std::vector<std::uint8_t>{0x01, 0x03, 0x40, 0x21}));
  EXPECT_EQ(send.target, std::optional<std::string>(""));
}

// The fake session answers through the command's reply, and the future receives the result
// serialized to JSON with absent bits as null.
TEST_F(Registry, ReplyIsTheAnswer) {
  auto rx = fake_session("f");
  auto answer = call_later(modbus_read, {"f", 1, 3, 10, 2, false, 0, {}}, kReplyWait);
  auto command = take_command(rx);
  auto& read = std::get<session::ModbusRead>(command);
  EXPECT_EQ(read.address, 10);
  read.reply.send(ModbusReadResult{3, 10, std::nullopt, std::vector<std::uint16_t>{1, 65535}});
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(),
            CommandAnswer(R"({"function":3,"address":10,"bits":null,"registers":[1,65535]})"));
}

// Nobody answers within the 200ms reply wait, so the call fails with a timeout, yet the command
// stays queued and answering it afterwards must be harmless.
TEST_F(Registry, UnansweredReplyTimesOutAndTheCommandIsStillCarriedOut) {
  auto rx = fake_session("f");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(mqtt_subscribe, {"f", "a/b", 1}, 200ms),
            CommandAnswer(std::unexpected("等待响应超时")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The session takes it later and answers; the answer goes nowhere.
  auto got = rx.try_receive();
  ASSERT_TRUE(got.item.has_value());
  auto& subscribe = std::get<session::Subscribe>(*got.item);
  EXPECT_EQ(subscribe.topic, "a/b");
  subscribe.reply.send({});
}

// Destroying a command with its unsent reply closes the reply, and the waiting call reports the
// session closed.
TEST_F(Registry, ReplyDroppedUnansweredIsClosed) {
  auto rx = fake_session("f");
  auto answer = call_later(mqtt_unsubscribe, {"f", "a/b", 0}, kReplyWait);
  { auto command = take_command(rx); }  // dropped with its reply
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), CommandAnswer(std::unexpected("会话已关闭")));
}

// Sends need no reply and fill the channel to kCommandCapacity; the publish then waits for room
// longer than its 300ms reply wait without timing out, so the reply wait starts only once the
// channel accepts the command, here after the queued sends are drained.
TEST_F(Registry, TheWaitStartsWhenTheChannelAcceptsTheCommand) {
  auto rx = fake_session("f");
  for (std::size_t i = 0; i < session::kCommandCapacity; ++i)
    ASSERT_EQ(call(session_send, {"f", "ascii", "x", false, std::nullopt}), CommandAnswer("null"));
  auto answer = call_later(mqtt_publish, {"f", "t", 0, false, "ascii", "x"}, 300ms);
  wait_for_the_intake();  // the publish waits for room from here on
  // Longer than the reply wait, all of it spent waiting for room.
  EXPECT_EQ(answer.wait_for(600ms), std::future_status::timeout);
  for (std::size_t i = 0; i < session::kCommandCapacity; ++i) take_command(rx);
  auto command = take_command(rx);
  std::get<session::Publish>(command).reply.send({});
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), CommandAnswer("null"));
}

// A send waiting for room in a full channel fails with the closed error when the receiver closes,
// and a later close of the same id reports it as not connected.
TEST_F(Registry, ChannelClosingWhileWaitingForRoomIsClosed) {
  auto rx = fake_session("f");
  for (std::size_t i = 0; i < session::kCommandCapacity; ++i)
    ASSERT_EQ(call(session_send, {"f", "ascii", "x", false, std::nullopt}), CommandAnswer("null"));
  auto answer = call_later(session_send, {"f", "ascii", "x", false, std::nullopt});
  wait_for_the_intake();
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the send did not wait for room";
  rx.close();  // the session ends with everything still queued
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), CommandAnswer(std::unexpected("会话已关闭")));
  EXPECT_EQ(call(session_close, {"f"}), CommandAnswer(std::unexpected("会话未连接")));
}

}  // namespace
}  // namespace tarnwick::testing_support
