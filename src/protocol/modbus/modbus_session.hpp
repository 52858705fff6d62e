#pragma once
// The request loop shared by the Modbus TCP and Modbus RTU sessions. The two starts
// (run_modbus_tcp, run_modbus_rtu) are declared with the other kinds in session/session_kinds.hpp.

#include "protocol/modbus/client.hpp"
#include "session/emitter.hpp"
#include "session/session_command.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace tarnwick::modbus {

// The time one request may take: timeout_ms held to 100 ms ... 60 s.
std::chrono::milliseconds modbus_request_timeout(std::uint64_t timeout_ms);

// Serves ModbusRead and ModbusWrite one at a time until Close, the end of the channel or a
// failure of the link. inter_frame_ms is waited before each request (0: no wait); a Close cuts
// that wait short.
asio::awaitable<void> run_modbus_session(session::SessionEmitter emitter, ModbusClient client,
                                         std::chrono::milliseconds timeout,
                                         std::uint64_t inter_frame_ms,
                                         session::CommandReceiver commands);

}  // namespace tarnwick::modbus
