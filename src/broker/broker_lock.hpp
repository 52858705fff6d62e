#pragma once
// The broker lock: a mutex that can also tell how long its longest hold lasted, so that a test or
// the benchmark can check that no packet keeps the other connections out for long. Holds are
// timed in the holder's own processor time, which a busy machine's scheduling does not stretch.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tarnwick::broker {

class BrokerLock {
 public:
  void lock() {
    mutex_.lock();
    held_since_ = timing_.load(std::memory_order_relaxed) ? cpu_now() : -1;
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    held_since_ = timing_.load(std::memory_order_relaxed) ? cpu_now() : -1;
    return true;
  }
  void unlock() {
    if (held_since_ >= 0) {
      const std::int64_t held = cpu_now() - held_since_;
      if (held > longest_.load(std::memory_order_relaxed))
        longest_.store(held, std::memory_order_relaxed);
    }
    mutex_.unlock();
  }

  // From now on (until switched off) each hold is timed; the longest starts again from zero.
  void time_holds(bool on) {
    longest_.store(0, std::memory_order_relaxed);
    timing_.store(on, std::memory_order_relaxed);
  }
  std::chrono::nanoseconds longest_hold() const {
    return std::chrono::nanoseconds(longest_.load(std::memory_order_relaxed));
  }

 private:
  static std::int64_t cpu_now() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }

  std::mutex mutex_;
  std::atomic<bool> timing_{false};
  std::int64_t held_since_ = -1;  // only touched by the holder
  std::atomic<std::int64_t> longest_{0};
};

}  // namespace tarnwick::broker
