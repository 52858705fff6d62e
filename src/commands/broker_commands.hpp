#pragma once

#include "app/app_state.hpp"
#include "commands/payloads.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tarnwick {

std::expected<BrokerStatus, std::string> mqtt_broker_start(AppState& state, std::uint16_t port);
std::expected<BrokerStatus, std::string> mqtt_broker_stop(AppState& state);
std::expected<BrokerStatus, std::string> mqtt_broker_status(AppState& state);

}  // namespace tarnwick
