#pragma once
// The message on a session's command channel.

#include "model/payloads.hpp"
#include "session/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::session {

using Bytes = std::vector<std::uint8_t>;

// What a session answers on a reply: success, or the text the waiting command answers with.
using DoneResult = std::expected<void, std::string>;
using ReadResult = std::expected<ModbusReadResult, std::string>;
using DoneReply = ReplySender<DoneResult>;
using ReadReply = ReplySender<ReadResult>;

struct Send {
  Bytes bytes;                        // encoded, CRC included when asked for
  std::optional<std::string> target;  // TCP server client id, "all", "" or none
};

struct Close {};

struct Subscribe {
  std::string topic;
  std::uint8_t qos = 0;
  DoneReply reply;
};

struct Unsubscribe {
  std::string topic;
  DoneReply reply;
};

struct Publish {
  std::string topic;
  Bytes payload;  // encoded, never with a CRC
  std::uint8_t qos = 0;
  bool retain = false;
  DoneReply reply;
};

struct ModbusRead {
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::uint16_t write_address = 0;
  std::vector<std::uint16_t> write_registers;
  bool log = false;
  ReadReply reply;
};

struct ModbusWrite {
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::vector<bool> coils;
  std::vector<std::uint16_t> registers;
  DoneReply reply;
};

// The variant index is the tag: Send 0 ... ModbusWrite 6.
using SessionCommand =
    std::variant<Send, Close, Subscribe, Unsubscribe, Publish, ModbusRead, ModbusWrite>;

using CommandSender = Sender<SessionCommand>;
using CommandReceiver = Receiver<SessionCommand>;

// Commands wait in the channel up to this many; further senders wait for room.
inline constexpr std::size_t kCommandCapacity = 32;

// Answers a command that the session's kind does not serve with text (where it has a reply) and
// drops it. Send and Close have no reply: they are dropped silently.
void reject(SessionCommand command, std::string_view text);

// The refusal texts of the kinds.
inline constexpr std::string_view kNotServedRaw = "当前会话不支持该操作";
inline constexpr std::string_view kNotServedMqtt = "请使用 MQTT 订阅或发布";
inline constexpr std::string_view kNotServedModbus = "请使用 Modbus 读写";

}  // namespace tarnwick::session
