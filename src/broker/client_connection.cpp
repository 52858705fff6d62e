#include "broker/client_connection.hpp"

#include "broker/ack_packets.hpp"
#include "broker/connect_packet.hpp"
#include "broker/publish_packet.hpp"
#include "broker/subscribe_packet.hpp"
#include "mqtt/packet_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <random>
#include <unordered_set>

namespace tarnwick::broker {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What is left to write after a stop or take-over must not keep a connection alive for long.
constexpr auto kFinalDrainLimit = 5s;
// Queued deliveries written with one system call.
constexpr std::size_t kWriteBatchBytes = 256u << 10;
constexpr std::size_t kReadChunkBytes = 16u << 10;
// Retained messages written with one system call; bounds the heads built ahead of the write.
constexpr std::size_t kRetainedHeadsPerWrite = 64;
// Turns that found work at once before the task lets other tasks of its thread run.
constexpr int kImmediateTurns = 64;

// Everything the connection's handlers share with its task. Handlers run on the connection's
// strand and hold a share, so nothing they touch goes away under them.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(tcp::socket s)
      : socket(std::move(s)),
        wake_timer(socket.get_executor()),
        drain_timer(socket.get_executor()) {}

  tcp::socket socket;
  asio::steady_timer wake_timer;
  asio::steady_timer drain_timer;
  QueueReceiver queue;
  bool woken = false;
  bool read_wait_armed = false;
  bool draining = false;
  bool closed = false;  // closed from outside: the broker stopped, or the drain ran out

  void wake() {
    woken = true;
    wake_timer.cancel();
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
      drain_timer.expires_after(kFinalDrainLimit);
      drain_timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->close();
      });
    }
    wake();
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

// Suspends until the socket may be readable or a wake-up came. The readiness wait does not
// consume anything, so it may stay pending across turns.
asio::awaitable<void> wait_for_event(Link& link) {
  if (!link.read_wait_armed && !link.closed) {
    link.read_wait_armed = true;
    link.socket.async_wait(tcp::socket::wait_read,
                           [self = link.shared_from_this()](boost::system::error_code) {
                             self->read_wait_armed = false;
                             self->wake();
                           });
  }
  if (!link.woken) {
    link.wake_timer.expires_at(asio::steady_timer::time_point::max());
    co_await link.wake_timer.async_wait(use_tuple);
  }
  link.woken = false;
}

template <class Buffers>
asio::awaitable<bool> write_all(Link& link, const Buffers& buffers) {
  auto [error, written] = co_await asio::async_write(link.socket, buffers, use_tuple);
  co_return !error && written > 0;
}

asio::awaitable<bool> write_packet(Link& link, const mqtt::Bytes& packet) {
  co_return co_await write_all(link, asio::buffer(packet));
}

std::vector<asio::const_buffer> buffers_of(const std::vector<SharedPacket>& packets) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(packets.size());
  for (const auto& packet : packets) buffers.push_back(asio::buffer(*packet));
  return buffers;
}

// The incoming side: bytes read but not yet taken by the packet reader are kept for later turns.
class Incoming {
 public:
  enum class Result { packet, not_ready, ended };

  // Takes what the socket has without waiting, until a packet is complete or nothing is left.
  Result poll(tcp::socket& socket) {
    for (;;) {
      if (begin_ == end_) {
        if (buffer_.empty()) buffer_.resize(kReadChunkBytes);
        boost::system::error_code error;
        const std::size_t n = socket.read_some(asio::buffer(buffer_), error);
        if (error == asio::error::would_block || error == asio::error::try_again)
          return Result::not_ready;
        if (error || n == 0) return Result::ended;
        begin_ = 0;
        end_ = n;
      }
      const auto step = reader_.feed(mqtt::ByteView(buffer_.data() + begin_, end_ - begin_));
      begin_ += step.consumed;
      if (step.status == mqtt::PacketReader::Status::packet) return Result::packet;
      if (step.status != mqtt::PacketReader::Status::need_more) return Result::ended;
    }
  }

  mqtt::RawPacket take() { return reader_.take(); }

