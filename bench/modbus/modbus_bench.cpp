// Sequential reads of 10 holding registers from the libmodbus test server on 127.0.0.1:
//   - libmodbus's own (blocking) client, the yardstick;
//   - our session loop, a command handed to the session and its reply awaited;
//   - the full command path, modbus_read through the dispatcher with its JSON in and out.
// Each iteration is a batch of kBatch reads; items_per_second is reads per second.
#include "modbus_peer.hpp"

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "commands/dispatcher.hpp"
#include "protocol/modbus/client.hpp"
#include "registry/registry.hpp"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tarnwick::modbus {
namespace {

constexpr int kBatch = 100;
using testing::ModbusPeer;

class NullSink : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  std::size_t backlog() const override { return 0; }
};

void BM_LibmodbusClient(benchmark::State& state) {
  auto peer = ModbusPeer::tcp();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", peer.port());
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus cannot connect");
    return;
  }
  modbus_set_slave(ctx, 1);
  std::uint16_t registers[10];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (modbus_read_registers(ctx, 0, 10, registers) != 10) {
        state.SkipWithError("libmodbus read failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  modbus_close(ctx);
  modbus_free(ctx);
}

// Our client alone, without the session around it: the share of the client in the session's
// figures.
void BM_ClientAlone(benchmark::State& state) {
  auto peer = ModbusPeer::tcp();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), peer.port()}, error);
  if (error) {
    state.SkipWithError("cannot connect");
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true));
  ModbusClient client(std::move(socket), 1, std::chrono::milliseconds(1000));
  auto batch = [&]() -> asio::awaitable<int> {
    int answered = 0;
    for (int i = 0; i < kBatch; ++i) {
      auto registers = co_await client.read_holding_registers(0, 10);
      if (!registers || registers->size() != 10) break;
      ++answered;
    }
    co_return answered;
  };
  for (auto _ : state) {
    auto done = asio::co_spawn(io, batch(), asio::use_future);
    io.restart();
    io.run();
    if (done.get() != kBatch) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// A Modbus TCP session opened through the registry, as the program opens it.
struct OpenSession {
  explicit OpenSession(unsigned io_threads) : app(Runtime::create("bench-io", io_threads).value()) {
    ok = session::open_session(sink, app, "bench",
                               ModbusTcpConfig{"127.0.0.1", peer.port(), 1, 1000})
             .has_value();
    // Serving once the first read answers.
    for (int i = 0; ok && i < 200 && !read_once(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~OpenSession() { app.runtime->stop(); }

  bool read_once() {
    auto sender = session::find_session(app, "bench");
    if (!sender) return false;
    auto batch =
        asio::co_spawn(app.runtime_handle, read_batch(std::move(*sender), 1), asio::use_future);
    return batch.get() == 1;
  }

  // kBatch reads one after the other, driven from the session runtime itself.
  static asio::awaitable<int> read_batch(session::CommandSender sender, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      auto [tx, rx] = session::make_reply<session::ReadResult>();
      session::SessionCommand command =
          session::ModbusRead{1, 3, 0, 10, 0, {}, false, std::move(tx)};
      // Named before the co_await: g++ 12 destroys a temporary coroutine argument twice there.
      auto sending = sender.async_send(std::move(command));
      if (!co_await std::move(sending)) break;
      auto reply = co_await rx.async_receive();
      if (!reply || !reply->has_value() || (*reply)->registers->size() != 10) break;
      ++answered;
    }
    co_return answered;
  }

  ModbusPeer peer = ModbusPeer::tcp();
  NullSink sink;
  AppState app;
  bool ok = false;
};

// The argument is the number of session runtime threads; 0 is the runtime's default, as the
// program runs.
void BM_SessionLoop(benchmark::State& state) {
  OpenSession open(static_cast<unsigned>(state.range(0)));
  auto sender = session::find_session(open.app, "bench");
  if (!open.ok || !sender) {
    state.SkipWithError("session did not open");
    return;
  }
  for (auto _ : state) {
    auto batch = asio::co_spawn(open.app.runtime_handle, OpenSession::read_batch(*sender, kBatch),
                                asio::use_future);
    if (batch.get() != kBatch) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CommandPath(benchmark::State& state) {
  OpenSession open(static_cast<unsigned>(state.range(0)));
  auto commands = Runtime::create("bench-cmd", 1).value();
  CommandHost host{open.app, open.sink, commands->executor()};
  const std::string args =
      R"({"request":{"session_id":"bench","slave":1,"function":3,"address":0,"quantity":10}})";
  if (!open.ok) {
    state.SkipWithError("session did not open");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::promise<CommandAnswer> answered;
      auto answer = answered.get_future();
      dispatch_command(host, "modbus_read", args,
                       [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
      if (!answer.get()) {
        state.SkipWithError("modbus_read failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  commands->stop();
}

BENCHMARK(BM_LibmodbusClient)->UseRealTime();
BENCHMARK(BM_ClientAlone)->UseRealTime();
BENCHMARK(BM_SessionLoop)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->UseRealTime();
BENCHMARK(BM_CommandPath)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace tarnwick::modbus

BENCHMARK_MAIN();
