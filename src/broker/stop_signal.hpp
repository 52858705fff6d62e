#pragma once
// The broker's stop signal. The sending end sits in the broker slot; the receiving end belongs to
// the accept loop. Header-only, since every holder of AppState destroys one. Besides the stop
// itself it carries back what the commands need to know of the loop: whether it still accepts, and
// when its listening socket has been closed.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::broker {

namespace detail {
struct StopCore {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool loop_ended = false;  // the accept loop has closed its listening socket
  std::function<void()> wake;
  // The listening socket while the loop owns it. The stop shuts it down at once, from the
  // stopping thread: the port is free for the next start even while the loop waits for a turn.
  int listener = -1;
};
}  // namespace detail

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Dropping the sending end stops the loop as well.
  ~StopSender() { send(); }

  void send();
  // Waits until the loop has closed its listening socket; false when the time ran out.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  // False once the loop has left, whatever the reason.
  bool accepting() const;

 private:
  std::shared_ptr<detail::StopCore> core_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  // A loop that goes away without saying so still counts as ended.
  ~StopReceiver() { mark_ended(); }

  // wake is called (from the stopping thread) when the stop comes; at once if it already came.
  void on_stop(std::function<void()> wake);
  bool stopped() const;
  // Called by the loop once its listening socket is closed.
  void mark_ended();
  // The loop's listening socket, shut down by the stop; released before the loop closes it, so
  // that the stop never touches a descriptor number that has been reused.
  void hold_listener(int fd);
  void release_listener();

 private:
  std::shared_ptr<detail::StopCore> core_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

// --- implementation ---

inline StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    send();
    core_ = std::move(other.core_);
  }
  return *this;
}

inline void StopSender::send() {
  if (!core_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stop) return;
    core_->stop = true;
    wake = std::move(core_->wake);
    if (core_->listener >= 0) ::shutdown(core_->listener, SHUT_RDWR);
  }
  if (wake) wake();
}

inline bool StopSender::wait_stopped(std::chrono::milliseconds limit) const {
  if (!core_) return true;
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, limit, [&] { return core_->loop_ended; });
}

inline bool StopSender::accepting() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return !core_->loop_ended;
}

inline void StopReceiver::on_stop(std::function<void()> wake) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stop) {
      core_->wake = std::move(wake);
      return;
    }
  }
  wake();
}

inline bool StopReceiver::stopped() const {
  std::lock_guard lock(core_->mutex);
  return core_->stop;
}

inline void StopReceiver::mark_ended() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->loop_ended = true;
    core_->wake = nullptr;
    // A loop torn down without releasing its socket has closed it all the same: a later stop must
    // not shut down whatever now has that descriptor number.
    core_->listener = -1;
  }
  core_->changed.notify_all();
}

inline void StopReceiver::hold_listener(int fd) {
  std::lock_guard lock(core_->mutex);
  core_->listener = fd;
  if (core_->stop) ::shutdown(fd, SHUT_RDWR);
}

inline void StopReceiver::release_listener() {
  std::lock_guard lock(core_->mutex);
  core_->listener = -1;
}

inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto core = std::make_shared<detail::StopCore>();
  return {StopSender(core), StopReceiver(core)};
}

}  // namespace tarnwick::broker
