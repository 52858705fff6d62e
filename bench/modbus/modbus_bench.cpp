// Sequential reads of 10 holding registers from the libmodbus test server on 127.0.0.1, one
// request at a time, beside libmodbus's own (blocking) client loop in the same rounds:
//   - our session loop alone: a command handed to the session's channel, its reply awaited, with
//     1, 2 and 4 session runtime workers;
//   - the in-process command path: modbus_read through the dispatcher, JSON in and out, from a
//     caller thread that waits for each answer, as the page's bridge does;
//   - through the harness: one JSON line to tarnwick-harness per read, its answer line back.
// And the round trip of session_send (to a TCP client session whose peer reads everything),
// in process and through the harness.
//
//   bench_modbus [rounds, default 15] [reads per round, default 2000]
#include "../common/loopback.hpp"
#include "session/channel_send.hpp"
#include "../common/rounds.hpp"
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

  // One call through the dispatcher, waiting for its answer the way a caller thread does.
  bool call(const std::string& cmd, const std::string& args) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    dispatch_command(host, cmd, args,
                     [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
    return answer.get().has_value();
  }

  NullSink sink;
  AppState state;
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
const std::string kSendArgs =
    R"({"request":{"session_id":"t","mode":"ascii","payload":"0123456789"}})";

void print_row(const bench::Rounds& rounds, const std::string& name, const char* reference) {
  const std::string ratio =
      reference ? fmt::format("{:.2f}", rounds.ratio(name, reference)) : std::string("");
  std::printf("| %-44s | %9.0f | %5s | %7.1f | %7.1f | %d |\n", name.c_str(), rounds.rate(name),
              ratio.c_str(), rounds.latency(name, 50), rounds.latency(name, 99),
              rounds.failed(name));
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  using namespace tarnwick;
  std::signal(SIGPIPE, SIG_IGN);
  const int round_count = argc > 1 ? std::atoi(argv[1]) : 15;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 2000;

  std::vector<std::unique_ptr<ModbusPeer>> peers;
  auto peer = [&]() -> ModbusPeer& {
    peers.push_back(std::make_unique<ModbusPeer>(ModbusPeer::tcp()));
    return *peers.back();
  };

  DiscardServer discard;
  std::vector<std::unique_ptr<Backend>> backends;
  // After the backends: its contenders hold senders of their sessions, which must go first.
  bench::Rounds rounds;

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", peer().port());
  if (!ctx || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus cannot connect\n");
    return 1;
  }
  modbus_set_slave(ctx, 1);
  const std::string libmodbus = "libmodbus client loop";
  rounds.add(libmodbus, [&] { return libmodbus_round(ctx, reads); });

  auto backend = [&](unsigned workers, unsigned command_threads) -> Backend* {
    backends.push_back(std::make_unique<Backend>(workers, command_threads));
    Backend* b = backends.back().get();
    if (!b->open("m", ModbusTcpConfig{"127.0.0.1", peer().port(), 1, 1000}, "modbus_read",
                 kReadArgs) ||
        !b->open("t", TcpClientConfig{"127.0.0.1", discard.port()}, "session_send", kSendArgs)) {
      std::fprintf(stderr, "sessions did not open\n");
      std::exit(1);
    }
    return b;
  };

  for (unsigned workers : {1u, 2u, 4u}) {
    Backend* b = backend(workers, 1);
    auto sender = session::find_session(b->state, "m").value();
    rounds.add(fmt::format("session loop, {} worker(s)", workers),
               [b, sender, reads]() -> std::optional<Sample> {
                 Sample sample;
                 const auto start = Clock::now();
                 auto done = asio::co_spawn(b->state.runtime_handle,
                                            session_loop_batch(sender, reads, &sample.latencies),
                                            asio::use_future);
                 if (!done.get()) return std::nullopt;
                 sample.rate = reads / std::chrono::duration<double>(Clock::now() - start).count();
                 return sample;
               });
    rounds.add(fmt::format("command path, {} worker(s)", workers), [b, reads] {
      return timed(reads, [b] { return b->call("modbus_read", kReadArgs); });
    });
    rounds.add(fmt::format("session_send, command path, {} worker(s)", workers), [b, reads] {
      return timed(reads, [b] { return b->call("session_send", kSendArgs); });
    });
  }
  for (unsigned workers : {1u, 2u}) {
    Backend* b = backend(workers, 0);
    rounds.add(fmt::format("command path, shared, {} worker(s)", workers), [b, reads] {
      return timed(reads, [b] { return b->call("modbus_read", kReadArgs); });
    });
    rounds.add(
        fmt::format("session_send, command path, shared, {} worker(s)", workers),
        [b, reads] { return timed(reads, [b] { return b->call("session_send", kSendArgs); }); });
  }
  Backend* two_command_threads = backend(1, 2);
  rounds.add("command path, 1 worker, 2 command threads", [two_command_threads, reads] {
    return timed(reads, [b = two_command_threads] { return b->call("modbus_read", kReadArgs); });
  });

  harness::HarnessProcess harness(TARNWICK_HARNESS);
  const auto opened_modbus = harness.call(
      "session_open",
      fmt::format(R"({{"request":{{"id":"m","config":{{"kind":"modbus_tcp",)"
                  R"("host":"127.0.0.1","port":{},"unit_id":1,"timeout_ms":1000}}}}}})",
                  peer().port()));
  const auto opened_tcp = harness.call(
      "session_open", fmt::format(R"({{"request":{{"id":"t","config":{{"kind":"tcp_client",)"
                                  R"("host":"127.0.0.1","port":{}}}}}}})",
                                  discard.port()));
  auto harness_call = [&](const std::string& cmd, const std::string& args) {
    auto line = harness.call(cmd, args);
    return line && line->find("\"ok\":") != std::string::npos;
  };
  bool harness_ready = opened_modbus && opened_tcp;
  for (int i = 0; harness_ready && i < 400 && !harness_call("modbus_read", kReadArgs); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (harness_ready) {
    rounds.add("through the harness", [&, reads] {
      return timed(reads, [&] { return harness_call("modbus_read", kReadArgs); });
    });
    rounds.add("session_send, through the harness", [&, reads] {
      return timed(reads, [&] { return harness_call("session_send", kSendArgs); });
    });
  } else {
    std::fprintf(stderr, "the harness did not open its sessions; its rows are left out\n");
  }

  rounds.run(round_count);

  std::printf("Sequential reads of 10 holding registers, %d rounds of %d, order rotated\n\n",
              round_count, reads);
  std::printf("| %-44s | %9s | %5s | %7s | %7s | %s |\n", "client", "reads/s", "ratio", "p50 us",
              "p99 us", "failed rounds");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto& name : rounds.names()) {
    if (name.starts_with("session_send")) continue;
    print_row(rounds, name, name == libmodbus ? nullptr : libmodbus.c_str());
  }
  std::printf("\nsession_send round trip (call to answer), same rounds\n\n");
  std::printf("| %-44s | %9s | %5s | %7s | %7s | %s |\n", "path", "calls/s", "", "p50 us", "p99 us",
              "failed rounds");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto& name : rounds.names())
    if (name.starts_with("session_send")) print_row(rounds, name, nullptr);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
