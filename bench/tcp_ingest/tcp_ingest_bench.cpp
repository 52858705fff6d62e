// A local peer floods a TCP client session whose page has stopped taking events, and, in the
// same run, floods socat reading into /dev/null. Prints both ingest rates, their ratio, and the
// resident memory of this process sampled while the session ingests.
//
//   bench_tcp_ingest [seconds per run, default 3]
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono;

class StalledSink : public tarnwick::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  std::size_t backlog() const override { return std::size_t{1} << 30; }
};

// Listens on 127.0.0.1; serves one connection per run, writing zeros for the run's duration.
class Flood {
 public:
  Flood() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Flood() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Accepts one client and floods it for duration; returns the bytes it took.
  std::uint64_t serve(seconds duration) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return 0;
    std::vector<char> block(64 * 1024, 0);
    std::uint64_t sent = 0;
    auto end = steady_clock::now() + duration;
    while (steady_clock::now() < end) {
      ssize_t n = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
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

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double run_socat(Flood& flood, seconds duration) {
  std::string target = fmt::format("TCP:127.0.0.1:{}", flood.port());
  std::vector<std::string> args{"/usr/bin/socat", "-u", target, "OPEN:/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  std::uint64_t bytes = flood.serve(duration);
  // socat ends at the end of the stream; make sure it does not outlive the run.
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return static_cast<double>(bytes) / duration.count();
}

double run_session(Flood& flood, seconds duration, long& rss_start, long& rss_warm, long& rss_max,
                   long& rss_end) {
  auto runtime = tarnwick::Runtime::create("bench-io", 2, 1);
  if (!runtime) return 0;
  tarnwick::AppState state(std::move(*runtime));
  StalledSink sink;
  std::atomic<bool> sampling{true};
  rss_start = resident_kib();
  rss_max = rss_start;
  std::thread sampler([&] {
    auto warm_at = steady_clock::now() + 1s;
    rss_warm = 0;
    while (sampling) {
      long now = resident_kib();
      rss_max = std::max(rss_max, now);
      if (rss_warm == 0 && steady_clock::now() >= warm_at) rss_warm = now;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto opened = tarnwick::session::open_session(
      sink, state, "ingest", tarnwick::TcpClientConfig{"127.0.0.1", flood.port()});
  std::uint64_t bytes = opened ? flood.serve(duration) : 0;
  std::this_thread::sleep_for(200ms);  // the session reads what is still in flight
  sampling = false;
  sampler.join();
  rss_end = resident_kib();
  return static_cast<double>(bytes) / duration.count();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
  Flood flood;
  double socat_rate = run_socat(flood, duration);
  long rss_start = 0, rss_warm = 0, rss_max = 0, rss_end = 0;
  double ours = run_session(flood, duration, rss_start, rss_warm, rss_max, rss_end);
  std::printf("socat into /dev/null:        %8.1f MiB/s\n", socat_rate / (1 << 20));
  std::printf("TCP client session, stalled: %8.1f MiB/s\n", ours / (1 << 20));
  std::printf("ratio:                        %8.2f (target >= 0.5)\n",
              socat_rate > 0 ? ours / socat_rate : 0.0);
  std::printf(
      "resident memory during ingest: before %ld KiB, after 1 s %ld KiB, max %ld KiB, "
      "end %ld KiB\n",
      rss_start, rss_warm, rss_max, rss_end);
  return 0;
}
