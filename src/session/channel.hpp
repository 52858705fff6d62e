#pragma once
// Channels between tasks that may run on different threads and executors.
//
// Asio's experimental channels lose buffered items on close and cannot tell "full" from "closed",
// so sessions use these instead. A channel has any number of senders (copies are counted) and one
// receiver. The receiver sees "ended" once every sender is gone and nothing is left; senders see
// "closed" once the receiver is gone or closed. Waiting is split from taking: async_ready() only
// reports that something can be taken, so it can be raced against a socket's readiness without
// losing an item (see select.hpp).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// The channel's lock: held only for a push or a pop, so a thread that finds it taken spins a
// little before sleeping. With a plain mutex every frame of a busy session cost a futex wake-up.
class ChannelMutex {
 public:
  ChannelMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ChannelMutex() { pthread_mutex_destroy(&mutex_); }
  ChannelMutex(const ChannelMutex&) = delete;
  ChannelMutex& operator=(const ChannelMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

// Operations parked until a channel changes. Every member is called with the owning channel's
// mutex held; the handlers taken out are completed after that mutex is released.
class WaitQueue {
 public:
  struct Parked {
    std::uint64_t ticket = 0;
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor executor;  // tracks outstanding work until the handler has run
    asio::cancellation_slot slot;
  };

  std::uint64_t park(asio::any_completion_handler<void(error_code)> handler,
                     asio::any_io_executor executor, asio::cancellation_slot slot) {
    parked_.push_back(Parked{++last_ticket_, std::move(handler), std::move(executor), slot});
    return last_ticket_;
  }

  std::vector<Parked> take_all() { return std::exchange(parked_, {}); }

  std::optional<Parked> take(std::uint64_t ticket) {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->ticket != ticket) continue;
      Parked found = std::move(*it);
      parked_.erase(it);
      return found;
    }
    return std::nullopt;
  }

  bool empty() const { return parked_.empty(); }

 private:
  std::vector<Parked> parked_;
  std::uint64_t last_ticket_ = 0;
};

// Completes on the waiter's own executor, never inside the caller that changed the channel, and
// clears the cancellation slot there (the slot belongs to the waiter's executor). On a runtime
// run by one worker (see app/runtime.cpp) a post from that worker stays with it, so a waiter on
// the same runtime runs next on this thread without another one being woken.
inline void complete(WaitQueue::Parked parked, error_code ec) {
  auto executor = parked.executor;
  asio::post(executor, [parked = std::move(parked), ec]() mutable {
    if (parked.slot.is_connected()) parked.slot.clear();
    std::move(parked.handler)(ec);
  });
}

inline void complete_all(std::vector<WaitQueue::Parked> parked, error_code ec = {}) {
  for (auto& one : parked) complete(std::move(one), ec);
}

// Parks a handler on queue (whose mutex is mutex) unless ready() already holds, in which case it
// completes at once. Cancellation removes the parked handler and completes it with
// operation_aborted.
template <class Owner, class Ready, class Token>
auto async_wait_until(std::shared_ptr<Owner> owner, WaitQueue Owner::*queue, Ready ready,
                      Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), queue, ready](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::outstanding_work.tracked);
        std::unique_lock lock(owner->mutex);
        if (ready(*owner)) {
          lock.unlock();
          complete(WaitQueue::Parked{0, std::move(handler), executor, {}}, {});
          return;
        }
        std::uint64_t ticket = ((*owner).*queue).park(std::move(handler), executor, slot);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Owner>(owner), queue, ticket](asio::cancellation_type) {
            auto strong = weak.lock();
            if (!strong) return;
            std::unique_lock inner(strong->mutex);
            auto parked = ((*strong).*queue).take(ticket);
            inner.unlock();
            if (parked) {
              // The slot is being emitted right now; it must not be cleared from inside.
              parked->slot = {};
              complete(std::move(*parked), asio::error::operation_aborted);
            }
          });
        }
      },
      token);
}

}  // namespace detail

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySend { ok, full, closed };

template <class T>
struct Received {
  enum class Status { item, empty, ended };
  Status status = Status::empty;
  std::optional<T> item;

  bool ended() const { return status == Status::ended; }
  bool empty() const { return status == Status::empty; }
};

namespace detail {

// A sender waiting for room, with its item: room is given in the order the senders came, so two
// commands offered one after the other reach the session in that order.
template <class T>
struct WaitingSend {
  T item;
  // Called once, outside the channel's mutex: nullopt when the item was taken in, the item back
  // when the channel closed first.
  std::move_only_function<void(std::optional<T>)> done;
};

template <class T>
struct ChannelState {
  ChannelMutex mutex;
  std::deque<T> items;
  // Never empty unless items has no room (or the receiver is gone): a sender may only go past
  // the ones already waiting when it does not have to wait at all.
  std::deque<WaitingSend<T>> waiting;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_open = true;
  // items.size() as last seen under the mutex: lets a sender facing a full channel say so
  // without taking the mutex, which many senders flooding one channel would otherwise contend
  // for against the one receiver.
  alignas(64) std::atomic<std::size_t> queued{0};
  char queued_pad[64 - sizeof(std::atomic<std::size_t>)];
  WaitQueue readers;  // the receiver's readiness wait
  WaitQueue writers;  // senders waiting for room

