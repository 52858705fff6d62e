#include "commands/session_commands.hpp"

#include "codec/payload_codec.hpp"
#include "registry/registry.hpp"

namespace tarnwick {

namespace {

using session::CommandSender;
using session::SessionCommand;

constexpr std::string_view kClosed = "会话已关闭";
constexpr std::string_view kTimedOut = "等待响应超时";

CommandAnswer fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The road of the two commands without a reply: answered as soon as the channel has the command.
void queue_only(CommandHost& host, const std::string& session_id, SessionCommand command,
                AnswerFn answer) {
  auto sender = session::find_session(host.state, session_id);
  if (!sender) return answer(fail(sender.error()));
  // The registry keeps its own sender, so this one may go at once: it never ends the channel.
  sender->send_in_order(std::move(command),
                        [answer = std::move(answer)](std::optional<SessionCommand> refused) {
                          // A refused command is dropped here, outside the channel's lock.
                          answer(refused ? fail(kClosed) : CommandAnswer("null"));
                        });
}

// The road of the five commands that wait for the session's reply. make builds the variant
// around the reply; write turns the reply's value into the answer's JSON.
template <class T, class Make, class Write>
void queue_and_wait(CommandHost& host, const std::string& session_id, ReplyWait reply_wait,
                    AnswerFn answer, Make make, Write write) {
  auto sender = session::find_session(host.state, session_id);
  if (!sender) return answer(fail(sender.error()));
  auto call = std::make_shared<WaitingCall>(std::move(answer));
  // The reply answers the call right where the session gives it, on the session's thread.
  using Result = std::expected<T, std::string>;
  session::ReplySender<Result> reply([call, write](std::optional<Result> result) {
    if (!result) return call->finish(fail(kClosed));
    if (!*result) return call->finish(std::unexpected(std::move(result->error())));
    if constexpr (std::is_void_v<T>) {
      call->finish(write());
    } else {
      call->finish(write(**result));
    }
  });
  SessionCommand command = make(std::move(reply));
  sender->send_in_order(std::move(command), [call, deadlines = host.replies,
                                             reply_wait](std::optional<SessionCommand> refused) {
    // Refused: dropping the command drops its reply, which answers "会话已关闭".
    if (!refused) call->wait_for_reply(deadlines, reply_wait);
  });
}

std::string write_null() {
  return "null";
}

template <class Request, class Body>
void take_and_run(CommandHost& host, const json::Value& args, std::string_view name,
                  AnswerFn answer, Body body) {
  auto request = take_request<Request>(args, name);
  if (!request) return answer(std::unexpected(std::move(request.error())));
  body(host, std::move(*request), std::move(answer));
}

}  // namespace

void WaitingCall::wait_for_reply(std::shared_ptr<ReplyDeadlines> deadlines, ReplyWait reply_wait) {
  std::lock_guard lock(mutex_);
  if (answered_) return;  // the session replied before the wait could begin
  deadlines_ = std::move(deadlines);
  auto self = shared_from_this();
  deadline_ = deadlines_->add(ReplyDeadlines::Clock::now() + reply_wait,
                              [self] { self->finish(fail(kTimedOut)); });
}

void WaitingCall::finish(CommandAnswer answer) {
  if (answered_.exchange(true)) return;
  std::optional<ReplyDeadlines::Key> deadline;
  std::shared_ptr<ReplyDeadlines> deadlines;
  {
    std::lock_guard lock(mutex_);
    deadline = std::exchange(deadline_, std::nullopt);
    deadlines = std::move(deadlines_);
  }
  if (deadline) deadlines->cancel(*deadline);
  answer_(std::move(answer));
}

std::expected<void, std::string> session_open(CommandHost& host, OpenRequest request) {
  return session::open_session(host.events, host.state, std::move(request.id),
                               std::move(request.config));
}

void session_send(CommandHost& host, SendRequest request, AnswerFn answer) {
  // Encoding comes first: a payload that cannot be sent is refused whatever the session id.
  auto bytes = codec::encode_payload(request.mode, request.payload, request.append_crc16);
  if (!bytes) return answer(std::unexpected(std::move(bytes.error())));
  SessionCommand command = session::Send{std::move(*bytes), std::move(request.target)};
  queue_only(host, request.session_id, std::move(command), std::move(answer));
}

void session_close(CommandHost& host, SessionIdRequest request, AnswerFn answer) {
  auto sender = session::find_session(host.state, request.session_id);
  if (!sender) return answer(fail(sender.error()));
  // A Close never waits for room: a session whose channel is full of sends it cannot get rid of
  // (a peer that does not read) must still be closable. It goes in behind what is queued and
  // ahead of the senders still waiting for room, and the kinds give up a write that does not go
  // through once a Close is queued. One queued Close stands for any further one.
  SessionCommand command = session::Close{};
  const auto sent = sender->send_now(command, [](const SessionCommand& queued) {
    return std::holds_alternative<session::Close>(queued);
  });
  answer(sent == session::TrySend::ok ? CommandAnswer("null") : fail(kClosed));
}

void mqtt_subscribe(CommandHost& host, MqttSubscribeRequest request, AnswerFn answer,
                    ReplyWait reply_wait) {
  queue_and_wait<void>(
      host, request.session_id, reply_wait, std::move(answer),
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Subscribe{std::move(request.topic), request.qos, std::move(reply)};
      },
      write_null);
}

