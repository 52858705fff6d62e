#pragma once
// The session registry: opening a session and finding its command channel.

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "model/session_config.hpp"
#include "session/event_pump.hpp"
#include "session/session_command.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::session {

struct SocketAddress {
  asio::ip::address address;
  std::uint16_t port = 0;

  asio::ip::tcp::endpoint tcp() const { return {address, port}; }
  asio::ip::udp::endpoint udp() const { return {address, port}; }
};

// A numeric IPv4 or IPv6 address and a port; never resolves a name. host is trimmed of white
// space for parsing only.
std::expected<SocketAddress, std::string> parse_addr(std::string_view host, std::uint16_t port);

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
std::expected<void, std::string> open_session(EventSink& sink, AppState& state, std::string id,
                                              SessionConfig config, PumpOptions pump = {});

// A new sender of the session's command channel: "会话不存在" without an entry, "会话未连接"
// once the session has ended.
std::expected<CommandSender, std::string> find_session(AppState& state,
                                                       std::string_view session_id);

}  // namespace tarnwick::session
