#include "broker/client_queue.hpp"

#include <atomic>
#include <vector>

namespace tarnwick::broker {

namespace detail {

struct QueueCore {
  std::mutex mutex;
  // The queued packets from head on. A vector rather than a deque: an empty deque already holds
  // more than half a kilobyte, for every connection, idle or not.
  std::vector<SharedPacket> packets;
  std::size_t head = 0;

  bool empty() const { return head == packets.size(); }
  void drop_all() {
    std::vector<SharedPacket>().swap(packets);
    head = 0;
  }
  std::size_t bytes = 0;
  std::size_t limit = 0;
  std::size_t mark = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool overflowed = false;
  bool armed = false;
  // Set once before either end is handed out, then only read.
  std::function<void()> wake;
  // Publishers held back by this queue, woken all at once when it drains or ends.
  std::vector<std::function<void()>> held;
  std::uint64_t drains = 0;
  // Read by publishers without the mutex: the reader's last progress, steady clock ticks.
  std::atomic<QueueClock::rep> progress{QueueClock::now().time_since_epoch().count()};

  // Called with the mutex held; returns the wake-up to run after unlocking.
  std::function<void()> disarm() {
    if (!armed) return {};
    armed = false;
    return wake;
  }

  // Called with the mutex held; the publishers to wake after unlocking.
  std::vector<std::function<void()>> release_held() {
    ++drains;
    return std::exchange(held, {});
  }

  bool stalled(QueueClock::time_point now) const {
    return now - QueueClock::time_point(QueueClock::duration(progress.load(std::memory_order_relaxed))) >=
           kReaderStallRelease;
  }
};

}  // namespace detail

namespace {

void run_all(std::vector<std::function<void()>>& wakes) {
  for (auto& wake : wakes) wake();
}

}  // namespace

bool QueueHold::holds(const std::function<void()>& wake, QueueClock::time_point now,
                      QueueClock::time_point& recheck_at) {
  const auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  if (core->sender_gone || core->receiver_gone || core->overflowed || core->bytes <= core->mark / 2)
    return false;
  if (core->stalled(now)) return false;
  if (registered_drain_ != core->drains + 1) {
    core->held.push_back(wake);
    registered_drain_ = core->drains + 1;
  }
  const auto stall_at =
      QueueClock::time_point(QueueClock::duration(core->progress.load(std::memory_order_relaxed))) +
      kReaderStallRelease;
  if (stall_at < recheck_at) recheck_at = stall_at;
  return true;
}

QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    QueueSender dropped(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

QueueSender::~QueueSender() {
  if (!core_) return;
  std::function<void()> wake;
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(core_->mutex);
    core_->sender_gone = true;
    // Always: a connection busy writing to a peer that does not read must still learn of the
    // close, so that its final drain is bounded.
    core_->armed = false;
    if (!core_->receiver_gone) wake = core_->wake;
    held = core_->release_held();
  }
  if (wake) wake();
  run_all(held);
}

std::function<void()> QueueSender::push(SharedPacket packet) {
  QueueHold ignored;
  bool full = false;
  return push(std::move(packet), ignored, full);
}

std::function<void()> QueueSender::push(SharedPacket packet, QueueHold& full, bool& is_full) {
  is_full = false;
  if (!core_) return {};
  std::vector<std::function<void()>> held;
  std::function<void()> wake;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->receiver_gone || core_->overflowed) return {};
    const std::size_t size = packet->size();
    if (core_->bytes + size > core_->limit) {
      // Free the backlog now rather than when the connection gets round to closing.
      core_->overflowed = true;
      core_->drop_all();
      core_->bytes = 0;
      // Always, like the close: the receiver may be stuck writing to that very peer.
      core_->armed = false;
      held = core_->release_held();
      wake = core_->wake;
    } else {
      core_->packets.push_back(std::move(packet));
      core_->bytes += size;
      if (core_->mark != 0 && core_->bytes > core_->mark) {
        full = QueueHold(core_);
        is_full = true;
      }
      return core_->disarm();
    }
  }
  // The publishers are woken here; the receiver by the caller.
  run_all(held);
  return wake;
}

QueueReceiver& QueueReceiver::operator=(QueueReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

QueueReceiver::~QueueReceiver() { release(); }

void QueueReceiver::release() {
  if (!core_) return;
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->armed = false;
    core_->drop_all();
    core_->bytes = 0;
    held = core_->release_held();
  }
  run_all(held);
  core_.reset();
}

QueueReceiver::Take QueueReceiver::take(std::vector<SharedPacket>& out, std::size_t max_bytes) {
  std::vector<std::function<void()>> held;
  Take result = Take::packets;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->overflowed) return Take::overflowed;
    if (core_->empty()) {
      if (core_->sender_gone) return Take::closed;
      core_->armed = true;
      return Take::empty;
    }
    std::size_t taken = 0;
    auto& packets = core_->packets;
    std::size_t& head = core_->head;
    while (head < packets.size() && (taken == 0 || taken + packets[head]->size() <= max_bytes)) {
      taken += packets[head]->size();
      out.push_back(std::move(packets[head]));
      ++head;
    }
    if (head == packets.size()) {
      // Drained: what a burst made the vector grow to is not kept.
      if (packets.capacity() > 256) {
        core_->drop_all();
      } else {
        packets.clear();
        head = 0;
      }
    } else if (head > 4096 && head * 2 > packets.size()) {
      packets.erase(packets.begin(), packets.begin() + long(head));
      head = 0;
    }
    core_->bytes -= taken;
    core_->progress.store(QueueClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (!core_->held.empty() && core_->bytes <= core_->mark / 2) held = core_->release_held();
  }
  run_all(held);
  return result;
}

void QueueReceiver::note_progress() {
  core_->progress.store(QueueClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool QueueReceiver::above_mark() const {
  std::lock_guard lock(core_->mutex);
  return core_->mark != 0 && core_->bytes > core_->mark;
}

QueueClock::time_point QueueReceiver::last_progress() const {
  return QueueClock::time_point(
      QueueClock::duration(core_->progress.load(std::memory_order_relaxed)));
}

bool QueueReceiver::sender_gone() const {
  std::lock_guard lock(core_->mutex);
  return core_->sender_gone;
}

bool QueueReceiver::overflowed() const {
  std::lock_guard lock(core_->mutex);
  return core_->overflowed;
}

std::pair<QueueSender, QueueReceiver> make_client_queue(std::size_t limit_bytes,
                                                        std::function<void()> wake,
                                                        std::size_t mark_bytes) {
  auto core = std::make_shared<detail::QueueCore>();
  core->limit = limit_bytes;
  core->mark = mark_bytes;
  core->wake = std::move(wake);
  return {QueueSender(core), QueueReceiver(core)};
}

}  // namespace tarnwick::broker
