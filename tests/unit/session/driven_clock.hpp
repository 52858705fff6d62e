#pragma once
// A session clock that moves only when the test moves it: a wait of a session given it ends
// exactly when the test has moved the clock past its end, however busy the machine is.

#include "session/session_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::testing_support {

class DrivenClock final : public session::SessionClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> wait_until(TimePoint at) override {
    namespace asio = boost::asio;
    // A timer that never expires by itself: advance() cancels it once at has come.
    auto wait = std::make_shared<Wait>(at, co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (at <= now_) co_return;
      pending_.push_back(wait);
    }
    armed_.notify_all();
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    // When another operation won the race.
    std::erase_if(pending_, [&](const std::weak_ptr<Wait>& w) { return w.lock() == wait; });
  }

  // Whether some wait is pending within bound, which only stops a hung test.
  bool wait_for_pending(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return armed_.wait_for(lock, bound, [this] { return !pending_.empty(); });
  }

  // Moves the clock on by step; gives how many pending waits then ended.
  int advance(std::chrono::steady_clock::duration step) {
    std::vector<std::shared_ptr<Wait>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      std::erase_if(pending_, [&](const std::weak_ptr<Wait>& w) {
        auto wait = w.lock();
        if (wait && wait->at > now_) return false;
        if (wait) due.push_back(std::move(wait));
        return true;
      });
    }
    // On the waiting coroutine's executor, where the timer may be touched.
    for (auto& wait : due)
      boost::asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
    return static_cast<int>(due.size());
  }

 private:
  struct Wait {
    Wait(TimePoint end, const boost::asio::any_io_executor& executor)
        : at(end), timer(executor, std::chrono::steady_clock::time_point::max()) {}
    TimePoint at;
    boost::asio::steady_timer timer;
  };

  std::mutex mutex_;
  std::condition_variable armed_;
  TimePoint now_{};
  // Owned by the waiting coroutines: a timer must not outlive the io_context of its session.
  std::vector<std::weak_ptr<Wait>> pending_;
};

}  // namespace tarnwick::testing_support
