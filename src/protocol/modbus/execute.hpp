#pragma once

#include "model/payloads.hpp"
#include "protocol/modbus/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarnwick::modbus {

// Runs the read operation of `function` (1, 2, 3, 4 or 23, already checked) on the client. The
// failure is the text the page sees: "从站异常: {}", "传输错误: {}" or a protocol description.
asio::awaitable<std::expected<ModbusReadResult, std::string>> execute_modbus_read(
    ModbusClient& client, std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
    std::uint16_t write_address, const std::vector<std::uint16_t>& write_registers);

// Runs the write operation of `function` (5, 6, 15, 16 or 22, already checked) on the client.
asio::awaitable<std::expected<void, std::string>> execute_modbus_write(
    ModbusClient& client, std::uint8_t function, std::uint16_t address,
    const std::vector<bool>& coils, const std::vector<std::uint16_t>& registers);

}  // namespace tarnwick::modbus
