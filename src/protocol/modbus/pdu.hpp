#pragma once

#include "protocol/modbus/modbus_failure.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

// Protocol data units: the function code and its data, the same for TCP and RTU framing.
namespace tarnwick::modbus::pdu {

using Bytes = std::vector<std::uint8_t>;

Bytes read_request(std::uint8_t function, std::uint16_t address, std::uint16_t quantity);
// Coils go on the wire as 0xFF00 / 0x0000.
Bytes write_single_coil_request(std::uint16_t address, bool value);
Bytes write_single_register_request(std::uint16_t address, std::uint16_t value);
// Coils packed eight to a byte, the lowest address in the lowest bit.
Bytes write_multiple_coils_request(std::uint16_t address, const std::vector<bool>& coils);
Bytes write_multiple_registers_request(std::uint16_t address,
                                       std::span<const std::uint16_t> values);
Bytes mask_write_register_request(std::uint16_t address, std::uint16_t and_mask,
                                  std::uint16_t or_mask);
Bytes read_write_registers_request(std::uint16_t read_address, std::uint16_t read_quantity,
                                   std::uint16_t write_address,
                                   std::span<const std::uint16_t> values);

// Whether `reply` answers `request`: an exception reply gives its code; a reply of another
// function, a wrong byte count or length, or a write echo that differs from what was sent is a
// protocol failure. `request` must be one built above.
std::expected<void, ModbusFailure> check_reply(std::span<const std::uint8_t> request,
                                               std::span<const std::uint8_t> reply);

// The data of a checked read reply: `quantity` bits in address order, or every register.
std::vector<bool> reply_bits(std::span<const std::uint8_t> reply, std::uint16_t quantity);
std::vector<std::uint16_t> reply_registers(std::span<const std::uint8_t> reply);

}  // namespace tarnwick::modbus::pdu
