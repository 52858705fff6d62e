/*
 * Encodes the packets the client sends. Each builder writes the variable header and payload into a
 * body and passes it to mqtt::encode_packet with the packet's header byte. The four fixed-size
 * acknowledgements are assembled directly instead. The size functions compute the same lengths
 * without building anything, so callers can compare them with the outgoing limit first; they give
 * nullopt when a string exceeds the 16-bit length count.
 */
#include "protocol/mqtt/client_packets.hpp"

#include <fmt/format.h>

namespace tarnwick::mqtt_client {

using mqtt::kMaxStringBytes;
using mqtt::put_mqtt_string;
using mqtt::put_u16;

namespace {

constexpr std::string_view kProtocolName = "MQTT";
constexpr std::uint8_t kFlagUserName = 0x80;
constexpr std::uint8_t kFlagPassword = 0x40;
constexpr std::uint8_t kFlagCleanSession = 0x02;

// The remaining length is always 2, just the packet id, high byte first. For example, PUBACK for
// id 0x1234 gives 40 02 12 34.
Bytes ack(std::uint8_t header, std::uint16_t packet_id) {
  return {header, 0x02, std::uint8_t(packet_id >> 8), std::uint8_t(packet_id & 0xFF)};
}

}  // namespace

// Each string costs a two-byte count plus its bytes. Client id "abc" with no credentials gives
// 2+4+1+1+2+2+3 = 15 bytes. Adding user "u" with an empty password adds 2+1+2+0 = 5, for 20.
std::optional<std::size_t> connect_body_size(const ConnectFields& f) {
  std::size_t strings = f.client_id.size();
  if (f.client_id.size() > kMaxStringBytes) return std::nullopt;
  if (f.credentials) {
    if (f.credentials->username.size() > kMaxStringBytes ||
        f.credentials->password.size() > kMaxStringBytes)
      return std::nullopt;
    strings += 2 + f.credentials->username.size() + 2 + f.credentials->password.size();
  }
  // name, level, flags, keep-alive, client id count
  return 2 + kProtocolName.size() + 1 + 1 + 2 + 2 + strings;
}

Bytes build_connect(const ConnectFields& f) {
  Bytes body;
  // value_or(0) skips the reservation when the size is unknown; it only affects capacity, not what
  // is built.
  body.reserve(connect_body_size(f).value_or(0));
  put_mqtt_string(body, kProtocolName);
  body.push_back(kProtocolLevel);
  std::uint8_t flags = f.clean_session ? kFlagCleanSession : 0;
  // Both flags are set together whenever credentials are given, so an empty password still goes
  // out as a zero-length string.
  if (f.credentials) flags |= kFlagUserName | kFlagPassword;
  body.push_back(flags);
  put_u16(body, f.keep_alive_seconds);
  put_mqtt_string(body, f.client_id);
  if (f.credentials) {
    put_mqtt_string(body, f.credentials->username);
    put_mqtt_string(body, f.credentials->password);
  }
  return mqtt::encode_packet(0x10, body);
}

std::optional<std::size_t> subscribe_packet_size(std::string_view filter) {
  if (filter.size() > kMaxStringBytes) return std::nullopt;
  // The body is the packet id (2 bytes), the filter count (2), the filter, and the requested QoS
  // (1); packet_size adds the fixed header. For example, filter "a/b" gives a body of 8 bytes.
  return mqtt::packet_size(2 + 2 + filter.size() + 1);
}

Bytes build_subscribe(std::uint16_t packet_id, std::string_view filter, std::uint8_t qos) {
  Bytes body;
  body.reserve(2 + 2 + filter.size() + 1);
  put_u16(body, packet_id);
  put_mqtt_string(body, filter);
  body.push_back(qos);
  return mqtt::encode_packet(0x82, body);
}

std::optional<std::size_t> unsubscribe_packet_size(std::string_view filter) {
  if (filter.size() > kMaxStringBytes) return std::nullopt;
  // The same layout as SUBSCRIBE, without the QoS byte.
  return mqtt::packet_size(2 + 2 + filter.size());
}

Bytes build_unsubscribe(std::uint16_t packet_id, std::string_view filter) {
  Bytes body;
  body.reserve(2 + 2 + filter.size());
  put_u16(body, packet_id);
  put_mqtt_string(body, filter);
  return mqtt::encode_packet(0xA2, body);
}

Bytes build_puback(std::uint16_t packet_id) {
  return ack(0x40, packet_id);
}
Bytes build_pubrec(std::uint16_t packet_id) {
  return ack(0x50, packet_id);
}
Bytes build_pubrel(std::uint16_t packet_id) {
  return ack(0x62, packet_id);
}
Bytes build_pubcomp(std::uint16_t packet_id) {
  return ack(0x70, packet_id);
}

std::string connack_refusal_text(std::uint8_t code) {
  // Codes outside 1 to 5 keep "unknown reason". The number is always appended, so code 4 ends with
  // "bad user name or password (return code 4)".
  const char* reason = "unknown reason";
  switch (code) {
    case 1:
      reason = "unacceptable protocol version";
      break;
    case 2:
      reason = "identifier rejected";
      break;
    case 3:
      reason = "server unavailable";
      break;
    case 4:
      reason = "bad user name or password";
      break;
    case 5:
      reason = "not authorized";
      break;
  }
  return fmt::format("Connection refused by the broker: {} (return code {})", reason, code);
}

}  // namespace tarnwick::mqtt_client
