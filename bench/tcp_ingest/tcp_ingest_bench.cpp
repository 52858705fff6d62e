// A local peer floods, for a fixed time per round, either socat reading into /dev/null (with its
// default buffer and with -b 65536) or a TCP client session whose events go through the event
// pump to a consumer that reads every frame's bytes out of the event text, as the page does.
// Rounds are interleaved, the order rotated; medians are reported. For the session, bytes read
// (what the peer got rid of) are shown beside bytes delivered (what reached the consumer inside
// frames) and the frames the pump reported dropped; with 1, 2 and 4 session runtime workers.
//
//   bench_tcp_ingest [rounds, default 9] [milliseconds per round, default 1000]
#include "../common/loopback.hpp"
#include "../common/rounds.hpp"

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "registry/registry.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono;
using tarnwick::bench::Sample;

constexpr double kMiB = 1 << 20;

// Reads what a page would: the bytes of every frame (counted from the event's "bytes" array) and
// the counts of the pump's dropped-frames notices.
class CountingSink : public tarnwick::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "session://frame") return;
    const auto bytes = payload.find("\"bytes\":[");
    if (bytes == std::string::npos) return;
    std::size_t i = bytes + 9;
    std::uint64_t count = 0;
    if (payload[i] != ']') {
      count = 1;
      for (; i < payload.size() && payload[i] != ']'; ++i) count += payload[i] == ',';
    }
    delivered += count;
    dropped += tarnwick::bench::dropped_in(payload);
  }
  std::size_t backlog() const override { return 0; }

  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped{0};
};

// Listens on 127.0.0.1; serves one connection per round, writing zeros for the round's time.
class Flood {
 public:
  Flood() {
    std::uint16_t port = 0;
    fd_ = tarnwick::bench::listen_loopback(port, 4);
    port_ = port;
  }
  ~Flood() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Accepts one client and floods it for duration; the bytes the client took.
  std::uint64_t serve(milliseconds duration) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return 0;
    std::vector<char> block(64 * 1024, 0);
    std::uint64_t sent = 0;
    const auto end = steady_clock::now() + duration;
    while (steady_clock::now() < end) {
      const ssize_t n = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return sent;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::optional<Sample> socat_round(Flood& flood, milliseconds duration, bool big_buffer) {
  std::vector<std::string> args{"/usr/bin/socat"};
  if (big_buffer) args.push_back("-b65536");
  args.insert(args.end(), {"-u", fmt::format("TCP:127.0.0.1:{}", flood.port()), "OPEN:/dev/null"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  const std::uint64_t bytes = flood.serve(duration);
  // socat ends at the end of the stream; make sure it does not outlive the round.
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Sample sample;
  sample.rate = static_cast<double>(bytes) / std::chrono::duration<double>(duration).count();
  sample.extra = {sample.rate};  // everything read reached /dev/null
  return sample;
}

struct Backend {
  explicit Backend(unsigned workers)
      : state(tarnwick::Runtime::create("bench-io", workers).value()) {}
  ~Backend() { state.runtime->stop(); }
  CountingSink sink;
  tarnwick::AppState state;
  int next_id = 0;
};

std::optional<Sample> session_round(Backend& b, Flood& flood, milliseconds duration) {
  const std::uint64_t delivered_before = b.sink.delivered;
  const std::uint64_t dropped_before = b.sink.dropped;
  const std::string id = fmt::format("ingest{}", b.next_id++);
  if (!tarnwick::session::open_session(b.sink, b.state, id,
                                       tarnwick::TcpClientConfig{"127.0.0.1", flood.port()}))
    return std::nullopt;
  const std::uint64_t read = flood.serve(duration);
  // Delivered counts what the consumer has once the pump has drained (the session ends with the
  // stream, and its pump after it); bounded, the rest counts as not delivered.
  const auto until = steady_clock::now() + 3s;
  while (steady_clock::now() < until && tarnwick::session::find_session(b.state, id).has_value())
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  const double seconds = std::chrono::duration<double>(duration).count();
  Sample sample;
  sample.rate = static_cast<double>(read) / seconds;
  sample.extra = {static_cast<double>(b.sink.delivered - delivered_before) / seconds,
                  static_cast<double>(b.sink.dropped - dropped_before)};
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int round_count = argc > 1 ? std::atoi(argv[1]) : 9;
  const milliseconds duration(argc > 2 ? std::atoi(argv[2]) : 1000);
  Flood flood;
  std::vector<std::unique_ptr<Backend>> backends;
  tarnwick::bench::Rounds rounds;
  rounds.add("socat into /dev/null", [&] { return socat_round(flood, duration, false); });
  rounds.add("socat -b 65536 into /dev/null", [&] { return socat_round(flood, duration, true); });
  for (unsigned workers : {1u, 2u, 4u}) {
    backends.push_back(std::make_unique<Backend>(workers));
    Backend* b = backends.back().get();
    rounds.add(fmt::format("TCP client session, {} worker(s)", workers),
               [b, &flood, duration] { return session_round(*b, flood, duration); });
  }
  rounds.run(round_count);

  std::printf("TCP ingest, %d rounds of %lld ms, order rotated; medians\n\n", round_count,
              static_cast<long long>(duration.count()));
  std::printf("| %-34s | %11s | %16s | %18s | %14s |\n", "reader", "read MiB/s", "delivered MiB/s",
              "read / socat -b 64k", "dropped frames");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const auto& name : rounds.names()) {
    std::printf("| %-34s | %11.1f | %16.1f | %18.2f | %14.0f |\n", name.c_str(),
                rounds.rate(name) / kMiB, rounds.extra(name, 0) / kMiB,
                rounds.ratio(name, "socat -b 65536 into /dev/null"), rounds.extra(name, 1));
  }
  return 0;
}
