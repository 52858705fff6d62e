// Our broker and the mosquitto broker side by side, each in a process of its own on 127.0.0.1,
// under the same two QoS 0 loads of small pre-encoded PUBLISH packets:
//   fan-in:  8 publishers -> 1 subscriber
//   fan-out: 1 publisher  -> 50 subscribers
// For each: messages delivered per second, 99th-percentile latency from send to receipt, the
// broker's peak resident memory, and whether every message arrived exactly once.
//
// Publishers keep at most kWindow messages ahead of their slowest receiver, so both brokers are
// measured at the rate they sustain rather than by how much they can buffer.

#include "mqtt/wire.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tarnwick::mqtt::Bytes;

constexpr std::uint64_t kWindow = 2000;
constexpr int kBatch = 32;
constexpr std::string_view kTopic = "bench/t";
constexpr std::size_t kPayload = 16;  // publisher id, sequence number, send time
constexpr int kRuns = 3;

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// --- the broker processes ------------------------------------------------------------------

struct BrokerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;  // ours ends when its input ends
  std::string name;
  std::string config_path;

  long peak_rss_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  void stop() {
    if (pid < 0) return;
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdin_fd < 0) ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid >= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!config_path.empty()) ::unlink(config_path.c_str());
  }
};

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<BrokerProcess> start_ours(std::uint16_t port) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>(BROKER_BENCH_SERVER), const_cast<char*>(port_text.c_str()),
                  nullptr};
  BrokerProcess p;
  p.name = "tarnwick";
  const int rc = posix_spawn(&p.pid, BROKER_BENCH_SERVER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  p.stdin_fd = pipe_fds[1];
  if (rc != 0 || !wait_listening(port)) {
    p.stop();
    return std::nullopt;
  }
  return p;
}

std::optional<BrokerProcess> start_mosquitto(std::uint16_t port) {
  BrokerProcess p;
  p.name = "mosquitto";
  p.config_path = fmt::format("/tmp/broker-bench-{}-{}.conf", ::getpid(), port);
  {
    std::ofstream conf(p.config_path);
    conf << "listener " << port << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "max_queued_messages 0\n"
         << "log_dest none\n";
  }
  char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"),
                  const_cast<char*>(p.config_path.c_str()), nullptr};
  if (posix_spawnp(&p.pid, "mosquitto", nullptr, nullptr, argv, environ) != 0 ||
      !wait_listening(port)) {
    p.stop();
    return std::nullopt;
  }
  return p;
}

// --- raw MQTT 3.1.1 clients ----------------------------------------------------------------

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool read_exact(int fd, std::size_t n) {
  std::uint8_t buffer[64];
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got), 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

int connect_client(std::uint16_t port, const std::string& id, bool subscribe) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes body;
  tarnwick::mqtt::put_mqtt_string(body, "MQTT");
  body.insert(body.end(), {4, 0x02, 0x00, 0x00});  // level 4, clean session, no keep alive
  tarnwick::mqtt::put_mqtt_string(body, id);
  const Bytes connect = tarnwick::mqtt::encode_packet(0x10, body);
  if (!send_all(fd, connect.data(), connect.size()) || !read_exact(fd, 4)) return -1;
  if (subscribe) {
    Bytes sub{0x00, 0x01};
    tarnwick::mqtt::put_mqtt_string(sub, kTopic);
    sub.push_back(0x00);
    const Bytes packet = tarnwick::mqtt::encode_packet(0x82, sub);
    if (!send_all(fd, packet.data(), packet.size()) || !read_exact(fd, 5)) return -1;
  }
  return fd;
}

// kBatch PUBLISH packets encoded once; each send patches only the numbers in their payloads.
struct Batch {
  Bytes bytes;
  std::vector<std::size_t> payload_at;

