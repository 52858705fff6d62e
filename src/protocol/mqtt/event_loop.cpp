/*
 * Drives one MQTT connection through three states for a caller on a single strand. Idle starts a
 * connection attempt; attempting waits for that attempt's coroutine to finish or time out;
 * connected writes queued requests and reads and answers packets. poll alternates try_poll, which
 * does work without waiting and may produce an event, with ready, which waits until there may be
 * work. The attempt runs on a separate Attempt object shared by shared_ptr; on success its socket,
 * packet reader and surplus bytes move into the loop. Unacknowledged QoS 1 and 2 publishes stay in
 * inflight_ and are written again after every reconnect.
 */
#include "protocol/mqtt/event_loop.hpp"

#include "mqtt/publish.hpp"
#include "system/c_locale.hpp"
#include "transport/cloexec_socket.hpp"
#include "transport/io_error.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <locale.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarnwick::mqtt_client {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using mqtt::PacketReader;
using mqtt::PacketType;

namespace {

// as_tuple returns errors as values instead of throwing them, so each co_await below tests its
// error code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Requests are taken from the queue only while less than this waits to be written, so a slow
// broker holds requests in the (bounded) queue instead of growing the output buffer.
constexpr std::size_t kOutputHighWater = 64 * 1024;
// Reads per poll before giving the caller's other sources a turn.
constexpr int kReadsPerPoll = 4;

using Endpoints = std::expected<std::vector<tcp::endpoint>, std::string>;

std::string gai_text(int code) {
  // EAI_SYSTEM means the detail is in errno, so the OS text for errno is reported instead of the
  // generic lookup text.
  if (code == EAI_SYSTEM) return transport::os_error_text(errno);
  // gai_strerror follows the thread's locale; the texts must not change with the desktop's.
  const locale_t previous = uselocale(system::c_locale());
  std::string text = gai_strerror(code);
  // The thread's previous locale is restored, so the caller's locale is unchanged after the call.
  uselocale(previous);
  return text;
}

Endpoints resolve_blocking(const std::string& host, std::uint16_t port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV is used because the service is always a port number. numeric_only adds
  // AI_NUMERICHOST, which refuses any host name that would need a network lookup.
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(fmt::format("Name lookup failed: {}", gai_text(rc)));
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Only IPv4 and IPv6 results are kept. Each raw sockaddr is copied into the endpoint, which is
    // then resized to that address length.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // A lookup that succeeds but returns only other address families still fails here.
  if (endpoints.empty()) return std::unexpected(std::string("Name lookup found no address"));
  return endpoints;
}

// The packet id is the first two bytes of the body of each acknowledgement handled below; the
// result is whatever read_u16 gives at offset 0.
std::optional<std::uint16_t> packet_id_of(const mqtt::RawPacket& packet) {
  std::size_t cursor = 0;
  return mqtt::read_u16(packet.body, cursor);
}

std::string too_large_text(std::size_t packet_bytes, std::size_t limit) {
  return fmt::format("Incoming packet of {} bytes exceeds the limit of {} bytes", packet_bytes,
                     limit);
}

}  // namespace

// Finds the largest body size whose whole packet still fits max_packet; each remaining-length byte
// covers 7 more bits. With max_packet 10240: 1 length byte gives min(10238, 127) = 127, 2 bytes
// give min(10237, 16383) = 10237, and 3 bytes give 10236. The result is 10237.
std::size_t max_body_for(std::size_t max_packet) {
  // 1 header byte and 1 to 4 length bytes; the longest length encoding that still fits wins.
  std::size_t best = 0;
  for (std::size_t length_bytes = 1; length_bytes <= 4; ++length_bytes) {
    // A limit too small for the header stops the loop. For example, max_packet 2 allows only a
    // 0-byte body.
    if (max_packet < 1 + length_bytes) break;
    const std::size_t room = max_packet - 1 - length_bytes;
    const std::size_t largest = (std::size_t(1) << (7 * length_bytes)) - 1;
    best = std::max(best, std::min(room, largest));
  }
  return best;
}

