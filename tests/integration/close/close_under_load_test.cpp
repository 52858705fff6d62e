// A Close must end a session promptly whatever its command channel holds: here the channel is
// full of large sends that the other end never takes, with more sends waiting for room behind.
#include "../tcp_client/session_fixture.hpp"
#include "pty_pair.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace tarnwick::testing_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr int kSends = 200;
constexpr std::size_t kSendSize = 100 * 1000;

enum class Kind { tcp_client, tcp_server, udp, serial };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::tcp_client:
      return "TcpClient";
    case Kind::tcp_server:
      return "TcpServer";
    case Kind::udp:
      return "Udp";
    case Kind::serial:
      return "Serial";
  }
  return "?";
}

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

class CloseUnderLoad : public SessionFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  // Opens session "s" with a peer that takes none of what the session sends, and waits until
  // the session can send.
  void open_with_peer_that_never_reads() {
    switch (GetParam()) {
      case Kind::tcp_client: {
        listener_.open(tcp::v4());
        listener_.bind({kLoopback, 0});
        listener_.listen();
        ASSERT_TRUE(open("s", TcpClientConfig{"127.0.0.1", listener_.local_endpoint().port()}));
        listener_.accept(accepted_);
        ASSERT_TRUE(wait_state("state connected"));
        break;
      }
      case Kind::tcp_server: {
        ASSERT_TRUE(open("s", TcpServerConfig{"127.0.0.1", 0}));
        std::string listen_addr;
        ASSERT_TRUE(sink_.wait_for([&](const std::vector<RecordedEvent>& events) {
          for (const auto& e : events) {
            auto value = json::parse(e.payload);
            if (e.name != "session://state" || !value) continue;
            const std::string addr = text_or_null(*value, "listen_addr");
            if (addr.starts_with("127.0.0.1:")) listen_addr = addr;
          }
          return !listen_addr.empty();
        }));
        const auto port = static_cast<std::uint16_t>(std::stoi(listen_addr.substr(10)));
        client_.connect({kLoopback, port});
        ASSERT_TRUE(sink_.wait_for([&](const std::vector<RecordedEvent>& events) {
          for (const auto& e : events)
            if (e.name == "session://state" && e.payload.find("\"c1\"") != std::string::npos)
              return true;
          return false;
        }));
        break;
      }
      case Kind::udp: {
        receiver_.open(udp::v4());
        receiver_.bind({kLoopback, 0});
        ASSERT_TRUE(
            open("s", UdpConfig{"127.0.0.1", 0, "127.0.0.1", receiver_.local_endpoint().port()}));
        ASSERT_TRUE(wait_state("state connected"));
        break;
      }
      case Kind::serial: {
        ASSERT_TRUE(pty_.ok());
        ASSERT_TRUE(open("s", SerialConfig{pty_.path(), 115200, 8, "none", 1, "none"}));
        ASSERT_TRUE(wait_state("state connected"));
        break;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor listener_{io_};
  tcp::socket accepted_{io_};
  tcp::socket client_{io_};
  udp::socket receiver_{io_};
  PtyPair pty_;
};

TEST_P(CloseUnderLoad, ClosesPromptlyAndAnswersEverySend) {
  open_with_peer_that_never_reads();
  if (HasFatalFailure()) return;
  // UDP datagrams have a smaller limit; what matters is that the channel is flooded.
  const std::size_t size = GetParam() == Kind::udp ? 60000 : kSendSize;
  const std::string payload(size, 'x');
  std::vector<std::future<CommandAnswer>> sends;
  for (int i = 0; i < kSends; ++i)
    sends.push_back(call_later(session_send, {"s", "ascii", payload, false, std::nullopt}));

  EXPECT_EQ(call(session_close, {"s"}), CommandAnswer("null"));
  // A Close stuck behind the sends never comes at all, since the peer never reads them: the
  // limit only stops the test then.
  ASSERT_TRUE(wait_state("state disconnected", 120s));

  // Each send was either queued before the session ended or refused because it had ended:
  // none is left waiting.
  for (auto& send : sends) {
    ASSERT_EQ(send.wait_for(10s), std::future_status::ready);
    const CommandAnswer answer = send.get();
    EXPECT_TRUE(answer == CommandAnswer("null") ||
                answer == CommandAnswer(std::unexpect, "会话已关闭"))
        << (answer ? *answer : answer.error());
  }
  EXPECT_EQ(call(session_close, {"s"}), CommandAnswer(std::unexpect, "会话未连接"));
}

INSTANTIATE_TEST_SUITE_P(RawKinds, CloseUnderLoad,
                         ::testing::Values(Kind::tcp_client, Kind::tcp_server, Kind::udp,
                                           Kind::serial),
                         kind_name);

}  // namespace
}  // namespace tarnwick::testing_support
