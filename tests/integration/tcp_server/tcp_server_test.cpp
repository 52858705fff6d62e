#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fd_scan.hpp"
#include "session_probe.hpp"

namespace tarnwick {
namespace {

using testing_support::bytes_of;
using testing_support::SessionProbe;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A plain blocking client on 127.0.0.1, every wait bounded.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, int receive_buffer = 0) : TestClient(receive_buffer) {
    connect(port);
  }
  // A socket that connects only when asked: it holds its descriptor from now on.
  explicit TestClient(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  ~TestClient() { close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    peer_text_ = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    return connected_;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Bytes that arrived and wait unread in this socket's receive buffer.
  int unread() const {
    int count = 0;
    return ::ioctl(fd_, FIONREAD, &count) == 0 ? count : -1;
  }
  // How the server names this client: its local address.
  const std::string& peer_text() const { return peer_text_; }

  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

  // Up to count bytes, or fewer when nothing more arrives within limit; eof set on end of stream.
  std::string receive(std::size_t count, std::chrono::milliseconds limit = 3s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) {
        eof = n == 0;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool eof = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string peer_text_;
};

std::vector<std::string> ids_of(const StateEvent& state) {
  std::vector<std::string> ids;
  for (const auto& client : state.clients) ids.push_back(client.id);
  return ids;
}

// Starts a server on 127.0.0.1 with a system-chosen port and takes its start-up events.
class TcpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    probe_ = std::make_unique<SessionProbe>(TcpServerConfig{"127.0.0.1", 0});
    auto connecting = probe_->next_state();
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->state, SessionState::Connecting);
    EXPECT_EQ(connecting->message, "正在监听 127.0.0.1:0");
    auto listening = probe_->next_state();
    ASSERT_TRUE(listening);
    ASSERT_EQ(listening->state, SessionState::Connected);
    ASSERT_TRUE(listening->listen_addr);
    listen_addr_ = *listening->listen_addr;
    ASSERT_TRUE(listen_addr_.starts_with("127.0.0.1:"));
    port_ = static_cast<std::uint16_t>(std::stoi(listen_addr_.substr(10)));
    ASSERT_NE(port_, 0);
    EXPECT_EQ(listening->message, "正在监听 " + listen_addr_);
    EXPECT_TRUE(listening->clients.empty());
    auto info = probe_->next_frame();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->direction, FrameDirection::Info);
    EXPECT_EQ(info->text, "正在监听 " + listen_addr_);
    EXPECT_FALSE(info->peer);
  }

  // Connects a client and waits for the server to list it.
  std::unique_ptr<TestClient> join(std::size_t expected_clients) {
    auto client = std::make_unique<TestClient>(port_);
    EXPECT_TRUE(client->connected());
    auto state = probe_->state_where(
        [&](const StateEvent& s) { return s.clients.size() == expected_clients; });
    EXPECT_TRUE(state) << "no state listing " << expected_clients << " clients";
    if (state) last_list_ = *state;
    auto joined = probe_->frame_where(
        [&](const FrameEvent& f) { return f.text == "客户端已连接 " + client->peer_text(); });
    EXPECT_TRUE(joined);
    return client;
  }

  std::unique_ptr<SessionProbe> probe_;
  std::string listen_addr_;
  std::uint16_t port_ = 0;
  StateEvent last_list_;
};

TEST_F(TcpServerTest, ClientsGetIdsInAcceptOrderListedInByteOrderAndNeverReused) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 1; i <= 11; ++i) clients.push_back(join(i));
  EXPECT_EQ(ids_of(last_list_), (std::vector<std::string>{"c1", "c10", "c11", "c2", "c3", "c4",
                                                          "c5", "c6", "c7", "c8", "c9"}));
  // The list pairs each id with that client's own address.
  EXPECT_EQ(last_list_.clients[1].peer, clients[9]->peer_text());
  EXPECT_EQ(last_list_.clients[3].peer, clients[1]->peer_text());
  EXPECT_EQ(last_list_.message, "正在监听 " + listen_addr_);
  EXPECT_EQ(last_list_.listen_addr, listen_addr_);

  // c2 leaves quietly: an Info frame, a new list without it, no Error frame.
  const std::string c2_peer = clients[1]->peer_text();
  clients[1]->close();
  auto left =
      probe_->frame_where([&](const FrameEvent& f) { return f.text == "客户端已断开 " + c2_peer; });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->direction, FrameDirection::Info);
  auto after = probe_->state_where([](const StateEvent& s) { return s.clients.size() == 10; });
  ASSERT_TRUE(after);
  EXPECT_EQ(ids_of(*after), (std::vector<std::string>{"c1", "c10", "c11", "c3", "c4", "c5", "c6",
                                                      "c7", "c8", "c9"}));
  for (const auto& frame : probe_->skipped) EXPECT_NE(frame.direction, FrameDirection::Error);

  // A client that comes back is a new client.
  clients.push_back(join(11));
  EXPECT_EQ(ids_of(last_list_), (std::vector<std::string>{"c1", "c10", "c11", "c12", "c3", "c4",
                                                          "c5", "c6", "c7", "c8", "c9"}));
}