// One connection attempt, run as its own coroutine on the loop's strand so that serving other
// sources never interrupts it. The loop drops its share when it gives up on the attempt
// (time-out, destruction); the coroutine then finds abandoned set and stops.
struct Attempt {
  // The signal timer expires at time_point::max(), so it never fires by itself; only cancel wakes
  // its waiters, which is how finish and abandon report to ready.
  explicit Attempt(asio::any_io_executor strand, std::size_t max_body)
      : socket(strand), signal(strand, Clock::time_point::max()), reader(max_body) {}

  // The result is recorded before the cancel, so a waiter woken by it already sees finished and
  // error.
  void finish(std::optional<std::string> failure) {
    error = std::move(failure);
    finished = true;
    signal.cancel();
  }

  // Closing the socket cancels the coroutine's pending connect, write or read. The coroutine then
  // sees abandoned and returns without touching anything else.
  void abandon() {
    abandoned = true;
    error_code ignored;
    socket.close(ignored);
    signal.cancel();
  }

  tcp::socket socket;
  asio::steady_timer signal;  // cancelled when finished
  PacketReader reader;
  Bytes leftover;  // bytes that came after the CONNACK
  bool session_present = false;
  bool finished = false;
  bool abandoned = false;
  // This is meaningful only once finished is set; nullopt then means the CONNACK accepted the
  // connection.
  std::optional<std::string> error;
};

namespace {

// Resolves the host, connects, sends CONNECT, and reads until one whole packet arrives, which must
// be an accepting CONNACK. After every co_await it tests abandoned first, because the loop may
// have dropped its share while it waited. The shared_ptr parameter keeps the Attempt alive for the
// coroutine's whole run. Every exit other than abandonment goes through finish.
asio::awaitable<void> run_attempt(std::shared_ptr<Attempt> a, std::string host, std::uint16_t port,
                                  Bytes connect, Runtime* runtime, std::size_t max_incoming) {
  Endpoints endpoints;
  // With a runtime, the blocking getaddrinfo runs off the strand. Without one, only numeric hosts
  // are accepted, so the call on the strand never does a name lookup.
  if (runtime) {
    // A named lambda: g++ 12 destroys a temporary argument of a coroutine twice.
    auto lookup = [host, port] { return resolve_blocking(host, port, false); };
    endpoints = co_await runtime->run_blocking(std::move(lookup));
  } else {
    endpoints = resolve_blocking(host, port, true);
  }
  if (a->abandoned) co_return;
  if (!endpoints) co_return a->finish(std::move(endpoints.error()));

  error_code ec;
  // Endpoints are tried in order, reopening the socket each time, and the loop stops at the first
  // connect that succeeds. ec therefore holds an error only when every endpoint failed.
  for (const tcp::endpoint& endpoint : *endpoints) {
    error_code ignored;
    a->socket.close(ignored);
    ec = transport::open_cloexec(a->socket, endpoint.protocol());
    if (ec) continue;
    std::tie(ec) = co_await a->socket.async_connect(endpoint, kTuple);
    if (a->abandoned) co_return;
    if (!ec) break;
  }
  if (ec) co_return a->finish(transport::io_error_text(ec));
  // The error from setting no-delay is not checked; only the connect result decides success.
  a->socket.set_option(tcp::no_delay(true), ec);

  auto [write_error, written] =
      co_await asio::async_write(a->socket, asio::buffer(connect), kTuple);
  if (a->abandoned) co_return;
  if (write_error) co_return a->finish(transport::io_error_text(write_error));

  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [read_error, n] = co_await a->socket.async_read_some(asio::buffer(buffer), kTuple);
    if (a->abandoned) co_return;
    if (read_error == asio::error::eof)
      co_return a->finish(std::string("Connection closed by the broker before CONNACK"));
    if (read_error) co_return a->finish(transport::io_error_text(read_error));
    const auto step = a->reader.feed(mqtt::ByteView(buffer.data(), n));
    switch (step.status) {
      case PacketReader::Status::need_more:
        continue;
      case PacketReader::Status::bad_length:
        co_return a->finish(std::string("Malformed packet from the broker: invalid length"));
      case PacketReader::Status::too_large:
        // The reported size is the whole packet, fixed header included, computed from the length
        // the reader saw announced.
        co_return a->finish(
            too_large_text(*mqtt::packet_size(a->reader.announced_length()), max_incoming));
      case PacketReader::Status::packet:
        break;
    }
    const mqtt::RawPacket packet = a->reader.take();
    // Any first packet other than CONNACK ends the attempt. The message gives the packet type as
    // the header's top four bits.
    if (mqtt::packet_type(packet.header) != PacketType::connack)
      co_return a->finish(
          fmt::format("Expected CONNACK from the broker, got packet type {}", packet.header >> 4));
    if (packet.body.size() != 2)
      co_return a->finish(std::string("Malformed CONNACK from the broker"));
    // Body byte 1 is the return code; byte 0 holds the session-present flag in bit 0.
    if (packet.body[1] != 0) co_return a->finish(connack_refusal_text(packet.body[1]));
    // step.consumed counts the bytes of this read that the reader took up to the end of the
    // CONNACK. Anything the broker sent right behind it is saved, so the loop feeds it first.
    a->leftover.assign(buffer.begin() + step.consumed, buffer.begin() + n);
    a->session_present = (packet.body[0] & 0x01) != 0;
    co_return a->finish(std::nullopt);
  }
}

}  // namespace

