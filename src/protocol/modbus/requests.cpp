/*
 * Turns Modbus read and write requests into display texts and refusal texts, and turns a finished
 * read result into the bytes and text shown for it. Each describe function runs before the
 * matching check function, so it must accept arguments that are out of range. Each check function
 * returns the first rule the request breaks as a text, or nullopt when the request may be sent.
 * The read side covers codes 1 to 4 and 23; the write side covers 5, 6, 15, 16 and 22.
 */
#include "protocol/modbus/requests.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ranges>

namespace tarnwick::modbus {

std::string_view modbus_read_name(std::uint8_t function) {
  switch (function) {
    case 1:
      return "读线圈";
    case 2:
      return "读离散输入";
    case 3:
      return "读保持寄存器";
    case 4:
      return "读输入寄存器";
    case 23:
      return "读写多个寄存器";
    default:
      return "读";
  }
}

std::string describe_modbus_read_request(std::uint8_t function, std::uint16_t address,
                                         std::uint16_t quantity) {
  return fmt::format("{} 地址 {} 数量 {}", modbus_read_name(function), address, quantity);
}

std::optional<std::string> check_modbus_read(std::uint8_t function, std::uint16_t quantity,
                                             std::size_t write_count) {
  // Code 23 is judged on its own rules, and its read quantity is checked before its write count.
  // For example, quantity 10 with write_count 0 fails on the second rule.
  if (function == 23) {
    if (quantity < 1 || quantity > 125) return "读取数量必须在 1 到 125 之间";
    if (write_count < 1 || write_count > 121) return "写入寄存器数量必须在 1 到 121 之间";
    return std::nullopt;
  }
  if (function >= 1 && function <= 4) {
    // Bit reads (codes 1 and 2) allow up to 2000 items and register reads (codes 3 and 4) up to
    // 125. So quantity 126 passes for code 1 but is refused for code 3, and the text names the
    // limit that applied.
    const unsigned limit = function <= 2 ? 2000 : 125;
    if (quantity < 1 || quantity > limit) return fmt::format("数量必须在 1 到 {} 之间", limit);
    return std::nullopt;
  }
  return "读功能码只能是 01、02、03、04";
}

std::string describe_modbus_write(std::uint8_t function, std::uint16_t address,
                                  const std::vector<bool>& coils,
                                  std::span<const std::uint16_t> registers) {
  // Registers that are missing read as 0, so a short or empty list still gives a description
  // without indexing past its end.
  auto reg = [&](std::size_t i) -> unsigned { return i < registers.size() ? registers[i] : 0; };
  switch (function) {
    case 5:
      // The coil value shows 1 only when the list is non-empty and its first entry is true; an
      // empty list shows 0.
      return fmt::format("写单线圈 地址 {} 值 {}", address, !coils.empty() && coils[0] ? 1 : 0);
    case 6:
      return fmt::format("写单寄存器 地址 {} 值 {}", address, reg(0));
    case 15:
      return fmt::format("写多线圈 地址 {} 数量 {}", address, coils.size());
    case 16:
      return fmt::format("写多寄存器 地址 {} 数量 {}", address, registers.size());
    case 22:
      return fmt::format("掩码写 地址 {} AND {} OR {}", address, reg(0), reg(1));
    default:
      return fmt::format("写 地址 {}", address);
  }
}

std::optional<std::string> check_modbus_write(std::uint8_t function, const std::vector<bool>& coils,
                                              std::span<const std::uint16_t> registers) {
  switch (function) {
    case 5:
      if (coils.size() != 1) return "写单线圈需要一个 0 或 1";
      return std::nullopt;
    case 6:
      if (registers.size() != 1) return "写单寄存器需要一个 0 到 65535 的值";
      return std::nullopt;
    case 15:
      if (coils.empty() || coils.size() > 1968) return "线圈数量必须在 1 到 1968 之间";
      return std::nullopt;
    case 16:
      if (registers.empty() || registers.size() > 123) return "寄存器数量必须在 1 到 123 之间";
      return std::nullopt;
    case 22:
      if (registers.size() != 2) return "掩码写需要 AND 和 OR 两个值";
      return std::nullopt;
    default:
      return "写功能码只能是 05、06、15、16、22";
  }
}

std::vector<std::uint8_t> modbus_reply_bytes(const ModbusReadResult& result) {
  std::vector<std::uint8_t> bytes;
  // Bits take one unpacked byte each, 0 or 1. Registers take two bytes, high byte first, so 258
  // becomes 0x01 0x02. A result with neither list gives an empty vector.
  if (result.bits) {
    bytes.reserve(result.bits->size());
    for (bool bit : *result.bits) bytes.push_back(bit ? 1 : 0);
  } else if (result.registers) {
    bytes.reserve(result.registers->size() * 2);
    for (std::uint16_t value : *result.registers) {
      bytes.push_back(static_cast<std::uint8_t>(value >> 8));
      bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
  }
  return bytes;
}

std::string describe_modbus_read(const ModbusReadResult& result) {
  // The prefix depends only on whether bits is set, so a result with neither list gives the
  // register prefix followed by no values.
  std::string text = result.bits ? "线圈 " : "寄存器 ";
  auto out = std::back_inserter(text);
  if (result.bits) {
    fmt::format_to(
        out, "{}",
        fmt::join(*result.bits | std::views::transform([](bool bit) { return bit ? '1' : '0'; }),
                  " "));
  } else if (result.registers) {
    fmt::format_to(out, "{}", fmt::join(*result.registers, " "));
  }
  return text;
}

}  // namespace tarnwick::modbus
