#include "broker/client_connection.hpp"

#include "broker/ack_packets.hpp"
#include "broker/connect_packet.hpp"
#include "broker/publish_packet.hpp"
#include "broker/subscribe_packet.hpp"
#include "mqtt/packet_reader.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <span>
#include <unordered_set>

namespace tarnwick::broker {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What is left to write after a stop or take-over must not keep a connection alive for long.
constexpr auto kFinalDrainLimit = 5s;
// Queued deliveries taken for one write.
constexpr std::size_t kWriteBatchBytes = 256u << 10;
// Buffers handed to one system call: small deliveries go out many to a write.
constexpr std::size_t kBuffersPerCall = 1024;
// Bytes taken off the socket with one system call, into a buffer of the thread's.
constexpr std::size_t kReadChunkBytes = 64u << 10;
// Retained messages written with one system call; bounds the heads built ahead of the write.
constexpr std::size_t kRetainedHeadsPerWrite = 64;
// Turns that found work at once before the task lets other tasks of its thread run.
constexpr int kImmediateTurns = 64;
// A packet whose changes to the state take longer (a SUBSCRIBE or UNSUBSCRIBE of very many
// filters, the end of a client with very many subscriptions) lets go of the broker lock after
// about this long and takes it again, so that it never keeps the other connections out for long.
constexpr auto kSectionBudget = 1ms;
// Subscriptions that one step of the ending client's removal takes out.
constexpr std::size_t kRemovalsPerStep = 64;

using Clock = std::chrono::steady_clock;

// Everything the connection's handlers share with its task. Handlers run on the connection's
// strand and hold a share, so nothing they touch goes away under them.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(tcp::socket s)
      : socket(std::move(s)),
        wake_timer(socket.get_executor()) {}

  tcp::socket socket;
  asio::steady_timer wake_timer;
  // The task while it waits without a deadline, resumed by wake() alone: cheaper than a timer's
  // wait and cancel, which a subscriber would pay for every delivery. (The type is what
  // use_awaitable hands an initiation of a void() completion; the type-erased handler of this
  // Asio version recurses when moved.)
  std::optional<asio::detail::awaitable_handler<asio::any_io_executor>> parked;
  bool timer_waiting = false;
  // Made when first needed: most connections never drain after a take-over or stall.
  std::optional<asio::steady_timer> drain_timer;
  std::optional<asio::steady_timer> stall_timer;
  QueueReceiver queue;
  bool registered = false;  // queue is set
  bool woken = false;
  bool read_wait_armed = false;
  bool draining = false;
  bool writing = false;  // a write is waiting for the socket to take more
  bool stall_armed = false;
  bool closed = false;  // closed from outside: the broker stopped, the drain ran out, or a stall

  void wake() {
    woken = true;
    if (parked) {
      auto resume = std::move(*parked);
      parked.reset();
      asio::post(socket.get_executor(), std::move(resume));
    } else if (timer_waiting) {
      wake_timer.cancel();
    }
  }

  void close() {
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    wake();
  }

  // A push, close or overflow of the queue; runs on the strand.
  void queue_event() {
    if (closed) return;
    if (queue.overflowed()) {
      close();
      return;
    }
    if (!draining && queue.sender_gone()) {
      draining = true;
      if (!drain_timer) drain_timer.emplace(socket.get_executor());
      drain_timer->expires_after(kFinalDrainLimit);
      drain_timer->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->close();
      });
    }
    wake();
  }

  // While a write waits: a client above the mark that has taken nothing for the stall limit has
  // stopped reading, and goes.
  void watch_stall() {
    if (stall_armed || !registered) return;
    stall_armed = true;
    if (!stall_timer) stall_timer.emplace(socket.get_executor());
    stall_timer->expires_at(
        std::max(queue.last_progress() + kClientStallLimit, Clock::now() + 100ms));
    stall_timer->async_wait([self = shared_from_this()](boost::system::error_code) {
      self->stall_armed = false;
      if (self->closed || !self->writing) return;
      if (self->queue.above_mark() &&
          Clock::now() - self->queue.last_progress() >= kClientStallLimit) {
        self->close();
        return;
      }
      self->watch_stall();
    });
  }

  void note_progress() {
    if (registered) queue.note_progress();
  }

  // Posts f to the strand if the link still exists; for threads other than the connection's.
  template <class F>
  std::function<void()> from_outside(F f) {
    return [weak = weak_from_this(), executor = socket.get_executor(), f] {
      asio::post(executor, [weak, f] {
        if (auto self = weak.lock()) f(*self);
      });
    };
  }
};

