#pragma once
// The session of kind "mqtt": one MQTT 3.1.1 client whose event loop and command channel are
// served from one loop, one event at a time. session::run_mqtt (session_kinds.hpp) is this.

#include "model/session_config.hpp"
#include "protocol/mqtt/event_loop.hpp"
#include "session/emitter.hpp"
#include "session/session_command.hpp"
#include "session/session_kinds.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tarnwick::mqtt_client {

// The client options of a session: the given client id, the host as configured, keep-alive 30 s,
// clean session from the configuration, credentials only when the user name is not empty.
ClientOptions session_client_options(const MqttConfig& config, std::string client_id);

// Maps one packet from the broker to events; a CONNACK sets connected. host and port are used in
// texts only.
void handle_mqtt_incoming(session::SessionEmitter& emitter, const Incoming& packet, bool& connected,
                          std::string_view host, std::uint16_t port);

asio::awaitable<void> run_mqtt_session(session::SessionEmitter emitter, MqttConfig config,
                                       session::CommandReceiver commands,
                                       session::SessionServices services);

}  // namespace tarnwick::mqtt_client