  bool readable() const { return !items.empty() || senders == 0 || !receiver_open; }
  // Moves senders waiting for room in, in their order, as far as there is room; their done
  // callbacks are appended to admitted, to be called once the mutex is released.
  void admit_waiting(std::vector<std::move_only_function<void(std::optional<T>)>>& admitted) {
    while (!waiting.empty() && items.size() < capacity) {
      items.push_back(std::move(waiting.front().item));
      admitted.push_back(std::move(waiting.front().done));
      waiting.pop_front();
    }
  }
  bool writable() const { return items.size() < capacity || !receiver_open; }
  template <class Pred>
  bool holds(const Pred& pred) const {
    for (const T& item : items)
      if (pred(item)) return true;
    return false;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// One sending end. Copies count as further senders; the channel ends for the receiver when the
// last one is dropped.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops this sender now.
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (--state->senders != 0) return;
    auto readers = state->readers.take_all();
    lock.unlock();
    detail::complete_all(std::move(readers));
  }

  // True once the receiver is gone: nothing sent from now on will be taken.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // True when the channel was full a moment ago; lets a sender that would drop the item skip
  // building it.
  bool looks_full() const {
    return state_->queued.load(std::memory_order_relaxed) >= state_->capacity;
  }

  // Hands item over without waiting. item is moved from only when the answer is ok. Senders
  // waiting for room come first: while one waits, the channel counts as full.
  TrySend try_send(T& item) {
    // Full a moment ago is as good an answer as full now: offering a moment earlier would have
    // met it. A closed channel is empty, so closed is still always told.
    if (looks_full()) return TrySend::full;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return TrySend::closed;
    if (state_->items.size() >= state_->capacity || !state_->waiting.empty()) return TrySend::full;
    push_locked(std::move(item), lock);
    return TrySend::ok;
  }

  // As try_send, with room for extra items past the capacity: for the few items that must not be
  // lost to a flood of others. They queue behind those others, so the order of everything queued
  // still holds, and items offered by try_send still meet the capacity.
  TrySend try_send_past_capacity(T& item, std::size_t extra) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return TrySend::closed;
    const std::size_t limit =
        state_->capacity > kUnbounded - extra ? kUnbounded : state_->capacity + extra;
    if (state_->items.size() >= limit) return TrySend::full;
    push_locked(std::move(item), lock);
    return TrySend::ok;
  }

