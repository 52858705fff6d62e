// Sequential reads of 10 holding registers from the libmodbus test server on 127.0.0.1, one
// request outstanding on the link at a time, beside libmodbus's own (blocking) client loop in the
// same rounds, each contender with a server process of its own (the same program):
//   - our session loop alone: a command handed to the session's channel, its reply awaited, from
//     a coroutine on the session runtime;
//   - the in-process command path: modbus_read through the dispatcher, JSON in and out, from a
//     caller thread that waits for each answer, as the page's bridge does;
//   - through the harness: one JSON line to tarnwick-harness per read, its answer line back;
// each with 1, 2 and 4 session runtime workers. Beside them, in the same rounds, the round trip of
// session_send (to a TCP client session whose peer reads everything) and of a bare call that
// answers without reaching a session, in process and through the harness. Every round also counts
// the wake-ups per request (voluntary context switches) of each process involved.
//
//   bench_modbus [rounds, default 15] [reads per round, default 2000] [only contenders naming this]
#include "../common/loopback.hpp"
#include "session/channel_send.hpp"
#include "../common/rounds.hpp"
#include "../common/wakeups.hpp"
#include "harness_process.hpp"
#include "modbus_peer.hpp"

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "commands/dispatcher.hpp"
#include "registry/registry.hpp"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Sample;
using modbus::testing::ModbusPeer;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

class NullSink : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  std::size_t backlog() const override { return 0; }
};

// Accepts connections on 127.0.0.1 and reads whatever comes, each on a thread of its own.
class DiscardServer {
 public:
  DiscardServer() {
    fd_ = bench::listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        readers_.emplace_back([client] {
          char buffer[65536];
          while (::read(client, buffer, sizeof buffer) > 0) {
          }
          ::close(client);
        });
      }
    });
  }
  ~DiscardServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& reader : readers_) reader.detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> readers_;
};

std::optional<Sample> libmodbus_round(modbus_t* ctx, int reads) {
  Sample sample;
  std::uint16_t registers[10];
  const auto start = Clock::now();
  for (int i = 0; i < reads; ++i) {
    const auto t = Clock::now();
    if (modbus_read_registers(ctx, 0, 10, registers) != 10) return std::nullopt;
    sample.latencies.push_back(micros(Clock::now() - t));
  }
  sample.rate = reads / std::chrono::duration<double>(Clock::now() - start).count();
  return sample;
}

// A Modbus TCP session (and for sends a TCP client one) opened through the registry as the
// program opens it, on a session runtime of the given number of workers, with a command runtime
// of its own for the dispatcher.
struct Backend {
  // command_threads 0: the commands are taken in on the session runtime itself.
  Backend(unsigned workers, unsigned command_threads)
      : state(Runtime::create("bench-io", workers).value()),
        commands(Runtime::create("bench-cmd", std::max(command_threads, 1u), 0).value()),
        host(state, sink,
             command_threads == 0 ? boost::asio::any_io_executor(state.runtime_handle)
                                  : boost::asio::any_io_executor(commands->executor())) {}
  ~Backend() {
    commands->stop();
    state.runtime->stop();
  }

