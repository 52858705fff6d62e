#include "broker/client_queue.hpp"

namespace tarnwick::broker {

namespace detail {

struct QueueCore {
  std::mutex mutex;
  std::deque<SharedPacket> packets;
  std::size_t bytes = 0;
  std::size_t limit = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool overflowed = false;
  bool armed = false;
  // Set once before either end is handed out, then only read.
  std::function<void()> wake;

  // Called with the mutex held; returns the wake-up to run after unlocking.
  std::function<void()> disarm() {
    if (!armed) return {};
    armed = false;
    return wake;
  }
};

}  // namespace detail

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
  {
    std::lock_guard lock(core_->mutex);
    core_->sender_gone = true;
    // Always: a connection busy writing to a peer that does not read must still learn of the
    // close, so that its final drain is bounded.
    core_->armed = false;
    if (!core_->receiver_gone) wake = core_->wake;
  }
  if (wake) wake();
}

std::function<void()> QueueSender::push(SharedPacket packet) {
  if (!core_) return {};
  std::lock_guard lock(core_->mutex);
  if (core_->receiver_gone || core_->overflowed) return {};
  const std::size_t size = packet->size();
  if (core_->bytes + size > core_->limit) {
    // Free the backlog now rather than when the connection gets round to closing.
    core_->overflowed = true;
    core_->packets.clear();
    core_->bytes = 0;
    // Always, like the close: the receiver may be stuck writing to that very peer.
    core_->armed = false;
    return core_->wake;
  }
  core_->packets.push_back(std::move(packet));
  core_->bytes += size;
  return core_->disarm();
}

QueueReceiver::~QueueReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_gone = true;
  core_->armed = false;
  core_->packets.clear();
  core_->bytes = 0;
}

QueueReceiver::Take QueueReceiver::take(std::vector<SharedPacket>& out, std::size_t max_bytes) {
  std::lock_guard lock(core_->mutex);
  if (core_->overflowed) return Take::overflowed;
  if (core_->packets.empty()) {
    if (core_->sender_gone) return Take::closed;
    core_->armed = true;
    return Take::empty;
  }
  std::size_t taken = 0;
  while (!core_->packets.empty() &&
         (taken == 0 || taken + core_->packets.front()->size() <= max_bytes)) {
    taken += core_->packets.front()->size();
    out.push_back(std::move(core_->packets.front()));
    core_->packets.pop_front();
  }
  core_->bytes -= taken;
  return Take::packets;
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
                                                        std::function<void()> wake) {
  auto core = std::make_shared<detail::QueueCore>();
  core->limit = limit_bytes;
  core->wake = std::move(wake);
  return {QueueSender(core), QueueReceiver(core)};
}

}  // namespace tarnwick::broker