  // Offers item, waiting for room behind the senders already waiting, and calls done once: with
  // nullopt when the item is in the channel, with the item when the channel was closed first.
  // Never blocks: done is called here when the answer is known at once, else later by the
  // receiver's thread as it makes room (or closes), outside the channel's mutex.
  void send_in_order(T item, std::move_only_function<void(std::optional<T>)> done) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) {
      lock.unlock();
      done(std::move(item));
      return;
    }
    if (state_->items.size() < state_->capacity && state_->waiting.empty()) {
      push_locked(std::move(item), lock);
      done(std::nullopt);
      return;
    }
    state_->waiting.push_back(detail::WaitingSend<T>{std::move(item), std::move(done)});
  }

  // Queues item now, full channel or not, ahead of the senders waiting for room (behind what is
  // queued already): for a message that must not wait for room, such as a Close. When an item
  // for which same holds is queued already, that one stands for this one and item is left as it
  // is. Closed when the receiver is gone.
  template <class Pred>
  TrySend send_now(T& item, Pred same) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return TrySend::closed;
    if (state_->holds(same)) return TrySend::ok;
    push_locked(std::move(item), lock);
    return TrySend::ok;
  }

  // Completes once there is room (or the channel is closed); sends nothing, so it can stand in
  // an operator|| with other waits, like Receiver::async_ready.
  template <class Token>
  auto async_room(Token&& token) {
    return detail::async_wait_until(
        state_, &detail::ChannelState<T>::writers,
        [](const detail::ChannelState<T>& s) { return s.writable(); }, std::forward<Token>(token));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  // Appends item, releases the lock and wakes the receiver's readiness wait.
  void push_locked(T item, std::unique_lock<detail::ChannelMutex>& lock) {
    state_->items.push_back(std::move(item));
    state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    auto readers = state_->readers.take_all();
    lock.unlock();
    detail::complete_all(std::move(readers));
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping or closing it closes the channel for every sender; items still
// queued are dropped with it.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->receiver_open = false;
    auto dropped = std::move(state->items);
    auto refused = std::move(state->waiting);
    state->queued.store(0, std::memory_order_relaxed);
    auto writers = state->writers.take_all();
    auto readers = state->readers.take_all();
    lock.unlock();
    detail::complete_all(std::move(writers));
    detail::complete_all(std::move(readers));
    for (auto& waiting : refused) waiting.done(std::move(waiting.item));
    // dropped goes out of scope here, outside the lock: a dropped item may own a reply whose
    // destruction touches another channel.
  }

  Received<T> try_receive() {
    Received<T> out;
    std::unique_lock lock(state_->mutex);
    if (!state_->items.empty()) {
      out.status = Received<T>::Status::item;
      out.item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      made_room(lock);
      return out;
    }
    out.status = state_->senders == 0 ? Received<T>::Status::ended : Received<T>::Status::empty;
    return out;
  }

  // Takes up to max queued items at once (appended to out, in order): one lock for many items,
  // for a receiver that keeps up with several busy senders. Empty or ended as try_receive.
  typename Received<T>::Status try_receive_many(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(state_->mutex);
    auto& items = state_->items;
    if (items.empty())
      return state_->senders == 0 ? Received<T>::Status::ended : Received<T>::Status::empty;
    std::size_t n = std::min(max, items.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items.front()));
      items.pop_front();
    }
    made_room(lock);
    return Received<T>::Status::item;
  }

  // Completes once an item can be taken or the channel has ended; takes nothing. Completes with
  // operation_aborted when cancelled, so it can stand in an operator|| with other waits.
  template <class Token>
  auto async_ready(Token&& token) {
    return detail::async_wait_until(
        state_, &detail::ChannelState<T>::readers,
        [](const detail::ChannelState<T>& s) { return s.readable(); }, std::forward<Token>(token));
  }

  // Completes once an item for which pred holds is queued, or no sender is left; takes nothing.
  // Also completes when any other item arrives (the caller checks again and waits again), so it
  // never spins on a queue that holds only other items.
  template <class Pred, class Token>
  auto async_wait_for(Pred pred, Token&& token) {
    return detail::async_wait_until(
        state_, &detail::ChannelState<T>::readers,
        [pred](const detail::ChannelState<T>& s) { return s.senders == 0 || s.holds(pred); },
        std::forward<Token>(token));
  }

  // True when pred holds for an item still queued; takes nothing.
  template <class Pred>
  bool any_queued(Pred pred) const {
    std::lock_guard lock(state_->mutex);
    return state_->holds(pred);
  }

  // True once no sender is left; queued items may still be taken.
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // The next item, or nullopt once the channel has ended.
  asio::awaitable<std::optional<T>> async_receive() {
    for (;;) {
      auto got = try_receive();
      if (got.ended()) co_return std::nullopt;
      if (got.item) co_return std::move(got.item);
      co_await async_ready(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // After items were taken: the senders waiting for room come in first, then the room waits
  // are woken, all outside the lock.
  void made_room(std::unique_lock<detail::ChannelMutex>& lock) {
    std::vector<std::move_only_function<void(std::optional<T>)>> admitted;
    state_->admit_waiting(admitted);
    state_->queued.store(state_->items.size(), std::memory_order_relaxed);
    auto writers = state_->writers.take_all();
    lock.unlock();
    detail::complete_all(std::move(writers));
    for (auto& done : admitted) done(std::nullopt);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity: how many items may wait; kUnbounded for a channel whose senders never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

// The sending end of a one-shot reply: a handler called exactly once, with the value, or with
// nullopt when the sender is dropped unanswered (which the waiting side sees as "closed
// unanswered"). The handler runs on the thread that answers or drops the reply, so a command
// waiting for it is answered without another thread being woken to carry the value over.
template <class T>
class ReplySender {
 public:
  using Handler = std::move_only_function<void(std::optional<T>)>;

  ReplySender() = default;
  explicit ReplySender(Handler handler) : handler_(std::move(handler)) {}
  ReplySender(ReplySender&& other) noexcept : handler_(other.take()) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      handler_ = other.take();
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(T value) {
    if (Handler handler = take()) handler(std::move(value));
  }

 private:
  void drop() {
    if (Handler handler = take()) handler(std::nullopt);
  }
  Handler take() {
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    return handler;
  }

  Handler handler_;
};

template <class T>
using ReplyReceiver = Receiver<T>;

// A reply read through a channel of one (for code that awaits it, and for tests): the value, or
// the end of the channel when the reply was dropped unanswered. A value sent after the receiver
// has gone is discarded.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto [tx, rx] = make_channel<T>(1);
  ReplySender<T> reply([tx = std::move(tx)](std::optional<T> value) mutable {
    if (value) tx.try_send(*value);  // capacity 1 and sent once: full cannot happen
    tx.reset();
  });
  return {std::move(reply), std::move(rx)};
}

}  // namespace tarnwick::session
