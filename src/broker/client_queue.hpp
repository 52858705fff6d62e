#pragma once

#include "mqtt/wire.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick::broker {

// One encoded packet, shared by every client of the same protocol level that receives it.
using SharedPacket = std::shared_ptr<const mqtt::Bytes>;

namespace detail {
struct QueueCore;
}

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
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver();

  // Moves queued packets to out, stopping once max_bytes have been taken (at least one packet is
  // always taken when any is queued).
  Take take(std::vector<SharedPacket>& out, std::size_t max_bytes);

  // True once the sender is gone (packets may still be queued).
  bool sender_gone() const;
  bool overflowed() const;

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

// An unbounded queue in the sense that a sender never waits; limit_bytes only bounds how much a
// client that does not read can make the process hold. wake is called from whichever thread
// pushes or closes: for a push when the receiver asked for it through Take::empty, and always
// when the queue closes or overflows.
std::pair<QueueSender, QueueReceiver> make_client_queue(std::size_t limit_bytes,
                                                        std::function<void()> wake);

}  // namespace tarnwick::broker
