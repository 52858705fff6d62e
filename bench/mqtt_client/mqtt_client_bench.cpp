// Our MQTT session beside mosquitto's own clients, on one mosquitto on 127.0.0.1, QoS 0:
//
//   receive: a flood of N messages from four mosquitto_pub at once reaches our session (subscribed,
//   frames taken
//            off its frame channel as the event pump would) and mosquitto_sub at the same time.
//            Each side's rate is N over the time from the flood's start to its last message;
//            frames the session had to drop for a full frame channel are counted exactly.
//   publish: N Publish commands through the session's command channel (what mqtt_publish does),
//            against mosquitto_pub -l publishing the same N lines; each side's rate is N over
//            the time until a mosquitto_sub has received all of them.
//
// Results are printed as messages per second and as the ratio ours / mosquitto's.

#include "peers.hpp"
#include "protocol/mqtt/mqtt_session.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

constexpr int kPublishers = 4;

// One MQTT session on a runtime of its own, with its channels held by the bench.
struct BenchSession {
  explicit BenchSession(unsigned short port) {
    runtime = std::move(*Runtime::create("quillmoor-io", 2, 2));
    auto made = session::new_session_emitter("bench");
    frames = std::move(made.frames);
    states = std::move(made.states);
    dropped = made.dropped_frames;
    auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
    commands = std::move(tx);
    MqttConfig config{"127.0.0.1", port, "bench-session", "", "", true};
    asio::co_spawn(asio::make_strand(runtime->io()),
                   mqtt_client::run_mqtt_session(std::move(made.emitter), std::move(config),
                                                 std::move(rx), {runtime.get()}),
                   [ended = ended](std::exception_ptr) { *ended = true; });
  }
  ~BenchSession() {
    commands.reset();
    eventually([&] { return ended->load(); }, 5s);
    runtime->stop();
  }

  bool wait_state(SessionState want) {
    return eventually(
        [&] {
          auto got = states.try_receive();
          return got.item && got.item->state == want;
        },
        5s);
  }

