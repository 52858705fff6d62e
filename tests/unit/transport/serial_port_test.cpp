/*
 * Opens the slave side of a fresh PtyPair through open_serial_port in each test and checks the
 * result. Reading back the kernel's termios2 settings confirms the rate, the frame, the flow
 * control and raw mode. Bytes are written through the master and read on the port, then the
 * reverse, to show nothing is rewritten. A second open of a held device must fail, and each
 * failure must report the exact reason text, from the OS or from the settings read-back.
 */
#include "transport/serial_port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pty_pair.hpp"

namespace tarnwick::transport {
namespace {

using testing_support::PtyPair;
using namespace std::chrono_literals;

// TCGETS2 yields the numeric rate in c_ispeed and c_ospeed even for rates without a B-constant; if
// the ioctl fails, the test is marked failed and the zeroed struct is still returned.
termios2 settings_of(int fd) {
  termios2 t{};
  EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
  return t;
}

struct LineCase {
  std::uint32_t baud_rate;
  std::uint8_t stop_bits;
  const char* flow_control;
  tcflag_t cflags;  // expected among CSTOPB | CRTSCTS
  tcflag_t iflags;  // expected among IXON | IXOFF
};

class SerialPortLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(SerialPortLineTest, AppliesRateFrameAndFlowControlInRawMode) {
  const LineCase& c = GetParam();
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), pty.path(), c.baud_rate, 8, "none", c.stop_bits,
                               c.flow_control);
  ASSERT_TRUE(port) << port.error();

  const termios2 t = settings_of(port->native_handle());
  EXPECT_EQ(t.c_ospeed, c.baud_rate);
  EXPECT_EQ(t.c_ispeed, c.baud_rate);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), c.cflags);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflags);
  // Raw mode means no canonical line editing, echo, signal characters or extended input
  // processing.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // A close-on-exec descriptor is not inherited by processes the program spawns.
  EXPECT_NE(::fcntl(port->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
}

// Each case is named by its baud rate, so rates must stay distinct. Two stop bits expect CSTOPB,
// "hardware" expects CRTSCTS and "software" expects both IXON and IXOFF.
INSTANTIATE_TEST_SUITE_P(Settings, SerialPortLineTest,
                         testing::Values(LineCase{9600, 1, "none", 0, 0},
                                         LineCase{115200, 2, "none", CSTOPB, 0},
                                         // rates without a B-constant go through BOTHER
                                         LineCase{250000, 1, "hardware", CRTSCTS, 0},
                                         LineCase{31337, 2, "software", CSTOPB, IXON | IXOFF}),
                         [](const auto& info) { return std::to_string(info.param.baud_rate); });

TEST(SerialPortTest, BytesPassUntranslatedBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), pty.path(), 9600, 8, "none", 1, "none");
  ASSERT_TRUE(port) << port.error();

  // Carriage returns, line feeds and control characters would be rewritten or act as signals
  // and editing keys on a line that is not raw.
  const std::vector<std::uint8_t> in{'a', '\r', '\n', 0x03, 0x7f, 0x04, 0x11, 0x13, 0xff, 0x00};
  ASSERT_TRUE(pty.write_all(in));
  std::vector<std::uint8_t> got(in.size());
  boost::system::error_code error;
  // asio::read waits for exactly in.size() bytes, so a byte swallowed by line processing keeps it
  // waiting, and a rewritten byte fails the compare.
  const std::size_t n = asio::read(*port, asio::buffer(got), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), in);

  // With output post-processing on, '\n' would go out as "\r\n". read_some takes at most
  // out.size() bytes within 2 s, so an extra or missing byte shows up as a mismatch.
  const std::vector<std::uint8_t> out{'x', '\n', '\t', 0x00, 0xfe};
  asio::write(*port, asio::buffer(out), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(pty.read_some(out.size(), 2s), out);
}

TEST(SerialPortTest, HeldDeviceRefusesASecondOpenUntilReleased) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  asio::io_context io;
  auto first = open_serial_port(io.get_executor(), pty.path(), 9600, 8, "none", 1, "none");
  ASSERT_TRUE(first) << first.error();

  auto second = open_serial_port(io.get_executor(), pty.path(), 9600, 8, "none", 1, "none");
  ASSERT_FALSE(second);
  // The message is built from a fixed prefix, the OS error text and the errno number.
  EXPECT_EQ(second.error(), "打开串口失败: Device or resource busy (os error 16)");

  // Closing the first port frees the device, and reopening it with another rate and other stop
  // bits succeeds.
  first->close();
  auto third = open_serial_port(io.get_executor(), pty.path(), 19200, 8, "none", 2, "none");
  EXPECT_TRUE(third) << third.error();
}

struct RefusalCase {
  const char* name;
  std::string path;  // empty: the test's pty
  std::uint8_t data_bits;
  const char* parity;
  const char* text;
};

class SerialPortRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SerialPortRefusalTest, FailsWithTheReason) {
  const RefusalCase& c = GetParam();
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  asio::io_context io;
  const std::string path = c.path.empty() ? pty.path() : c.path;
  auto port = open_serial_port(io.get_executor(), path, 9600, c.data_bits, c.parity, 1, "none");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), c.text);
}

// Missing and NotATerminal fail at the OS level with errno text and number, while the last two
// fail only after the settings are applied and read back.
INSTANTIATE_TEST_SUITE_P(
    Failures, SerialPortRefusalTest,
    testing::Values(RefusalCase{"Missing", "/dev/tarnwick-no-such-port", 8, "none",
                                "打开串口失败: No such file or directory (os error 2)"},
                    RefusalCase{"NotATerminal", "/dev/null", 8, "none",
                                "打开串口失败: Inappropriate ioctl for device (os error 25)"},
                    // a pseudo-terminal keeps 8 data bits without parity whatever it is told: the
                    // read-back has to notice instead of pretending the line runs 7E1
                    RefusalCase{"DataBitsNotKept", "", 7, "none",
                                "打开串口失败: the device did not accept the data bits"},
                    RefusalCase{"ParityNotKept", "", 8, "even",
                                "打开串口失败: the device did not accept the parity"}),
    [](const auto& info) { return info.param.name; });

TEST(SerialPortTest, PathIsUsedUntrimmed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  asio::io_context io;
  // With a trailing space the path names no device, so the open fails with ENOENT instead of
  // reaching the pty.
  auto port = open_serial_port(io.get_executor(), pty.path() + " ", 9600, 8, "none", 1, "none");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "打开串口失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::transport
