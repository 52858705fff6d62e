/*
 * Runs one MQTT session as a coroutine. It checks the configuration, creates the client and event
 * loop on the coroutine's strand, and then serves the command channel and the event loop in turns,
 * taking at most one command or one event per turn. Subscribe, unsubscribe and publish commands
 * are checked, queued on the client and echoed as frames; the other commands are rejected.
 * HeldSubscriptions is shared by serve, track_subscriptions and renew_due, so subscriptions lost
 * by the broker are queued again. A connection error before the first CONNACK ends the session,
 * and a later one pauses polling before the next attempt.
 */
#include "protocol/mqtt/mqtt_session.hpp"

#include "codec/utf8.hpp"
#include "protocol/mqtt/held_subscriptions.hpp"
#include "session/select.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::mqtt_client {

using namespace boost::asio::experimental::awaitable_operators;
using session::SessionCommand;
using session::SessionEmitter;

namespace {

// as_tuple delivers the completion's error code inside a tuple instead of throwing, so a failed
// wait on the command channel does not abort the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// While this pause lasts the loop is not polled; the poll after it starts the new connection
// attempt.
constexpr std::chrono::seconds kReconnectPause{1};

constexpr std::string_view kBadHostPort = "MQTT 主机和端口无效";
constexpr std::string_view kTopicEmpty = "主题不能为空";
constexpr std::string_view kBadQos = "QoS 只能是 0、1 或 2";

std::string_view retain_suffix(bool retain) {
  return retain ? " retain" : "";
}

std::string trimmed(std::string_view text) {
  return std::string(codec::trim_white_space(text));
}

// The refusal of a topic or QoS, before the client is asked at all.
std::optional<std::string_view> check_topic_and_qos(std::string_view topic, int qos) {
  // A topic that is only whitespace counts as empty.
  if (codec::trim_white_space(topic).empty()) return kTopicEmpty;
  if (qos > 2) return kBadQos;
  return std::nullopt;
}

// The text uses the topic as the command gave it, untrimmed.
std::string subscribe_text(std::string_view topic, int qos) {
  return fmt::format("订阅 {} QoS {}", topic, qos);
}

void serve(SessionEmitter& emitter, MqttClient& client, HeldSubscriptions& held,
           session::Subscribe& c) {
  session::DoneResult result;
  if (auto refusal = check_topic_and_qos(c.topic, c.qos)) {
    result = std::unexpected(std::string(*refusal));
  } else if (auto queued = client.subscribe(trimmed(c.topic), c.qos); !queued) {
    result = std::unexpected(std::move(queued.error()));
  } else {
    // The entry is recorded only once the client has accepted the request. It is keyed by the
    // trimmed filter so that it matches the filter of the SUBACK, and it keeps the raw topic for
    // texts.
    held.subscribed(trimmed(c.topic), c.topic, c.qos);
    emitter.emit_frame(FrameDirection::Info, {}, subscribe_text(c.topic, c.qos));
  }
  // A reply is sent on every path; on success result is left as it was constructed.
  c.reply.send(std::move(result));
}

void serve(SessionEmitter& emitter, MqttClient& client, HeldSubscriptions& held,
           session::Unsubscribe& c) {
  session::DoneResult result;
  if (codec::trim_white_space(c.topic).empty()) {
    result = std::unexpected(std::string(kTopicEmpty));
  } else if (auto queued = client.unsubscribe(trimmed(c.topic)); !queued) {
    result = std::unexpected(std::move(queued.error()));
  } else {
    // The entry is dropped as soon as the UNSUBSCRIBE is queued, so a reconnect before the
    // broker's answer does not renew it.
    held.unsubscribed(trimmed(c.topic));
    emitter.emit_frame(FrameDirection::Info, {}, fmt::format("取消订阅 {}", c.topic));
  }
  c.reply.send(std::move(result));
}

// Publishes are not tracked, so the held subscriptions go unused here.
void serve(SessionEmitter& emitter, MqttClient& client, HeldSubscriptions&, session::Publish& c) {
  session::DoneResult result;
  if (auto refusal = check_topic_and_qos(c.topic, c.qos)) {
    result = std::unexpected(std::string(*refusal));
  } else if (auto queued = client.publish(trimmed(c.topic), c.qos, c.retain, c.payload); !queued) {
    result = std::unexpected(std::move(queued.error()));
  } else {
    emitter.emit_frame(FrameDirection::Tx, c.payload,
                       fmt::format("发布 {} QoS {}{}", c.topic, c.qos, retain_suffix(c.retain)),
                       c.topic);
  }
  c.reply.send(std::move(result));
}

std::string renewal_failed_text(std::string_view topic, std::string_view reason) {
  return fmt::format("重新订阅 {} 失败: {}", topic, reason);
}

// Subscribes again to what is due, as far as the request queue has room; the rest waits for a
// later turn, when the event loop has written some of the queue.
void renew_due(SessionEmitter& emitter, MqttClient& client, HeldSubscriptions& held) {
  // Room is checked before each take, so no subscription is taken without a place in the queue.
  // For example, with three due and room for two, two are queued and the third stays due for a
  // later turn.
  while (client.has_room()) {
    std::optional<HeldSubscription> due = held.take_due();
    if (!due) return;
    if (auto queued = client.subscribe(due->filter, due->qos); !queued) {
      // A renewal that cannot be queued is dropped rather than retried, and the client's reason is
      // shown in an error frame.
      held.unsubscribed(due->filter);
      emitter.emit_frame(FrameDirection::Error, {},
                         renewal_failed_text(due->topic, queued.error()));
      continue;
    }
    emitter.emit_frame(FrameDirection::Info, {}, subscribe_text(due->topic, due->qos));
  }
}

// What the session keeps of the broker's side: which subscriptions it has to renew, and which of
// its renewals the broker refused.
void track_subscriptions(SessionEmitter& emitter, const MqttClient& client, HeldSubscriptions& held,
                         const Incoming& packet) {
  // Only a CONNACK without a session present triggers renewal; when the broker kept the session,
  // its subscriptions stand.
  if (packet.type == mqtt::PacketType::connack && !packet.session_present) {
    // Filters whose SUBSCRIBE is still waiting in the queue are skipped, so they are not
    // subscribed twice.
    held.all_due([&](std::string_view filter) { return client.subscribe_queued(filter); });
  }
  if (!packet.suback) return;
  constexpr std::uint8_t kRefused = 0x80;
  const bool refused = packet.suback->return_code == kRefused;
  // Only a refused renewal is reported here; a refused first subscription is dropped silently by
  // answered.
  if (auto renewal = held.answered(packet.suback->filter, refused)) {
    emitter.emit_frame(
        FrameDirection::Error, {},
        renewal_failed_text(renewal->topic,
                            fmt::format("Subscription refused by the broker (return code {})",
                                        packet.suback->return_code)));
  }
}

}  // namespace