  std::unique_ptr<Runtime> runtime;
  session::Receiver<FrameEvent> frames;
  session::Receiver<StateEvent> states;
  session::DroppedCounter dropped;
  session::CommandSender commands;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

std::vector<std::string> tool(const std::string& name, unsigned short port,
                              std::vector<std::string> args) {
  std::vector<std::string> argv{name, "-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

double rate(std::size_t n, Clock::duration d) {
  return double(n) / std::chrono::duration<double>(d).count();
}

// A file of n lines, one message each for mosquitto_pub -l.
std::string lines_file(const TempDir& dir, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("message {:08}\n", i);
  const std::string path = dir.file("lines");
  write_file(path, text);
  return path;
}

// Starts mosquitto_sub for n messages and waits until the broker has its subscription.
Process counting_sub(Mosquitto& broker, const TempDir& dir, const std::string& topic, std::size_t n,
                     const std::string& id) {
  Process sub(tool("mosquitto_sub", broker.port(),
                   {"-t", topic, "-C", std::to_string(n), "-W", "120", "-i", id}),
              dir.file(id + ".out"));
  broker.wait_log("Sending SUBACK to " + id, 5s);
  return sub;
}

void receive_bench(std::size_t n) {
  Mosquitto broker;
  TempDir dir;
  const std::string lines = lines_file(dir, n / kPublishers);
  n = n / kPublishers * kPublishers;
  BenchSession s(broker.port());
  if (!s.wait_state(SessionState::Connected)) return fmt::print("session did not connect\n");
  auto [reply, answer] = session::make_reply<session::DoneResult>();
  session::SessionCommand subscribe = session::Subscribe{"flood", 0, std::move(reply)};
  s.commands.try_send(subscribe);
  broker.wait_log("Sending SUBACK to bench-session", 5s);
  Process sub = counting_sub(broker, dir, "flood", n, "bench-sub");

  // mosquitto_pub -l reads the messages from standard input; several of them at once make a
  // flood faster than one subscriber takes it.
  std::vector<Process> publishers;
  const auto start = Clock::now();
  for (int i = 0; i < kPublishers; ++i) {
    const std::string script =
        fmt::format("exec mosquitto_pub -h 127.0.0.1 -p {} -t flood -l -i flood-{} < {}",
                    broker.port(), i, lines);
    publishers.emplace_back(std::vector<std::string>{"sh", "-c", script},
                            dir.file(fmt::format("pub{}.out", i)));
  }

  std::size_t received = 0;
  Clock::time_point last_frame = start, sub_done{};
  const auto limit = start + 120s;
  while (Clock::now() < limit) {
    auto got = s.frames.try_receive();
    if (got.item) {
      if (got.item->direction == FrameDirection::Rx) {
        ++received;
        last_frame = Clock::now();
      }
      continue;
    }
    if (sub_done == Clock::time_point{} && !sub.running()) sub_done = Clock::now();
    const std::uint64_t dropped = s.dropped->load();
    if (received + dropped >= n && sub_done != Clock::time_point{}) break;
    if (sub_done != Clock::time_point{} && Clock::now() - last_frame > 3s) break;
    std::this_thread::sleep_for(100us);
  }
  const std::uint64_t dropped = s.dropped->load();
  const double ours = rate(received + dropped, last_frame - start);
  const double theirs = rate(n, sub_done - start);
  fmt::print(
      "receive  {} messages: session {} frames + {} dropped ({} missing), {:.0f} msg/s; "
      "mosquitto_sub {:.0f} msg/s; ratio {:.2f}\n",
      n, received, dropped, n - std::min<std::size_t>(n, received + dropped), ours, theirs,
      ours / theirs);
}

void publish_bench(std::size_t n) {
  Mosquitto broker;
  TempDir dir;
  const std::string lines = lines_file(dir, n);

  // mosquitto_pub -l: N lines to a topic, timed until a subscriber has them all.
  Process sub = counting_sub(broker, dir, "theirs", n, "count-theirs");
  const auto theirs_start = Clock::now();
  Process pub({"sh", "-c",
               fmt::format("exec mosquitto_pub -h 127.0.0.1 -p {} -t theirs -l < {}", broker.port(),
                           lines)},
              dir.file("pub.out"));
  sub.wait(120s);
  const auto theirs_time = Clock::now() - theirs_start;

  BenchSession s(broker.port());
  if (!s.wait_state(SessionState::Connected)) return fmt::print("session did not connect\n");
  Process ours_sub = counting_sub(broker, dir, "ours", n, "count-ours");
  std::size_t refused = 0;
  std::deque<session::ReplyReceiver<session::DoneResult>> pending;
  const auto ours_start = Clock::now();
  // Each command waits for its reply as mqtt_publish does, with up to 16 commands under way at
  // once, as a page publishing quickly would have.
  auto settle = [&](std::size_t keep) {
    while (pending.size() > keep) {
      auto got = pending.front().try_receive();
      if (!got.item && !got.ended()) {
        std::this_thread::yield();
        continue;
      }
      if (!got.item || !*got.item) ++refused;
      pending.pop_front();
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto [reply, answer] = session::make_reply<session::DoneResult>();
    const std::string text = fmt::format("message {:08}", i);
    session::SessionCommand publish = session::Publish{
        "ours", session::Bytes(text.begin(), text.end()), 0, false, std::move(reply)};
    while (s.commands.try_send(publish) == session::TrySend::full) std::this_thread::yield();
    pending.push_back(std::move(answer));
    settle(16);
  }
  settle(0);
  ours_sub.wait(120s);
  const auto ours_time = Clock::now() - ours_start;
  const double ours = rate(n - refused, ours_time);
  const double theirs = rate(n, theirs_time);
  fmt::print(
      "publish  {} messages: session {:.0f} msg/s ({} refused); mosquitto_pub {:.0f} msg/s; "
      "ratio {:.2f}\n",
      n, ours, refused, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
  for (int run = 0; run < 3; ++run) {
    receive_bench(n);
    publish_bench(n);
  }
}