  explicit Batch(std::uint32_t publisher) {
    for (int i = 0; i < kBatch; ++i) {
      Bytes body;
      tarnwick::mqtt::put_mqtt_string(body, kTopic);
      const std::size_t offset = body.size();
      body.resize(offset + kPayload, 0);
      std::memcpy(body.data() + offset, &publisher, 4);
      const Bytes packet = tarnwick::mqtt::encode_packet(0x30, body);
      payload_at.push_back(bytes.size() + (packet.size() - body.size()) + offset);
      bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
  }

  void stamp(int index, std::uint32_t sequence, std::uint64_t sent) {
    std::memcpy(bytes.data() + payload_at[index] + 4, &sequence, 4);
    std::memcpy(bytes.data() + payload_at[index] + 8, &sent, 8);
  }
};

// Parses the deliveries of one subscriber connection.
struct Receiver {
  int fd = -1;
  Bytes pending;
  std::vector<std::uint32_t> next_sequence;  // per publisher: every message once, in order
  bool in_order = true;
  std::atomic<std::uint64_t> received{0};

  // Returns false when the connection ended.
  bool pump(std::vector<std::uint32_t>& latencies_ns,
            std::vector<std::atomic<std::uint64_t>>* per_publisher) {
    std::uint8_t buffer[256 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    pending.insert(pending.end(), buffer, buffer + n);
    std::size_t at = 0;
    const std::uint64_t now = now_ns();
    std::uint64_t count = 0;
    while (true) {
      std::size_t cursor = at + 1;
      if (cursor >= pending.size()) break;
      const auto length = tarnwick::mqtt::read_varint(pending, cursor);
      if (!length || cursor + *length > pending.size()) break;
      const std::size_t topic_length = std::size_t(pending[cursor]) << 8 | pending[cursor + 1];
      const std::uint8_t* payload = pending.data() + cursor + 2 + topic_length;
      std::uint32_t publisher, sequence;
      std::uint64_t sent;
      std::memcpy(&publisher, payload, 4);
      std::memcpy(&sequence, payload + 4, 4);
      std::memcpy(&sent, payload + 8, 8);
      if (publisher >= next_sequence.size() || next_sequence[publisher] != sequence)
        in_order = false;
      else
        ++next_sequence[publisher];
      latencies_ns.push_back(std::uint32_t(std::min<std::uint64_t>(now - sent, UINT32_MAX)));
      if (per_publisher && publisher < per_publisher->size())
        (*per_publisher)[publisher].fetch_add(1, std::memory_order_relaxed);
      ++count;
      at = cursor + *length;
    }
    pending.erase(pending.begin(), pending.begin() + long(at));
    received.fetch_add(count, std::memory_order_release);
    return true;
  }
};

struct Result {
  double messages_per_second = 0;
  double p99_us = 0;
  long peak_rss_kib = 0;
  bool complete = false;
};

// Runs publishers -> subscribers once against a broker on port.
Result run_load(std::uint16_t port, int publishers, int subscribers, std::uint32_t per_publisher) {
  Result result;
  std::vector<std::unique_ptr<Receiver>> receivers;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int s = 0; s < subscribers; ++s) {
    auto r = std::make_unique<Receiver>();
    r->fd = connect_client(port, fmt::format("sub{}", s), true);
    if (r->fd < 0) return result;
    r->next_sequence.assign(std::size_t(publishers), 0);
    epoll_event event{EPOLLIN, {.ptr = r.get()}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, r->fd, &event);
    receivers.push_back(std::move(r));
  }
  std::vector<int> publisher_fds;
  for (int p = 0; p < publishers; ++p) {
    publisher_fds.push_back(connect_client(port, fmt::format("pub{}", p), false));
    if (publisher_fds.back() < 0) return result;
  }

  // Per publisher, how many of its messages the slowest subscriber has (fan-in has one
  // subscriber; fan-out has one publisher, whose count is the minimum over subscribers).
  const std::size_t publisher_count = std::size_t(publishers);
  std::vector<std::atomic<std::uint64_t>> delivered(publisher_count);
  const std::uint64_t expected =
      std::uint64_t(publishers) * per_publisher * std::uint64_t(subscribers);
  std::atomic<bool> failed{false};
  std::vector<std::uint32_t> latencies;
  latencies.reserve(expected);

  const auto start = Clock::now();
  auto last_receipt = start;
  std::thread reader([&] {
    std::uint64_t total = 0;
    auto last_progress = Clock::now();
    epoll_event events[64];
    while (total < expected && !failed) {
      const int n = ::epoll_wait(epoll, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        auto* r = static_cast<Receiver*>(events[i].data.ptr);
        const std::uint64_t before = r->received;
        if (!r->pump(latencies, publishers > 1 ? &delivered : nullptr)) failed = true;
        total += r->received - before;
      }
      if (publishers == 1) {
        std::uint64_t slowest = UINT64_MAX;
        for (auto& r : receivers) slowest = std::min<std::uint64_t>(slowest, r->received);
        delivered[0].store(slowest, std::memory_order_release);
      }
      if (n > 0) {
        last_receipt = last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 5s) {
        failed = true;  // messages were lost: nothing more is coming
      }
    }
  });

