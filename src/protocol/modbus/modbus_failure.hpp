#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::modbus {

// Why a request to a slave did not give its data. Three kinds, because the session treats them
// differently: only a broken link (Transport) ends it.
struct ModbusFailure {
  enum class Kind {
    Exception,  // the slave answered with an exception reply
    Transport,  // the connection or the port failed (EOF on TCP included)
    Protocol,   // a reply that does not belong to the request
    Timeout,    // no complete reply within the request time-out; the request was abandoned
  };

  Kind kind = Kind::Protocol;
  std::uint8_t exception_code = 0;  // Exception
  boost::system::error_code error;  // Transport
  std::string description;          // Protocol: our own English description

  static ModbusFailure exception(std::uint8_t code) { return {Kind::Exception, code, {}, {}}; }
  static ModbusFailure transport(boost::system::error_code error) {
    return {Kind::Transport, 0, error, {}};
  }
  static ModbusFailure protocol(std::string description) {
    return {Kind::Protocol, 0, {}, std::move(description)};
  }
  static ModbusFailure timeout() { return {Kind::Timeout, 0, {}, {}}; }
};

// The name of an exception code as the application protocol names it; Custom(n) for the rest.
std::string modbus_exception_name(std::uint8_t code);

// "传输错误: {}" with the I/O error's text, "从站异常: {}" with the exception's name, "超时", or
// the protocol description as it is.
std::string modbus_error_text(const ModbusFailure& failure);

// Whether a failure text marks a broken link, which ends the session.
bool mentions_transport(std::string_view text);

}  // namespace tarnwick::modbus
