/*
 * Validates session configurations and keeps the table of running sessions. open_session runs
 * check_config, which picks a per-kind check for the variant held and uses address and serial
 * checks. Under the table's mutex it then enters a fresh command sender for the id, refusing while
 * the previous sender's channel is still open. Last, it spawns the event pump and the session task
 * on strands of the runtime executor. find_session reads the same table under the same mutex and
 * hands out a copy of the stored sender.
 */
#include "registry/registry.hpp"

#include "codec/utf8.hpp"
#include "session/session_kinds.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace tarnwick::session {

namespace {

bool blank(std::string_view text) {
  return codec::trim_white_space(text).empty();
}

// Parses only to test host and port; the address is discarded and the parse error text is passed
// on unchanged.
std::expected<void, std::string> check_addr(std::string_view host, std::uint16_t port) {
  auto address = parse_addr(host, port);
  if (!address) return std::unexpected(std::move(address.error()));
  return {};
}

std::expected<void, std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> check_serial_params(std::uint32_t baud_rate,
                                                     std::uint8_t data_bits,
                                                     std::string_view parity,
                                                     std::uint8_t stop_bits,
                                                     std::string_view flow_control) {
  if (baud_rate == 0) return fail("波特率必须大于 0");
  if (data_bits < 5 || data_bits > 8) return fail("数据位只能是 5、6、7、8");
  if (parity != "none" && parity != "odd" && parity != "even")
    return fail("校验位只能是无、奇、偶");
  if (stop_bits != 1 && stop_bits != 2) return fail("停止位只能是 1 或 2");
  if (flow_control != "none" && flow_control != "software" && flow_control != "hardware")
    return fail("流控只能是无、软件或硬件");
  return {};
}

std::expected<void, std::string> check_config(const SessionConfig& config) {
  struct Checks {
    std::expected<void, std::string> operator()(const TcpClientConfig& c) const {
      if (auto ok = check_addr(c.host, c.port); !ok) return ok;
      // parse_addr accepts port 0, so a client refuses it here; the server check below does not.
      if (c.port == 0) return fail("端口不能为 0");
      return {};
    }
    std::expected<void, std::string> operator()(const TcpServerConfig& c) const {
      return check_addr(c.bind_host, c.port);
    }
    std::expected<void, std::string> operator()(const UdpConfig& c) const {
      if (auto ok = check_addr(c.bind_host, c.bind_port); !ok) return ok;
      if (auto ok = check_addr(c.remote_host, c.remote_port); !ok) return ok;
      if (c.remote_port == 0) return fail("远端端口不能为 0");
      return {};
    }
    std::expected<void, std::string> operator()(const SerialConfig& c) const {
      if (blank(c.port)) return fail("请选择串口");
      return check_serial_params(c.baud_rate, c.data_bits, c.parity, c.stop_bits, c.flow_control);
    }
    std::expected<void, std::string> operator()(const MqttConfig& c) const {
      // The MQTT host is only tested for being blank: unlike the TCP and Modbus TCP kinds, it is
      // not parsed as a numeric address.
      if (blank(c.host) || c.port == 0) return fail("MQTT 主机和端口无效");
      return {};
    }
    std::expected<void, std::string> operator()(const ModbusTcpConfig& c) const {
      if (auto ok = check_addr(c.host, c.port); !ok) return ok;
      if (c.port == 0) return fail("端口不能为 0");
      if (c.timeout_ms == 0) return fail("超时必须大于 0");
      return {};
    }
    std::expected<void, std::string> operator()(const ModbusRtuConfig& c) const {
      if (blank(c.port)) return fail("请选择串口");
      if (c.timeout_ms == 0) return fail("超时必须大于 0");
      return check_serial_params(c.baud_rate, c.data_bits, c.parity, c.stop_bits, c.flow_control);
    }
  };
  // std::visit calls the operator for the alternative held, and the first failing check's text
  // becomes the result.
  return std::visit(Checks{}, config);
}

std::expected<void, std::string> open_session(EventSink& sink, SessionHost state, std::string id,
                                              SessionConfig config, PumpOptions pump) {
  // An id made only of white space counts as blank.
  if (blank(id)) return fail("会话编号无效");
  if (auto ok = check_config(config); !ok) return ok;

  auto [command_tx, command_rx] = make_channel<SessionCommand>(kCommandCapacity);
  CommandSender replaced;  // dropped after the lock is released
  {
    std::lock_guard lock(state.sessions.mutex);
    auto& senders = state.sessions.senders;
    auto found = senders.find(id);
    // A closed sender means its receiver, held by the ended session, is gone, so the id may be
    // reused; an open one refuses the new session.
    if (found != senders.end() && !found->second.is_closed()) return fail("会话仍在运行");
    if (found != senders.end()) {
      // The old sender moves into replaced because destroying it locks its channel and may
      // complete waiters; that must not happen under this table mutex.
      replaced = std::exchange(found->second, std::move(command_tx));
    } else {
      senders.emplace(id, std::move(command_tx));
    }
  }

  // The emitter goes to the session task, and the frames, states and dropped-frame parts go to the
  // pump.
  auto made = new_session_emitter(id);
  // The pump first, so no event can exist before something takes it.
  asio::co_spawn(asio::make_strand(state.runtime_handle),
                 run_event_pump(sink, id, std::move(made.frames), std::move(made.states),
                                std::move(made.dropped_frames), pump),
                 asio::detached);
  // Each co_spawn makes its own strand, so pump and session are not serialised with each other.
  // From here the session task owns the config and the command receiver.
  asio::co_spawn(asio::make_strand(state.runtime_handle),
                 run_session(std::move(made.emitter), std::move(config), std::move(command_rx),
                             SessionServices{state.runtime}),
                 asio::detached);
  return {};
}

std::expected<CommandSender, std::string> find_session(SessionHost state,
                                                       std::string_view session_id) {
  std::lock_guard lock(state.sessions.mutex);
  // The map's key type is std::string with the default hash, so the lookup needs a std::string
  // built from the view.
  auto found = state.sessions.senders.find(std::string(session_id));
  if (found == state.sessions.senders.end()) return std::unexpected("会话不存在");
  // Copying the sender counts one more sender, so the caller's copy keeps the channel open
  // alongside the table's entry.
  CommandSender sender = found->second;
  // The entry of an ended session stays in the table until the next open_session of that id
  // replaces it.
  if (sender.is_closed()) return std::unexpected("会话未连接");
  return sender;
}

}  // namespace tarnwick::session
