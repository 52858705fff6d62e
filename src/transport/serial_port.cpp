#include "transport/serial_port.hpp"

#include "transport/io_error.hpp"

// termios2 (any baud rate) lives in the kernel's header, which clashes with <termios.h>: this
// file must not include it, directly or through another header.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace tarnwick::transport {

namespace {

struct LineBits {
  tcflag_t size = CS8;
  tcflag_t parity = 0;  // PARENB and PARODD
  tcflag_t stop = 0;    // CSTOPB
  tcflag_t hardware_flow = 0;
  tcflag_t software_flow = 0;  // input flags
};

std::expected<LineBits, std::string> line_bits(std::uint8_t data_bits, std::string_view parity,
                                               std::uint8_t stop_bits,
                                               std::string_view flow_control) {
  LineBits bits;
  switch (data_bits) {
    case 5:
      bits.size = CS5;
      break;
    case 6:
      bits.size = CS6;
      break;
    case 7:
      bits.size = CS7;
      break;
    case 8:
      bits.size = CS8;
      break;
    default:
      return std::unexpected(fmt::format("unsupported data bits {}", data_bits));
  }
  if (parity == "odd") {
    bits.parity = PARENB | PARODD;
  } else if (parity == "even") {
    bits.parity = PARENB;
  } else if (parity != "none") {
    return std::unexpected(fmt::format("unsupported parity {}", parity));
  }
  if (stop_bits == 2) {
    bits.stop = CSTOPB;
  } else if (stop_bits != 1) {
    return std::unexpected(fmt::format("unsupported stop bits {}", stop_bits));
  }
  if (flow_control == "hardware") {
    bits.hardware_flow = CRTSCTS;
  } else if (flow_control == "software") {
    bits.software_flow = IXON | IXOFF;
  } else if (flow_control != "none") {
    return std::unexpected(fmt::format("unsupported flow control {}", flow_control));
  }
  return bits;
}

// Owns the descriptor until it is handed to Asio, so every early return closes it.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string last_os_error() {
  return os_error_text(errno);
}

std::optional<std::string> verify(const termios2& wanted, const termios2& got,
                                  std::uint32_t baud_rate) {
  if ((got.c_cflag & CSIZE) != (wanted.c_cflag & CSIZE)) {
    return "the device did not accept the data bits";
  }
  if ((got.c_cflag & (PARENB | PARODD)) != (wanted.c_cflag & (PARENB | PARODD))) {
    return "the device did not accept the parity";
  }
  if ((got.c_cflag & CSTOPB) != (wanted.c_cflag & CSTOPB)) {
    return "the device did not accept the stop bits";
  }
  if ((got.c_cflag & CRTSCTS) != (wanted.c_cflag & CRTSCTS) ||
      (got.c_iflag & (IXON | IXOFF)) != (wanted.c_iflag & (IXON | IXOFF))) {
    return "the device did not accept the flow control";
  }
  // Drivers may store the rate their clock actually makes; a UART copes with about 3 %.
  const auto got_rate = static_cast<std::uint64_t>(got.c_ospeed);
  const auto wanted_rate = static_cast<std::uint64_t>(baud_rate);
  const auto difference = got_rate > wanted_rate ? got_rate - wanted_rate : wanted_rate - got_rate;
  if (difference * 100 > wanted_rate * 3) {
    return fmt::format("the device did not accept {} baud (it runs at {})", baud_rate,
                       got.c_ospeed);
  }
  return std::nullopt;
}

}  // namespace

std::string serial_open_error_text(std::string_view description) {
  return fmt::format("打开串口失败: {}", description);
}

std::expected<SerialPort, std::string> open_serial_port(
    const asio::any_io_executor& executor, std::string_view port, std::uint32_t baud_rate,
    std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits,
    std::string_view flow_control) {
  auto fail = [](std::string description) {
    return std::unexpected(serial_open_error_text(description));
  };
  auto bits = line_bits(data_bits, parity, stop_bits, flow_control);
  if (!bits) return fail(std::move(bits.error()));
  if (baud_rate == 0) return fail("unsupported baud rate 0");

  const std::string path(port);
  FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_os_error());

  // TIOCEXCL refuses later opens by other users; root passes it, so the flock is what a second
  // holder (another session of ours, or a cooperating program) really runs into.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(last_os_error());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK reads "Resource temporarily unavailable", which tells the user nothing.
    return fail(errno == EWOULDBLOCK ? os_error_text(EBUSY) : last_os_error());
  }

  termios2 settings{};
  if (::ioctl(fd.get(), TCGETS2, &settings) != 0) return fail(last_os_error());
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                             (CBAUD << IBSHIFT));
  settings.c_cflag |= CREAD | CLOCAL | bits->size | bits->parity | bits->stop |
                      bits->hardware_flow | BOTHER | (BOTHER << IBSHIFT);
  settings.c_iflag |= bits->software_flow;
  if (bits->parity != 0) settings.c_iflag |= INPCK;
  settings.c_ispeed = baud_rate;
  settings.c_ospeed = baud_rate;
  // Reads never wait inside the kernel: the descriptor is non-blocking and readiness comes from
  // the reactor.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (::ioctl(fd.get(), TCSETS2, &settings) != 0) return fail(last_os_error());

  termios2 applied{};
  if (::ioctl(fd.get(), TCGETS2, &applied) != 0) return fail(last_os_error());
  if (auto refused = verify(settings, applied, baud_rate)) return fail(std::move(*refused));

  boost::system::error_code error;
  SerialPort descriptor(executor);
  descriptor.assign(fd.get(), error);
  if (error) return fail(io_error_text(error));
  fd.release();
  return descriptor;
}

}  // namespace tarnwick::transport
