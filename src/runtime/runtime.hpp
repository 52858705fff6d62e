#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarnwick {

namespace asio = boost::asio;

// A pool of named threads running one io_context, plus a second pool of the same name for calls
// that block (getaddrinfo, libsecret). Asio's own resolver thread cannot be named, so blocking
// work goes through run_blocking instead.
class Runtime {
 public:
  static const unsigned kDefaultWorkers;

  // Starts the threads at once. worker_threads 0 means kDefaultWorkers (see runtime.cpp).
  static std::expected<std::unique_ptr<Runtime>, std::string> create(std::string thread_name,
                                                                     unsigned worker_threads = 0,
                                                                     unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Runs fn on the blocking pool and resumes the caller on its own executor with the result.
  // Pass fn as a named variable: g++ 12 destroys a temporary argument of a coroutine twice.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    co_return co_await asio::co_spawn(blocking_.get_executor(), call(std::move(fn)),
                                      asio::use_awaitable);
  }

  // Stops both pools and joins their threads (used by tests; the program never stops it).
  void stop();

 private:
  // The hint tells the io_context how many threads run it: with one, what a worker posts for
  // itself stays with it instead of going through the shared queue.
  explicit Runtime(unsigned worker_threads);

  // A named coroutine holding fn as its parameter: g++ 12 destroys the captures of a capturing
  // lambda coroutine handed to co_spawn twice.
  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> call(F fn) {
    co_return fn();
  }

  asio::io_context io_;
  asio::io_context blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> io_work_{io_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_{
      blocking_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick
