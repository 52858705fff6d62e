#pragma once

#include "protocol/mqtt/client_packets.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::mqtt_client {

// Everything the client needs to know before it connects (MQTT 3.1.1 over plain TCP).
struct ClientOptions {
  std::string client_id;
  std::string host;  // a name or a numeric address, looked up as given
  std::uint16_t port = 0;
  // A PINGREQ goes out when nothing was sent for this long; a PINGRESP missing for as long again
  // is a connection error. Zero turns keep-alive off.
  std::chrono::seconds keep_alive{30};
  bool clean_session = true;
  std::optional<Credentials> credentials;
  std::size_t request_capacity = 32;
  // Whole packets, fixed header included.
  std::size_t max_incoming_packet = 10240;
  std::size_t max_outgoing_packet = 10240;
  // Outgoing QoS 1 and 2 messages written and not yet fully acknowledged.
  std::size_t max_inflight = 100;
  // From the start of an attempt (name lookup included) to the CONNACK.
  std::chrono::milliseconds connect_timeout{5000};
};

}  // namespace tarnwick::mqtt_client
