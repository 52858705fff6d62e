#pragma once
// The packets the client writes, MQTT 3.1.1 (protocol level 4) only. Each builder makes one
// whole packet with the header byte the standard requires (SUBSCRIBE 0x82, UNSUBSCRIBE 0xA2 and
// PUBREL 0x62 carry their reserved flag bits). Strings must hold at most 65,535 bytes.

#include "mqtt/wire.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::mqtt_client {

using mqtt::Bytes;
using mqtt::ByteView;

inline constexpr std::uint8_t kProtocolLevel = 4;

struct Credentials {
  std::string username;
  std::string password;  // may be empty; sent whenever credentials are
};

struct ConnectFields {
  std::string_view client_id;
  std::uint16_t keep_alive_seconds = 0;
  bool clean_session = true;
  const Credentials* credentials = nullptr;  // none: neither user name nor password is sent
};

// The body size of the CONNECT, to check it against the outgoing limit before building it; nullopt
// when a string is too long for the 16-bit count.
std::optional<std::size_t> connect_body_size(const ConnectFields& fields);
Bytes build_connect(const ConnectFields& fields);

// One filter per SUBSCRIBE and UNSUBSCRIBE: that is all the session ever asks for. The sizes are
// nullopt for a filter too long for the 16-bit count, whose packet cannot be encoded at all.
std::optional<std::size_t> subscribe_packet_size(std::string_view filter);
Bytes build_subscribe(std::uint16_t packet_id, std::string_view filter, std::uint8_t qos);
std::optional<std::size_t> unsubscribe_packet_size(std::string_view filter);
Bytes build_unsubscribe(std::uint16_t packet_id, std::string_view filter);

// The four-byte acknowledgements: header, 02, packet id.
Bytes build_puback(std::uint16_t packet_id);
Bytes build_pubrec(std::uint16_t packet_id);
Bytes build_pubrel(std::uint16_t packet_id);
Bytes build_pubcomp(std::uint16_t packet_id);

inline constexpr std::uint8_t kPingreq[] = {0xC0, 0x00};
inline constexpr std::uint8_t kDisconnect[] = {0xE0, 0x00};

// The broker's reason for a refused CONNACK (return codes 1 to 5), for the connection error.
std::string connack_refusal_text(std::uint8_t return_code);

}  // namespace tarnwick::mqtt_client
