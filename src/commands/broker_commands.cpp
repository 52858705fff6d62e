#include "commands/broker_commands.hpp"

#include "broker/broker_lifecycle.hpp"

namespace tarnwick {

std::expected<BrokerStatus, std::string> mqtt_broker_start(AppState& state, std::uint16_t port) {
  return broker::start_broker(state.broker, state.runtime_handle, port);
}

std::expected<BrokerStatus, std::string> mqtt_broker_stop(AppState& state) {
  return broker::stop_broker(state.broker);
}

std::expected<BrokerStatus, std::string> mqtt_broker_status(AppState& state) {
  return broker::broker_status(state.broker);
}

}  // namespace tarnwick
