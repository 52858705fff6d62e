#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tarnwick {

// The configuration of one session. Field order is the order of the JSON form.
struct TcpClientConfig {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const TcpClientConfig&, const TcpClientConfig&) = default;
};

struct TcpServerConfig {
  std::string bind_host;
  std::uint16_t port = 0;

  friend bool operator==(const TcpServerConfig&, const TcpServerConfig&) = default;
};

struct UdpConfig {
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;

  friend bool operator==(const UdpConfig&, const UdpConfig&) = default;
};

struct SerialConfig {
  std::string port;  // device path
  std::uint32_t baud_rate = 0;
  std::uint8_t data_bits = 0;
  std::string parity;  // "none", "odd", "even"; checked when a session opens
  std::uint8_t stop_bits = 0;
  std::string flow_control;  // "none", "software", "hardware"

  friend bool operator==(const SerialConfig&, const SerialConfig&) = default;
};

struct MqttConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string client_id;
  std::string username;
  std::string password;
  bool clean_session = false;

  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct ModbusTcpConfig {
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t unit_id = 0;
  std::uint64_t timeout_ms = 0;

  friend bool operator==(const ModbusTcpConfig&, const ModbusTcpConfig&) = default;
};

struct ModbusRtuConfig {
  std::string port;
  std::uint32_t baud_rate = 0;
  std::uint8_t data_bits = 0;
  std::string parity;
  std::uint8_t stop_bits = 0;
  std::string flow_control;
  std::uint8_t slave_id = 0;
  std::uint64_t timeout_ms = 0;
  std::uint64_t inter_frame_ms = 0;

  friend bool operator==(const ModbusRtuConfig&, const ModbusRtuConfig&) = default;
};

// Variants in the order of their "kind" tags: tcp_client, tcp_server, udp, serial, mqtt,
// modbus_tcp, modbus_rtu.
using SessionConfig = std::variant<TcpClientConfig, TcpServerConfig, UdpConfig, SerialConfig,
                                   MqttConfig, ModbusTcpConfig, ModbusRtuConfig>;

}  // namespace tarnwick
