// Our broker and the mosquitto broker side by side, each in a process of its own on 127.0.0.1,
// round by round: every round runs each load once on each broker (a fresh process per run), the
// order of the brokers turning from round to round, and the table shows the medians. Every
// delivery is counted and checked: a run is complete only when each message arrived exactly once
// at each of its subscribers, in the order its publisher sent it.
//
//   broker_bench [rounds [load]]  (default 3 rounds; load: part of a load's name to run it alone)
//   BROKER_BENCH_BEFORE=path      also runs an earlier build's broker_bench_server
//
// Loads: fan-in (8 publishers, 1 subscriber, one topic), fan-out (1 publisher, 50 subscribers),
// 1,000 subscribers on a topic each with one publisher going round them, 10,000 and 100,000
// subscriptions (half of them with a wildcard) over 100 subscribers, QoS 1 round trips (with the
// broker's processor time per trip, which other work on the machine does not stretch),
// connections per second, and the broker's resident memory per idle connection at 1,000 and
// 10,000 connections. Publishers keep at most kWindow messages ahead of what has arrived, so a
// broker is measured at the rate it sustains rather than by how much it can buffer.

#include "../common/loopback.hpp"
#include "mqtt/wire.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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
constexpr std::size_t kPayload = 16;  // publisher, sequence number, send time
// A run that has not finished by then stops sending; what arrived is measured and the run
// counts as incomplete.
constexpr auto kRunLimit = 20s;

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(tarnwick::bench::listen_loopback(port));
  return port;
}

// --- the broker processes ------------------------------------------------------------------

