#include "commands/reply_deadlines.hpp"

#include <boost/asio/steady_timer.hpp>

#include <vector>

namespace tarnwick {

std::shared_ptr<ReplyDeadlines> ReplyDeadlines::create(boost::asio::any_io_executor executor) {
  return std::shared_ptr<ReplyDeadlines>(new ReplyDeadlines(std::move(executor)));
}

ReplyDeadlines::Key ReplyDeadlines::add(Clock::time_point at, Expired expired) {
  std::unique_lock lock(mutex_);
  Key key{at, ++last_number_};
  entries_.emplace_hint(entries_.end(), key, std::move(expired));
  // A timer that fires no later than at serves this deadline too: when it fires it re-arms for
  // whatever is then the earliest.
  if (armed_ && *armed_ <= at) return key;
  armed_ = at;
  lock.unlock();
  start_timer(at);
  return key;
}

void ReplyDeadlines::cancel(const Key& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::size_t ReplyDeadlines::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ReplyDeadlines::start_timer(Clock::time_point at) {
  // The timer is owned by its own wait, so it goes with the io_context's pending work whatever
  // outlives what.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, at);
  timer->async_wait([weak = weak_from_this(), timer, at](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->fire(at);
  });
}

void ReplyDeadlines::fire(Clock::time_point armed_at) {
  std::vector<Expired> expired;
  std::optional<Clock::time_point> rearm;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      expired.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    // Only the timer that armed_ names re-arms; an earlier or later one that fires meanwhile
    // has done its share above.
    if (armed_ == armed_at) {
      armed_.reset();
      if (!entries_.empty()) rearm = armed_ = entries_.begin()->first.first;
    }
  }
  if (rearm) start_timer(*rearm);
  for (auto& callback : expired) callback();
}

}  // namespace tarnwick
