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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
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
// Turns that found work at once before the task lets other tasks of its thread run, or the time
// they may take, whichever comes first (the clock is read every kTurnsPerClockRead turns). Many
// turns to a run: a publisher whose messages go to many subscribers then queues several for
// each before they run, and each of them writes those with one system call instead of one each.
constexpr int kImmediateTurns = 1024;
constexpr int kTurnsPerClockRead = 64;
constexpr auto kRunBudget = 1ms;
// Subscriptions that one step of the ending client's removal takes out.
constexpr std::size_t kRemovalsPerStep = 64;

using Clock = std::chrono::steady_clock;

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
  // The socket is asked only while it may have bytes: after it said it had none, not until its
  // readiness wait has fired (readable is set again).
  Result poll(tcp::socket& socket) {
    for (;;) {
      if (begin_ == end_) {
        if (!readable) return Result::not_ready;
        if (!buffer_) buffer_ = ReadBuffers::take();
        boost::system::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(buffer_.get(), kReadChunkBytes), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
          ReadBuffers::give_back(std::move(buffer_));
          readable = false;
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

  // The connection ends: what was read and not taken is of no use any more.
  void drop() {
    ReadBuffers::give_back(std::move(buffer_));
    begin_ = end_ = 0;
  }

  bool readable = true;

 private:
  mqtt::PacketReader reader_{kMaxPacketBody};
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The task that waits while a held-back turn has nothing else to do, and what resumes it. (The
// type is what use_awaitable hands an initiation of a void() completion; the type-erased handler
// of this Asio version recurses when moved.)
using ParkedTask = asio::detail::awaitable_handler<asio::any_io_executor>;

class Connection;
asio::awaitable<void> run_turns(std::shared_ptr<Connection> self);

// One client connection. Its task runs only while the connection has something to do: when a
// turn finds no queued delivery and no byte to read, the task ends and leaves behind a readiness
// wait on the socket and the queue's wake-up, either of which starts a new task. So an idle
// connection holds this object and its pending wait, and no suspended coroutine frames or timers.
// Everything here is touched on the connection's strand only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<SharedBrokerState> state)
      : socket_(std::move(socket)), state_(std::move(state)) {}

  // Makes the connection known to the stop (which closes it if no CONNECT came before) and to
  // the sweep of overdue CONNECTs, then starts its first task.
  void start() {
    {
      std::lock_guard lock(state_->lock);
      if (state_->state.stopped) return;
      opening_key_ = ++state_->state.last_opening_key;
      state_->state.opening.emplace(
          opening_key_, OpeningConnection{Clock::now() + kConnectLimit,
                                          from_outside([](Connection& c) { c.close(); })});
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->kick(); });
  }

 private:
  enum class Phase { opening, serving, ending, closed };
  enum class Opened { idle, registered, failed };

  friend asio::awaitable<void> run_turns(std::shared_ptr<Connection> self);

  // Something happened: a task starts unless one runs, which then looks again.
  void kick() {
    if (phase_ == Phase::closed) return;
    if (running_) {
      woken_ = true;
      if (parked_) {
        auto resume = std::move(*parked_);
        parked_.reset();
        asio::post(socket_.get_executor(), std::move(resume));
      } else if (timer_waiting_) {
        wait_timer_->cancel();
      }
      return;
    }
    running_ = true;
    woken_ = false;
    asio::co_spawn(socket_.get_executor(), run_turns(shared_from_this()), asio::detached);
  }

  // The turn found nothing to do: the task ends. The readiness wait (armed when the socket last
  // said it had nothing) and the queue's wake-up (armed when the queue was found empty) start
  // the next one; the pending wait is what keeps the connection alive meanwhile.
  void go_idle() {
    arm_read_wait();
    running_ = false;
  }

  // Armed as soon as the socket has said it has nothing, before anything can suspend, so that
  // no arrival in between goes unnoticed.
  void arm_read_wait() {
    if (read_wait_armed_ || incoming_.readable || closed_) return;
    read_wait_armed_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code) {
                         self->read_wait_armed_ = false;
                         self->incoming_.readable = true;
                         self->kick();
                       });
  }

  Incoming::Result poll_incoming() {
    for (;;) {
      const auto result = incoming_.poll(socket_);
      if (result != Incoming::Result::not_ready) return result;
      const bool fresh = !read_wait_armed_;
      arm_read_wait();
      // Bytes that came between the socket's answer and the arming of a fresh wait raise no
      // event for it when another thread of the runtime took their readiness event meanwhile
      // (the wait does not try the socket first): look once more.
      if (!fresh || closed_ || !bytes_waiting()) return result;
      incoming_.readable = true;
    }
  }

  // Whether a read would take something now: bytes, the end of the stream or an error.
  bool bytes_waiting() {
    std::uint8_t byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void close() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    kick();
  }

  // A push, close or overflow of the queue.
  void queue_event() {
    if (closed_ || !registered_) return;
    if (queue_.overflowed()) {
      close();
      return;
    }
    if (!draining_ && queue_.sender_gone()) {
      draining_ = true;
      if (!drain_timer_) drain_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
      drain_timer_->expires_after(kFinalDrainLimit);
      drain_timer_->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->close();
      });
    }
    kick();
  }

  // While a write waits: a client above the mark that has taken nothing for the stall limit has
  // stopped reading, and goes.
  void watch_stall() {
    if (stall_armed_ || !registered_) return;
    stall_armed_ = true;
    if (!stall_timer_) stall_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    stall_timer_->expires_at(
        std::max(queue_.last_progress() + kClientStallLimit, Clock::now() + 100ms));
    stall_timer_->async_wait([self = shared_from_this()](boost::system::error_code) {
      self->stall_armed_ = false;
      if (self->closed_ || !self->writing_) return;
      if (self->queue_.above_mark() &&
          Clock::now() - self->queue_.last_progress() >= kClientStallLimit) {
        self->close();
        return;
      }
      self->watch_stall();
    });
  }

  // Calls f on the strand if the connection still exists; for threads other than the
  // connection's. Holds no more than a weak share, so that what the broker state keeps of a
  // connection (its queue's wake-up, its entry among the opening ones) stays small.
  template <class F>
  std::function<void()> from_outside(F) {
    static_assert(std::is_empty_v<F>);
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        auto executor = self->socket_.get_executor();
        asio::post(executor, [self = std::move(self)] { F{}(*self); });
      }
    };
  }

  // Suspends a held-back turn until a wake-up came or the deadline passed.
  asio::awaitable<void> wait_for_wake(Clock::time_point deadline) {
    if (!woken_ && deadline == Clock::time_point::max()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { parked_.emplace(std::move(handler)); }, asio::use_awaitable);
    } else if (!woken_) {
      if (!wait_timer_) wait_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
      timer_waiting_ = true;
      wait_timer_->expires_at(deadline);
      co_await wait_timer_->async_wait(use_tuple);
      timer_waiting_ = false;
    }
    woken_ = false;
  }

  // Writes every byte of the buffers, many buffers to a system call, waiting while the socket
  // cannot take more. False when the connection failed or took nothing.
  asio::awaitable<bool> write_all(std::span<const asio::const_buffer> buffers) {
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
      const ssize_t sent =
          ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        if (registered_) queue_.note_progress();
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
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || closed_) co_return false;
      writing_ = true;
      watch_stall();
      auto [error] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
      writing_ = false;
      if (error || closed_) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> write_packet(const mqtt::Bytes& packet) {
    const asio::const_buffer buffer = asio::buffer(packet);
    co_return co_await write_all(std::span(&buffer, 1));
  }

  // Reads the first packet, as far as bytes have come.
  asio::awaitable<Opened> open() {
    for (;;) {
      if (closed_) co_return Opened::failed;
      const auto result = poll_incoming();
      if (result == Incoming::Result::ended) co_return Opened::failed;
      if (result == Incoming::Result::not_ready) co_return Opened::idle;
      const mqtt::RawPacket packet = incoming_.take();
      if (mqtt::packet_type(packet.header) != mqtt::PacketType::connect) co_return Opened::failed;
      auto connect = parse_connect(packet.body);
      if (!connect) co_return Opened::failed;
      level_ = connect->protocol_level;
      auto [sender, receiver] =
          make_client_queue(kClientQueueLimitBytes,
                            from_outside([](Connection& c) { c.queue_event(); }),
                            kClientQueueMarkBytes);
      queue_ = std::move(receiver);
      registered_ = true;
      SubscriptionIndex::Freed freed;  // what a take-over freed, let go of outside the lock
      {
        std::lock_guard lock(state_->lock);
        state_->state.opening.erase(opening_key_);
        opening_key_ = 0;
        auto key = register_client(state_->state, std::move(connect->client_id), level_,
                                   std::move(sender));
        freed = state_->state.subscriptions.take_freed();
        // A CONNECT that arrives after the stop joins nothing and gets no CONNACK.
        if (!key) co_return Opened::failed;
        client_key_ = *key;
      }
      co_return co_await write_packet(build_connack(level_)) ? Opened::registered
                                                               : Opened::failed;
    }
  }

  // Whether a queue that this client's messages went to still holds it back; recheck_at_ is when
  // to look again at the latest.
  bool held_back() {
    if (holds_.empty()) return false;
    if (!wake_) wake_ = from_outside([](Connection& c) { c.kick(); });
    const auto now = Clock::now();
    recheck_at_ = Clock::time_point::max();
    std::erase_if(holds_, [&](QueueHold& hold) { return !hold.holds(wake_, now, recheck_at_); });
    return !holds_.empty();
  }

  // Turns until neither source has anything: true then (the task ends, the connection stays),
  // false when the connection ends.
  asio::awaitable<bool> serve() {
    std::vector<SharedPacket> batch;
    std::vector<asio::const_buffer> buffers;
    int immediate = 0;
    auto run_began = Clock::now();
    for (;;) {
      if (closed_) co_return false;
      bool worked = false;
      const bool may_read = !held_back();
      const bool queue_first = random_() & 1;
      for (int pass = 0; pass < 2 && !worked; ++pass) {
        if ((pass == 0) == queue_first) {
          batch.clear();
          switch (queue_.take(batch, kWriteBatchBytes)) {
            case QueueReceiver::Take::packets: {
              buffers.clear();
              for (const auto& packet : batch) buffers.push_back(asio::buffer(*packet));
              if (!co_await write_all(buffers)) co_return false;
              batch.clear();
              worked = true;
              break;
            }
            case QueueReceiver::Take::empty:
              break;
            case QueueReceiver::Take::closed:
            case QueueReceiver::Take::overflowed:
              co_return false;
          }
        } else if (may_read) {
          const auto result = poll_incoming();
          if (result == Incoming::Result::ended) co_return false;
          if (result == Incoming::Result::packet) {
            if (!co_await handle(incoming_.take())) co_return false;
            worked = true;
          }
        }
      }
      if (!worked) {
        if (may_read) co_return true;
        immediate = 0;
        co_await wait_for_wake(recheck_at_);
        run_began = Clock::now();
      } else if (++immediate % kTurnsPerClockRead == 0 &&
                 (immediate == kImmediateTurns || Clock::now() - run_began >= kRunBudget)) {
        immediate = 0;
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        run_began = Clock::now();
      }
    }
  }

  // What one step under the broker lock did: its work (see SectionWork) and whether it was the
  // last.
  struct Stepped {
    std::size_t work;
    bool done;
  };

  // Runs step under the broker lock until it says it is done, in sections bounded by the section
  // work limit and budget; step gets true as its second argument when it begins a section.
  // Between sections the task lets the other tasks of its thread run, and the lock's waiters get
  // their turn.
  template <class Step>
  asio::awaitable<void> in_sections(Step step) {
    for (;;) {
      bool done = false;
      SubscriptionIndex::Freed freed;  // destroyed once the lock is let go
      {
        std::lock_guard lock(state_->lock);
        const auto until = Clock::now() + kSectionBudget;
        std::size_t work = 0;
        std::size_t largest_step = 0;
        bool fresh = true;
        do {
          const Stepped stepped = step(state_->state, fresh);
          fresh = false;
          done = stepped.done;
          work += stepped.work;
          largest_step = std::max(largest_step, stepped.work);
        } while (!done && work < kSectionWorkLimit && Clock::now() < until);
        state_->state.section_work.note(work, largest_step);
        freed = state_->state.subscriptions.take_freed();
      }
      if (done) co_return;
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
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
        if (awaiting_release_) awaiting_release_->erase(*id);
        co_return co_await write_packet(build_pubcomp(*id));
      }
      case mqtt::PacketType::subscribe:
        co_return co_await handle_subscribe(packet);
      case mqtt::PacketType::unsubscribe:
        co_return co_await handle_unsubscribe(packet);
      case mqtt::PacketType::pingreq:
        co_return co_await write_packet(build_pingresp());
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
    if (flags.qos == 2 && !awaiting_release_)
      awaiting_release_ = std::make_unique<std::unordered_set<std::uint16_t>>();
    const bool first_copy = flags.qos != 2 || awaiting_release_->insert(*publish->packet_id).second;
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
    if (flags.qos == 1) co_return co_await write_packet(build_puback(*publish->packet_id));
    if (flags.qos == 2) co_return co_await write_packet(build_pubrec(*publish->packet_id));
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
          return Stepped{1, true};
        }
        std::size_t work = 1;
        if (registered) work += state.retained.collect(filters[next], retained);
        return Stepped{work, ++next == filters.size()};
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
        return Stepped{1, ++next == filters.size()};
      });
    }
    co_return co_await write_packet(
        build_unsuback(level_, unsubscribe->packet_id, filters.size()));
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
        if (!co_await write_all(buffers)) co_return false;
        heads.clear();
        buffers.clear();
        batch_bytes = 0;
      }
    }
    if (retained.empty()) co_return co_await write_packet(suback);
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
    queue_ = QueueReceiver();
    registered_ = false;
    // Now rather than when the last handler lets go of the connection: when very many end at
    // once, their tasks' last steps wait behind each other's, and each would hold a buffer.
    incoming_.drop();
    if (drain_timer_) drain_timer_->cancel();
    if (stall_timer_) stall_timer_->cancel();
    close();
    holds_.clear();
    if (client_key_ == 0) co_return;
    co_await in_sections([&](BrokerState& state, bool) {
      return Stepped{kRemovalsPerStep,
                     state.subscriptions.remove_client(client_key_, kRemovalsPerStep)};
    });
  }

  tcp::socket socket_;
  std::shared_ptr<SharedBrokerState> state_;
  Incoming incoming_;
  QueueReceiver queue_;
  std::optional<ParkedTask> parked_;
  // Made when first needed: most connections are never held back, never drain after a take-over
  // and never stall.
  std::unique_ptr<asio::steady_timer> wait_timer_;
  std::unique_ptr<asio::steady_timer> drain_timer_;
  std::unique_ptr<asio::steady_timer> stall_timer_;
  // The queues above their mark that this client's messages went to, and when to look again.
  std::vector<QueueHold> holds_;
  Clock::time_point recheck_at_;
  std::function<void()> wake_;
  // QoS 2 packet ids routed and not yet released; made by the first QoS 2 publication.
  std::unique_ptr<std::unordered_set<std::uint16_t>> awaiting_release_;
  std::uint64_t opening_key_ = 0;
  std::uint64_t client_key_ = 0;
  // Which source a turn looks at first. Seeded without the system's random device, which would
  // cost each new connection a system call.
  std::minstd_rand random_{std::uint32_t(Clock::now().time_since_epoch().count() ^
                                         reinterpret_cast<std::uintptr_t>(this))};
  std::uint8_t level_ = 4;
  Phase phase_ = Phase::opening;
  bool running_ = false;  // a task runs; set from its start until it ends
  bool woken_ = false;
  bool timer_waiting_ = false;
  bool read_wait_armed_ = false;
  bool registered_ = false;  // queue_ is set
  bool draining_ = false;
  bool writing_ = false;  // a write is waiting for the socket to take more
  bool stall_armed_ = false;
  bool closed_ = false;  // closed from outside: the broker stopped, the drain ran out, or a stall
};

// One task of a connection: its turns from where the last one stopped until nothing is left to
// do, or until the connection has ended.
asio::awaitable<void> run_turns(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  if (c.phase_ == Connection::Phase::opening) {
    switch (co_await c.open()) {
      case Connection::Opened::idle:
        c.go_idle();
        co_return;
      case Connection::Opened::registered:
        c.phase_ = Connection::Phase::serving;
        break;
      case Connection::Opened::failed:
        c.phase_ = Connection::Phase::ending;
        break;
    }
  }
  if (c.phase_ == Connection::Phase::serving) {
    if (co_await c.serve()) {
      c.go_idle();
      co_return;
    }
    c.phase_ = Connection::Phase::ending;
  }
  co_await c.leave();
  c.phase_ = Connection::Phase::closed;
  c.running_ = false;
}

}  // namespace

void broker_client_loop(tcp::socket socket, std::shared_ptr<SharedBrokerState> state) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  std::make_shared<Connection>(std::move(socket), std::move(state))->start();
}

}  // namespace tarnwick::broker
