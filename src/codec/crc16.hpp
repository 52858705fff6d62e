#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::codec {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR. On the wire
// the low byte goes first.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::codec
