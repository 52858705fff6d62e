#pragma once

#include "commands/app_state.hpp"
#include "commands/command_body.hpp"
#include "model/payloads.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tarnwick {

std::expected<BrokerStatus, std::string> mqtt_broker_start(AppState& state, std::uint16_t port);
std::expected<BrokerStatus, std::string> mqtt_broker_stop(AppState& state);
std::expected<BrokerStatus, std::string> mqtt_broker_status(AppState& state);

// The dispatcher's entries: start reads the top-level "port"; stop and status take nothing.
void mqtt_broker_start_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void mqtt_broker_stop_command(CommandHost& host, const json::Value& args, AnswerFn answer);
void mqtt_broker_status_command(CommandHost& host, const json::Value& args, AnswerFn answer);

}  // namespace tarnwick
