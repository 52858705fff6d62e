#include "broker/accept_loop.hpp"

#include "broker/client_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>

namespace tarnwick::broker {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Connections taken per readiness wake-up before the loop looks at the stop signal again.
constexpr int kAcceptBurst = 64;

// How often the connections without CONNECT are looked at: one is closed at most this late.
constexpr auto kSweepPeriod = 1s;

struct Listening {
  explicit Listening(tcp::acceptor a)
      : acceptor(std::move(a)), pause(acceptor.get_executor()), sweep(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer sweep;
  bool stopping = false;
};

// One timer for every connection that has not sent its CONNECT yet, instead of one each.
asio::awaitable<void> sweep_openings(std::shared_ptr<Listening> listening,
                                     std::shared_ptr<SharedBrokerState> state) {
  while (!listening->stopping) {
    listening->sweep.expires_after(kSweepPeriod);
    co_await listening->sweep.async_wait(use_tuple);
    if (listening->stopping) break;
    close_overdue_openings(*state, std::chrono::steady_clock::now());
  }
}

// Running out of descriptors clears only when other connections end: wait longer then.
std::chrono::milliseconds pause_after(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? 1000ms : 100ms;
}

}  // namespace

asio::awaitable<void> broker_accept_loop(tcp::acceptor acceptor,
                                         std::shared_ptr<SharedBrokerState> state,
                                         StopReceiver stop, asio::io_context::executor_type io) {
  auto listening = std::make_shared<Listening>(std::move(acceptor));
  stop.hold_listener(listening->acceptor.native_handle());
  std::weak_ptr<Listening> weak = listening;
  stop.on_stop([weak, executor = listening->acceptor.get_executor()] {
    asio::post(executor, [weak] {
      if (auto l = weak.lock()) {
        boost::system::error_code ignored;
        l->stopping = true;
        l->acceptor.cancel(ignored);
        l->pause.cancel();
        l->sweep.cancel();
      }
    });
  });
  asio::co_spawn(listening->acceptor.get_executor(), sweep_openings(listening, state),
                 asio::detached);

  while (!stop.stopped()) {
    auto [wait_error] =
        co_await listening->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (stop.stopped()) break;
    if (wait_error) {
      listening->pause.expires_after(100ms);
      co_await listening->pause.async_wait(use_tuple);
      continue;
    }
    for (int i = 0; i < kAcceptBurst; ++i) {
      // accept4 rather than Asio's accept: the descriptor is close-on-exec from its first moment.
      const int fd = ::accept4(listening->acceptor.native_handle(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        listening->pause.expires_after(pause_after(error));
        co_await listening->pause.async_wait(use_tuple);
        break;
      }
      auto strand = asio::make_strand(io);
      tcp::socket socket(strand);
      boost::system::error_code assign_error;
      // Deliveries already leave in batches, many packets to a write; holding back a small write
      // until the last one is acknowledged only adds a round trip's delay, which the peer's delayed
      // acknowledgement stretches to tens of milliseconds and a publisher's window then turns
      // into lost throughput.
      const int no_delay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      socket.assign(tcp::v4(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        continue;
      }
      broker_client_loop(std::move(socket), state);
    }
  }

  // The stop has shut the listening socket down already, so the port is free whatever the broker
  // lock keeps waiting below.
  stop.release_listener();
  listening->stopping = true;
  listening->sweep.cancel();
  boost::system::error_code ignored;
  listening->acceptor.close(ignored);
  stop_broker_state(*state);
  state.reset();
  stop.mark_ended();
}

}  // namespace tarnwick::broker