// Suspends until the socket may be readable (when asked), a wake-up came, or the deadline passed.
// The readiness wait does not consume anything, so it may stay pending across turns.
asio::awaitable<void> wait_for_event(Link& link, bool want_read, Clock::time_point deadline) {
  if (want_read && !link.read_wait_armed && !link.closed) {
    link.read_wait_armed = true;
    link.socket.async_wait(tcp::socket::wait_read,
                           [self = link.shared_from_this()](boost::system::error_code) {
                             self->read_wait_armed = false;
                             self->wake();
                           });
  }
  if (!link.woken && deadline == Clock::time_point::max()) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&link](auto handler) { link.parked.emplace(std::move(handler)); }, asio::use_awaitable);
  } else if (!link.woken) {
    link.timer_waiting = true;
    link.wake_timer.expires_at(deadline);
    co_await link.wake_timer.async_wait(use_tuple);
    link.timer_waiting = false;
  }
  link.woken = false;
}

// Writes every byte of the buffers, many buffers to a system call, waiting while the socket
// cannot take more. False when the connection failed or took nothing.
asio::awaitable<bool> write_all(Link& link, std::span<const asio::const_buffer> buffers) {
  std::size_t index = 0;
  std::size_t offset = 0;  // into buffers[index]
  while (index < buffers.size()) {
    // Filled and used before any suspension, so one array per thread serves every connection.
    thread_local std::array<iovec, kBuffersPerCall> vectors;
    std::size_t count = 0;
    for (std::size_t i = index; i < buffers.size() && count < vectors.size(); ++i, ++count) {
      const std::size_t skip = i == index ? offset : 0;
      vectors[count].iov_base =
          const_cast<char*>(static_cast<const char*>(buffers[i].data()) + skip);
      vectors[count].iov_len = buffers[i].size() - skip;
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(link.socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      link.note_progress();
      std::size_t left = std::size_t(sent);
      while (left > 0) {
        const std::size_t rest = buffers[index].size() - offset;
        if (left < rest) {
          offset += left;
          break;
        }
        left -= rest;
        ++index;
        offset = 0;
      }
      while (index < buffers.size() && buffers[index].size() == 0) ++index;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || link.closed) co_return false;
    link.writing = true;
    link.watch_stall();
    auto [error] = co_await link.socket.async_wait(tcp::socket::wait_write, use_tuple);
    link.writing = false;
    if (error || link.closed) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_packet(Link& link, const mqtt::Bytes& packet) {
  const asio::const_buffer buffer = asio::buffer(packet);
  co_return co_await write_all(link, std::span(&buffer, 1));
}

// Read buffers, kept per thread for the connections that run on it: a connection holds one only
// while it has bytes in it that it has not taken yet, so an idle connection holds none.
class ReadBuffers {
 public:
  static std::unique_ptr<std::uint8_t[]> take() {
    auto& spare = pool();
    if (spare.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunkBytes);
    auto buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  static void give_back(std::unique_ptr<std::uint8_t[]> buffer) {
    auto& spare = pool();
    if (buffer && spare.size() < kSparePerThread) spare.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kSparePerThread = 8;
  static std::vector<std::unique_ptr<std::uint8_t[]>>& pool() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> spare;
    return spare;
  }
};

// The incoming side: bytes read but not yet taken by the packet reader are kept for later turns.
class Incoming {
 public:
  enum class Result { packet, not_ready, ended };

  ~Incoming() { ReadBuffers::give_back(std::move(buffer_)); }

  // Takes what the socket has without waiting, until a packet is complete or nothing is left.
  Result poll(tcp::socket& socket) {
    for (;;) {
      if (begin_ == end_) {
        if (!buffer_) buffer_ = ReadBuffers::take();
        boost::system::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(buffer_.get(), kReadChunkBytes), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
          ReadBuffers::give_back(std::move(buffer_));
          return Result::not_ready;
        }
        if (error || n == 0) return Result::ended;
        begin_ = 0;
        end_ = n;
      }
      const auto step = reader_.feed(mqtt::ByteView(buffer_.get() + begin_, end_ - begin_));
      begin_ += step.consumed;
      if (step.status == mqtt::PacketReader::Status::packet) return Result::packet;
      if (step.status != mqtt::PacketReader::Status::need_more) return Result::ended;
    }
  }

  mqtt::RawPacket take() { return reader_.take(); }

 private:
  mqtt::PacketReader reader_{kMaxPacketBody};
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class Session {
 public:
  Session(std::shared_ptr<Link> link, std::shared_ptr<SharedBrokerState> state)
      : link_(std::move(link)), state_(std::move(state)) {}

  asio::awaitable<void> run() {
    if (!enter_opening()) co_return;
    const bool served = co_await open();
    if (served) co_await serve();
    co_await leave();
  }

 private:
  // Makes the connection known to the stop, which closes it if no CONNECT came before.
  bool enter_opening() {
    std::lock_guard lock(state_->lock);
    if (state_->state.stopped) return false;
    opening_key_ = ++state_->state.last_opening_key;
    state_->state.opening.emplace(opening_key_, link_->from_outside([](Link& l) { l.close(); }));
    return true;
  }

  // Reads the first packet; true once the client is registered and has its CONNACK.
  asio::awaitable<bool> open() {
    const auto deadline = Clock::now() + kConnectLimit;
    for (;;) {
      if (link_->closed) co_return false;
      const auto result = incoming_.poll(link_->socket);
      if (result == Incoming::Result::ended) co_return false;
      if (result == Incoming::Result::not_ready) {
        if (Clock::now() >= deadline) co_return false;
        co_await wait_for_event(*link_, true, deadline);
        continue;
      }
      const mqtt::RawPacket packet = incoming_.take();
      if (mqtt::packet_type(packet.header) != mqtt::PacketType::connect) co_return false;
      auto connect = parse_connect(packet.body);
      if (!connect) co_return false;
      level_ = connect->protocol_level;
      auto [sender, receiver] =
          make_client_queue(kClientQueueLimitBytes,
                            link_->from_outside([](Link& l) { l.queue_event(); }),
                            kClientQueueMarkBytes);
      link_->queue = std::move(receiver);
      link_->registered = true;
      SubscriptionIndex::Freed freed;  // what a take-over freed, let go of outside the lock
      {
        std::lock_guard lock(state_->lock);
        state_->state.opening.erase(opening_key_);
        opening_key_ = 0;
        auto key = register_client(state_->state, std::move(connect->client_id), level_,
                                   std::move(sender));
        freed = state_->state.subscriptions.take_freed();
        // A CONNECT that arrives after the stop joins nothing and gets no CONNACK.
        if (!key) co_return false;
        client_key_ = *key;
      }
      co_return co_await write_packet(*link_, build_connack(level_));
    }
  }

  // Whether a queue that this client's messages went to still holds it back; recheck_at_ is when
  // to look again at the latest.
  bool held_back() {
    if (holds_.empty()) return false;
    if (!wake_) wake_ = link_->from_outside([](Link& l) { l.wake(); });
    const auto now = Clock::now();
    recheck_at_ = Clock::time_point::max();
    std::erase_if(holds_, [&](QueueHold& hold) { return !hold.holds(wake_, now, recheck_at_); });
    return !holds_.empty();
  }

  asio::awaitable<void> serve() {
    std::vector<SharedPacket> batch;
    std::vector<asio::const_buffer> buffers;
    int immediate = 0;
    for (;;) {
      if (link_->closed) co_return;
      bool worked = false;
      const bool may_read = !held_back();
      const bool queue_first = random_() & 1;
      for (int pass = 0; pass < 2 && !worked; ++pass) {
        if ((pass == 0) == queue_first) {
          batch.clear();
          switch (link_->queue.take(batch, kWriteBatchBytes)) {
            case QueueReceiver::Take::packets: {
              buffers.clear();
              for (const auto& packet : batch) buffers.push_back(asio::buffer(*packet));
              if (!co_await write_all(*link_, buffers)) co_return;
              batch.clear();
              worked = true;
              break;
            }
            case QueueReceiver::Take::empty:
              // Idle: what a burst made these grow to is not kept.
              if (batch.capacity() > 64) std::vector<SharedPacket>().swap(batch);
              if (buffers.capacity() > 64) std::vector<asio::const_buffer>().swap(buffers);
              break;
            case QueueReceiver::Take::closed:
            case QueueReceiver::Take::overflowed:
              co_return;
          }
        } else if (may_read) {
          const auto result = incoming_.poll(link_->socket);
          if (result == Incoming::Result::ended) co_return;
          if (result == Incoming::Result::packet) {
            if (!co_await handle(incoming_.take())) co_return;
            worked = true;
          }
        }
      }
      if (!worked) {
        immediate = 0;
        co_await wait_for_event(*link_, may_read, may_read ? Clock::time_point::max() : recheck_at_);
      } else if (++immediate == kImmediateTurns) {
        immediate = 0;
        co_await asio::post(link_->socket.get_executor(), asio::use_awaitable);
      }
    }
  }

  // Runs step under the broker lock until it says it is done, in sections of about the section
  // budget; step gets true as its second argument when it begins a section. Between sections
  // the task lets the other tasks of its thread run, and the lock's waiters get their turn.
  template <class Step>
  asio::awaitable<void> in_sections(Step step) {
    for (;;) {
      bool done = false;
      SubscriptionIndex::Freed freed;  // destroyed once the lock is let go
      {
        std::lock_guard lock(state_->lock);
        const auto until = Clock::now() + kSectionBudget;
        bool fresh = true;
        do {
          done = step(state_->state, fresh);
          fresh = false;
        } while (!done && Clock::now() < until);
        freed = state_->state.subscriptions.take_freed();
      }
      if (done) co_return;
      co_await asio::post(link_->socket.get_executor(), asio::use_awaitable);
    }
  }

  // False ends the connection.
  asio::awaitable<bool> handle(mqtt::RawPacket packet) {
    switch (mqtt::packet_type(packet.header)) {
      case mqtt::PacketType::publish:
        co_return co_await handle_publish(packet);
      case mqtt::PacketType::pubrel: {
        const auto id = parse_pubrel(packet.body);
        if (!id) co_return true;
        awaiting_release_.erase(*id);
        co_return co_await write_packet(*link_, build_pubcomp(*id));
      }
      case mqtt::PacketType::subscribe:
        co_return co_await handle_subscribe(packet);
      case mqtt::PacketType::unsubscribe:
        co_return co_await handle_unsubscribe(packet);
      case mqtt::PacketType::pingreq:
        co_return co_await write_packet(*link_, build_pingresp());
      case mqtt::PacketType::disconnect:
        co_return false;
      default:
        co_return true;
    }
  }

  asio::awaitable<bool> handle_publish(const mqtt::RawPacket& packet) {
    const auto flags = mqtt::publish_flags(packet.header);
    const auto publish = parse_publish(level_, flags.qos, packet.body);
    if (!publish) co_return true;
    // A QoS 2 publication is routed once: copies sent again before their PUBREL are only
    // acknowledged again.
    const bool first_copy = flags.qos != 2 || awaiting_release_.insert(*publish->packet_id).second;
    if (first_copy) {
      std::vector<Delivery> deliveries;
      SharedRetained outdated;  // let go of outside the lock
      {
        std::lock_guard lock(state_->lock);
        if (flags.retain)
          outdated = update_retained(state_->state, publish->topic, publish->payload);
        deliveries = route_publish(state_->state, publish->topic, publish->payload);
      }
      if (!deliveries.empty()) send_to_clients(*state_, std::move(deliveries), &holds_);
    }
    if (flags.qos == 1) co_return co_await write_packet(*link_, build_puback(*publish->packet_id));
    if (flags.qos == 2) co_return co_await write_packet(*link_, build_pubrec(*publish->packet_id));
    co_return true;
  }

  asio::awaitable<bool> handle_subscribe(const mqtt::RawPacket& packet) {
    const auto subscribe = parse_subscribe(level_, packet.body);
    if (!subscribe) co_return true;
    const std::vector<std::string>& filters = subscribe->filters;
    std::vector<SharedRetained> retained;
    std::size_t next = 0;
    int sections = 0;
    bool registered = false;
    bool within_bounds = true;
    if (!filters.empty()) {
      co_await in_sections([&](BrokerState& state, bool fresh) {
        if (fresh) {
          ++sections;
          registered = state.client_table.contains(client_key_);
          state.retained.begin();
        }
        if (!state.subscriptions.add(client_key_, filters[next])) {
          within_bounds = false;
          return true;
        }
        if (registered) state.retained.collect(filters[next], retained);
        return ++next == filters.size();
      });
    }
    // Past its bounds the client goes, as one whose queue overflows does.
    if (!within_bounds) co_return false;
    if (sections > 1) {
      // Each section marks what it found on its own: a topic may have come up in two of them.
      std::sort(retained.begin(), retained.end());
      retained.erase(std::unique(retained.begin(), retained.end()), retained.end());
    }
    const mqtt::Bytes codes(filters.size(), 0x00);
    const mqtt::Bytes suback = build_suback(level_, subscribe->packet_id, codes);
    co_return co_await write_with_retained(suback, retained);
  }

  asio::awaitable<bool> handle_unsubscribe(const mqtt::RawPacket& packet) {
    const auto unsubscribe = parse_unsubscribe(level_, packet.body);
    if (!unsubscribe) co_return true;
    const std::vector<std::string>& filters = unsubscribe->filters;
    std::size_t next = 0;
    if (!filters.empty()) {
      co_await in_sections([&](BrokerState& state, bool) {
        state.subscriptions.remove(client_key_, filters[next]);
        return ++next == filters.size();
      });
    }
    co_return co_await write_packet(
        *link_, build_unsuback(level_, unsubscribe->packet_id, filters.size()));
  }

  // The SUBACK and the retained messages, before any queued delivery. Each payload is written
  // from the store's own copy: only the short heads are built here, a batch at a time, so a
  // subscriber that does not read holds no copy of the store.
  asio::awaitable<bool> write_with_retained(const mqtt::Bytes& suback,
                                            const std::vector<SharedRetained>& retained) {
    std::vector<mqtt::Bytes> heads;
    std::vector<asio::const_buffer> buffers{asio::buffer(suback)};
    std::size_t batch_bytes = suback.size();
    for (std::size_t i = 0; i < retained.size(); ++i) {
      const RetainedMessage& message = *retained[i];
      if (heads.empty()) heads.reserve(kRetainedHeadsPerWrite);
      heads.push_back(build_publish_head(level_, message.topic, message.payload.size()));
      buffers.push_back(asio::buffer(heads.back()));
      buffers.push_back(asio::buffer(message.payload));
      batch_bytes += heads.back().size() + message.payload.size();
      if (heads.size() == kRetainedHeadsPerWrite || batch_bytes >= kWriteBatchBytes ||
          i + 1 == retained.size()) {
        if (!co_await write_all(*link_, buffers)) co_return false;
        heads.clear();
        buffers.clear();
        batch_bytes = 0;
      }
    }
    if (retained.empty()) co_return co_await write_packet(*link_, suback);
    co_return true;
  }

  // The client's entry goes at once, so nothing is routed to it any more; its subscriptions follow
  // in short sections.
  asio::awaitable<void> leave() {
    {
      std::lock_guard lock(state_->lock);
      if (opening_key_ != 0) state_->state.opening.erase(opening_key_);
      if (client_key_ != 0) state_->state.client_table.erase(client_key_);
    }
    link_->queue = QueueReceiver();
    link_->registered = false;
    if (link_->drain_timer) link_->drain_timer->cancel();
    if (link_->stall_timer) link_->stall_timer->cancel();
    link_->close();
    holds_.clear();
    if (client_key_ == 0) co_return;
    co_await in_sections([&](BrokerState& state, bool) {
      return state.subscriptions.remove_client(client_key_, kRemovalsPerStep);
    });
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<SharedBrokerState> state_;
  Incoming incoming_;
  std::uint64_t opening_key_ = 0;
  std::uint64_t client_key_ = 0;
  std::uint8_t level_ = 4;
  std::unordered_set<std::uint16_t> awaiting_release_;
  // The queues above their mark that this client's messages went to, and when to look again.
  std::vector<QueueHold> holds_;
  Clock::time_point recheck_at_;
  std::function<void()> wake_;
  // Which source a turn looks at first; a member, since the task moves between threads. Seeded
  // without the system's random device, which would cost each new connection a system call.
  std::minstd_rand random_{std::uint32_t(Clock::now().time_since_epoch().count() ^
                                         reinterpret_cast<std::uintptr_t>(this))};
};

}  // namespace

asio::awaitable<void> broker_client_loop(tcp::socket socket,
                                         std::shared_ptr<SharedBrokerState> state) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  Session session(std::make_shared<Link>(std::move(socket)), std::move(state));
  co_await session.run();
}

}  // namespace tarnwick::broker
