#pragma once

#include "json/value.hpp"
#include "model/session_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The page's requests, fields in declaration order (the order of the array form). Member
// initialisers are the defaults of fields that may be left out.

struct OpenRequest {
  std::string id;
  SessionConfig config;

  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

struct SessionIdRequest {
  std::string session_id;

  friend bool operator==(const SessionIdRequest&, const SessionIdRequest&) = default;
};

struct SendRequest {
  std::string session_id;
  std::string mode;
  std::string payload;
  bool append_crc16 = false;
  std::optional<std::string> target;

  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};

// mqtt_subscribe and mqtt_unsubscribe (which ignores qos but still requires it).
struct MqttSubscribeRequest {
  std::string session_id;
  std::string topic;
  std::uint8_t qos = 0;

  friend bool operator==(const MqttSubscribeRequest&, const MqttSubscribeRequest&) = default;
};

struct MqttPublishRequest {
  std::string session_id;
  std::string topic;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string mode;
  std::string payload;

  friend bool operator==(const MqttPublishRequest&, const MqttPublishRequest&) = default;
};

struct ModbusReadRequest {
  std::string session_id;
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool log = false;
  std::uint16_t write_address = 0;
  std::vector<std::uint16_t> write_registers;

  friend bool operator==(const ModbusReadRequest&, const ModbusReadRequest&) = default;
};

struct ModbusWriteRequest {
  std::string session_id;
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::vector<bool> coils;
  std::vector<std::uint16_t> registers;

  friend bool operator==(const ModbusWriteRequest&, const ModbusWriteRequest&) = default;
};

struct ProfileSaveRequest {
  std::optional<std::string> id;
  std::string name;
  SessionConfig config;
  std::optional<json::Value> modbus;  // kept as given; null is none

  friend bool operator==(const ProfileSaveRequest&, const ProfileSaveRequest&) = default;
};

struct ProfileIdRequest {
  std::string id;

  friend bool operator==(const ProfileIdRequest&, const ProfileIdRequest&) = default;
};

// Reads a request from its JSON value (object or array form). The error is the reader's message
// alone, e.g. "missing field `mode`". Instantiated for the nine request types above.
template <class T>
std::expected<T, std::string> read_request(const json::Value& request);

// Takes the argument "request" out of a command's arguments and reads it. The error is the
// command's whole answer: "invalid args `request` for command `{command}`: {message}".
template <class T>
std::expected<T, std::string> take_request(const json::Value& args, std::string_view command);

// Takes the argument "port" (an unsigned 16-bit number) the same way.
std::expected<std::uint16_t, std::string> take_port(const json::Value& args,
                                                    std::string_view command);

}  // namespace tarnwick
