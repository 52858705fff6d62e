#pragma once
// The deadlines of the commands that wait for a session's reply, kept in one list that one timer
// serves. A request arms no timer of its own: deadlines are almost always added in the order
// they pass (now + the same wait), so the timer armed for the earliest one stays right while
// requests come and go, and wakes its thread about once per wait rather than once per request.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick {

class ReplyDeadlines : public std::enable_shared_from_this<ReplyDeadlines> {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  using Expired = std::move_only_function<void()>;

  // Timers run, and expired callbacks are called, on executor.
  static std::shared_ptr<ReplyDeadlines> create(boost::asio::any_io_executor executor);

  // expired is called once, on the executor, soon after at has passed, unless cancel(key) comes
  // first. Callable from any thread.
  Key add(Clock::time_point at, Expired expired);
  // Drops a deadline; one that has passed already (or was dropped) is no longer there.
  void cancel(const Key& key);

  std::size_t size() const;

 private:
  explicit ReplyDeadlines(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Starts a timer for at; called without the mutex held.
  void start_timer(Clock::time_point at);
  void fire(Clock::time_point armed_at);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<Key, Expired> entries_;
  std::uint64_t last_number_ = 0;
  // When the earliest timer still waiting fires; later deadlines wait for it to re-arm.
  std::optional<Clock::time_point> armed_;
};

}  // namespace tarnwick
