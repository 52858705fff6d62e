#pragma once

#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/session_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

enum class FrameDirection : std::uint8_t { Tx = 0, Rx = 1, Info = 2, Error = 3 };
enum class SessionState : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
  Error = 4,
};

// "tx", "rx", "info", "error" / "disconnected", "connecting", ...
std::string_view to_word(FrameDirection d);
std::string_view to_word(SessionState s);

// The payload of "session://frame".
struct FrameEvent {
  std::string session_id;
  std::string ts;
  FrameDirection direction = FrameDirection::Info;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;
  std::optional<std::string> peer;
};

struct ClientInfo {
  std::string id;
  std::string peer;
};

// The payload of "session://state".
struct StateEvent {
  std::string session_id;
  SessionState state = SessionState::Disconnected;
  std::optional<std::string> message;
  std::vector<ClientInfo> clients;
  std::optional<std::string> listen_addr;
};

// The answer of the three broker commands.
struct BrokerStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// The answer of modbus_read: bits for functions 1 and 2, registers for 3, 4 and 23.
struct ModbusReadResult {
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::optional<std::vector<bool>> bits;
  std::optional<std::vector<std::uint16_t>> registers;
};

struct SerialPortEntry {
  std::string name;
  std::string kind;
};

struct LocalAddress {
  std::string address;
  std::string name;
};

// A stored profile. "modbus" is the page's own setup, kept without looking inside; it is written
// only when present, never as null.
struct Profile {
  std::string id;
  std::string name;
  SessionConfig config;
  std::optional<json::Value> modbus;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Writers: members in field order, all present, absent optionals as null.
void write_json(json::Writer& w, const FrameEvent& e);
void write_json(json::Writer& w, const ClientInfo& c);
void write_json(json::Writer& w, const StateEvent& e);
void write_json(json::Writer& w, const BrokerStatus& s);
void write_json(json::Writer& w, const ModbusReadResult& r);
void write_json(json::Writer& w, const SerialPortEntry& e);
void write_json(json::Writer& w, const LocalAddress& a);
void write_json(json::Writer& w, const Profile& p);

// Appends the compact JSON (the hot path reuses one buffer per batch).
void append_json(std::string& out, const FrameEvent& e);
void append_json(std::string& out, const StateEvent& e);

// Compact JSON text of one value, or of a list as a JSON array.
std::string to_json(const FrameEvent& e);
std::string to_json(const StateEvent& e);
std::string to_json(const BrokerStatus& s);
std::string to_json(const ModbusReadResult& r);
std::string to_json(const Profile& p);
std::string to_json(std::span<const SerialPortEntry> entries);
std::string to_json(std::span<const LocalAddress> addresses);
std::string to_json(std::span<const Profile> profiles);

// The profile file: a JSON array of profiles in object or array form, members met in text order,
// a repeated member refused. The error is the reader's message with its position ("missing field
// `config` at line 7 column 3"). The caller treats an empty or blank file as an empty list
// before calling this.
std::expected<std::vector<Profile>, std::string> read_profiles_file(std::string_view text);

// The whole file text: pretty layout, no line break at the end. Passwords are written as they are
// in the profiles; blanking them is the store's business.
std::string write_profiles_file(std::span<const Profile> profiles);

}  // namespace tarnwick
