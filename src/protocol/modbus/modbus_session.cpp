/*
 * Runs one Modbus session over TCP or RTU. Each of the two start functions opens its link, builds
 * a ModbusClient with a clamped request time-out and hands it to run_modbus_session. That loop
 * takes commands one at a time; each read or write is logged as frames, checked, executed and
 * answered on its reply, while any other command is rejected. A failure whose text mentions the
 * transport ends the session in the Error state. A Close, or the end of the channel, goes through
 * Disconnecting to Disconnected. On RTU an inter-frame wait comes before each request, and a Close
 * arriving during that wait ends the loop.
 */
#include "protocol/modbus/modbus_session.hpp"

#include "protocol/modbus/execute.hpp"
#include "protocol/modbus/requests.hpp"
#include "session/address.hpp"
#include "session/session_kinds.hpp"
#include "transport/serial_port.hpp"
#include "transport/tcp_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace tarnwick::modbus {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using session::SessionEmitter;
// as_tuple makes a timer or channel error come back as a value instead of an exception thrown out
// of the coroutine.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// These bounds are applied by modbus_request_timeout.
constexpr std::uint64_t kMinTimeoutMs = 100;
constexpr std::uint64_t kMaxTimeoutMs = 60000;

bool is_close(const session::SessionCommand& command) {
  return std::holds_alternative<session::Close>(command);
}

// now + ms, held at the clock's end instead of wrapping round into the past.
std::chrono::steady_clock::time_point saturating_deadline(std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  // room is the time left before the clock's maximum, so a huge ms cannot overflow the addition.
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // For example, ms of 2^64 - 1 exceeds room and gives time_point::max(), a wait that never
  // expires by itself.
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The wait before a request. True when a Close (or the end of the channel) came meanwhile: the
// session closes at once instead of sitting out the rest of a wait that may be very long.
asio::awaitable<bool> inter_frame_wait(std::uint64_t ms, session::CommandReceiver& commands) {
  // The timer runs on the coroutine's own executor.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(saturating_deadline(ms));
  for (;;) {
    // Tested before every wait, since a Close may already be queued when the wait begins, or may
    // have been the command that woke it.
    if (commands.any_queued(is_close) || commands.senders_gone()) co_return true;
    // Wakes for any command arriving, not only a Close; the test above tells them apart.
    auto woke = co_await (timer.async_wait(kTok) || commands.async_wait_for(is_close, kTok));
    // Index 0 means the timer finished first, so the full wait passed and the request may go
    // ahead. Any other wake-up loops back to the test.
    if (woke.index() == 0) co_return false;
  }
}

// The failure of a request: shown (always for a write, for a read when logged), answered, and
// the end of the session when the link itself failed. True when the session has to end.
template <class Reply>
bool fail(SessionEmitter& emitter, std::string text, bool show, Reply& reply) {
  // The Error frame carries no bytes, only the text.
  if (show) emitter.emit_frame(FrameDirection::Error, {}, text);
  // Computed before the text is moved, which happens in the state message below.
  const bool ends = mentions_transport(text);
  // The reply receives a copy, so the text is still whole for the Error state.
  reply.send(std::unexpected(text));
  if (ends) emitter.emit_state(SessionState::Error, std::move(text));
  return ends;
}

asio::awaitable<bool> serve_read(SessionEmitter& emitter, ModbusClient& client,
                                 session::ModbusRead& read) {
  // The slave is set again for each request because commands on one client may address different
  // slaves.
  client.set_slave(read.slave);
  // Reads emit their Tx and Rx frames only when the command asks for logging.
  if (read.log) {
    emitter.emit_frame(FrameDirection::Tx, {},
                       describe_modbus_read_request(read.function, read.address, read.quantity));
  }
  // A refused request is still answered on its reply, so its sender does not wait forever.
  if (auto refusal = check_modbus_read(read.function, read.quantity, read.write_registers.size())) {
    co_return fail(emitter, std::move(*refusal), read.log, read.reply);
  }
  // The client gives the request up after the session's time-out ("超时").
  auto result = co_await execute_modbus_read(client, read.function, read.address, read.quantity,
                                             read.write_address, read.write_registers);
  if (!result) co_return fail(emitter, std::move(result.error()), read.log, read.reply);
  if (read.log) {
    // The Rx frame carries bytes rebuilt from the decoded result, with a description beside them.
    emitter.emit_frame(FrameDirection::Rx, modbus_reply_bytes(*result),
                       describe_modbus_read(*result));
  }
  // The reply gets the whole expected value, bits or registers.
  read.reply.send(std::move(result));
  co_return false;
}

asio::awaitable<bool> serve_write(SessionEmitter& emitter, ModbusClient& client,
                                  session::ModbusWrite& write) {
  client.set_slave(write.slave);
  // Unlike reads, writes are always logged.
  emitter.emit_frame(
      FrameDirection::Tx, {},
      describe_modbus_write(write.function, write.address, write.coils, write.registers));
  if (auto refusal = check_modbus_write(write.function, write.coils, write.registers)) {
    co_return fail(emitter, std::move(*refusal), true, write.reply);
  }
  auto result = co_await execute_modbus_write(client, write.function, write.address, write.coils,
                                              write.registers);
  if (!result) co_return fail(emitter, std::move(result.error()), true, write.reply);
  emitter.emit_frame(FrameDirection::Rx, {}, "写入成功");
  // The reply for a write carries no data, only success.
  write.reply.send(session::DoneResult{});
  co_return false;
}

}  // namespace