TEST_F(TcpServerTest, SendGoesToTheSelectedClientsAndReceivedDataShowsItsPeer) {
  auto c1 = join(1);
  auto c2 = join(2);
  auto c3 = join(3);

  ASSERT_TRUE(probe_->send(bytes_of("to-two"), "c2"));
  EXPECT_EQ(c2->receive(6), "to-two");
  auto tx =
      probe_->frame_where([](const FrameEvent& f) { return f.direction == FrameDirection::Tx; });
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->bytes, bytes_of("to-two"));
  EXPECT_EQ(tx->text, "c2");
  EXPECT_EQ(tx->peer, "c2");
  EXPECT_EQ(c1->receive(1, 200ms), "");
  EXPECT_EQ(c3->receive(1, 50ms), "");

  for (const std::optional<std::string>& target :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"all"}}) {
    ASSERT_TRUE(probe_->send(bytes_of("everyone"), target));
    for (auto* client : {c1.get(), c2.get(), c3.get()}) EXPECT_EQ(client->receive(8), "everyone");
    auto all =
        probe_->frame_where([](const FrameEvent& f) { return f.direction == FrameDirection::Tx; });
    ASSERT_TRUE(all);
    EXPECT_EQ(all->text, "全部客户端");
    EXPECT_EQ(all->peer, "全部客户端");
  }

  // Targets are matched byte for byte, nothing trimmed or folded.
  for (std::string target : {"ALL", " all", "c9", "c2 "}) {
    ASSERT_TRUE(probe_->send(bytes_of("nobody"), target));
    auto error = probe_->frame_where(
        [](const FrameEvent& f) { return f.direction == FrameDirection::Error; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "没有可发送的客户端");
    EXPECT_EQ(error->peer, target);
  }

  ASSERT_TRUE(c3->send("from-three"));
  auto rx =
      probe_->frame_where([](const FrameEvent& f) { return f.direction == FrameDirection::Rx; });
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->bytes, bytes_of("from-three"));
  EXPECT_FALSE(rx->text);
  EXPECT_EQ(rx->peer, c3->peer_text());

  EXPECT_EQ(probe_->refusal_of_modbus_read(), "当前会话不支持该操作");
}

TEST_F(TcpServerTest, ListenerAndAcceptedSocketsAreCloseOnExec) {
  auto c1 = join(1);
  auto c2 = join(2);
  EXPECT_EQ(testing_support::sockets_without_cloexec(), std::vector<int>{});
}

TEST_F(TcpServerTest, SendWithoutClientsReportsNoTarget) {
  ASSERT_TRUE(probe_->send(bytes_of("x")));
  auto error = probe_->next_frame();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->direction, FrameDirection::Error);
  EXPECT_EQ(error->text, "没有可发送的客户端");
  EXPECT_FALSE(error->peer);
}

TEST_F(TcpServerTest, StopWithClientsClosesThemAndEndsWithTheStopState) {
  auto c1 = join(1);
  auto c2 = join(2);
  ASSERT_TRUE(probe_->close());

  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe_->drain_until_ended(frames, states));
  ASSERT_GE(states.size(), 2u);
  const StateEvent& stopping = states[states.size() - 2];
  EXPECT_EQ(stopping.state, SessionState::Disconnecting);
  EXPECT_EQ(stopping.message, "正在停止监听");
  EXPECT_TRUE(stopping.clients.empty());
  EXPECT_EQ(stopping.listen_addr, listen_addr_);
  const StateEvent& stopped = states.back();
  EXPECT_EQ(stopped.state, SessionState::Disconnected);
  EXPECT_EQ(stopped.message, "已停止监听");
  EXPECT_TRUE(stopped.clients.empty());
  EXPECT_FALSE(stopped.listen_addr);
  for (const auto& frame : frames)
    EXPECT_FALSE(frame.text && frame.text->starts_with("客户端已断开"));

  for (auto* client : {c1.get(), c2.get()}) {
    EXPECT_EQ(client->receive(1), "");
    EXPECT_TRUE(client->eof);
  }
  // The port is free again at once.
  TestClient late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(TcpServerTest, ClientThatNeverReadsCannotHoldUpClose) {
  // A tiny receive window: the server's writes stall after a few hundred kilobytes, its queue of
  // 32 fills, and the next send waits for room.
  auto stuck = std::make_unique<TestClient>(port_, 4096);
  ASSERT_TRUE(stuck->connected());
  ASSERT_TRUE(probe_->state_where([](const StateEvent& s) { return s.clients.size() == 1; }));
  constexpr int kSends = 44;
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(probe_->send(Bytes(1 << 20, 'z')));
  ASSERT_TRUE(probe_->close());

  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe_->drain_until_ended(frames, states)) << "the session did not end";
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().message, "已停止监听");
  int sent = 0;
  for (const auto& frame : frames) sent += frame.direction == FrameDirection::Tx;
  EXPECT_LT(sent, kSends) << "every send was queued: the test never made the server wait";
}