struct BrokerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;  // ours ends when its input ends
  std::string config_path;

  long rss_kib(const char* field = "VmRSS:") const {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
  }

  // The processor time the broker has used so far, user and system, in seconds.
  double cpu_seconds() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = end_of_name + 2;
    while (at < text.size()) {
      const auto space = text.find(' ', at);
      fields.push_back(text.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    if (fields.size() < 13) return 0;
    // Fields 14 and 15 of the file: utime and stime, in clock ticks.
    return double(std::stol(fields[11]) + std::stol(fields[12])) / double(::sysconf(_SC_CLK_TCK));
  }

  void stop() {
    if (pid < 0) return;
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdin_fd < 0) ::kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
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

int connect_to(std::uint16_t port) {
  const int fd = tarnwick::bench::connect_loopback(port);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct BrokerKind {
  std::string name;
  std::string server;  // our server's path; empty for mosquitto
};

std::optional<BrokerProcess> start_broker(const BrokerKind& kind, std::uint16_t port) {
  BrokerProcess p;
  if (kind.server.empty()) {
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
    if (posix_spawnp(&p.pid, "mosquitto", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  } else {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>(kind.server.c_str()), const_cast<char*>(port_text.c_str()),
                    nullptr};
    const int rc = posix_spawn(&p.pid, kind.server.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    p.stdin_fd = pipe_fds[1];
    if (rc != 0) return std::nullopt;
  }
  if (!wait_listening(port)) {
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

bool read_exact(int fd, std::size_t n, std::uint8_t* into = nullptr) {
  std::uint8_t buffer[4096];
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t r = ::recv(fd, into ? into + got : buffer, into ? n - got : std::min(sizeof buffer, n - got), 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// A client with its CONNACK and, for each group of filters, its SUBACK; -1 on failure.
int connect_client(std::uint16_t port, const std::string& id,
                   const std::vector<std::string>& filters = {}) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  Bytes body;
  tarnwick::mqtt::put_mqtt_string(body, "MQTT");
  body.insert(body.end(), {4, 0x02, 0x00, 0x00});  // level 4, clean session, no keep alive
  tarnwick::mqtt::put_mqtt_string(body, id);
  const Bytes connect = tarnwick::mqtt::encode_packet(0x10, body);
  if (!send_all(fd, connect.data(), connect.size()) || !read_exact(fd, 4)) {
    ::close(fd);
    return -1;
  }
  for (std::size_t from = 0; from < filters.size(); from += 1000) {
    const std::size_t to = std::min(filters.size(), from + 1000);
    Bytes sub{0x00, 0x01};
    for (std::size_t i = from; i < to; ++i) {
      tarnwick::mqtt::put_mqtt_string(sub, filters[i]);
      sub.push_back(0x00);
    }
    const Bytes packet = tarnwick::mqtt::encode_packet(0x82, sub);
    const std::size_t suback = tarnwick::mqtt::encode_packet(0x90, Bytes(2 + to - from, 0)).size();
    if (!send_all(fd, packet.data(), packet.size()) || !read_exact(fd, suback)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void append_publish(Bytes& out, std::string_view topic, std::uint32_t publisher,
                    std::uint32_t sequence, std::uint64_t sent, std::uint8_t header = 0x30,
                    std::uint16_t packet_id = 0) {
  const std::size_t body = 2 + topic.size() + (header & 0x06 ? 2 : 0) + kPayload;
  out.push_back(header);
  for (std::size_t left = body;;) {  // the remaining length
    std::uint8_t byte = left & 0x7F;
    left >>= 7;
    out.push_back(left ? byte | 0x80 : byte);
    if (!left) break;
  }
  tarnwick::mqtt::put_mqtt_string(out, topic);
  if (header & 0x06) out.insert(out.end(), {std::uint8_t(packet_id >> 8), std::uint8_t(packet_id)});
  std::uint8_t payload[kPayload];
  std::memcpy(payload, &publisher, 4);
  std::memcpy(payload + 4, &sequence, 4);
  std::memcpy(payload + 8, &sent, 8);
  out.insert(out.end(), payload, payload + kPayload);
}

// Parses the deliveries of one subscriber connection; each publisher's numbers must rise.
struct Receiver {
  int fd = -1;
  Bytes pending;
  std::vector<std::int64_t> last;  // per publisher, the last number seen
  bool in_order = true;
  std::uint64_t received = 0;

  bool pump(std::vector<std::uint32_t>& latencies_ns) {
    thread_local std::vector<std::uint8_t> buffer(256 * 1024);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
    std::size_t at = 0;
    const std::uint64_t now = now_ns();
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
      if (publisher >= last.size() || std::int64_t(sequence) <= last[publisher])
        in_order = false;
      else
        last[publisher] = sequence;
      if (latencies_ns.size() < 4'000'000)
        latencies_ns.push_back(std::uint32_t(std::min<std::uint64_t>(now - sent, UINT32_MAX)));
      ++received;
      at = cursor + *length;
    }
    pending.erase(pending.begin(), pending.begin() + long(at));
    return true;
  }
};

struct Result {
  double rate = 0;    // deliveries per second, round trips per second, connections per second
  double extra = 0;   // p99 latency in microseconds, or KiB per connection
  bool complete = false;
};

// A routing load: subscribers with their filters, publishers with the topics they go round, and
// how many deliveries each message makes.
struct Routing {
  int publishers;
  std::vector<std::vector<std::string>> subscriber_filters;
  std::vector<std::vector<std::string>> publisher_topics;
  std::uint32_t per_publisher;
  std::uint64_t copies;  // deliveries per message
};

Result run_routing(std::uint16_t port, const Routing& load) {
  Result result;
  std::vector<std::unique_ptr<Receiver>> receivers;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t s = 0; s < load.subscriber_filters.size(); ++s) {
    auto r = std::make_unique<Receiver>();
    r->fd = connect_client(port, fmt::format("sub{}", s), load.subscriber_filters[s]);
    if (r->fd < 0) return result;
    r->last.assign(std::size_t(load.publishers), -1);
    epoll_event event{EPOLLIN, {.ptr = r.get()}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, r->fd, &event);
    receivers.push_back(std::move(r));
  }
  std::vector<int> publisher_fds;
  for (int p = 0; p < load.publishers; ++p) {
    publisher_fds.push_back(connect_client(port, fmt::format("pub{}", p)));
    if (publisher_fds.back() < 0) return result;
  }

  const std::uint64_t expected = std::uint64_t(load.publishers) * load.per_publisher * load.copies;
  std::atomic<std::uint64_t> sent_messages{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> out_of_time{false};
  std::vector<std::uint32_t> latencies;

  const auto start = Clock::now();
  auto last_receipt = start;
  std::thread reader([&] {
    auto last_progress = Clock::now();
    epoll_event events[64];
    while (delivered < expected && !failed) {
      const int n = ::epoll_wait(epoll, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        auto* r = static_cast<Receiver*>(events[i].data.ptr);
        const std::uint64_t before = r->received;
        if (!r->pump(latencies)) failed = true;
        delivered.fetch_add(r->received - before, std::memory_order_release);
      }
      if (n > 0) {
        last_receipt = last_progress = Clock::now();
      } else if (Clock::now() - last_progress > 5s) {
        failed = true;  // messages were lost: nothing more is coming
      }
      if (out_of_time && delivered == sent_messages * load.copies) break;
    }
  });

  std::vector<std::thread> senders;
  for (int p = 0; p < load.publishers; ++p) {
    senders.emplace_back([&, p] {
      const auto& topics = load.publisher_topics[std::size_t(p)];
      Bytes batch;
      for (std::uint32_t sequence = 0; sequence < load.per_publisher && !failed;) {
        while ((sent_messages.load(std::memory_order_acquire) * load.copies -
                delivered.load(std::memory_order_acquire)) > kWindow * load.copies &&
               !failed)
          std::this_thread::yield();
        if (Clock::now() - start > kRunLimit) {
          out_of_time = true;
          break;
        }
        const std::uint32_t count = std::min<std::uint32_t>(kBatch, load.per_publisher - sequence);
        batch.clear();
        const std::uint64_t sent = now_ns();
        for (std::uint32_t i = 0; i < count; ++i)
          append_publish(batch, topics[(sequence + i) % topics.size()], std::uint32_t(p),
                         sequence + i, sent);
        sent_messages.fetch_add(count, std::memory_order_release);
        if (!send_all(publisher_fds[std::size_t(p)], batch.data(), batch.size())) failed = true;
        sequence += count;
      }
    });
  }
  for (auto& t : senders) t.join();
  reader.join();

  bool in_order = true;
  for (auto& r : receivers) in_order = in_order && r->in_order;
  result.complete = !failed && !out_of_time && delivered == expected && in_order;
  const double seconds = std::chrono::duration<double>(last_receipt - start).count();
  result.rate = seconds > 0 ? double(delivered) / seconds : 0;
  if (!latencies.empty()) {
    const std::size_t k = latencies.size() * 99 / 100;
    std::nth_element(latencies.begin(), latencies.begin() + long(k), latencies.end());
    result.extra = latencies[k] / 1000.0;
  }
  for (int fd : publisher_fds) ::close(fd);
  for (auto& r : receivers) ::close(r->fd);
  ::close(epoll);
  return result;
}

// One publisher at QoS 1 waiting for each PUBACK; a subscriber counts what arrives. Besides the
// rate, the broker's processor time per round trip, which a busy machine does not stretch.
Result run_qos1(std::uint16_t port, const BrokerProcess& broker) {
  constexpr std::uint32_t kTrips = 20'000;
  Result result;
  const int sub = connect_client(port, "sub", {"q/t"});
  const int pub = connect_client(port, "pub");
  if (sub < 0 || pub < 0) return result;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    Receiver r;
    r.fd = sub;
    r.last.assign(1, -1);
    std::vector<std::uint32_t> ignored;
    while (!stop) {
      pollfd p{sub, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && !r.pump(ignored)) break;
      received = r.received;
      if (!r.in_order) break;
    }
  });
  const double cpu_before = broker.cpu_seconds();
  const auto start = Clock::now();
  Bytes packet;
  std::uint32_t trips = 0;
  for (; trips < kTrips && Clock::now() - start < kRunLimit; ++trips) {
    packet.clear();
    append_publish(packet, "q/t", 0, trips, now_ns(), 0x32, std::uint16_t(trips % 65535 + 1));
    std::uint8_t ack[4];
    if (!send_all(pub, packet.data(), packet.size()) || !read_exact(pub, 4, ack) || ack[0] != 0x40)
      break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto deadline = Clock::now() + 5s;
  while (received < trips && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop = true;
  reader.join();
  result.rate = trips / seconds;
  if (trips > 0) result.extra = (broker.cpu_seconds() - cpu_before) * 1e6 / trips;
  result.complete = trips == kTrips && received == kTrips;
  ::close(sub);
  ::close(pub);
  return result;
}

// Four threads connecting, taking their CONNACK and closing, for two seconds.
Result run_connections(std::uint16_t port) {
  Result result;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; Clock::now() - start < 2s; ++i) {
        const int fd = connect_client(port, fmt::format("c{}-{}", t, i));
        if (fd < 0) {
          failed = true;
          return;
        }
        ::close(fd);
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  result.rate = double(done) / std::chrono::duration<double>(Clock::now() - start).count();
  result.complete = !failed;
  return result;
}

// The broker's resident memory per connection that has sent its CONNECT and nothing since.
Result run_idle(std::uint16_t port, const BrokerProcess& broker, int connections) {
  Result result;
  std::this_thread::sleep_for(200ms);
  const long before = broker.rss_kib();
  std::vector<int> fds;
  bool complete = true;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_client(port, fmt::format("idle{}", i));
    if (fd < 0) {
      complete = false;
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long after = broker.rss_kib();
  result.extra = fds.empty() ? 0 : double(after - before) / double(fds.size());
  result.rate = after / 1024.0;  // the broker's whole resident memory, MiB
  result.complete = complete;
  for (int fd : fds) ::close(fd);
  return result;
}

std::vector<std::string> one_topic(const std::string& topic) { return {topic}; }

// Subscriber s holds `per_subscriber` filters, every other one with a wildcard; topic (s, k) is
// matched by exactly one of them. The publisher goes round all topics, subscriber by subscriber.
Routing many_subscriptions(int subscribers, int per_subscriber, std::uint32_t messages) {
  Routing load{1, {}, {{}}, messages, 1};
  for (int s = 0; s < subscribers; ++s) {
    std::vector<std::string> filters;
    for (int k = 0; k < per_subscriber; ++k)
      filters.push_back(k % 2 ? fmt::format("w/{}/{}/+", s, k) : fmt::format("w/{}/{}/x", s, k));
    load.subscriber_filters.push_back(std::move(filters));
  }
  for (int k = 0; k < per_subscriber; ++k)
    for (int s = 0; s < subscribers; ++s) load.publisher_topics[0].push_back(fmt::format("w/{}/{}/x", s, k));
  return load;
}

struct Load {
  std::string name;
  std::string unit;
  std::function<Result(std::uint16_t, const BrokerProcess&)> run;
};

std::vector<Load> loads() {
  std::vector<Load> all;
  {
    Routing fan_in{8, {one_topic("bench/t")}, {}, 100'000, 1};
    for (int p = 0; p < 8; ++p) fan_in.publisher_topics.push_back(one_topic("bench/t"));
    all.push_back({"fan-in 8->1", "msg/s", [fan_in](std::uint16_t port, const BrokerProcess&) {
                     return run_routing(port, fan_in);
                   }});
  }
  {
    Routing fan_out{1, {}, {one_topic("bench/t")}, 20'000, 50};
    for (int s = 0; s < 50; ++s) fan_out.subscriber_filters.push_back(one_topic("bench/t"));
    all.push_back({"fan-out 1->50", "msg/s", [fan_out](std::uint16_t port, const BrokerProcess&) {
                     return run_routing(port, fan_out);
                   }});
  }
  {
    Routing own{1, {}, {{}}, 200'000, 1};
    for (int s = 0; s < 1000; ++s) {
      own.subscriber_filters.push_back(one_topic(fmt::format("c/{}", s)));
      own.publisher_topics[0].push_back(fmt::format("c/{}", s));
    }
    all.push_back({"1,000 own topics", "msg/s", [own](std::uint16_t port, const BrokerProcess&) {
                     return run_routing(port, own);
                   }});
  }
  const Routing ten_k = many_subscriptions(100, 100, 100'000);
  all.push_back({"10,000 subs", "msg/s", [ten_k](std::uint16_t port, const BrokerProcess&) {
                   return run_routing(port, ten_k);
                 }});
  const Routing hundred_k = many_subscriptions(100, 1000, 100'000);
  all.push_back({"100,000 subs", "msg/s", [hundred_k](std::uint16_t port, const BrokerProcess&) {
                   return run_routing(port, hundred_k);
                 }});
  all.push_back({"QoS 1 round trips", "trips/s, CPU us per trip",
                 [](std::uint16_t port, const BrokerProcess& broker) {
                   return run_qos1(port, broker);
                 }});
  all.push_back({"connections", "conn/s",
                 [](std::uint16_t port, const BrokerProcess&) { return run_connections(port); }});
  for (int n : {1000, 10'000})
    all.push_back({fmt::format("idle {}", n), "KiB/conn",
                   [n](std::uint16_t port, const BrokerProcess& broker) {
                     return run_idle(port, broker, n);
                   }});
  return all;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // 10,000 idle connections need as many descriptors here and in the brokers started from here.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::vector<BrokerKind> brokers{{"tarnwick", BROKER_BENCH_SERVER}, {"mosquitto", ""}};
  if (const char* before = std::getenv("BROKER_BENCH_BEFORE")) brokers.push_back({"before", before});

  fmt::print("{:<18} {:<10} {:>12} {:>12} {:>9}  (median of {} rounds)\n", "load", "broker",
             "rate", "p99|KiB|CPU", "complete", rounds);
  bool all_complete = true;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Load& load : loads()) {
    if (!only.empty() && load.name.find(only) == std::string::npos) continue;
    std::vector<std::vector<Result>> results(brokers.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < brokers.size(); ++i) {
        const std::size_t b = (i + std::size_t(round)) % brokers.size();  // rotated order
        const std::uint16_t port = free_port();
        auto broker = start_broker(brokers[b], port);
        if (!broker) {
          fmt::print(stderr, "could not start {}\n", brokers[b].name);
          return 2;
        }
        results[b].push_back(load.run(port, *broker));
        broker->stop();
      }
    }
    std::vector<double> rates(brokers.size()), extras(brokers.size());
    for (std::size_t b = 0; b < brokers.size(); ++b) {
      std::vector<double> r, e;
      bool complete = true;
      for (const Result& result : results[b]) {
        r.push_back(result.rate);
        e.push_back(result.extra);
        complete = complete && result.complete;
      }
      rates[b] = median(r);
      extras[b] = median(e);
      fmt::print("{:<18} {:<10} {:>12.0f} {:>12.1f} {:>9}  {}\n", load.name, brokers[b].name,
                 rates[b], extras[b], complete ? "yes" : "NO",
                 load.unit == "KiB/conn" ? "MiB total, KiB per connection" : load.unit);
      all_complete = all_complete && (complete || brokers[b].name == "before");
    }
    const bool memory = load.unit == "KiB/conn";
    const double ours = memory ? extras[0] : rates[0];
    const double theirs = memory ? extras[1] : rates[1];
    fmt::print("{:<18} tarnwick/mosquitto: {:.2f}\n\n", load.name, theirs > 0 ? ours / theirs : 0);
    std::fflush(stdout);
  }
  return all_complete ? 0 : 1;
}
