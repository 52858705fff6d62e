// The application state goes away while its broker runs with a client connected. The stop must
// reach the accept loop while the session runtime still runs it: once the runtime is gone the
// loop's listening socket is closed, its descriptor number is free for any other file, and a stop
// sent then would shut that number down.
#include "test_broker.hpp"

#include "commands/app_state.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

std::atomic<int> shutdowns_of_closed_descriptors{0};

}  // namespace

// Every shutdown() of this test passes here. One on a descriptor that is not open is a stale
// number: in the program, by then it may name another socket.
extern "C" int shutdown(int fd, int how) {
  if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++shutdowns_of_closed_descriptors;
  return static_cast<int>(::syscall(SYS_shutdown, fd, how));
}

namespace tarnwick::broker::test {
namespace {

using namespace std::chrono_literals;

// CONNECT of MQTT 3.1.1, clean session, client id "x"; and its accepting CONNACK.
const mqtt::Bytes kConnect = {0x10, 0x0D, 0x00, 0x04, 'M', 'Q',  'T',  'T',
                              0x04, 0x02, 0x00, 0x3C, 0x00, 0x01, 'x'};
const mqtt::Bytes kConnack = {0x20, 0x02, 0x00, 0x00};

TEST(AppStateTeardown, StopsTheBrokerWhileTheRuntimeRunsIt) {
  shutdowns_of_closed_descriptors = 0;
  auto runtime = Runtime::create("tw-test-io", 1, 1);
  ASSERT_TRUE(runtime.has_value());
  auto state = std::make_shared<AppState>(std::move(*runtime));
  state->broker.bind_host = "127.0.0.1";
  const std::uint16_t port = start_on_free_port(state->broker, state->runtime_handle);
  ASSERT_NE(port, 0);

  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kConnect));
  ASSERT_EQ(client.read(kConnack.size()), kConnack);

  // On a thread of its own, so that a teardown that hangs fails the test instead of stalling it.
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  std::thread([state = std::move(state), gone]() mutable {
    state.reset();
    gone->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the application state hangs";

  EXPECT_EQ(shutdowns_of_closed_descriptors.load(), 0);
  // Nothing of the broker outlives the state: the client's connection has ended.
  EXPECT_TRUE(client.closed_without_bytes());
}

}  // namespace
}  // namespace tarnwick::broker::test