// reader_ is bounded by max_body_for, so whole incoming packets stay within max_incoming_packet.
// The same bound is used for each attempt's reader and again after fail.
MqttEventLoop::MqttEventLoop(asio::any_io_executor strand, ClientOptions options, Runtime* runtime,
                             std::shared_ptr<RequestQueue> queue)
    : strand_(strand),
      options_(std::move(options)),
      runtime_(runtime),
      queue_(std::move(queue)),
      timer_(strand),
      socket_(strand),
      reader_(max_body_for(options_.max_incoming_packet)) {}

// Closing the queue first makes every later client request fail at once. DISCONNECT is written
// only when connected, when all earlier output has been written, and when a DisconnectRequest
// still waits in the queue. The empty-output check keeps it from landing after a half-written
// packet. One non-blocking write_some is made and its error ignored.
MqttEventLoop::~MqttEventLoop() {
  queue_->closed = true;
  if (attempt_) attempt_->abandon();
  if (state_ != State::connected || out_pos_ != out_.size()) return;
  const bool disconnect_queued = std::ranges::any_of(queue_->requests, [](const Request& r) {
    return std::holds_alternative<DisconnectRequest>(r);
  });
  if (!disconnect_queued) return;
  error_code ignored;
  socket_.write_some(asio::buffer(kDisconnect), ignored);
}

void MqttEventLoop::start_attempt() {
  // Keep-alive and clean_session do not change the CONNECT's size, so 0 and false are passed only
  // for sizing.
  const std::optional<std::size_t> body = connect_body_size(
      {options_.client_id, 0, false, options_.credentials ? &*options_.credentials : nullptr});
  state_ = State::attempting;
  attempt_deadline_ = Clock::now() + options_.connect_timeout;
  attempt_ = std::make_shared<Attempt>(strand_, max_body_for(options_.max_incoming_packet));
  const std::optional<std::size_t> size = body ? mqtt::packet_size(*body) : std::nullopt;
  // A CONNECT that cannot be encoded, or is over the limit, finishes the attempt at once without
  // spawning anything. The next finish_attempt then turns this into a ConnectionError.
  if (!size || *size > options_.max_outgoing_packet) {
    attempt_->finish(size ? fmt::format("Outgoing packet of {} bytes exceeds the limit of {} bytes",
                                        *size, options_.max_outgoing_packet)
                          : std::string("CONNECT is too large to encode"));
    return;
  }
  Bytes connect = build_connect(
      {options_.client_id,
       std::uint16_t(std::min<std::int64_t>(options_.keep_alive.count(), 65535)),
       options_.clean_session, options_.credentials ? &*options_.credentials : nullptr});
  // The coroutine is detached because its only results are the fields it sets on the shared
  // Attempt.
  asio::co_spawn(strand_,
                 run_attempt(attempt_, options_.host, options_.port, std::move(connect), runtime_,
                             options_.max_incoming_packet),
                 asio::detached);
}