TEST_F(TcpServerTest, WriteFailureToOneClientIsShownAndOnlyThatClientLeaves) {
  // The client reads nothing, so the server's write to it is still under way when the client
  // resets the connection. One message far larger than every socket buffer: once its first bytes
  // have arrived, the write cannot finish, and the server takes nothing else (its read side
  // included) until the write fails.
  auto stuck = std::make_unique<TestClient>(port_, 4096);
  ASSERT_TRUE(stuck->connected());
  ASSERT_TRUE(probe_->state_where([](const StateEvent& s) { return s.clients.size() == 1; }));
  const std::string stuck_peer = stuck->peer_text();
  ASSERT_TRUE(probe_->send(Bytes(32 << 20, 'r'), "c1"));
  ASSERT_TRUE(SessionProbe::wait_until([&] { return stuck->unread() > 0; }, 10s))
      << "the write to the client never began";
  const linger reset{1, 0};
  ::setsockopt(stuck->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  stuck->close();

  auto failed =
      probe_->frame_where([](const FrameEvent& f) { return f.direction == FrameDirection::Error; });
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->text);
  EXPECT_TRUE(failed->text->starts_with("c1 写入失败: ")) << *failed->text;
  EXPECT_TRUE(failed->text->ends_with("(os error 104)") || failed->text->ends_with("(os error 32)"))
      << *failed->text;
  EXPECT_EQ(failed->peer, "c1");
  EXPECT_TRUE(failed->bytes.empty());
  auto left = probe_->frame_where(
      [&](const FrameEvent& f) { return f.text == "客户端已断开 " + stuck_peer; });
  EXPECT_TRUE(left);
  EXPECT_TRUE(probe_->state_where(
      [](const StateEvent& s) { return s.state == SessionState::Connected && s.clients.empty(); }));
  // The server itself goes on.
  auto next = join(1);
  EXPECT_EQ(ids_of(last_list_), std::vector<std::string>{"c2"});
}

TEST_F(TcpServerTest, AcceptThatKeepsFailingPausesAndCommandsAreStillServed) {
  // The client's socket is made first; then the limit allows no descriptor at all, so the
  // server's every accept of it fails with EMFILE for as long as the limit holds. A limit just
  // above the client's descriptor would not do: a descriptor that another thread of this process
  // lets go in the meantime (a file read once and closed) would take the accept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto client = std::make_unique<TestClient>();
  rlimit tight = saved;
  tight.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool connected = client->connect(port_);  // the kernel completes the handshake itself

  auto first = probe_->frame_where(
      [](const FrameEvent& f) { return f.direction == FrameDirection::Error; }, 10s);
  const auto first_seen = std::chrono::steady_clock::now();
  std::optional<std::string> refusal;
  if (first) refusal = probe_->refusal_of_modbus_read();
  // About one try every 100 ms: three more tries take at least two of those pauses, while a loop
  // without the pause reports thousands at once (and drops frames).
  int failures = 0;
  std::vector<FrameEvent> others;
  while (first && failures < 3) {
    auto frame = probe_->next_frame(10s);
    if (!frame) break;
    if (frame->direction == FrameDirection::Error)
      ++failures;
    else
      others.push_back(*frame);
  }
  const auto three_more = std::chrono::steady_clock::now() - first_seen;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "接受连接失败: Too many open files (os error 24)");
  EXPECT_EQ(refusal, "当前会话不支持该操作");
  EXPECT_EQ(failures, 3);
  EXPECT_GE(three_more, 150ms);
  EXPECT_EQ(others.size(), 0u) << others.front().text.value_or("");

  // Bounded only against a hang: a sanitizer build on a loaded machine has taken over 5 s here.
  auto joined = probe_->frame_where(
      [&](const FrameEvent& f) { return f.text == "客户端已连接 " + client->peer_text(); }, 60s);
  EXPECT_TRUE(joined) << client->peer_text() << " never joined; " << probe_->skipped.size()
                      << " other frames, the last: "
                      << (probe_->skipped.empty() ? std::string()
                                                  : probe_->skipped.back().text.value_or(""));
}

TEST(TcpServerStartTest, BindToAPortInUseFailsWithOneErrorState) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  SessionProbe probe(TcpServerConfig{"127.0.0.1", port});
  std::vector<FrameEvent> frames;
  std::vector<StateEvent> states;
  ASSERT_TRUE(probe.drain_until_ended(frames, states));
  ::close(holder);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].message, "正在监听 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(states[1].state, SessionState::Error);
  EXPECT_EQ(states[1].message, "监听失败: Address already in use (os error 98)");
  EXPECT_FALSE(states[1].listen_addr);
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace tarnwick
