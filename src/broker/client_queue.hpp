#pragma once

#include "mqtt/wire.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick::broker {

// One encoded packet, shared by every client of the same protocol level that receives it.
using SharedPacket = std::shared_ptr<const mqtt::Bytes>;

using QueueClock = std::chrono::steady_clock;

namespace detail {
struct QueueCore;
}

// A queue above its high-water mark, as a publisher whose messages went into it sees it. The
// publisher stops reading from its own client until the queue has drained to half the mark, its
// reader is gone, or its reader has written nothing for the stall time: a reader that stopped
// reading must not hold anybody back for long.
class QueueHold {
 public:
  QueueHold() = default;
  explicit QueueHold(std::weak_ptr<detail::QueueCore> core) : core_(std::move(core)) {}

  // True while the publisher must go on waiting. Then wake is registered with the queue (once per
  // drain) and recheck_at is moved back to when the reader would count as stalled, at the latest.
  bool holds(const std::function<void()>& wake, QueueClock::time_point now,
             QueueClock::time_point& recheck_at);

  bool same_queue(const QueueHold& other) const {
    return !core_.owner_before(other.core_) && !other.core_.owner_before(core_);
  }

 private:
  std::weak_ptr<detail::QueueCore> core_;
  std::uint64_t registered_drain_ = 0;  // the drain count at which wake was registered, +1
};

// The sending end of a client's outgoing queue. There is exactly one, held in the client's entry
// of the broker state: destroying it closes the queue, which is how a connection learns that it
// was taken over or that the broker stopped.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender();

  // Queues the packet. Returns the receiver's wake-up when it has to be called (the receiver was
  // waiting); the caller calls it after releasing its own locks. A packet for a receiver that is
  // gone, or that overflowed, is dropped.
  std::function<void()> push(SharedPacket packet);
  // The same; when the queue is above its high-water mark afterwards, full gets its hold.
  std::function<void()> push(SharedPacket packet, QueueHold& full, bool& is_full);

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

class QueueReceiver {
 public:
  enum class Take {
    packets,     // at least one packet was appended to the output
    empty,       // nothing queued; the wake-up is armed and will be called once something comes
    closed,      // the sender is gone and everything it queued has been taken
    overflowed,  // more than the limit was queued: the client is not reading and must go
  };

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver();

  // Moves queued packets to out, stopping once max_bytes have been taken (at least one packet is
  // always taken when any is queued). Taking counts as progress of the reader.
  Take take(std::vector<SharedPacket>& out, std::size_t max_bytes);

  // The reader got bytes out to its client: publishers held back by this queue wait on.
  void note_progress();
  // Whether more than the high-water mark is queued.
  bool above_mark() const;
  QueueClock::time_point last_progress() const;

  // True once the sender is gone (packets may still be queued).
  bool sender_gone() const;
  bool overflowed() const;

 private:
  void release();
  std::shared_ptr<detail::QueueCore> core_;
};

// An unbounded queue in the sense that a sender never waits; limit_bytes only bounds how much a
// client that does not read can make the process hold, and mark_bytes (none when 0) is where
// publishers start to be held back. wake is called from whichever thread pushes or closes: for a
// push when the receiver asked for it through Take::empty, and always when the queue closes or
// overflows.
std::pair<QueueSender, QueueReceiver> make_client_queue(std::size_t limit_bytes,
                                                        std::function<void()> wake,
                                                        std::size_t mark_bytes = 0);

// How long a reader above the mark may write nothing before publishers stop waiting for it.
inline constexpr auto kReaderStallRelease = std::chrono::seconds(1);

}  // namespace tarnwick::broker
