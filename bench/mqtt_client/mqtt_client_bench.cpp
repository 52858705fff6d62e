// Our MQTT session beside mosquitto's own clients, QoS 0:
//
//   receive: a source of our own (a raw socket that answers CONNECT and SUBSCRIBE and then writes
//            N pre-encoded PUBLISH packets as fast as the connection takes them, so the client,
//            not a broker, sets the pace) floods our session, opened as the program opens it
//            with its events going through the pump to a consumer that reads them, and, in the
//            next turn of the same round, mosquitto_sub. Rounds are interleaved, the order
//            rotated, medians reported: messages taken per second (until the source has written
//            everything; for mosquitto_sub until it has printed everything), frames shown
//            (reaching the consumer, with their rate until the last one) and dropped (counted
//            by the pump), and the ratio to mosquitto_sub; with 1, 2 and 4 session workers.
//   publish: N Publish commands through the session's command channel (what mqtt_publish does),
//            against mosquitto_pub -l publishing the same N lines on one mosquitto; each side's
//            rate is N over the time until a mosquitto_sub has received all of them.
//
//   mqtt_client_bench [messages, default 200000] [rounds, default 5]

#include "../common/loopback.hpp"
#include "../common/rounds.hpp"
#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "mqtt/publish.hpp"
#include "peers.hpp"
#include "protocol/mqtt/mqtt_session.hpp"
#include "registry/registry.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;
using tarnwick::bench::Sample;

// One MQTT session on a runtime of its own, with its channels held by the bench (for the
// publish side).
struct BenchSession {
  explicit BenchSession(unsigned short port) {
    runtime = std::move(*Runtime::create("quillmoor-io", 0, 2));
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

// The flood source: one client per turn, served on the calling thread.
class RawSource {
 public:
  explicit RawSource(std::size_t n) {
    std::uint16_t port = 0;
    fd_ = tarnwick::bench::listen_loopback(port, 4);
    port_ = port;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string text = fmt::format("message {:08}", i);
      const auto packet = mqtt::encode_publish(
          4, mqtt::PublishFlags{}, "flood", std::nullopt,
          mqtt::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      flood_.insert(flood_.end(), packet.begin(), packet.end());
    }
  }
  ~RawSource() { ::close(fd_); }
  unsigned short port() const { return port_; }

  // Serves one client: CONNACK, SUBACK, then the flood, then waits for the client to go.
  // started is set when the flood begins, written when the client has taken all of it but what
  // the socket buffers hold.
  void serve(std::atomic<Clock::rep>& started, std::atomic<Clock::rep>& written) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    std::vector<std::uint8_t> packet;
    if (read_packet(client, packet) && (packet[0] >> 4) == 1 &&
        write_all(client, connack, sizeof connack) && read_packet(client, packet) &&
        (packet[0] >> 4) == 8) {
      // SUBACK for the packet id right after the fixed header, granting QoS 0.
      const std::size_t id_at = packet.size() - remaining_;
      const std::uint8_t suback[] = {0x90, 0x03, packet[id_at], packet[id_at + 1], 0x00};
      if (write_all(client, suback, sizeof suback)) {
        started = Clock::now().time_since_epoch().count();
        write_all(client, flood_.data(), flood_.size());
        written = Clock::now().time_since_epoch().count();
      }
    }
    char ignored[4096];
    while (::read(client, ignored, sizeof ignored) > 0) {
    }
    ::close(client);
  }

 private:
  static bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_packet(int fd, std::vector<std::uint8_t>& out) {
    out.clear();
    auto byte = [&]() -> int {
      std::uint8_t b;
      return ::read(fd, &b, 1) == 1 ? (out.push_back(b), b) : -1;
    };
    if (byte() < 0) return false;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      const int b = byte();
      if (b < 0) return false;
      length |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    remaining_ = length;
    for (std::size_t i = 0; i < length; ++i)
      if (byte() < 0) return false;
    return true;
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<std::uint8_t> flood_;
  std::size_t remaining_ = 0;
};

// What the page would take: each frame of the session, and the pump's dropped-frames notices.
class CountingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "session://frame") return;
    last = Clock::now().time_since_epoch().count();
    if (payload.find("\"direction\":\"rx\"") != std::string::npos) {
      ++shown;
      last_shown = last.load();
    }
    dropped += tarnwick::bench::dropped_in(payload);
  }
  std::size_t backlog() const override { return 0; }
  std::atomic<std::uint64_t> shown{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<Clock::rep> last{0};
  std::atomic<Clock::rep> last_shown{0};
};

