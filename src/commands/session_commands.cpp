#include "commands/session_commands.hpp"

#include "codec/payload_codec.hpp"
#include "commands/command_task.hpp"
#include "session/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarnwick {

// g++ 12 destroys a temporary passed to a coroutine inside a co_await expression twice, so
// every such argument is a named local here.

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;
using session::CommandSender;
using session::SessionCommand;

constexpr std::string_view kClosed = "会话已关闭";

CommandAnswer fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Offers command to the session, waiting for room as long as it takes.
asio::awaitable<std::expected<void, std::string>> queue(CommandSender& sender,
                                                        SessionCommand command) {
  auto sent = co_await sender.async_send(std::move(command));
  if (!sent) co_return std::unexpected(std::string(kClosed));  // the command is dropped here
  co_return std::expected<void, std::string>{};
}

// The shared road of the commands without a reply.
asio::awaitable<CommandAnswer> queue_only(AppState& state, const std::string& session_id,
                                          SessionCommand command) {
  auto sender = session::find_session(state, session_id);
  if (!sender) co_return fail(std::move(sender.error()));
  auto queued = co_await queue(*sender, std::move(command));
  sender->reset();
  if (!queued) co_return fail(std::move(queued.error()));
  co_return std::string("null");
}

// The shared road of the five commands that wait for the session's reply. make builds the
// variant around the reply's sending end.
template <class T, class Make, class Write>
asio::awaitable<CommandAnswer> queue_and_wait(AppState& state, const std::string& session_id,
                                              Duration reply_wait, Make make, Write write) {
  auto sender = session::find_session(state, session_id);
  if (!sender) co_return fail(std::move(sender.error()));
  auto [reply_tx, reply_rx] = session::make_reply<std::expected<T, std::string>>();
  SessionCommand command = make(std::move(reply_tx));
  auto queued = co_await queue(*sender, std::move(command));
  if (!queued) co_return fail(std::move(queued.error()));
  auto reply = co_await wait_for_reply<T>(reply_rx, reply_wait);
  reply_rx.close();  // a late reply is discarded
  sender->reset();
  if (!reply) co_return fail(std::move(reply.error()));
  if constexpr (std::is_void_v<T>) {
    co_return write();
  } else {
    co_return write(*reply);
  }
}

std::string write_null() {
  return "null";
}

template <class Request, class Run>
void spawn_body(CommandHost& host, const json::Value& args, std::string_view name, AnswerFn answer,
                Run run) {
  auto request = take_request<Request>(args, name);
  if (!request) return answer(std::unexpected(std::move(request.error())));
  spawn_command(host, run(host.state, std::move(*request)), std::move(answer));
}

}  // namespace

template <class T>
asio::awaitable<std::expected<T, std::string>> wait_for_reply(
    session::ReplyReceiver<std::expected<T, std::string>>& reply, Duration reply_wait) {
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(reply_wait);
  for (;;) {
    // The reply first: one that is there when the deadline passes still counts.
    auto got = reply.try_receive();
    if (got.item) co_return std::move(*got.item);
    if (got.ended()) co_return std::unexpected(std::string(kClosed));
    if (deadline.expiry() <= std::chrono::steady_clock::now())
      co_return std::unexpected(std::string("等待响应超时"));
    co_await (reply.async_ready(tok) || deadline.async_wait(tok));
  }
}

template asio::awaitable<std::expected<void, std::string>> wait_for_reply<void>(
    session::ReplyReceiver<session::DoneResult>&, Duration);
template asio::awaitable<std::expected<ModbusReadResult, std::string>>
wait_for_reply<ModbusReadResult>(session::ReplyReceiver<session::ReadResult>&, Duration);

std::expected<void, std::string> session_open(CommandHost& host, OpenRequest request) {
  return session::open_session(host.events, host.state, std::move(request.id),
                               std::move(request.config));
}

asio::awaitable<CommandAnswer> session_send(AppState& state, SendRequest request) {
  // Encoding comes first: a payload that cannot be sent is refused whatever the session id.
  auto bytes = codec::encode_payload(request.mode, request.payload, request.append_crc16);
  if (!bytes) co_return fail(std::move(bytes.error()));
  SessionCommand command = session::Send{std::move(*bytes), std::move(request.target)};
  co_return co_await queue_only(state, request.session_id, std::move(command));
}

