// The serial port session: run_serial is declared with the other kinds in
// session/session_kinds.hpp.
#include "session/select.hpp"
#include "session/session_kinds.hpp"
#include "transport/io_error.hpp"
#include "transport/serial_framing.hpp"
#include "transport/serial_port.hpp"
#include "transport/write_all.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace tarnwick::session {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transport::io_error_text;
using transport::SerialPort;
using transport::SerialRxFramer;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPortClosed = "串口已关闭";

// Shows what is pending as one Rx frame (nothing when nothing is) and disarms the deadline.
void flush_rx_buffer(SessionEmitter& emitter, const std::string& port, SerialRxFramer& framer) {
  const auto shown = framer.take();
  if (!shown.empty()) emitter.emit_frame(FrameDirection::Rx, shown, std::nullopt, port);
}

// Each race of readiness waits sits in a coroutine of its own: g++ 12 crashes on some larger
// coroutines that hold one directly.
asio::awaitable<void> command_or_data(CommandReceiver& commands, SerialPort& device) {
  co_await (commands.async_ready(kTok) || device.async_wait(SerialPort::wait_read, kTok));
}

asio::awaitable<void> command_data_or_deadline(CommandReceiver& commands, SerialPort& device,
                                               asio::steady_timer& timer) {
  co_await (commands.async_ready(kTok) || device.async_wait(SerialPort::wait_read, kTok) ||
            timer.async_wait(kTok));
}

}  // namespace

asio::awaitable<void> run_serial(SerialConfig config, CommandReceiver commands,
                                 SessionEmitter emitter, SessionServices) {
  const std::string& port = config.port;
  emitter.emit_state(SessionState::Connecting, fmt::format("正在打开 {}", port));
  auto executor = co_await asio::this_coro::executor;
  auto opened = transport::open_serial_port(executor, port, config.baud_rate, config.data_bits,
                                            config.parity, config.stop_bits, config.flow_control);
  if (!opened) {
    emitter.emit_state(SessionState::Error, opened.error());
    co_return;
  }
  SerialPort device = std::move(*opened);
  std::string opened_text = fmt::format(
      "已打开 {}", transport::serial_description(port, config.baud_rate, config.data_bits,
                                                 config.parity, config.stop_bits));
  emitter.emit_state(SessionState::Connected, opened_text);
  emitter.emit_frame(FrameDirection::Info, {}, std::move(opened_text), port);

  boost::system::error_code ignored;
  device.non_blocking(true, ignored);
  std::vector<std::uint8_t> buffer(transport::kSerialReadSize);
  SerialRxFramer framer(
      transport::serial_gap(config.baud_rate, config.data_bits, config.parity, config.stop_bits));
  asio::steady_timer flush_timer(executor);
  FairTurns turns(3);
  enum Source : std::size_t { kCommand, kDeadline, kRead };
  bool closing = false;

  while (!closing) {
    co_await turns.pace();
    bool took = false;
    for (std::size_t source : turns.order()) {
      if (source == kDeadline) {
        const auto deadline = framer.deadline();
        if (!deadline || *deadline > SerialRxFramer::Clock::now()) continue;
        took = true;
        flush_rx_buffer(emitter, port, framer);
        break;
      }
      if (source == kRead) {
        boost::system::error_code error;
        const std::size_t n = device.read_some(asio::buffer(buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        took = true;
        if (!error) {
          if (framer.add(std::span(buffer.data(), n), SerialRxFramer::Clock::now()))
            flush_rx_buffer(emitter, port, framer);
          break;
        }
        flush_rx_buffer(emitter, port, framer);
        // A hung-up line (the other end of a pseudo-terminal closed, a device gone) reads as the
        // end of its input.
        if (error == asio::error::eof) {
          emitter.emit_frame(FrameDirection::Info, {}, std::string(kPortClosed), port);
          emitter.emit_state(SessionState::Disconnected, std::string(kPortClosed));
          co_return;
        }
        std::string text = fmt::format("接收失败: {}", io_error_text(error));
        emitter.emit_frame(FrameDirection::Error, {}, text, port);
        emitter.emit_state(SessionState::Error, std::move(text));
        co_return;
      }
      auto got = commands.try_receive();
      if (got.empty()) continue;
      took = true;
      if (got.ended() || std::holds_alternative<Close>(*got.item)) {
        closing = true;
      } else if (auto* send = std::get_if<Send>(&*got.item)) {
        // Bytes still pending stay pending: they are shown after the Tx frame, once their gap
        // has passed.
        auto written = co_await transport::write_all_unless_closed(device, send->bytes, commands);
        if (written.outcome == transport::WriteOutcome::written) {
          emitter.emit_frame(FrameDirection::Tx, send->bytes, std::nullopt, port);
        } else if (written.outcome == transport::WriteOutcome::abandoned) {
          closing = true;
        } else {
          flush_rx_buffer(emitter, port, framer);
          std::string text = fmt::format("发送失败: {}", written.error);
          emitter.emit_frame(FrameDirection::Error, {}, text, port);
          emitter.emit_state(SessionState::Error, std::move(text));
          co_return;
        }
      } else {
        reject(std::move(*got.item), kNotServedRaw);
      }
      break;
    }
    if (took || closing) continue;
    if (const auto deadline = framer.deadline()) {
      flush_timer.expires_at(*deadline);
      co_await command_data_or_deadline(commands, device, flush_timer);
    } else {
      co_await command_or_data(commands, device);
    }
    turns.waited();
  }

  flush_rx_buffer(emitter, port, framer);
  emitter.emit_state(SessionState::Disconnecting, "正在关闭串口");
  emitter.emit_state(SessionState::Disconnected, std::string(kPortClosed));
}

}  // namespace tarnwick::session
