#include "session/session_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::session {

namespace {

class SteadySessionClock final : public SessionClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(TimePoint at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

SessionClock& steady_session_clock() {
  // Keeps no state: one for the whole process is as good as one per session.
  static SteadySessionClock clock;
  return clock;
}

}  // namespace tarnwick::session
