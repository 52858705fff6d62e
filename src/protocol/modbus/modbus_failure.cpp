/*
 * Turns a ModbusFailure into the text the page shows, and tests such text for a broken link.
 * Exception codes are named by modbus_exception_name, and transport errors use io_error_text under
 * a fixed prefix. mentions_transport searches for the same "传输" that the Transport prefix begins
 * with. The session's decision to end therefore depends on that prefix staying in the text.
 */
#include "protocol/modbus/modbus_failure.hpp"

#include "transport/io_error.hpp"

#include <fmt/format.h>

namespace tarnwick::modbus {

std::string modbus_exception_name(std::uint8_t code) {
  switch (code) {
    case 1:
      return "IllegalFunction";
    case 2:
      return "IllegalDataAddress";
    case 3:
      return "IllegalDataValue";
    case 4:
      return "ServerDeviceFailure";
    case 5:
      return "Acknowledge";
    case 6:
      return "ServerDeviceBusy";
    case 8:
      return "MemoryParityError";
    case 10:
      return "GatewayPathUnavailable";
    case 11:
      return "GatewayTargetDevice";
    default:
      // Codes with no name here, such as 7 or 12, come out as Custom(7) or Custom(12).
      return fmt::format("Custom({})", code);
  }
}

std::string modbus_error_text(const ModbusFailure& failure) {
  switch (failure.kind) {
    case ModbusFailure::Kind::Exception:
      return fmt::format("从站异常: {}", modbus_exception_name(failure.exception_code));
    case ModbusFailure::Kind::Transport:
      return fmt::format("传输错误: {}", transport::io_error_text(failure.error));
    case ModbusFailure::Kind::Timeout:
      return "超时";
    case ModbusFailure::Kind::Protocol:
      // Protocol failures carry their own description. The return after the switch also covers a
      // Kind outside the listed values.
      break;
  }
  return failure.description;
}

bool mentions_transport(std::string_view text) {
  // A plain substring test: any failure text containing these characters counts as a broken link.
  return text.find("传输") != std::string_view::npos;
}

}  // namespace tarnwick::modbus
