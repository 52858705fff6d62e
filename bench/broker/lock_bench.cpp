// How long the broker's longest packets keep the other connections out: each load runs against a
// broker in this process, whose lock times every hold in the holder's processor time, and
// reports the longest hold, the sections the packet took, the largest section's counted work,
// the whole packet's time and how long a client that connects meanwhile waits for its CONNACK.
// The tests bound the counted work; the times are only reported here.
//
//   broker_lock_bench [rounds]  (default 5; the table shows the medians)
//
// Loads: a client subscribes to 100,000 filters in packets of 50,000; it unsubscribes 1 MiB of
// filters (half of them held) at once; it ends with the subscriptions left; a SUBSCRIBE of
// 21,000 filters, 1,000 of which try every topic of a level, against 20,000 retained topics.

#include "../common/loopback.hpp"
#include "broker/accept_loop.hpp"
#include "broker/client_connection.hpp"
#include "broker/listener.hpp"
#include "mqtt/wire.hpp"
#include "runtime/runtime.hpp"

#include <netinet/tcp.h>
#include <poll.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtt::Bytes;

// The broker on its own runtime, as the program runs it, with its state in reach.
class Broker {
 public:
  Broker() {
    runtime_ = std::move(Runtime::create("broker-lock", 0, 0).value());
    auto strand = asio::make_strand(runtime_->executor());
    auto acceptor = broker::open_broker_listener(strand, "127.0.0.1", 0);
    port_ = acceptor.value().local_endpoint().port();
    auto [sender, receiver] = broker::make_stop_signal();
    stop_ = std::move(sender);
    asio::co_spawn(strand,
                   broker::broker_accept_loop(std::move(*acceptor), state_, std::move(receiver),
                                              runtime_->executor()),
                   asio::detached);
  }
  ~Broker() {
    stop_.send();
    stop_.wait_stopped(5s);
    runtime_->stop();
  }
  std::uint16_t port() const { return port_; }
  broker::SharedBrokerState& shared() { return *state_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<broker::SharedBrokerState> state_ = broker::new_broker_state();
  broker::StopSender stop_;
  std::uint16_t port_ = 0;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(bench::connect_loopback(port)) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const Bytes& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  // Reads exactly n bytes; false when the connection ends or nothing comes for a minute.
  bool read(std::size_t n) {
    std::vector<std::uint8_t> buffer(1 << 16);
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return false;
      const ssize_t got = ::recv(fd_, buffer.data(), std::min(buffer.size(), n), 0);
      if (got <= 0) return false;
      n -= std::size_t(got);
    }
    return true;
  }

 private:
  int fd_;
};

Bytes connect_packet(std::string_view id) {
  Bytes body;
  mqtt::put_mqtt_string(body, "MQTT");
  body.insert(body.end(), {4, 0x02, 0x00, 0x00});
  mqtt::put_mqtt_string(body, id);
  return mqtt::encode_packet(0x10, body);
}

Bytes filters_packet(std::uint8_t header, const std::vector<std::string>& filters) {
  Bytes body{0, 1};
  for (const auto& f : filters) {
    mqtt::put_mqtt_string(body, f);
    if (header == 0x82) body.push_back(0x00);
  }
  return mqtt::encode_packet(header, body);
}

std::unique_ptr<Client> connected(std::uint16_t port, std::string_view id) {
  auto c = std::make_unique<Client>(port);
  if (!c->send(connect_packet(id)) || !c->read(4)) return nullptr;
  return c;
}

bool settled(Client& c) {
  return c.send(Bytes{0xC0, 0x00}) && c.read(2);
}

std::vector<std::string> numbered(std::string_view pattern, int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format(fmt::runtime(pattern), i));
  return out;
}

struct Figures {
  double longest_hold_us = 0;
  double sections = 0;
  double largest_work = 0;
  double packet_ms = 0;
  double connack_ms = 0;  // a client connecting while the packet is handled
  bool complete = true;
};

// Runs body (which sends the packet and returns once its answer came) with the lock's holds
// timed, and meanwhile connects another client once the packet is under way.
Figures measure(Broker& broker, const std::function<bool()>& body) {
  auto& shared = broker.shared();
  {
    std::lock_guard lock(shared.lock);
    shared.state.section_work = {};
  }
  shared.lock.time_holds(true);
  const auto began = Clock::now();
  auto handled = std::async(std::launch::async, body);
  // Once the packet holds the lock in sections, or after a moment if it never does.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(shared.lock);
      if (shared.state.section_work.sections > 0) break;
    }
    std::this_thread::sleep_for(100us);
  }
  const auto asked = Clock::now();
  auto other = connected(broker.port(), "");
  const auto answered = Clock::now();
  Figures figures;
  figures.complete = handled.get() && other != nullptr;
  figures.packet_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  figures.connack_ms = std::chrono::duration<double, std::milli>(answered - asked).count();
  figures.longest_hold_us = double(shared.lock.longest_hold().count()) / 1000;
  shared.lock.time_holds(false);
  std::lock_guard lock(shared.lock);
  figures.sections = double(shared.state.section_work.sections);
  figures.largest_work = double(shared.state.section_work.largest);
  return figures;
}

