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
// then has nothing to do, which costs more than the parallelism gives. Measured on an 8-core
// machine that other builds kept busy (load 20 to 40), each figure the median of rounds
// interleaved with its reference:
//   - sequential Modbus reads (bench/modbus), as a share of libmodbus's own client loop: the
//     session loop alone 0.77 with one worker, 0.53 with two, 0.34 with four; the command path,
//     commands taken in on this runtime, 0.54 with one worker and 0.33 with two (0.36 with one
//     worker and a command runtime of its own);
//   - a flood into a TCP client session (bench/tcp_ingest), bytes that reached the consumer:
//     352 MiB/s with one worker, 326 with two, 239 with four (more workers read faster but
//     drop more frames);
//   - 2000000 MQTT messages from a raw source (bench/mqtt_client): shown to the consumer 67% at
//     645k/s with one worker, 9 to 11% with two or four.
// The broker kept its lead with one worker (fan-in 5.7 and fan-out 12.3 times mosquitto's rate,
// against 4.5 and 14.0 with two), and a TCP server's fan-out with one worker delivers more than a
// socat relay of one stream moves.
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
