#pragma once
// The session registry: opening a session and finding its command channel.

#include "model/session_config.hpp"
#include "registry/session_table.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/runtime.hpp"
#include "session/address.hpp"
#include "session/event_pump.hpp"
#include "session/session_command.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::session {

std::expected<void, std::string> check_serial_params(std::uint32_t baud_rate,
                                                     std::uint8_t data_bits,
                                                     std::string_view parity,
                                                     std::uint8_t stop_bits,
                                                     std::string_view flow_control);

// The checks a configuration must pass before its session starts; the first failure's text.
std::expected<void, std::string> check_config(const SessionConfig& config);

// Checks id and config, enters the session (replacing an ended session of the same id) and starts
// its event pump, then its session task, on the session runtime. Events go to sink, which must
// outlive the session. Returns before anything is connected.
std::expected<void, std::string> open_session(EventSink& sink, SessionHost state, std::string id,
                                              SessionConfig config, PumpOptions pump = {});

// A new sender of the session's command channel: "会话不存在" without an entry, "会话未连接"
// once the session has ended.
std::expected<CommandSender, std::string> find_session(SessionHost state,
                                                       std::string_view session_id);

}  // namespace tarnwick::session
