/*
 * Sends an already checked Modbus read or write to the matching ModbusClient call, chosen by
 * function code, and turns a client failure into display text through modbus_error_text. Reads 1
 * and 2 fill the bits of a ModbusReadResult, while 3, 4 and 23 fill its registers; a successful
 * write gives an empty value. The caller is expected to have run check_modbus_read or
 * check_modbus_write first. The write path runs its check again before touching any vector
 * element.
 */
#include "protocol/modbus/execute.hpp"

#include "protocol/modbus/requests.hpp"

namespace tarnwick::modbus {

asio::awaitable<std::expected<ModbusReadResult, std::string>> execute_modbus_read(
    ModbusClient& client, std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
    std::uint16_t write_address, const std::vector<std::uint16_t>& write_registers) {
  // Both optional parts start empty and exactly one is filled on success, so a consumer can tell a
  // bit read from a register read by which one is set.
  ModbusReadResult result{function, address, std::nullopt, std::nullopt};
  if (function == 1 || function == 2) {
    ModbusResult<std::vector<bool>> bits;
    if (function == 1) {
      bits = co_await client.read_coils(address, quantity);
    } else {
      bits = co_await client.read_discrete_inputs(address, quantity);
    }
    // The failure is returned as text at once, so no partially filled result ever reaches the
    // caller.
    if (!bits) co_return std::unexpected(modbus_error_text(bits.error()));
    result.bits = std::move(*bits);
    co_return result;
  }
  ModbusResult<std::vector<std::uint16_t>> registers;
  switch (function) {
    case 3:
      registers = co_await client.read_holding_registers(address, quantity);
      break;
    case 4:
      registers = co_await client.read_input_registers(address, quantity);
      break;
    case 23:
      // For 23, address and quantity describe the read range, while write_address and
      // write_registers are the block written in the same request.
      registers = co_await client.write_and_read_registers(address, quantity, write_address,
                                                           write_registers);
      break;
    default:
      // Unreachable after check_modbus_read; refused the same way should a caller skip it.
      co_return std::unexpected(*check_modbus_read(function, quantity, write_registers.size()));
  }
  if (!registers) co_return std::unexpected(modbus_error_text(registers.error()));
  result.registers = std::move(*registers);
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> execute_modbus_write(
    ModbusClient& client, std::uint8_t function, std::uint16_t address,
    const std::vector<bool>& coils, const std::vector<std::uint16_t>& registers) {
  // The check runs before the switch because the cases below index coils[0], registers[0] and
  // registers[1] with no size guard of their own.
  if (auto refusal = check_modbus_write(function, coils, registers)) {
    co_return std::unexpected(std::move(*refusal));  // only when a caller skipped the check
  }
  ModbusResult<void> done;
  switch (function) {
    case 5:
      done = co_await client.write_single_coil(address, coils[0]);
      break;
    case 6:
      done = co_await client.write_single_register(address, registers[0]);
      break;
    case 15:
      done = co_await client.write_multiple_coils(address, coils);
      break;
    case 16:
      done = co_await client.write_multiple_registers(address, registers);
      break;
    default:  // 22
      // Function 22 takes the AND mask from the first register value and the OR mask from the
      // second.
      done = co_await client.mask_write_register(address, registers[0], registers[1]);
      break;
  }
  if (!done) co_return std::unexpected(modbus_error_text(done.error()));
  // An empty expected means the slave's reply passed the client's checks.
  co_return std::expected<void, std::string>{};
}

}  // namespace tarnwick::modbus
