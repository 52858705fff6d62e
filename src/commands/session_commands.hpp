#pragma once
// The eight session commands: session_open runs in place; the other seven run as tasks and hand
// the session one command through its channel.

#include "app/app_state.hpp"
#include "commands/command_body.hpp"
#include "commands/requests.hpp"
#include "session/session_command.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace tarnwick {

// Longer than the longest single Modbus time-out (60 s), so a request the session is still
// waiting on is not given up on by its command first.
inline constexpr std::chrono::steady_clock::duration kReplyWait = std::chrono::seconds(65);

// The bodies as coroutines, for the dispatcher's bodies below and for tests. reply_wait is a
// parameter only so a test can shorten it.
std::expected<void, std::string> session_open(CommandHost& host, OpenRequest request);
boost::asio::awaitable<CommandAnswer> session_send(AppState& state, SendRequest request);
boost::asio::awaitable<CommandAnswer> session_close(AppState& state, SessionIdRequest request);
boost::asio::awaitable<CommandAnswer> mqtt_subscribe(
    AppState& state, MqttSubscribeRequest request,
    std::chrono::steady_clock::duration reply_wait = kReplyWait);
boost::asio::awaitable<CommandAnswer> mqtt_unsubscribe(
    AppState& state, MqttSubscribeRequest request,
    std::chrono::steady_clock::duration reply_wait = kReplyWait);
boost::asio::awaitable<CommandAnswer> mqtt_publish(
    AppState& state, MqttPublishRequest request,
    std::chrono::steady_clock::duration reply_wait = kReplyWait);
boost::asio::awaitable<CommandAnswer> modbus_read(
    AppState& state, ModbusReadRequest request,
    std::chrono::steady_clock::duration reply_wait = kReplyWait);
boost::asio::awaitable<CommandAnswer> modbus_write(
    AppState& state, ModbusWriteRequest request,
    std::chrono::steady_clock::duration reply_wait = kReplyWait);

// The session's reply unchanged, "会话已关闭" when the reply closed unanswered, "等待响应超时"
// when reply_wait passed first. A reply already there at the deadline is taken.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> wait_for_reply(
    session::ReplyReceiver<std::expected<T, std::string>>& reply,
    std::chrono::steady_clock::duration reply_wait);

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
