#pragma once

#include "model/payloads.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::modbus {

// The name of a read function in request texts: "读线圈" ... or "读" for a code we do not read.
std::string_view modbus_read_name(std::uint8_t function);

// "{name} 地址 {address} 数量 {quantity}", built before any check so a refused read shows too.
std::string describe_modbus_read_request(std::uint8_t function, std::uint16_t address,
                                         std::uint16_t quantity);

// The refusal text of a read that must not be sent, first failing rule first; nothing when the
// read may go out.
std::optional<std::string> check_modbus_read(std::uint8_t function, std::uint16_t quantity,
                                             std::size_t write_count);

// The request text of a write. Copes with lists of any length: it is shown before the check.
std::string describe_modbus_write(std::uint8_t function, std::uint16_t address,
                                  const std::vector<bool>& coils,
                                  std::span<const std::uint16_t> registers);

// The refusal text of a write; only the list that the function uses is looked at.
std::optional<std::string> check_modbus_write(std::uint8_t function, const std::vector<bool>& coils,
                                              std::span<const std::uint16_t> registers);

// The bytes of a read's rx frame: one byte 0/1 per bit, or each register high byte first.
std::vector<std::uint8_t> modbus_reply_bytes(const ModbusReadResult& result);

// "线圈 1 0 1" or "寄存器 258 0".
std::string describe_modbus_read(const ModbusReadResult& result);

}  // namespace tarnwick::modbus
