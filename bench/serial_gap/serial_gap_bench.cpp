// How closely a serial session shows a quiet line's bytes at the computed gap: a pty's master
// writes a short burst, the session's frame is taken as soon as it is emitted, and the time from
// the burst to the frame is compared with the gap. Prints the median and the 99th percentile of
// the error for each rate. Arguments: rounds per rate (300), threads of the session runtime (2).
#include "pty_pair.hpp"
#include "session_probe.hpp"
#include "transport/serial_framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int run(std::uint32_t baud, int rounds, unsigned threads) {
  testing_support::PtyPair pty;
  if (!pty.ok()) return 1;
  testing_support::SessionProbe probe(SerialConfig{pty.path(), baud, 8, "none", 1, "none"}, "bench",
                                      threads);
  if (!probe.next_state() || !probe.next_state() || !probe.next_frame()) return 1;
  const auto gap = transport::serial_gap(baud, 8, "none", 1);
  std::vector<double> errors_ms;
  const std::vector<std::uint8_t> burst{0x01, 0x03, 0x00, 0x00, 0x00, 0x0a, 0xc5, 0xcd};
  for (int i = 0; i < rounds; ++i) {
    if (!pty.write_all(burst)) return 1;
    const auto written = Clock::now();
    std::optional<FrameEvent> frame;
    const auto limit = written + std::chrono::seconds(2);
    while (!frame && Clock::now() < limit) {
      frame = probe.next_frame(std::chrono::milliseconds(0));
      if (!frame) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!frame) return 1;
    const auto shown = Clock::now();
    errors_ms.push_back(std::chrono::duration<double, std::milli>(shown - written - gap).count());
    std::this_thread::sleep_for(gap * 2);
  }
  fmt::print(
      "{:>6} baud  gap {:>6} us  error median {:+.3f} ms  p99 {:+.3f} ms  max {:+.3f} ms"
      "  ({} rounds, {} runtime threads)\n",
      baud, gap.count(), percentile(errors_ms, 0.5), percentile(errors_ms, 0.99),
      *std::max_element(errors_ms.begin(), errors_ms.end()), rounds, threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  for (std::uint32_t baud : {9600u, 115200u}) {
    if (run(baud, rounds, threads) != 0) {
      fmt::print(stderr, "serial_gap: run at {} baud failed\n", baud);
      return 1;
    }
  }
  return 0;
}
