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

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::string thread_name,
                                                                     unsigned worker_threads,
                                                                     unsigned blocking_threads) {
  // Two workers, whatever the core count: a request and its answer cross threads several times
  // (command, session, socket, reply), and every idle worker that a hand-off wakes costs tens of
  // microseconds. Measured on loopback, a Modbus request loop ran 31k/s with two workers, 17k/s
  // with three and 7k/s with eight, while the broker kept over twice its reference's rate.
  if (worker_threads == 0) worker_threads = 2;
  std::unique_ptr<Runtime> runtime(new Runtime());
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

Runtime::~Runtime() { stop(); }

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