asio::awaitable<CommandAnswer> session_close(AppState& state, SessionIdRequest request) {
  SessionCommand command = session::Close{};
  co_return co_await queue_only(state, request.session_id, std::move(command));
}

asio::awaitable<CommandAnswer> mqtt_subscribe(AppState& state, MqttSubscribeRequest request,
                                              Duration reply_wait) {
  co_return co_await queue_and_wait<void>(
      state, request.session_id, reply_wait,
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Subscribe{std::move(request.topic), request.qos, std::move(reply)};
      },
      write_null);
}

asio::awaitable<CommandAnswer> mqtt_unsubscribe(AppState& state, MqttSubscribeRequest request,
                                                Duration reply_wait) {
  co_return co_await queue_and_wait<void>(
      state, request.session_id, reply_wait,
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Unsubscribe{std::move(request.topic), std::move(reply)};
      },
      write_null);
}

asio::awaitable<CommandAnswer> mqtt_publish(AppState& state, MqttPublishRequest request,
                                            Duration reply_wait) {
  auto payload = codec::encode_payload(request.mode, request.payload, false);
  if (!payload) co_return fail(std::move(payload.error()));
  co_return co_await queue_and_wait<void>(
      state, request.session_id, reply_wait,
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Publish{std::move(request.topic), std::move(*payload), request.qos,
                                request.retain, std::move(reply)};
      },
      write_null);
}

asio::awaitable<CommandAnswer> modbus_read(AppState& state, ModbusReadRequest request,
                                           Duration reply_wait) {
  co_return co_await queue_and_wait<ModbusReadResult>(
      state, request.session_id, reply_wait,
      [&](session::ReadReply reply) -> SessionCommand {
        return session::ModbusRead{request.slave,         request.function,
                                   request.address,       request.quantity,
                                   request.write_address, std::move(request.write_registers),
                                   request.log,           std::move(reply)};
      },
      [](const ModbusReadResult& result) { return to_json(result); });
}

asio::awaitable<CommandAnswer> modbus_write(AppState& state, ModbusWriteRequest request,
                                            Duration reply_wait) {
  co_return co_await queue_and_wait<void>(
      state, request.session_id, reply_wait,
      [&](session::DoneReply reply) -> SessionCommand {
        return session::ModbusWrite{request.slave,
                                    request.function,
                                    request.address,
                                    std::move(request.coils),
                                    std::move(request.registers),
                                    std::move(reply)};
      },
      write_null);
}

void session_open_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  auto request = take_request<OpenRequest>(args, "session_open");
  if (!request) return answer(std::unexpected(std::move(request.error())));
  answer(answer_from(session_open(host, std::move(*request))));
}

void session_close_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<SessionIdRequest>(
      host, args, "session_close", std::move(answer),
      [](AppState& s, SessionIdRequest r) { return session_close(s, std::move(r)); });
}

void session_send_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<SendRequest>(host, args, "session_send", std::move(answer),
                          [](AppState& s, SendRequest r) { return session_send(s, std::move(r)); });
}

void mqtt_subscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<MqttSubscribeRequest>(
      host, args, "mqtt_subscribe", std::move(answer),
      [](AppState& s, MqttSubscribeRequest r) { return mqtt_subscribe(s, std::move(r)); });
}

void mqtt_unsubscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<MqttSubscribeRequest>(
      host, args, "mqtt_unsubscribe", std::move(answer),
      [](AppState& s, MqttSubscribeRequest r) { return mqtt_unsubscribe(s, std::move(r)); });
}

void mqtt_publish_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<MqttPublishRequest>(
      host, args, "mqtt_publish", std::move(answer),
      [](AppState& s, MqttPublishRequest r) { return mqtt_publish(s, std::move(r)); });
}

void modbus_read_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<ModbusReadRequest>(
      host, args, "modbus_read", std::move(answer),
      [](AppState& s, ModbusReadRequest r) { return modbus_read(s, std::move(r)); });
}

void modbus_write_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  spawn_body<ModbusWriteRequest>(
      host, args, "modbus_write", std::move(answer),
      [](AppState& s, ModbusWriteRequest r) { return modbus_write(s, std::move(r)); });
}

}  // namespace tarnwick
