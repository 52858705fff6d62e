// The TCP server session: run_tcp_server is declared with the other kinds in
// session/session_kinds.hpp.
#include "session/address.hpp"
#include "session/select.hpp"
#include "session/session_kinds.hpp"
#include "transport/cloexec_socket.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::session {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using transport::io_error_text;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kClientQueueCapacity = 32;
constexpr std::size_t kWriteBatchMessages = 16;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
constexpr int kListenBacklog = 128;
// An accept that fails for lack of descriptors or memory fails again at once; waiting a little
// lets other parts of the program (and the clients' own departures) free some.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::string_view kAllClients = "全部客户端";

// One message queued for one or many clients: shared, so a send to every client copies nothing.
using Message = std::shared_ptr<const Bytes>;

struct ServerClient {
  std::string peer;
  Sender<Message> queue_tx;
};

// Ordered by id in byte order (c1, c10, c2), which is also the order of the page's client list.
using ClientMap = std::map<std::string, ServerClient>;

// Shared by the body and one connection task, both on the session's strand (so nothing is
// locked). aborted makes the task end at its next waiting point without its leave steps.
struct ConnectionControl {
  asio::cancellation_signal cancel;
  bool aborted = false;
};

std::vector<ClientInfo> sorted_client_list(const ClientMap& clients) {
  std::vector<ClientInfo> list;
  list.reserve(clients.size());
  for (const auto& [id, client] : clients) list.push_back(ClientInfo{id, client.peer});
  return list;
}

bool targets_every_client(const std::optional<std::string>& target) {
  return !target || target->empty() || *target == "all";
}

struct SendTarget {
  std::string id;
  Sender<Message> queue;
};

std::vector<SendTarget> collect_send_targets(const ClientMap& clients,
                                             const std::optional<std::string>& target) {
  std::vector<SendTarget> targets;
  if (targets_every_client(target)) {
    for (const auto& [id, client] : clients) targets.push_back(SendTarget{id, client.queue_tx});
  } else if (auto it = clients.find(*target); it != clients.end()) {
    targets.push_back(SendTarget{it->first, it->second.queue_tx});
  }
  return targets;
}

bool is_close(const SessionCommand& command) {
  return std::holds_alternative<Close>(command);
}

bool is_resource_shortage(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
         error_number == ENOMEM;
}

std::string listening_text(const std::string& listen_addr) {
  return fmt::format("正在监听 {}", listen_addr);
}

// Each race of readiness waits sits in a coroutine of its own: g++ 12 crashes on some larger
// coroutines that hold one directly.
asio::awaitable<void> data_or_message(tcp::socket& socket, Receiver<Message>& queue) {
  co_await (socket.async_wait(tcp::socket::wait_read, kTok) || queue.async_ready(kTok));
}

asio::awaitable<void> command_or_connection(CommandReceiver& commands, tcp::acceptor& acceptor) {
  co_await (commands.async_ready(kTok) || acceptor.async_wait(tcp::acceptor::wait_read, kTok));
}

asio::awaitable<void> command_or_timer(CommandReceiver& commands, asio::steady_timer& timer) {
  co_await (commands.async_ready(kTok) || timer.async_wait(kTok));
}

asio::awaitable<void> room_or_close(Sender<Message>& queue, CommandReceiver& commands) {
  co_await (queue.async_room(kTok) || commands.async_wait_for(is_close, kTok));
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  if (auto error = transport::open_cloexec(acceptor, endpoint.protocol())) return error;
  boost::system::error_code error;
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  if (!error) acceptor.non_blocking(true, error);
  return error;
}

