/*
 * Serves the broker's start, stop and status commands to the dispatcher. Each forwards to the
 * broker lifecycle with the shared AppState's broker slot. Each answers with the resulting status
 * as JSON, or with the failure text.
 */
#include "commands/broker_commands.hpp"

#include "broker/broker_lifecycle.hpp"
#include "commands/requests.hpp"

namespace tarnwick {

namespace {

CommandAnswer status_answer(std::expected<BrokerStatus, std::string> result) {
  // On success the answer is the status written by to_json. A failure passes its text through
  // unchanged.
  return answer_from(std::move(result), [](const BrokerStatus& s) { return to_json(s); });
}

}  // namespace

std::expected<BrokerStatus, std::string> mqtt_broker_start(AppState& state, std::uint16_t port) {
  return broker::start_broker(state.broker, state.runtime_handle, port);
}

std::expected<BrokerStatus, std::string> mqtt_broker_stop(AppState& state) {
  return broker::stop_broker(state.broker);
}

std::expected<BrokerStatus, std::string> mqtt_broker_status(AppState& state) {
  return broker::broker_status(state.broker);
}

void mqtt_broker_start_command(CommandHost& host, const json::Value& args, AnswerFn answer) {
  const auto port = take_port(args, "mqtt_broker_start");
  // A missing or unreadable port is answered with the reader's message, and the broker is left
  // untouched.
  if (!port) return answer(std::unexpected(port.error()));
  answer(status_answer(mqtt_broker_start(host.state, *port)));
}

void mqtt_broker_stop_command(CommandHost& host, const json::Value&, AnswerFn answer) {
  answer(status_answer(mqtt_broker_stop(host.state)));
}

void mqtt_broker_status_command(CommandHost& host, const json::Value&, AnswerFn answer) {
  answer(status_answer(mqtt_broker_status(host.state)));
}

}  // namespace tarnwick
