// Bytes per second that a TCP server session delivers when one send goes to every client, for
// 1, 10 and 100 clients on 127.0.0.1; for one client, beside a plain socat relay moving the same
// bytes from one socket to another.
#include "../common/loopback.hpp"
#include "session/channel_send.hpp"
#include "../common/rounds.hpp"
#include "session_probe.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageSize = 16 * 1024;

int listen_any(std::uint16_t& port) {
  return tarnwick::bench::listen_loopback(port);
}

// Reads every socket until each has delivered `expected` bytes (or 60 s pass); true when all did.
bool drain_all(const std::vector<int>& fds, std::size_t expected) {
  std::vector<std::size_t> got(fds.size(), 0);
  std::vector<char> buffer(1 << 16);
  std::size_t done = 0;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (done < fds.size() && Clock::now() < limit) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (got[i] >= expected) continue;
      polls.push_back(pollfd{fds[i], POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(polls[k].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      std::size_t& count = got[index[k]];
      count += static_cast<std::size_t>(n);
      if (count >= expected) ++done;
    }
  }
  return done == fds.size();
}

// Named variables as arguments: g++ 12 destroys a temporary argument of a coroutine twice.
asio::awaitable<void> send_all(session::CommandSender& commands,
                               const std::vector<std::uint8_t>& message, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    session::SessionCommand command = session::Send{message, std::nullopt};
    auto sent = co_await async_send(commands, std::move(command));
    if (!sent) co_return;
  }
}

std::optional<double> session_fanout(std::size_t clients, std::size_t messages) {
  // As the program runs it: the session runtime's default number of workers.
  testing_support::SessionProbe probe(TcpServerConfig{"127.0.0.1", 0}, "probe",
                                      Runtime::kDefaultWorkers);
  probe.next_state();
  auto listening = probe.next_state();
  if (!listening || !listening->listen_addr) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->listen_addr->substr(10)));
  std::vector<int> fds;
  for (std::size_t i = 0; i < clients; ++i) fds.push_back(bench::connect_loopback(port));
  if (!probe.state_where([&](const StateEvent& s) { return s.clients.size() == clients; }))
    return std::nullopt;

  const std::vector<std::uint8_t> message(kMessageSize, 0x5a);
  const auto start = Clock::now();
  // The sends wait for room in the command channel like the page's commands do, without
  // polling, from a runtime of their own.
  asio::io_context sender_io;
  session::CommandSender commands = probe.command_sender();
  asio::co_spawn(sender_io, send_all(commands, message, messages), asio::detached);
  std::thread sender([&] { sender_io.run(); });
  const bool complete = drain_all(fds, messages * kMessageSize);
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  for (int fd : fds) ::close(fd);
  if (!complete) return std::nullopt;
  return static_cast<double>(clients * messages * kMessageSize) / elapsed;
}

// socat between a sender socket and a receiving one: the plain relay of one stream.
std::optional<double> socat_relay(std::size_t messages) {
  std::uint16_t sink_port = 0;
  const int sink = listen_any(sink_port);
  std::uint16_t relay_port = 0;
  const int probe_fd = listen_any(relay_port);  // reserve a free port for socat, then free it
  ::close(probe_fd);
  const std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", relay_port);
  const std::string target = fmt::format("TCP:127.0.0.1:{}", sink_port);
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>("-b65536"),
                  const_cast<char*>(listen.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  int in = -1;
  for (int i = 0; i < 200 && in < 0; ++i) {
    in = bench::connect_loopback(relay_port);
    if (in < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<double> rate;
  if (in >= 0) {
    const int out = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    const std::vector<char> message(kMessageSize, 0x5a);
    const auto start = Clock::now();
    std::thread sender([&] {
      for (std::size_t i = 0; i < messages; ++i) {
        std::size_t done = 0;
        while (done < message.size()) {
          const ssize_t n = ::send(in, message.data() + done, message.size() - done, MSG_NOSIGNAL);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
      }
    });
    const bool complete = drain_all({out}, messages * kMessageSize);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    if (complete) rate = static_cast<double>(messages * kMessageSize) / elapsed;
    ::close(out);
    ::close(in);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(sink);
  return rate;
}

std::optional<tarnwick::bench::Sample> sample_of(std::optional<double> rate) {
  if (!rate) return std::nullopt;
  tarnwick::bench::Sample sample;
  sample.rate = *rate;
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Each round delivers 32 MB per client for one client, less per client for more of them; the
  // relay moves the same bytes as the one-client round. Rounds interleaved, order rotated.
  struct Run {
    std::size_t clients;
    std::size_t messages;
  };
  tarnwick::bench::Rounds table;
  const std::string relay = "socat -b 65536 relay, 1 stream";
  for (const Run& run : {Run{1, 2048}, Run{10, 512}, Run{100, 96}}) {
    table.add(fmt::format("session, {} client(s), {} sends", run.clients, run.messages),
              [run] { return sample_of(session_fanout(run.clients, run.messages)); });
    if (run.clients == 1) table.add(relay, [run] { return sample_of(socat_relay(run.messages)); });
  }
  table.run(rounds);
  fmt::print("one session_send to every client, {} KiB per send, {} rounds; medians\n\n",
             kMessageSize / 1024, rounds);
  fmt::print("| sender | MB/s delivered (all clients) | / relay | failed rounds |\n");
  fmt::print("|---|---:|---:|---:|\n");
  for (const auto& name : table.names())
    fmt::print("| {} | {:.1f} | {:.2f} | {} |\n", name, table.rate(name) / 1e6,
               table.ratio(name, relay), table.failed(name));
  return 0;
}