asio::awaitable<void> run_tcp_server_connection(SessionEmitter emitter, tcp::socket socket,
                                                std::string id, std::string peer,
                                                std::string listen_addr,
                                                std::shared_ptr<ClientMap> clients,
                                                Receiver<Message> queue,
                                                std::shared_ptr<ConnectionControl> control) {
  if (control->aborted) co_return;

  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  std::vector<std::uint8_t> buffer(transport::kTcpReadSize);
  std::vector<Message> batch;
  std::vector<asio::const_buffer> buffers;
  FairTurns turns(2);
  enum Source : std::size_t { kRead, kQueue };
  bool leaving = false;

  while (!leaving) {
    co_await turns.pace();
    if (control->aborted) co_return;
    bool took = false;
    for (std::size_t source : turns.order()) {
      if (source == kRead) {
        boost::system::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        took = true;
        // End of stream and read errors both mean the client is gone; it leaves quietly.
        if (error) {
          leaving = true;
        } else {
          emitter.emit_frame(FrameDirection::Rx, std::span(buffer.data(), n), std::nullopt, peer);
        }
        break;
      }
      auto got = queue.try_receive();
      if (got.empty()) continue;
      took = true;
      if (got.ended()) {
        leaving = true;
        break;
      }
      // Messages already queued behind this one go out in the same write: fewer system calls
      // and turns for a client that is sent to fast, the same bytes in the same order.
      batch.clear();
      batch.push_back(std::move(*got.item));
      // Only small messages are joined, so while a write is under way a client holds at most
      // one message and 64 KiB beyond its queue of 32.
      std::size_t batched = batch.front()->size();
      while (batch.size() < kWriteBatchMessages && batched < kWriteBatchBytes) {
        auto more = queue.try_receive();
        if (!more.item) break;
        batched += (*more.item)->size();
        batch.push_back(std::move(*more.item));
      }
      buffers.clear();
      std::size_t total = 0;
      for (const Message& message : batch) {
        buffers.push_back(asio::buffer(*message));
        total += message->size();
      }
      // No structured binding of a co_await result: g++ 12 crashes on it in some coroutines.
      const auto result = co_await asio::async_write(socket, buffers, kTok);
      const boost::system::error_code error = std::get<0>(result);
      const std::size_t written = std::get<1>(result);
      if (control->aborted) co_return;
      if (error || written < total) {
        const std::string text = error ? io_error_text(error) : "write zero";
        emitter.emit_frame(FrameDirection::Error, {}, fmt::format("{} 写入失败: {}", id, text), id);
        leaving = true;
      }
      break;
    }
    if (took) continue;
    co_await data_or_message(socket, queue);
    if (control->aborted) co_return;
    turns.waited();
  }

  clients->erase(id);
  std::vector<ClientInfo> list = sorted_client_list(*clients);
  emitter.emit_frame(FrameDirection::Info, {}, fmt::format("客户端已断开 {}", peer));
  emitter.emit_state(SessionState::Connected, listening_text(listen_addr), std::move(list),
                     listen_addr);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

class TcpServer {
 public:
  TcpServer(TcpServerConfig config, CommandReceiver commands, SessionEmitter emitter,
            asio::any_io_executor strand)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        emitter_(std::move(emitter)),
        strand_(std::move(strand)),
        acceptor_(strand_),
        pause_timer_(strand_) {}

  asio::awaitable<void> run();

 private:
  // True when the session has to stop (Close, or the end of the commands).
  asio::awaitable<bool> serve_command(SessionCommand command);
  asio::awaitable<bool> send_to_clients(Send send);
  // True when it took something (a connection, or a failure that it reported).
  bool try_accept();
  void add_client(tcp::socket socket, const tcp::endpoint& remote);
  void stop();

  TcpServerConfig config_;
  CommandReceiver commands_;
  SessionEmitter emitter_;
  asio::any_io_executor strand_;
  tcp::acceptor acceptor_;
  tcp::endpoint::protocol_type protocol_ = tcp::v4();
  std::string listen_addr_;
  std::shared_ptr<ClientMap> clients_ = std::make_shared<ClientMap>();
  std::uint64_t next_client_number_ = 1;
  std::vector<std::shared_ptr<ConnectionControl>> connection_tasks_;
  asio::steady_timer pause_timer_;
  bool accept_paused_ = false;
};

asio::awaitable<void> TcpServer::run() {
  emitter_.emit_state(SessionState::Connecting,
                      fmt::format("正在监听 {}:{}", config_.bind_host, config_.port));
  auto address = parse_addr(config_.bind_host, config_.port);
  if (!address) {
    emitter_.emit_state(SessionState::Error, address.error());
    co_return;
  }
  const tcp::endpoint endpoint = address->tcp();
  protocol_ = endpoint.protocol();
  if (auto error = listen_on(acceptor_, endpoint)) {
    emitter_.emit_state(SessionState::Error, fmt::format("监听失败: {}", io_error_text(error)));
    co_return;
  }
  boost::system::error_code local_error;
  const tcp::endpoint local = acceptor_.local_endpoint(local_error);
  listen_addr_ = transport::endpoint_text(local_error ? endpoint : local);
  emitter_.emit_state(SessionState::Connected, listening_text(listen_addr_), {}, listen_addr_);
  emitter_.emit_frame(FrameDirection::Info, {}, listening_text(listen_addr_));

  FairTurns turns(2);
  enum Source : std::size_t { kCommand, kAccept };
  for (;;) {
    co_await turns.pace();
    bool took = false;
    bool stopping = false;
    for (std::size_t source : turns.order()) {
      if (source == kAccept) {
        took = try_accept();
        if (took) break;
        continue;
      }
      auto got = commands_.try_receive();
      if (got.empty()) continue;
      took = true;
      // Kept out of a logical expression: g++ 12 crashes on a co_await inside one.
      if (got.ended()) {
        stopping = true;
      } else {
        stopping = co_await serve_command(std::move(*got.item));
      }
      break;
    }
    if (stopping) break;
    if (took) continue;
    if (accept_paused_) {
      co_await command_or_timer(commands_, pause_timer_);
    } else {
      co_await command_or_connection(commands_, acceptor_);
    }
    turns.waited();
  }
  stop();
}

asio::awaitable<bool> TcpServer::serve_command(SessionCommand command) {
  if (is_close(command)) co_return true;
  if (auto* send = std::get_if<Send>(&command)) {
    const bool stop = co_await send_to_clients(std::move(*send));
    co_return stop;
  }
  reject(std::move(command), kNotServedRaw);
  co_return false;
}

asio::awaitable<bool> TcpServer::send_to_clients(Send send) {
  std::vector<SendTarget> targets = collect_send_targets(*clients_, send.target);
  if (targets.empty()) {
    emitter_.emit_frame(FrameDirection::Error, {}, "没有可发送的客户端", send.target);
    co_return false;
  }
  const std::string label =
      targets_every_client(send.target) ? std::string(kAllClients) : *send.target;
  const Message message = std::make_shared<const Bytes>(std::move(send.bytes));
  bool failed = false;
  for (SendTarget& target : targets) {
    for (;;) {
      Message copy = message;
      const TrySend sent = target.queue.try_send(copy);
      if (sent == TrySend::ok) break;
      if (sent == TrySend::closed) {
        emitter_.emit_frame(FrameDirection::Error, {}, fmt::format("{} 发送失败", target.id),
                            target.id);
        failed = true;
        break;
      }
      // A client that does not read fills its queue; the wait for room must still give way to
      // a Close, or that client would make the server impossible to stop.
      if (commands_.any_queued(is_close) || commands_.senders_gone()) co_return true;
      co_await room_or_close(target.queue, commands_);
    }
  }
  if (!failed) emitter_.emit_frame(FrameDirection::Tx, *message, label, label);
  co_return false;
}

bool TcpServer::try_accept() {
  if (accept_paused_) {
    if (pause_timer_.expiry() > asio::steady_timer::clock_type::now()) return false;
    accept_paused_ = false;
  }
  tcp::endpoint remote;
  socklen_t length = static_cast<socklen_t>(remote.capacity());
  const int fd = ::accept4(acceptor_.native_handle(), remote.data(), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) return false;
    if (error_number == EINTR) return true;
    emitter_.emit_frame(FrameDirection::Error, {},
                        fmt::format("接受连接失败: {}", transport::os_error_text(error_number)));
    if (is_resource_shortage(error_number)) {
      accept_paused_ = true;
      pause_timer_.expires_after(kAcceptPause);
    }
    return true;
  }
  remote.resize(length);
  tcp::socket socket(strand_);
  boost::system::error_code error;
  socket.assign(protocol_, fd, error);
  if (error) {
    ::close(fd);
    emitter_.emit_frame(FrameDirection::Error, {},
                        fmt::format("接受连接失败: {}", io_error_text(error)));
    return true;
  }
  add_client(std::move(socket), remote);
  return true;
}