Clock::time_point at(Clock::rep ticks) {
  return Clock::time_point(Clock::duration(ticks));
}

std::optional<Sample> session_round(RawSource& source, std::size_t n, int round, unsigned workers) {
  AppState state(Runtime::create("quillmoor-io", workers).value());
  CountingSink sink;
  std::atomic<Clock::rep> started{0};
  std::atomic<Clock::rep> written{0};
  std::thread serving([&] { source.serve(started, written); });
  const std::string id = fmt::format("flood{}", round);
  bool ok = session::open_session(sink, state, id,
                                  MqttConfig{"127.0.0.1", source.port(),
                                             fmt::format("bench-{}", round), "", "", true})
                .has_value();
  std::optional<Sample> sample;
  if (ok) {
    // Subscribing as mqtt_subscribe does, once the session is connected.
    for (int i = 0; i < 500 && sink.last == 0; ++i) std::this_thread::sleep_for(2ms);
    auto sender = session::find_session(state, id);
    auto [reply, answer] = session::make_reply<session::DoneResult>();
    session::SessionCommand subscribe = session::Subscribe{"flood", 0, std::move(reply)};
    ok = sender && sender->try_send(subscribe) == session::TrySend::ok;
    const auto limit = Clock::now() + 60s;
    while (ok && Clock::now() < limit && sink.shown + sink.dropped < n) {
      if (started && sink.last && Clock::now() - at(sink.last) > 3s) break;
      std::this_thread::sleep_for(1ms);
    }
    if (ok && started && written) {
      sample.emplace();
      sample->rate = rate(n, at(written) - at(started));
      sample->extra = {double(sink.shown), double(sink.dropped),
                       rate(sink.shown, at(sink.last_shown) - at(started))};
    }
    auto closing = session::find_session(state, id);
    session::SessionCommand close = session::Close{};
    if (closing) closing->try_send(close);
  }
  serving.join();
  state.runtime->stop();
  return sample;
}

std::optional<Sample> mosquitto_sub_round(RawSource& source, std::size_t n, const TempDir& dir,
                                          int round) {
  std::atomic<Clock::rep> started{0};
  std::atomic<Clock::rep> written{0};
  std::thread serving([&] { source.serve(started, written); });
  Process sub(tool("mosquitto_sub", source.port(),
                   {"-t", "flood", "-C", std::to_string(n), "-W", "60", "-i",
                    fmt::format("sub-{}", round)}),
              dir.file(fmt::format("sub{}.out", round)));
  const auto status = sub.wait(70s);
  const auto done = Clock::now();
  serving.join();
  if (!status || *status != 0 || !started) return std::nullopt;
  Sample sample;
  sample.rate = rate(n, done - at(started));
  sample.extra = {double(n), 0, sample.rate};
  return sample;
}

void receive_bench(std::size_t n, int rounds) {
  RawSource source(n);
  TempDir dir;
  tarnwick::bench::Rounds table;
  int round = 0;
  for (unsigned workers : {1u, 2u, 4u})
    table.add(fmt::format("our session, {} worker(s)", workers),
              [&, workers] { return session_round(source, n, round++, workers); });
  table.add("mosquitto_sub", [&] { return mosquitto_sub_round(source, n, dir, round++); });
  table.run(rounds);
  fmt::print("receive {} messages from a raw-socket source, {} rounds, order rotated; medians\n\n",
             n, rounds);
  fmt::print(
      "| client | taken msg/s | shown | dropped | shown msg/s | taken / mosquitto_sub | "
      "failed rounds |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& name : table.names())
    fmt::print("| {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:.2f} | {} |\n", name, table.rate(name),
               table.extra(name, 0), table.extra(name, 1), table.extra(name, 2),
               table.ratio(name, "mosquitto_sub"), table.failed(name));
  fmt::print("\n");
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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  receive_bench(n, rounds);
  for (int run = 0; run < 3; ++run) publish_bench(n);
}