void mqtt_unsubscribe(CommandHost& host, MqttSubscribeRequest request, AnswerFn answer,
                      ReplyWait reply_wait) {
  queue_and_wait<void>(
      host, request.session_id, reply_wait, std::move(answer),
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Unsubscribe{std::move(request.topic), std::move(reply)};
      },
      write_null);
}

void mqtt_publish(CommandHost& host, MqttPublishRequest request, AnswerFn answer,
                  ReplyWait reply_wait) {
  auto payload = codec::encode_payload(request.mode, request.payload, false);
  if (!payload) return answer(std::unexpected(std::move(payload.error())));
  queue_and_wait<void>(
      host, request.session_id, reply_wait, std::move(answer),
      [&](session::DoneReply reply) -> SessionCommand {
        return session::Publish{std::move(request.topic), std::move(*payload), request.qos,
                                request.retain, std::move(reply)};
      },
      write_null);
}

void modbus_read(CommandHost& host, ModbusReadRequest request, AnswerFn answer,
                 ReplyWait reply_wait) {
  queue_and_wait<ModbusReadResult>(
      host, request.session_id, reply_wait, std::move(answer),
      [&](session::ReadReply reply) -> SessionCommand {
        return session::ModbusRead{request.slave,         request.function,
                                   request.address,       request.quantity,
                                   request.write_address, std::move(request.write_registers),
                                   request.log,           std::move(reply)};
      },
      [](const ModbusReadResult& result) { return to_json(result); });
}

void modbus_write(CommandHost& host, ModbusWriteRequest request, AnswerFn answer,
                  ReplyWait reply_wait) {
  queue_and_wait<void>(
      host, request.session_id, reply_wait, std::move(answer),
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
  take_and_run<SessionIdRequest>(host, args, "session_close", std::move(answer), session_close);
}

void session_send_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<SendRequest>(host, args, "session_send", std::move(answer), session_send);
}

void mqtt_subscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<MqttSubscribeRequest>(host, args, "mqtt_subscribe", std::move(answer),
                                     [](CommandHost& h, MqttSubscribeRequest r, AnswerFn a) {
                                       mqtt_subscribe(h, std::move(r), std::move(a), kReplyWait);
                                     });
}

void mqtt_unsubscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<MqttSubscribeRequest>(host, args, "mqtt_unsubscribe", std::move(answer),
                                     [](CommandHost& h, MqttSubscribeRequest r, AnswerFn a) {
                                       mqtt_unsubscribe(h, std::move(r), std::move(a), kReplyWait);
                                     });
}

void mqtt_publish_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<MqttPublishRequest>(host, args, "mqtt_publish", std::move(answer),
                                   [](CommandHost& h, MqttPublishRequest r, AnswerFn a) {
                                     mqtt_publish(h, std::move(r), std::move(a), kReplyWait);
                                   });
}

void modbus_read_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<ModbusReadRequest>(host, args, "modbus_read", std::move(answer),
                                  [](CommandHost& h, ModbusReadRequest r, AnswerFn a) {
                                    modbus_read(h, std::move(r), std::move(a), kReplyWait);
                                  });
}

void modbus_write_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  take_and_run<ModbusWriteRequest>(host, args, "modbus_write", std::move(answer),
                                   [](CommandHost& h, ModbusWriteRequest r, AnswerFn a) {
                                     modbus_write(h, std::move(r), std::move(a), kReplyWait);
                                   });
}

}  // namespace tarnwick
