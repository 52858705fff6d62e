#include "runtime/runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace tarnwick {

namespace {

void run_named(asio::io_context& io, const std::string& name) {
  // Linux limits thread names to 15 bytes; longer names are cut rather than refused.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  io.run();
}

}  // namespace

// One worker, whatever the core count. A request and its answer cross from thread to thread at
// every hand-off, and with more than one worker each hand-off also wakes an idle worker that
// then has nothing to do, which costs more than the parallelism gives. On a loaded machine every
// wake-up is also a wait in a run queue, so what counts is how often a request puts a thread to
// sleep. Measured on an 8-core machine that other builds kept busy (load 38 to 45), each figure
// the median of 15 rounds interleaved with its reference (bench/modbus: sequential reads of 10
// holding registers as a share of libmodbus's own client loop, 91k to 111k reads/s there;
// wake-ups are voluntary context switches per request of our process, while the reference's
// client needs 0.07 and its server 0.95):
//   - the session loop alone: 0.72 with one worker (0.06 wake-ups), 0.43 to 0.56 with two (2.2),
//     0.36 with four (4.2 to 5.2);
//   - the command path, commands taken in on this runtime from a caller thread that waits for
//     each answer: 0.53 with one worker (1.3 wake-ups, the caller's own one included), 0.29 to
//     0.34 with two (5.5), 0.28 with four (6.1); with a command thread of their own, 0.32 (4.6);
//   - through the harness, input read and answers written on this runtime: 0.36 to 0.39 with one
//     worker (0.3 wake-ups, besides the 1.0 of the process writing the lines), 0.24 to 0.30 with
//     two (3.2 to 4.0), 0.20 to 0.22 with four (7.6).
// One of three runs had a one-worker session loop at 0.08 in every round (its worker and the
// server each sleeping once per request, each wake-up then waiting behind the machine's other
// work); two and four workers never came near one worker's usual figure.
// Earlier measurements of the same machine: a flood into a TCP client session (bench/tcp_ingest),
// bytes that reached the consumer: 352 MiB/s with one worker, 326 with two, 239 with four; 2000000
// MQTT messages from a raw source (bench/mqtt_client): shown to the consumer 67% at 645k/s with
// one worker, 9 to 11% with two or four. The broker kept its lead with one worker (fan-in 5.7 and
// fan-out 12.3 times mosquitto's rate, against 4.5 and 14.0 with two), and a TCP server's fan-out
// with one worker delivers more than a socat relay of one stream moves.
const unsigned Runtime::kDefaultWorkers = 1;

Runtime::Runtime(unsigned worker_threads) : io_(static_cast<int>(worker_threads)) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::string thread_name,
                                                                     unsigned worker_threads,
                                                                     unsigned blocking_threads) {
  if (worker_threads == 0) worker_threads = kDefaultWorkers;
  std::unique_ptr<Runtime> runtime(new Runtime(worker_threads));
  try {
    for (unsigned i = 0; i < worker_threads; ++i)
      runtime->threads_.emplace_back(run_named, std::ref(runtime->io_), thread_name);
    for (unsigned i = 0; i < blocking_threads; ++i)
      runtime->threads_.emplace_back(run_named, std::ref(runtime->blocking_), thread_name);
  } catch (const std::system_error& e) {
    runtime->stop();
    return std::unexpected(e.what());
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace tarnwick