// An unfinished attempt yields nothing before its deadline. Past the deadline it is abandoned and
// a time-out error is returned; for example, 5000 ms prints as "5 s".
std::optional<Event> MqttEventLoop::finish_attempt() {
  if (!attempt_->finished) {
    if (Clock::now() < attempt_deadline_) return std::nullopt;
    attempt_->abandon();
    attempt_.reset();
    state_ = State::idle;
    return ConnectionError{fmt::format("Connection attempt timed out after {} s",
                                       options_.connect_timeout.count() / 1000.0)};
  }
  // Moving attempt_ out leaves it null on both branches that follow. The next idle poll then
  // creates a fresh Attempt.
  std::shared_ptr<Attempt> done = std::move(attempt_);
  if (done->error) {
    state_ = State::idle;
    return ConnectionError{std::move(*done->error)};
  }
  // The connected socket, the reader with any partial packet, and the bytes after the CONNACK all
  // pass to the loop, so nothing the broker sent early is lost.
  socket_ = std::move(done->socket);
  reader_ = std::move(done->reader);
  std::copy(done->leftover.begin(), done->leftover.end(), in_.begin());
  in_pos_ = 0;
  in_len_ = done->leftover.size();
  error_code ignored;
  // From here on, every socket call in poll_connected and flush is non-blocking, and would_block
  // means there is nothing more to do for now.
  socket_.non_blocking(true, ignored);
  state_ = State::connected;
  last_sent_ = Clock::now();
  awaiting_pingresp_ = false;
  // With a clean session, the QoS 2 ids remembered from the old session are dropped. Otherwise
  // they are kept, so a resent PUBLISH is still recognised as a repeat.
  if (options_.clean_session) incoming_qos2_.clear();
  // Every unfinished flow is written again in its original order. A PUBLISH gets the DUP bit; a
  // flow waiting for PUBCOMP resends its stored PUBREL unchanged.
  for (Flow& flow : inflight_) {
    if (flow.stage != Stage::pubcomp) flow.packet[0] |= 0x08;  // DUP on a PUBLISH written again
    append(flow.packet);
  }
  return Incoming{PacketType::connack, std::nullopt, std::nullopt, done->session_present};
}

std::optional<Event> MqttEventLoop::try_poll() {
  switch (state_) {
    case State::idle:
      // No event comes from starting an attempt, and ready returns at once when idle, so the next
      // try_poll either checks the new attempt or reports its immediate failure.
      start_attempt();
      return std::nullopt;
    case State::attempting:
      return finish_attempt();
    case State::connected:
      return poll_connected();
  }
  return std::nullopt;
}

