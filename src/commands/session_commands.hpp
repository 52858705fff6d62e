#pragma once
// The eight session commands: session_open runs in place; the other seven run as tasks and hand
// the session one command through its channel.

#include "commands/app_state.hpp"
#include "commands/command_body.hpp"
#include "commands/requests.hpp"
#include "session/session_command.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick {

// Longer than the longest single Modbus time-out (60 s), so a request the session is still
// waiting on is not given up on by its command first.
inline constexpr std::chrono::steady_clock::duration kReplyWait = std::chrono::seconds(65);

using ReplyWait = std::chrono::steady_clock::duration;

// The bodies, for the dispatcher's entries below and for tests. Each answers exactly once, and
// none waits: a body hands its command to the session's channel (or to the queue of senders
// waiting for room in it) and returns; the answer is given by whichever thread settles it, the
// session's as it takes the command in or replies, or the command runtime's at the deadline.
// reply_wait is a parameter only so a test can shorten it.
std::expected<void, std::string> session_open(CommandHost& host, OpenRequest request);
void session_send(CommandHost& host, SendRequest request, AnswerFn answer);
void session_close(CommandHost& host, SessionIdRequest request, AnswerFn answer);
void mqtt_subscribe(CommandHost& host, MqttSubscribeRequest request, AnswerFn answer,
                    ReplyWait reply_wait);
void mqtt_unsubscribe(CommandHost& host, MqttSubscribeRequest request, AnswerFn answer,
                      ReplyWait reply_wait);
void mqtt_publish(CommandHost& host, MqttPublishRequest request, AnswerFn answer,
                  ReplyWait reply_wait);
void modbus_read(CommandHost& host, ModbusReadRequest request, AnswerFn answer,
                 ReplyWait reply_wait);
void modbus_write(CommandHost& host, ModbusWriteRequest request, AnswerFn answer,
                  ReplyWait reply_wait);

// One command waiting for a session's reply. From the moment the channel has accepted the
// command, wait_for_reply gives it reply_wait; finish answers it, once: with the session's
// reply unchanged, "会话已关闭" when the reply was dropped unanswered, or "等待响应超时" when the
// deadline passed first. A reply already there at the deadline is taken: it answered already.
class WaitingCall : public std::enable_shared_from_this<WaitingCall> {
 public:
  explicit WaitingCall(AnswerFn answer) : answer_(std::move(answer)) {}

  void wait_for_reply(std::shared_ptr<ReplyDeadlines> deadlines, ReplyWait reply_wait);
  void finish(CommandAnswer answer);

 private:
  AnswerFn answer_;
  std::atomic<bool> answered_{false};
  std::mutex mutex_;  // guards the two below, never held while answering
  std::shared_ptr<ReplyDeadlines> deadlines_;
  std::optional<ReplyDeadlines::Key> deadline_;
};

// Dispatcher table entries.
void session_open_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void session_close_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void session_send_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void mqtt_subscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void mqtt_unsubscribe_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void mqtt_publish_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void modbus_read_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void modbus_write_command(CommandHost& host, const json::Value& args, AnswerFn answer);

}  // namespace tarnwick
