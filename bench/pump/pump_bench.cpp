// Frames per second through SessionEmitter and the event pump to a sink that discards the JSON.
// Producers emit as fast as they can; what the pump cannot take in time is counted as dropped.
// Every run checks that produced = delivered + reported dropped.
#include "session/event_pump.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace tarnwick::session {
namespace {

class NullSink : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    // The report is the only frame with a text; it carries the dropped count.
    auto at = payload.find("已丢弃 ");
    if (at == std::string::npos) {
      delivered.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    reported.fetch_add(std::strtoull(payload.c_str() + at + std::strlen("已丢弃 "), nullptr, 10));
  }
  std::size_t backlog() const override { return 0; }

  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> reported{0};
};

void BM_Pump(benchmark::State& state) {
  const std::size_t frame_size = state.range(0);
  const int producers = static_cast<int>(state.range(1));
  // Producers run for a fixed time, so the rates are sustained ones, not a burst into the
  // channel.
  const auto produce_for = std::chrono::milliseconds(1000);
  for (auto _ : state) {
    NullSink sink;
    asio::thread_pool pool(2);
    std::atomic<bool> done{false};
    auto made = new_session_emitter("bench");
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(asio::make_strand(pool),
                   run_event_pump(sink, "bench", std::move(made.frames), std::move(made.states),
                                  made.dropped_frames),
                   [&](std::exception_ptr) { done = true; });
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> produced{0};
    auto stop_at = start + produce_for;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([copy = made.emitter, frame_size, stop_at, &produced]() mutable {
        std::vector<std::uint8_t> bytes(frame_size, 0xA5);
        std::uint64_t n = 0;
        while (std::chrono::steady_clock::now() < stop_at) {
          for (int i = 0; i < 64; ++i) copy.emit_frame(FrameDirection::Rx, bytes);
          n += 64;
        }
        produced += n;
      });
    }
    { SessionEmitter last = std::move(made.emitter); }
    for (auto& t : threads) t.join();
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pool.join();
    if (sink.delivered + sink.reported != produced) {
      state.SkipWithError("produced != delivered + dropped");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["delivered_per_s"] = static_cast<double>(sink.delivered) / seconds;
    state.counters["produced_per_s"] = static_cast<double>(produced.load()) / seconds;
    state.counters["dropped"] = static_cast<double>(sink.reported);
  }
}

BENCHMARK(BM_Pump)
    ->ArgNames({"bytes", "producers"})
    ->ArgsProduct({{16, 256, 8192}, {1, 4}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::session

BENCHMARK_MAIN();