void TcpServer::add_client(tcp::socket socket, const tcp::endpoint& remote) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string id = fmt::format("c{}", next_client_number_++);
  std::string peer = transport::endpoint_text(remote);
  auto [queue_tx, queue_rx] = make_channel<Message>(kClientQueueCapacity);
  clients_->insert_or_assign(id, ServerClient{peer, std::move(queue_tx)});
  emitter_.emit_state(SessionState::Connected, listening_text(listen_addr_),
                      sorted_client_list(*clients_), listen_addr_);
  emitter_.emit_frame(FrameDirection::Info, {}, fmt::format("客户端已连接 {}", peer));

  // Handles of tasks that have ended are dropped here, so a server with clients coming and going
  // does not grow. A task holds its control block until its frame is gone: a block that only the
  // server still holds belongs to a task that has ended.
  std::erase_if(connection_tasks_, [](const auto& control) { return control.use_count() == 1; });
  auto control = std::make_shared<ConnectionControl>();
  connection_tasks_.push_back(control);
  asio::co_spawn(
      strand_,
      run_tcp_server_connection(emitter_, std::move(socket), std::move(id), std::move(peer),
                                listen_addr_, clients_, std::move(queue_rx), control),
      asio::bind_cancellation_slot(control->cancel.slot(), asio::detached));
}

void TcpServer::stop() {
  emitter_.emit_state(SessionState::Disconnecting, "正在停止监听", {}, listen_addr_);
  clients_->clear();
  // Still on the strand: no connection task runs before every one of them is marked, so none of
  // them can report itself (or the server) as connected after the stop.
  for (auto& control : connection_tasks_) {
    control->aborted = true;
    control->cancel.emit(asio::cancellation_type::terminal);
  }
  connection_tasks_.clear();
  emitter_.emit_state(SessionState::Disconnected, "已停止监听");
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> serve_on_strand(TcpServerConfig config, CommandReceiver commands,
                                      SessionEmitter emitter) {
  TcpServer server(std::move(config), std::move(commands), std::move(emitter),
                   co_await asio::this_coro::executor);
  co_await server.run();
}

}  // namespace

asio::awaitable<void> run_tcp_server(TcpServerConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices) {
  // The body and its connection tasks share the client map; running them all on one strand
  // serialises every access to it, so it needs no lock (none is ever held across a wait).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand, serve_on_strand(std::move(config), std::move(commands), std::move(emitter)),
      asio::use_awaitable);
}

}  // namespace tarnwick::session