// One round of every load, each figure in its place: subscribe, unsubscribe, leave, retained.
std::vector<Figures> round() {
  std::vector<Figures> out;
  {
    Broker broker;
    auto heavy = connected(broker.port(), "heavy");
    if (!heavy) return {};
    out.push_back(measure(broker, [&] {
      for (int from = 0; from < 100'000; from += 50'000)
        if (!heavy->send(filters_packet(0x82, numbered("s/{}/+/#", from, 50'000))) ||
            !heavy->read(mqtt::encode_packet(0x90, Bytes(2 + 50'000, 0)).size()))
          return false;
      return true;
    }));
    std::vector<std::string> filters;
    std::size_t bytes = 2;
    for (int i = 0; bytes < 1'000'000; ++i) {
      filters.push_back(i % 2 ? fmt::format("s/{}/+/#", i) : fmt::format("n/{}", i));
      bytes += 2 + filters.back().size();
    }
    out.push_back(measure(
        broker, [&] { return heavy->send(filters_packet(0xA2, filters)) && heavy->read(4); }));
    out.push_back(measure(broker, [&] {
      heavy.reset();
      for (int i = 0; i < 60'000; ++i) {
        {
          std::lock_guard lock(broker.shared().lock);
          if (broker.shared().state.subscriptions.empty()) return true;
        }
        std::this_thread::sleep_for(1ms);
      }
      return false;
    }));
  }
  {
    Broker broker;
    constexpr int kTopics = 20'000;
    auto pub = connected(broker.port(), "");
    Bytes stores;
    std::size_t expected = 0;
    for (int i = 0; i < kTopics; ++i) {
      const std::string topic = fmt::format("t/{}", i);
      Bytes body;
      mqtt::put_mqtt_string(body, topic);
      body.push_back(0x01);
      const Bytes packet = mqtt::encode_packet(0x31, body);
      stores.insert(stores.end(), packet.begin(), packet.end());
      expected += 2 + 2 + topic.size() + 1;
    }
    if (!pub || !pub->send(stores) || !settled(*pub)) return {};
    std::vector<std::string> filters = numbered("t/{}", 0, kTopics);
    const auto wide = numbered("t/+/x{}", 0, 1000);
    filters.insert(filters.end(), wide.begin(), wide.end());
    auto sub = connected(broker.port(), "");
    if (!sub) return {};
    out.push_back(measure(broker, [&] {
      return sub->send(filters_packet(0x82, filters)) &&
             sub->read(mqtt::encode_packet(0x90, Bytes(2 + filters.size(), 0)).size()) &&
             sub->read(expected);
    }));
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* names[] = {"subscribe 100,000", "unsubscribe 1 MiB", "end of the client",
                         "retained 20,000"};
  std::vector<std::vector<Figures>> all;
  for (int r = 0; r < rounds; ++r) {
    auto figures = round();
    if (figures.size() != std::size(names)) {
      std::fprintf(stderr, "round %d did not finish\n", r + 1);
      return 1;
    }
    all.push_back(std::move(figures));
  }
  fmt::print("section work limit {}, section budget {} us; median of {} rounds\n",
             broker::kSectionWorkLimit,
             std::chrono::duration_cast<std::chrono::microseconds>(broker::kSectionBudget).count(),
             rounds);
  fmt::print("{:<20} {:>14} {:>14} {:>9} {:>13} {:>11} {:>12}  {}\n", "load", "longest hold us",
             "max hold us", "sections", "largest work", "packet ms", "CONNACK ms", "complete");
  bool complete = true;
  for (std::size_t load = 0; load < std::size(names); ++load) {
    const auto column = [&](double Figures::*field) {
      std::vector<double> values;
      for (const auto& figures : all) values.push_back(figures[load].*field);
      return values;
    };
    const auto holds = column(&Figures::longest_hold_us);
    bool load_complete = true;
    for (const auto& figures : all) load_complete = load_complete && figures[load].complete;
    complete = complete && load_complete;
    fmt::print("{:<20} {:>14.0f} {:>14.0f} {:>9.0f} {:>13.0f} {:>11.1f} {:>12.2f}  {}\n",
               names[load], median(holds), *std::max_element(holds.begin(), holds.end()),
               median(column(&Figures::sections)), median(column(&Figures::largest_work)),
               median(column(&Figures::packet_ms)), median(column(&Figures::connack_ms)),
               load_complete ? "yes" : "NO");
  }
  return complete ? 0 : 1;
}