  // Opens id and waits until a first call succeeds.
  bool open(const std::string& id, SessionConfig config, const std::string& probe_cmd,
            const std::string& probe_args) {
    if (!session::open_session(sink, state, id, std::move(config))) return false;
    for (int i = 0; i < 400; ++i) {
      if (call(probe_cmd, probe_args)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // One call through the dispatcher, waiting for its answer the way a caller thread does. True
  // when it succeeded, or for a refusal when that was asked for.
  bool call(const std::string& cmd, const std::string& args, bool refusal_expected = false) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    dispatch_command(host, cmd, args,
                     [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get().has_value() != refusal_expected;
  }

  NullSink sink;
  AppState state;
  pid_t server = 0;  // the Modbus server this backend's session reads from
  std::unique_ptr<Runtime> commands;
  CommandHost host;
};

// kBatch reads one after the other, driven from the session runtime itself.
asio::awaitable<bool> session_loop_batch(session::CommandSender sender, int count,
                                         std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    auto [tx, rx] = session::make_reply<session::ReadResult>();
    session::SessionCommand command = session::ModbusRead{1, 3, 0, 10, 0, {}, false, std::move(tx)};
    // Named before the co_await: g++ 12 destroys a temporary coroutine argument twice there.
    auto sending = async_send(sender, std::move(command));
    if (!co_await std::move(sending)) co_return false;
    auto reply = co_await rx.async_receive();
    if (!reply || !reply->has_value()) co_return false;
    latencies->push_back(micros(Clock::now() - t));
  }
  co_return true;
}

std::optional<Sample> timed(int count, const std::function<bool()>& one) {
  Sample sample;
  sample.latencies.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    if (!one()) return std::nullopt;
    sample.latencies.push_back(micros(Clock::now() - t));
  }
  sample.rate = count / std::chrono::duration<double>(Clock::now() - start).count();
  return sample;
}

const std::string kReadArgs =
    R"({"request":{"session_id":"m","slave":1,"function":3,"address":0,"quantity":10}})";
// A task command that goes all the way through the dispatcher and the registry, and is answered
// there ("会话不存在"): the round trip of a call without a session.
const std::string kNoSessionArgs = R"({"request":{"session_id":"none"}})";
const std::string kSendArgs =
    R"({"request":{"session_id":"t","mode":"ascii","payload":"0123456789"}})";

// Runs one round and adds the wake-ups per request of ours, the driver and the server (pid 0:
// none) to its sample.
std::optional<Sample> counted(std::initializer_list<pid_t> pids, int requests,
                              const std::function<std::optional<Sample>()>& round) {
  const std::vector<pid_t> order(pids);
  bench::WakeupCount wakeups(pids);
  auto sample = round();
  if (!sample) return sample;
  for (std::size_t i = 0; i < order.size(); ++i)
    sample->extra.push_back(order[i] == 0 ? 0 : wakeups.per_request(i, requests));
  return sample;
}

bool harness_call(harness::HarnessProcess& harness, const std::string& cmd,
                  const std::string& args, bool refusal_expected = false) {
  auto line = harness.call(cmd, args);
  return line && (line->find(refusal_expected ? "\"err\":" : "\"ok\":") != std::string::npos);
}

void print_header(const char* what, const char* unit) {
  std::printf("| %-44s | %9s | %5s | %7s | %7s | %11s | %6s | %6s | %s |\n", what, unit, "ratio",
              "p50 us", "p99 us", "wake-ups: ours", "driver", "server", "failed rounds");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
}

void print_row(const bench::Rounds& rounds, const std::string& name, const char* reference) {
  const std::string ratio =
      reference ? fmt::format("{:.2f}", rounds.ratio(name, reference)) : std::string("");
  auto wakeups = [&](std::size_t i) {
    const double n = rounds.extra(name, i);
    return n > 0 ? fmt::format("{:.2f}", n) : std::string("");
  };
  std::printf("| %-44s | %9.0f | %5s | %7.1f | %7.1f | %14s | %6s | %6s | %d |\n", name.c_str(),
              rounds.rate(name), ratio.c_str(), rounds.latency(name, 50), rounds.latency(name, 99),
              wakeups(0).c_str(), wakeups(1).c_str(), wakeups(2).c_str(), rounds.failed(name));
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  std::signal(SIGPIPE, SIG_IGN);
  const int round_count = argc > 1 ? std::atoi(argv[1]) : 15;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Only the contenders whose name holds this text (besides the reference), for a closer look.
  const std::string only = argc > 3 ? argv[3] : "";
  const pid_t self = ::getpid();

  std::vector<std::unique_ptr<ModbusPeer>> peers;
  auto peer = [&]() -> ModbusPeer& {
    peers.push_back(std::make_unique<ModbusPeer>(ModbusPeer::tcp()));
    return *peers.back();
  };

  DiscardServer discard;
  std::vector<std::unique_ptr<Backend>> backends;
  std::vector<std::unique_ptr<harness::HarnessProcess>> harnesses;
  // After the backends: its contenders hold senders of their sessions, which must go first.
  bench::Rounds rounds;
  auto add = [&](std::string name, bench::Rounds::Run run) {
    if (only.empty() || name.find(only) != std::string::npos) rounds.add(std::move(name), run);
  };

  ModbusPeer& reference_server = peer();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", reference_server.port());
  if (!ctx || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus cannot connect\n");
    return 1;
  }
  modbus_set_slave(ctx, 1);
  const std::string libmodbus = "libmodbus client loop";
  rounds.add(libmodbus, [&, server = reference_server.pid()] {
    return counted({self, 0, server}, reads, [&] { return libmodbus_round(ctx, reads); });
  });

  auto backend = [&](unsigned workers, unsigned command_threads) -> Backend* {
    backends.push_back(std::make_unique<Backend>(workers, command_threads));
    Backend* b = backends.back().get();
    ModbusPeer& server = peer();
    b->server = server.pid();
    if (!b->open("m", ModbusTcpConfig{"127.0.0.1", server.port(), 1, 1000}, "modbus_read",
                 kReadArgs) ||
        !b->open("t", TcpClientConfig{"127.0.0.1", discard.port()}, "session_send", kSendArgs)) {
      std::fprintf(stderr, "sessions did not open\n");
      std::exit(1);
    }
    return b;
  };

  // A harness whose session runtime has this many workers, its two sessions open and answering.
  auto harness_with = [&](unsigned workers) -> std::pair<harness::HarnessProcess*, pid_t> {
    ::setenv("TARNWICK_HARNESS_WORKERS", std::to_string(workers).c_str(), 1);
    harnesses.push_back(std::make_unique<harness::HarnessProcess>(TARNWICK_HARNESS));
    ::unsetenv("TARNWICK_HARNESS_WORKERS");
    harness::HarnessProcess* h = harnesses.back().get();
    ModbusPeer& server = peer();
    const auto opened_modbus = h->call(
        "session_open",
        fmt::format(R"({{"request":{{"id":"m","config":{{"kind":"modbus_tcp",)"
                    R"("host":"127.0.0.1","port":{},"unit_id":1,"timeout_ms":1000}}}}}})",
                    server.port()));
    const auto opened_tcp = h->call(
        "session_open", fmt::format(R"({{"request":{{"id":"t","config":{{"kind":"tcp_client",)"
                                    R"("host":"127.0.0.1","port":{}}}}}}})",
                                    discard.port()));
    bool ready = opened_modbus && opened_tcp;
    for (int i = 0; ready && i < 400 && !harness_call(*h, "modbus_read", kReadArgs); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ready) {
      std::fprintf(stderr, "the harness did not open its sessions\n");
      std::exit(1);
    }
    return {h, server.pid()};
  };

  for (unsigned workers : {1u, 2u, 4u}) {
    Backend* b = backend(workers, 0);
    auto sender = session::find_session(b->state, "m").value();
    add(fmt::format("session loop, {} worker(s)", workers),
        [b, sender, reads, self]() -> std::optional<Sample> {
          return counted({self, 0, b->server}, reads, [&]() -> std::optional<Sample> {
            Sample sample;
            const auto start = Clock::now();
            auto done = asio::co_spawn(b->state.runtime_handle,
                                       session_loop_batch(sender, reads, &sample.latencies),
                                       asio::use_future);
            if (!done.get()) return std::nullopt;
            sample.rate = reads / std::chrono::duration<double>(Clock::now() - start).count();
            return sample;
          });
        });
    add(fmt::format("command path, {} worker(s)", workers), [b, reads, self] {
      return counted({self, 0, b->server}, reads, [&] {
        return timed(reads, [b] { return b->call("modbus_read", kReadArgs); });
      });
    });
    add(fmt::format("bare call, command path, {} worker(s)", workers), [b, reads, self] {
      return counted({self, 0, 0}, reads, [&] {
        return timed(reads, [b] { return b->call("session_close", kNoSessionArgs, true); });
      });
    });
    add(fmt::format("session_send, command path, {} worker(s)", workers), [b, reads, self] {
      return counted({self, 0, 0}, reads, [&] {
        return timed(reads, [b] { return b->call("session_send", kSendArgs); });
      });
    });
    auto [h, server] = harness_with(workers);
    add(fmt::format("through the harness, {} worker(s)", workers), [h, server, reads, self] {
      return counted({h->pid(), self, server}, reads, [&] {
        return timed(reads, [h] { return harness_call(*h, "modbus_read", kReadArgs); });
      });
    });
    add(fmt::format("bare call, through the harness, {} worker(s)", workers), [h, reads, self] {
      return counted({h->pid(), self, 0}, reads, [&] {
        return timed(reads,
                     [h] { return harness_call(*h, "session_close", kNoSessionArgs, true); });
      });
    });
    add(fmt::format("session_send, through the harness, {} worker(s)", workers),
        [h, reads, self] {
          return counted({h->pid(), self, 0}, reads, [&] {
            return timed(reads, [h] { return harness_call(*h, "session_send", kSendArgs); });
          });
        });
  }
  // Commands taken in on a thread of their own rather than on the session runtime.
  Backend* own_thread = backend(1, 1);
  add("command path, 1 worker, own command thread", [own_thread, reads, self] {
    return counted({self, 0, own_thread->server}, reads, [&] {
      return timed(reads, [b = own_thread] { return b->call("modbus_read", kReadArgs); });
    });
  });

  rounds.run(round_count);

  std::printf(
      "Sequential reads of 10 holding registers, one outstanding, %d rounds of %d, order rotated;"
      "\nratio: median of the per-round ratios to the reference; wake-ups: voluntary context "
      "switches per request\n(ours: the process that runs the session, or the benchmark for the "
      "reference; driver: the benchmark\nprocess writing lines to the harness)\n\n",
      round_count, reads);
  print_header("client", "reads/s");
  for (const auto& name : rounds.names()) {
    if (name.starts_with("session_send") || name.starts_with("bare call")) continue;
    print_row(rounds, name, name == libmodbus ? nullptr : libmodbus.c_str());
  }
  std::printf(
      "\nCalls without a Modbus request, same rounds: session_send (call to answer) and a bare "
      "call\n(session_close for a session that does not exist: the dispatcher, the registry and, "
      "through the\nharness, the pipes)\n\n");
  print_header("path", "calls/s");
  for (const auto& name : rounds.names())
    if (name.starts_with("session_send") || name.starts_with("bare call"))
      print_row(rounds, name, nullptr);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