  std::vector<std::thread> senders;
  for (int p = 0; p < publishers; ++p) {
    senders.emplace_back([&, p] {
      Batch batch{std::uint32_t(p)};
      for (std::uint32_t sequence = 0; sequence < per_publisher && !failed;) {
        while (sequence - delivered[std::size_t(p)].load(std::memory_order_acquire) > kWindow &&
               !failed)
          std::this_thread::yield();
        const int count = int(std::min<std::uint32_t>(kBatch, per_publisher - sequence));
        const std::uint64_t sent = now_ns();
        for (int i = 0; i < count; ++i) batch.stamp(i, sequence + std::uint32_t(i), sent);
        const std::size_t size = batch.bytes.size() / kBatch * std::size_t(count);
        if (!send_all(publisher_fds[std::size_t(p)], batch.bytes.data(), size)) failed = true;
        sequence += std::uint32_t(count);
      }
    });
  }
  for (auto& t : senders) t.join();
  reader.join();

  std::uint64_t total = 0;
  bool in_order = true;
  for (auto& r : receivers) {
    total += r->received;
    in_order = in_order && r->in_order;
  }
  result.complete = !failed && total == expected && in_order;
  const double seconds = std::chrono::duration<double>(last_receipt - start).count();
  result.messages_per_second = seconds > 0 ? double(total) / seconds : 0;
  if (!latencies.empty()) {
    const std::size_t k = latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), latencies.begin() + long(k), latencies.end());
    result.p99_us = latencies[k] / 1000.0;
  }
  for (int fd : publisher_fds) ::close(fd);
  for (auto& r : receivers) ::close(r->fd);
  ::close(epoll);
  return result;
}

struct Load {
  const char* name;
  int publishers;
  int subscribers;
  std::uint32_t per_publisher;
};

Result measure(bool ours, const Load& load) {
  std::vector<Result> runs;
  long peak = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::uint16_t port = free_port();
    auto broker = ours ? start_ours(port) : start_mosquitto(port);
    if (!broker) {
      fmt::print(stderr, "could not start {}\n", ours ? "our broker" : "mosquitto");
      return {};
    }
    Result r = run_load(port, load.publishers, load.subscribers, load.per_publisher);
    peak = std::max(peak, broker->peak_rss_kib());
    broker->stop();
    runs.push_back(r);
  }
  // The median run by throughput; every run must have been complete.
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) {
    return a.messages_per_second < b.messages_per_second;
  });
  Result median = runs[runs.size() / 2];
  median.complete =
      std::all_of(runs.begin(), runs.end(), [](const Result& r) { return r.complete; });
  median.peak_rss_kib = peak;
  return median;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const Load loads[] = {
      {"fan-in 8->1", 8, 1, 100'000},
      {"fan-out 1->50", 1, 50, 20'000},
  };
  fmt::print("{:<15} {:<10} {:>14} {:>10} {:>10} {:>9}\n", "load", "broker", "msgs/s", "p99 us",
             "peak MiB", "complete");
  bool all_complete = true;
  for (const Load& load : loads) {
    const Result ours = measure(true, load);
    const Result theirs = measure(false, load);
    for (const auto& [name, r] : {std::pair{"tarnwick", ours}, std::pair{"mosquitto", theirs}}) {
      fmt::print("{:<15} {:<10} {:>14.0f} {:>10.1f} {:>10.1f} {:>9}\n", load.name, name,
                 r.messages_per_second, r.p99_us, r.peak_rss_kib / 1024.0,
                 r.complete ? "yes" : "NO");
      all_complete = all_complete && r.complete;
    }
    fmt::print(
        "{:<15} throughput ratio tarnwick/mosquitto: {:.2f}\n\n", load.name,
        theirs.messages_per_second > 0 ? ours.messages_per_second / theirs.messages_per_second : 0);
  }
  return all_complete ? 0 : 1;
}
