/*
 * Runs a coroutine on the runtime's executor that records its own thread name, then the name of
 * the thread that run_blocking used, and checks both against the name given to Runtime::create.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace tarnwick {
namespace {

// Linux caps a thread name at 16 bytes including the terminator, and the zeroed buffer keeps the
// result null-terminated.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheRuntimeName) {
  auto runtime = Runtime::create("quillmoor-io", 2, 1);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  std::promise<std::pair<std::string, std::string>> names;
  asio::co_spawn(
      (*runtime)->executor(),
      [&]() -> asio::awaitable<void> {
        std::string worker = current_thread_name();
        std::string blocking = co_await (*runtime)->run_blocking([] { return current_thread_name(); });
        names.set_value({worker, blocking});
      },
      asio::detached);
  auto future = names.get_future();
  // A five-second wait turns a hang into a failure.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [worker, blocking] = future.get();
  EXPECT_EQ(worker, "quillmoor-io");
  EXPECT_EQ(blocking, "quillmoor-io");
}

}  // namespace
}  // namespace tarnwick