ClientOptions session_client_options(const MqttConfig& config, std::string client_id) {
  ClientOptions options;
  options.client_id = std::move(client_id);
  options.host = config.host;
  options.port = config.port;
  options.clean_session = config.clean_session;
  // Keep-alive is fixed at 30 seconds and does not come from the configuration.
  options.keep_alive = std::chrono::seconds(30);
  // A password given without a user name is ignored.
  if (!config.username.empty()) options.credentials = Credentials{config.username, config.password};
  return options;
}

void handle_mqtt_incoming(SessionEmitter& emitter, const Incoming& packet, bool& connected,
                          std::string_view host, std::uint16_t port) {
  switch (packet.type) {
    case mqtt::PacketType::connack: {
      // connected is never reset, so every connection error after the first CONNACK leads to a
      // reconnect instead of ending the session.
      connected = true;
      emitter.emit_state(SessionState::Connected, fmt::format("已连接 {}:{}", host, port));
      emitter.emit_frame(FrameDirection::Info, {}, fmt::format("已连接 {}:{}", host, port));
      break;
    }
    case mqtt::PacketType::publish: {
      // For a PUBLISH the loop always sets message, which this dereference relies on.
      const Message& m = *packet.message;
      emitter.emit_frame(FrameDirection::Rx, m.payload,
                         fmt::format("主题 {} QoS {}{}", m.topic, m.qos, retain_suffix(m.retain)),
                         m.topic);
      break;
    }
    case mqtt::PacketType::suback:
      emitter.emit_frame(FrameDirection::Info, {}, std::string("订阅已确认"));
      break;
    case mqtt::PacketType::disconnect:
      emitter.emit_frame(FrameDirection::Info, {}, std::string("代理已断开"));
      break;
    default:
      break;
  }
}