 private:
  mqtt::PacketReader reader_{kMaxPacketBody};
  mqtt::Bytes buffer_;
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
    leave();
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
    for (;;) {
      if (link_->closed) co_return false;
      const auto result = incoming_.poll(link_->socket);
      if (result == Incoming::Result::ended) co_return false;
      if (result == Incoming::Result::not_ready) {
        co_await wait_for_event(*link_);
        continue;
      }
      const mqtt::RawPacket packet = incoming_.take();
      if (mqtt::packet_type(packet.header) != mqtt::PacketType::connect) co_return false;
      auto connect = parse_connect(packet.body);
      if (!connect) co_return false;
      level_ = connect->protocol_level;
      auto [sender, receiver] = make_client_queue(
          kClientQueueLimitBytes, link_->from_outside([](Link& l) { l.queue_event(); }));
      link_->queue = std::move(receiver);
      {
        std::lock_guard lock(state_->lock);
        state_->state.opening.erase(opening_key_);
        opening_key_ = 0;
        auto key = register_client(state_->state, std::move(connect->client_id), level_,
                                   std::move(sender));
        // A CONNECT that arrives after the stop joins nothing and gets no CONNACK.
        if (!key) co_return false;
        client_key_ = *key;
      }
      co_return co_await write_packet(*link_, build_connack(level_));
    }
  }

  asio::awaitable<void> serve() {
    std::vector<SharedPacket> batch;
    int immediate = 0;
    for (;;) {
      if (link_->closed) co_return;
      bool worked = false;
      const bool queue_first = random_() & 1;
      for (int pass = 0; pass < 2 && !worked; ++pass) {
        if ((pass == 0) == queue_first) {
          batch.clear();
          switch (link_->queue.take(batch, kWriteBatchBytes)) {
            case QueueReceiver::Take::packets:
              if (!co_await write_all(*link_, buffers_of(batch))) co_return;
              worked = true;
              break;
            case QueueReceiver::Take::empty:
              break;
            case QueueReceiver::Take::closed:
            case QueueReceiver::Take::overflowed:
              co_return;
          }
        } else {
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
        co_await wait_for_event(*link_);
      } else if (++immediate == kImmediateTurns) {
        immediate = 0;
        co_await asio::post(link_->socket.get_executor(), asio::use_awaitable);
      }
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
      case mqtt::PacketType::unsubscribe: {
        const auto unsubscribe = parse_unsubscribe(level_, packet.body);
        if (!unsubscribe) co_return true;
        {
          std::lock_guard lock(state_->lock);
          remove_subscriptions(state_->state.subscriptions, client_key_, unsubscribe->filters);
        }
        co_return co_await write_packet(
            *link_, build_unsuback(level_, unsubscribe->packet_id, unsubscribe->filters.size()));
      }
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
      {
        std::lock_guard lock(state_->lock);
        if (flags.retain) update_retained(state_->state, publish->topic, publish->payload);
        deliveries = route_publish(state_->state, publish->topic, publish->payload);
      }
      if (!deliveries.empty()) send_to_clients(*state_, std::move(deliveries));
    }
    if (flags.qos == 1) co_return co_await write_packet(*link_, build_puback(*publish->packet_id));
    if (flags.qos == 2) co_return co_await write_packet(*link_, build_pubrec(*publish->packet_id));
    co_return true;
  }

  asio::awaitable<bool> handle_subscribe(const mqtt::RawPacket& packet) {
    const auto subscribe = parse_subscribe(level_, packet.body);
    if (!subscribe) co_return true;
    std::vector<SharedRetained> retained;
    {
      std::lock_guard lock(state_->lock);
      for (const std::string& filter : subscribe->filters)
        state_->state.subscriptions.push_back(BrokerSubscription{client_key_, filter});
      retained = retained_matching(state_->state, client_key_, subscribe->filters);
    }
    const mqtt::Bytes codes(subscribe->filters.size(), 0x00);
    const mqtt::Bytes suback = build_suback(level_, subscribe->packet_id, codes);
    co_return co_await write_with_retained(suback, retained);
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

  void leave() {
    {
      std::lock_guard lock(state_->lock);
      if (opening_key_ != 0) state_->state.opening.erase(opening_key_);
      if (client_key_ != 0) unregister_client(state_->state, client_key_);
    }
    link_->queue = QueueReceiver();
    link_->drain_timer.cancel();
    link_->close();
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<SharedBrokerState> state_;
  Incoming incoming_;
  std::uint64_t opening_key_ = 0;
  std::uint64_t client_key_ = 0;
  std::uint8_t level_ = 4;
  std::unordered_set<std::uint16_t> awaiting_release_;
  // Which source a turn looks at first; a member, since the task moves between threads.
  std::minstd_rand random_{std::random_device{}()};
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