// The time-out is clamped: 0 becomes 100 ms, 120000 becomes 60000 ms, and 5000 stays as it is.
std::chrono::milliseconds modbus_request_timeout(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp(timeout_ms, kMinTimeoutMs, kMaxTimeoutMs));
}

asio::awaitable<void> run_modbus_session(SessionEmitter emitter, ModbusClient client,
                                         std::chrono::milliseconds timeout,
                                         std::uint64_t inter_frame_ms,
                                         session::CommandReceiver commands) {
  // This one time-out bounds every request the client sends in this session.
  client.set_timeout(timeout);
  emitter.emit_state(SessionState::Connected, "已连接");
  for (;;) {
    // An empty optional means every sender is gone, which ends the session like a Close.
    std::optional<session::SessionCommand> command = co_await commands.async_receive();
    if (!command || is_close(*command)) break;
    auto* read = std::get_if<session::ModbusRead>(&*command);
    auto* write = std::get_if<session::ModbusWrite>(&*command);
    if (!read && !write) {
      // A command for another session kind is answered with kNotServedModbus, and the loop goes
      // on.
      session::reject(std::move(*command), session::kNotServedModbus);
      continue;
    }
    // The wait starts when the request is taken, and a request that a check refuses waits too.
    if (inter_frame_ms > 0 && co_await inter_frame_wait(inter_frame_ms, commands)) break;
    bool ended = false;
    if (read) {
      ended = co_await serve_read(emitter, client, *read);
    } else {
      ended = co_await serve_write(emitter, client, *write);
    }
    // Returning here skips Disconnecting and Disconnected, because fail has already emitted the
    // Error state.
    if (ended) co_return;  // the client goes with the frame, closing the link
  }
  emitter.emit_state(SessionState::Disconnecting, "正在断开");
  // The disconnect comes between the two state messages, so the page sees Disconnecting while the
  // link closes.
  client.disconnect();
  emitter.emit_state(SessionState::Disconnected, "已断开");
}

}  // namespace tarnwick::modbus

namespace tarnwick::session {

asio::awaitable<void> run_modbus_tcp(ModbusTcpConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services) {
  using asio::ip::tcp;
  emitter.emit_state(SessionState::Connecting,
                     fmt::format("正在连接 {}:{}", config.host, config.port));
  // The address is parsed before the port is tested, so a bad host is reported before a zero port.
  auto address = parse_addr(config.host, config.port);
  if (!address) {
    emitter.emit_state(SessionState::Error, std::move(address.error()));
    co_return;
  }
  if (config.port == 0) {
    emitter.emit_state(SessionState::Error, "端口不能为 0");
    co_return;
  }
  // The same clamped time-out also bounds the connect attempt.
  const auto timeout = modbus::modbus_request_timeout(config.timeout_ms);

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const tcp::endpoint endpoint = address->tcp();
  auto connect =
      co_await transport::connect_within(socket, endpoint, timeout, *services.clock, commands);
  // When this reports that the connect ended, the session returns before any client is built.
  if (transport::ended_unconnected(emitter, std::move(connect))) co_return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // a request is one small write; send it now
  emitter.emit_frame(
      FrameDirection::Info, {},
      fmt::format("Modbus TCP 已连接 {}:{} Unit {}", config.host, config.port, config.unit_id));
  // The connected socket is moved into the client, which owns the link from here on.
  modbus::ModbusClient client(std::move(socket), config.unit_id, timeout);
  // inter_frame_ms is 0 here, so TCP requests go out without any wait between them.
  co_await modbus::run_modbus_session(std::move(emitter), std::move(client), timeout, 0,
                                      std::move(commands));
}

asio::awaitable<void> run_modbus_rtu(ModbusRtuConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices) {
  emitter.emit_state(SessionState::Connecting, fmt::format("正在打开 {}", config.port));
  auto port = transport::open_serial_port(co_await asio::this_coro::executor, config.port,
                                          config.baud_rate, config.data_bits, config.parity,
                                          config.stop_bits, config.flow_control);
  if (!port) {
    emitter.emit_state(SessionState::Error, std::move(port.error()));
    co_return;
  }
  const auto timeout = modbus::modbus_request_timeout(config.timeout_ms);
  // The opened port is moved into the client.
  modbus::ModbusClient client(std::move(*port), config.slave_id, timeout);
  emitter.emit_frame(FrameDirection::Info, {},
                     fmt::format("Modbus RTU 已打开 {} 从站 {}", config.port, config.slave_id),
                     config.port);
  // The configured inter-frame wait is passed on, so a wait comes before every RTU request.
  co_await modbus::run_modbus_session(std::move(emitter), std::move(client), timeout,
                                      config.inter_frame_ms, std::move(commands));
}

}  // namespace tarnwick::session