asio::awaitable<void> run_mqtt_session(SessionEmitter emitter, MqttConfig config,
                                       session::CommandReceiver commands,
                                       session::SessionServices services) {
  // A host that is only whitespace, or port 0, ends the session before any client exists.
  if (codec::trim_white_space(config.host).empty() || config.port == 0) {
    emitter.emit_state(SessionState::Error, std::string(kBadHostPort));
    co_return;
  }
  // The default client id is derived from the session id; a non-blank configured id is used as
  // given, untrimmed.
  std::string client_id = codec::trim_white_space(config.client_id).empty()
                              ? fmt::format("quillmoor-{}", emitter.session_id())
                              : config.client_id;
  emitter.emit_state(SessionState::Connecting,
                     fmt::format("正在连接 {}:{}", config.host, config.port));

  // The loop has to run on the strand it was created with, and this coroutine's own executor is
  // that strand.
  const auto strand = co_await asio::this_coro::executor;
  auto [client, loop] = make_mqtt_client(
      strand, session_client_options(config, std::move(client_id)), services.runtime);
  bool connected = false;
  // This lives for the whole session, across reconnects, which is what allows subscriptions to be
  // renewed after a session is lost.
  HeldSubscriptions held;
  // The pause before the next attempt. Commands are served meanwhile: a session that keeps
  // reconnecting must stay closable at once.
  session::SessionClock& clock = *services.clock;
  session::SessionClock::TimePoint resume_at;
  bool paused = false;
  // Source 0 is the command channel and source 1 is the event loop; turns.order() gives the order
  // in which they are tried in each turn.
  session::FairTurns turns(2);

  for (;;) {
    co_await turns.pace();
    // This runs at the start of every turn, so subscriptions marked due by a CONNACK are queued on
    // the next turn, and anything left over is queued as writes free room.
    renew_due(emitter, client, held);
    // The pause ends only through this check; while paused, source 1 is skipped, so no new attempt
    // starts.
    if (paused && clock.now() >= resume_at) paused = false;
    std::optional<SessionCommand> command;
    std::optional<Event> event;
    bool ended = false;
    for (std::size_t source : turns.order()) {
      if (source == 0) {
        auto got = commands.try_receive();
        ended = got.ended();
        command = std::move(got.item);
      } else if (!paused) {
        event = loop->try_poll();
      }
      // The loop stops at the first source that yields anything, so a turn never both serves a
      // command and handles an event.
      if (ended || command || event) break;
    }

    if (event) {
      if (auto* incoming = std::get_if<Incoming>(&*event)) {
        handle_mqtt_incoming(emitter, *incoming, connected, config.host, config.port);
        track_subscriptions(emitter, client, held, *incoming);
        // After an event the next turn begins without waiting, because the loop may have more to
        // report.
        continue;
      }
      const std::string& description = std::get<ConnectionError>(*event).description;
      const std::string text = fmt::format("MQTT 连接异常: {}", description);
      // A failure before any CONNACK ends the session in the Error state and is not retried.
      if (!connected) {
        emitter.emit_state(SessionState::Error, text);
        co_return;
      }
      emitter.emit_frame(FrameDirection::Error, {}, text);
      emitter.emit_state(SessionState::Connecting, fmt::format("正在重连: {}", description));
      resume_at = clock.now() + kReconnectPause;
      paused = true;
      continue;
    }

    // A Close command or a closed channel ends the loop. Events are handled before this check, but
    // at most one of an event and a command is taken per turn.
    if (ended || (command && std::holds_alternative<session::Close>(*command))) break;

    if (command) {
      std::visit(
          [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, session::Subscribe> ||
                          std::is_same_v<T, session::Unsubscribe> ||
                          std::is_same_v<T, session::Publish>) {
              serve(emitter, client, held, c);
            } else {
              session::reject(std::move(*command), session::kNotServedMqtt);
            }
          },
          *command);
      continue;
    }

    // While paused, the wait is for a command or for the end of the pause, not for the loop.
    // Either way a command wakes the session, so Close is served at once.
    if (paused) {
      co_await (commands.async_ready(kTuple) || clock.wait_until(resume_at));
    } else {
      co_await (commands.async_ready(kTuple) || loop->ready());
    }
    turns.waited();
  }

  emitter.emit_state(SessionState::Disconnecting, std::string("正在断开"));
  (void)client.disconnect();
  emitter.emit_state(SessionState::Disconnected, std::string("已断开"));
}

}  // namespace tarnwick::mqtt_client

namespace tarnwick::session {

asio::awaitable<void> run_mqtt(MqttConfig config, CommandReceiver commands, SessionEmitter emitter,
                               SessionServices services) {
  // This only forwards, putting the emitter first as run_mqtt_session expects.
  co_await mqtt_client::run_mqtt_session(std::move(emitter), std::move(config), std::move(commands),
                                         services);
}

}  // namespace tarnwick::session
