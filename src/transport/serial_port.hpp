#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::transport {

namespace asio = boost::asio;

// An open serial device, registered with the executor it was opened on. Reading and writing go
// through the descriptor's own asynchronous operations (async_wait for readiness, read_some /
// async_write_some); one object serves both directions, since a waiting read never blocks a
// write on a non-blocking descriptor. Destroying it (or close()) closes the device, which ends
// the exclusive lock.
using SerialPort = asio::posix::stream_descriptor;

// Opens `port` (used as given, untrimmed) for reading and writing, not as the controlling
// terminal and without blocking, and sets the line up:
//   - exclusive use: TIOCEXCL plus a non-waiting exclusive flock, so a second open of a device
//     that is held (by this process or another) fails;
//   - raw mode (no line editing, echo or character translation), receiver on, modem lines
//     ignored;
//   - data_bits 5..8, parity "none" / "odd" / "even", stop_bits 1 or 2, flow_control "none" /
//     "software" (XON/XOFF) / "hardware" (RTS/CTS), any baud rate above 0 (termios2, BOTHER);
//   - the settings are read back: a device that silently keeps other framing bits or another
//     speed (more than 3 % away, the tolerance of a UART) is refused.
// The values must already be checked (check_serial_params); anything else is refused with a
// text, never guessed. Runs synchronously and never waits for the device; the descriptor and
// every descriptor it creates are close-on-exec.
// On failure: serial_open_error_text of the reason, as "打开串口失败: {}".
// Note: pseudo-terminals always keep 8 data bits without parity, so only 8N1 / 8N2 open there.
std::expected<SerialPort, std::string> open_serial_port(
    const asio::any_io_executor& executor, std::string_view port, std::uint32_t baud_rate,
    std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits,
    std::string_view flow_control);

// "打开串口失败: {}" filled with the description of the failure.
std::string serial_open_error_text(std::string_view description);

}  // namespace tarnwick::transport