// One poll may queue a PINGREQ, take queued requests and flush them, then read up to kReadsPerPoll
// times. It returns as soon as one packet produces an event.
std::optional<Event> MqttEventLoop::poll_connected() {
  const auto now = Clock::now();
  // A PINGREQ is queued only when keep-alive is on, no ping is outstanding, and nothing was
  // written for keep_alive. For example, with 30 s and the last write 31 s ago, one is queued.
  if (options_.keep_alive.count() > 0 && !awaiting_pingresp_ &&
      now - last_sent_ >= options_.keep_alive) {
    append(kPingreq);
    awaiting_pingresp_ = true;
    ping_sent_ = now;
  }
  take_requests();
  error_code ec;
  if (!flush(ec)) return fail(transport::io_error_text(ec));

  for (int reads = 0; reads < kReadsPerPoll; ++reads) {
    // A new read happens only when the buffered bytes are used up. Bytes left from an earlier
    // poll, or from the CONNACK read, are fed to the reader first.
    if (in_pos_ == in_len_) {
      const std::size_t n = socket_.read_some(asio::buffer(in_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Judged only once everything received has been read: a PINGRESP that came in time
        // may still wait in the socket when the caller was busy.
        if (awaiting_pingresp_ && Clock::now() - ping_sent_ >= options_.keep_alive)
          return fail(
              fmt::format("No PINGRESP from the broker within {} s", options_.keep_alive.count()));
        return std::nullopt;
      }
      if (ec == asio::error::eof) return fail("Connection closed by the broker");
      if (ec) return fail(transport::io_error_text(ec));
      in_pos_ = 0;
      in_len_ = n;
    }
    const auto step = reader_.feed(mqtt::ByteView(in_.data() + in_pos_, in_len_ - in_pos_));
    // The reader may take fewer bytes than it is given when a packet ends early. The rest stay in
    // in_ for the next pass.
    in_pos_ += step.consumed;
    switch (step.status) {
      case PacketReader::Status::need_more:
        continue;
      case PacketReader::Status::bad_length:
        return fail("Malformed packet from the broker: invalid length");
      case PacketReader::Status::too_large:
        return fail(too_large_text(*mqtt::packet_size(reader_.announced_length()),
                                   options_.max_incoming_packet));
      case PacketReader::Status::packet: {
        // handle_packet may call fail, which closes the socket and sets the idle state. The state
        // test then skips the flush, and the ConnectionError is returned as the event.
        std::optional<Event> event = handle_packet(reader_.take());
        // Acknowledgements go out with the poll that read their packet.
        if (state_ == State::connected && !flush(ec)) return fail(transport::io_error_text(ec));
        if (event) return event;
        continue;
      }
    }
  }
  // Reaching the read limit without an event returns nothing. If in_ still holds bytes, ready
  // returns at once and the next poll continues.
  return std::nullopt;
}

// Answers and records one packet from the broker. It returns an Incoming to report, nothing to
// stay silent, or the ConnectionError from fail. Acknowledgements are only appended to out_ here;
// poll_connected flushes them.
std::optional<Event> MqttEventLoop::handle_packet(mqtt::RawPacket packet) {
  const PacketType type = mqtt::packet_type(packet.header);
  Incoming incoming;
  incoming.type = type;
  auto id_or_fail = [&]() -> std::optional<std::uint16_t> { return packet_id_of(packet); };

  switch (type) {
    case PacketType::publish: {
      const mqtt::PublishFlags flags = mqtt::publish_flags(packet.header);
      if (flags.qos > 2) return fail("Malformed PUBLISH from the broker: QoS 3");
      auto parsed = mqtt::parse_publish(kProtocolLevel, flags.qos, packet.body);
      if (!parsed) return fail("Malformed PUBLISH from the broker");
      // The acknowledgement is appended even for a repeated QoS 2 PUBLISH, so the broker still
      // receives its PUBREC.
      if (flags.qos == 1) append(build_puback(*parsed->packet_id));
      if (flags.qos == 2) {
        append(build_pubrec(*parsed->packet_id));
        // A QoS 2 id already held is a redelivery that arrived before PUBREL. It is acknowledged
        // again but not reported, so the caller sees each QoS 2 message once.
        if (!incoming_qos2_.insert(*parsed->packet_id).second) return std::nullopt;
      }
      incoming.message =
          Message{std::move(parsed->topic), flags.qos, flags.retain, std::move(parsed->payload)};
      return incoming;
    }
    case PacketType::puback:
    case PacketType::pubrec:
    case PacketType::pubcomp: {
      const auto id = id_or_fail();
      if (!id) return fail(fmt::format("Malformed packet of type {} from the broker", int(type)));
      // An acknowledgement matches only a flow at the stage that expects it. For example, a
      // PUBCOMP for id 7 does not match an id 7 still waiting for PUBREC.
      const Stage expected = type == PacketType::puback   ? Stage::puback
                             : type == PacketType::pubrec ? Stage::pubrec
                                                          : Stage::pubcomp;
      auto flow = std::ranges::find_if(
          inflight_, [&](const Flow& f) { return f.packet_id == *id && f.stage == expected; });
      if (flow == inflight_.end()) return incoming;  // a late or repeated acknowledgement
      // PUBREC moves the flow to wait for PUBCOMP and replaces its stored packet with the PUBREL,
      // so a reconnect resends PUBREL rather than the PUBLISH. PUBACK and PUBCOMP end the flow and
      // free its id.
      if (type == PacketType::pubrec) {
        flow->stage = Stage::pubcomp;
        flow->packet = build_pubrel(*id);
        append(flow->packet);
      } else {
        inflight_.erase(flow);
        ids_.release(*id);
      }
      return incoming;
    }
    case PacketType::pubrel: {
      const auto id = id_or_fail();
      if (!id) return fail("Malformed PUBREL from the broker");
      append(build_pubcomp(*id));
      // PUBCOMP is sent for any PUBREL, whether or not its id is held. The id is then forgotten,
      // so a later PUBLISH with that id counts as new.
      incoming_qos2_.erase(*id);
      return incoming;
    }
    case PacketType::suback:
    case PacketType::unsuback: {
      const auto id = id_or_fail();
      // A body without an id, or an id that is not awaited, is reported without any change. Only a
      // matching id frees its entry and its id.
      const auto awaited = id ? awaiting_ack_.find(*id) : awaiting_ack_.end();
      // Only a SUBSCRIBE entry holds a filter; UNSUBSCRIBE entries hold nullopt. The answer pairs
      // that filter with body byte 2.
      if (awaited == awaiting_ack_.end()) return incoming;
      // One filter per SUBSCRIBE, so one return code after the packet id.
      if (type == PacketType::suback && awaited->second && packet.body.size() >= 3)
        incoming.suback = SubscribeAnswer{std::move(*awaited->second), packet.body[2]};
      awaiting_ack_.erase(awaited);
      ids_.release(*id);
      return incoming;
    }
    case PacketType::pingresp:
      // Any PINGRESP clears the wait, whether or not one was expected.
      awaiting_pingresp_ = false;
      return incoming;
    default:
      return incoming;
  }
}

// Resets everything tied to the connection: the socket, the reader with any partial packet,
// buffered input, and unwritten output. inflight_ and incoming_qos2_ are kept, so unacknowledged
// publishes go out again after the next CONNACK.
ConnectionError MqttEventLoop::fail(std::string description) {
  error_code ignored;
  socket_.close(ignored);
  reader_ = PacketReader(max_body_for(options_.max_incoming_packet));
  in_pos_ = in_len_ = 0;
  out_.clear();
  out_pos_ = 0;
  awaiting_pingresp_ = false;
  // A SUBSCRIBE or UNSUBSCRIBE whose answer is lost with the connection will not get one.
  for (const auto& [id, filter] : awaiting_ack_) ids_.release(id);
  awaiting_ack_.clear();
  state_ = State::idle;
  return ConnectionError{std::move(description)};
}

// Only the queue head is judged, so a head that cannot go yet holds back everything behind it, and
// requests keep their order. The head may be taken only when output below kOutputHighWater is
// waiting, a packet id is free if the head needs one, and, for a QoS 1 or 2 publish, inflight_ is
// under max_inflight.
bool MqttEventLoop::can_take_request() const {
  if (queue_->requests.empty() || out_.size() - out_pos_ >= kOutputHighWater) return false;
  // While every id is in use, only a DISCONNECT or a QoS 0 publish may go, since neither carries
  // an id.
  if (ids_.all_in_use()) {
    const Request& head = queue_->requests.front();
    if (!std::holds_alternative<DisconnectRequest>(head) &&
        !(std::holds_alternative<PublishRequest>(head) && std::get<PublishRequest>(head).qos == 0))
      return false;
  }
  if (const auto* publish = std::get_if<PublishRequest>(&queue_->requests.front()))
    return publish->qos == 0 || inflight_.size() < options_.max_inflight;
  return true;
}

void MqttEventLoop::take_requests() {
  while (can_take_request()) {
    Request& request = queue_->requests.front();
    if (auto* r = std::get_if<SubscribeRequest>(&request)) {
      // The dereference relies on can_take_request having confirmed that an id is free.
      const std::uint16_t id = *ids_.allocate();
      // The filter is kept so the SUBACK can report which filter it answers.
      awaiting_ack_.emplace(id, r->filter);
      append(build_subscribe(id, r->filter, r->qos));
    } else if (auto* r = std::get_if<UnsubscribeRequest>(&request)) {
      const std::uint16_t id = *ids_.allocate();
      awaiting_ack_.emplace(id, std::nullopt);
      append(build_unsubscribe(id, r->filter));
    } else if (auto* r = std::get_if<PublishRequest>(&request)) {
      const mqtt::PublishFlags flags{r->qos, r->retain, false};
      if (r->qos == 0) {
        // A QoS 0 publish carries no packet id and is forgotten once appended.
        append(mqtt::encode_publish(kProtocolLevel, flags, r->topic, std::nullopt, r->payload));
      } else {
        const std::uint16_t id = *ids_.allocate();
        // The flow waits for PUBACK (QoS 1) or PUBREC (QoS 2). It keeps the encoded packet so the
        // packet can be resent after a reconnect.
        Flow flow{id, r->qos == 1 ? Stage::puback : Stage::pubrec,
                  mqtt::encode_publish(kProtocolLevel, flags, r->topic, id, r->payload)};
        append(flow.packet);
        inflight_.push_back(std::move(flow));
      }
    } else {
      // The DISCONNECT is only appended; the loop stays connected and does not close the socket
      // here.
      append(kDisconnect);
    }
    // The head is removed only after its bytes were appended, since request refers to it until
    // then.
    queue_->requests.pop_front();
  }
}

// Writes as much of out_ as the socket will take now. would_block ends the loop, returns true and
// keeps the rest for later; any other error returns false with ec set. Each successful write moves
// last_sent_, which delays the next PINGREQ.
bool MqttEventLoop::flush(error_code& ec) {
  while (out_pos_ < out_.size()) {
    const std::size_t n =
        socket_.write_some(asio::buffer(out_.data() + out_pos_, out_.size() - out_pos_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return false;
    out_pos_ += n;
    last_sent_ = Clock::now();
  }
  // ec is cleared so that a would_block code never reaches the caller.
  ec.clear();
  // Once everything is written, the buffer is emptied, so out_ does not grow across polls.
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  return true;
}

// While a ping is outstanding, this is its PINGRESP time-out; otherwise it is when the next
// PINGREQ is due. With keep-alive off it is the far future, so ready waits only on the socket.
Clock::time_point MqttEventLoop::keep_alive_deadline() const {
  if (options_.keep_alive.count() == 0) return Clock::time_point::max();
  return (awaiting_pingresp_ ? ping_sent_ : last_sent_) + options_.keep_alive;
}

// Waits until try_poll may have something to do, or returns at once when it already has. While
// attempting, it waits for the Attempt's signal or the deadline. While connected, it waits for
// readable data, for writability when output is pending, or for the keep-alive deadline. Each ||
// wait cancels the others when the first one completes.
asio::awaitable<void> MqttEventLoop::ready() {
  switch (state_) {
    case State::idle:
      co_return;
    case State::attempting: {
      if (attempt_->finished || Clock::now() >= attempt_deadline_) co_return;
      timer_.expires_at(attempt_deadline_);
      std::shared_ptr<Attempt> attempt = attempt_;  // kept alive across the wait
      co_await (attempt->signal.async_wait(kTuple) || timer_.async_wait(kTuple));
      co_return;
    }
    case State::connected: {
      // Bytes already buffered in in_, or a request that can be taken now, need no wait.
      if (in_pos_ < in_len_ || can_take_request()) co_return;
      const auto deadline = keep_alive_deadline();
      if (Clock::now() >= deadline) co_return;
      timer_.expires_at(deadline);
      if (out_pos_ < out_.size()) {
        co_await (socket_.async_wait(tcp::socket::wait_read, kTuple) ||
                  socket_.async_wait(tcp::socket::wait_write, kTuple) || timer_.async_wait(kTuple));
      } else {
        co_await (socket_.async_wait(tcp::socket::wait_read, kTuple) || timer_.async_wait(kTuple));
      }
      co_return;
    }
  }
}

// Loops until try_poll gives an event; the ready call between tries keeps the loop from spinning.
asio::awaitable<Event> MqttEventLoop::poll() {
  for (;;) {
    if (auto event = try_poll()) co_return std::move(*event);
    co_await ready();
  }
}

// The client and the loop share one queue. The client's size limit and the queue's capacity are
// read from options before options move into the loop.
ClientPair make_mqtt_client(asio::any_io_executor strand, ClientOptions options, Runtime* runtime) {
  auto queue = std::make_shared<RequestQueue>();
  queue->capacity = options.request_capacity;
  MqttClient client(queue, options.max_outgoing_packet);
  auto loop = std::make_unique<MqttEventLoop>(strand, std::move(options), runtime, queue);
  return {std::move(client), std::move(loop)};
}

}  // namespace tarnwick::mqtt_client
