/*
 * Forks the Modbus test server executable as a child, learns where it listens from the first line
 * it prints on stdout, and later kills and reaps it. Both tcp and rtu go through start, which
 * turns a "port N" line into port_ and a "pty PATH" line into device_, and throws on any other
 * line. A moved-from peer holds pid -1, so only the moved-to object kills the child.
 */
#include "modbus_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#ifndef TARNWICK_MODBUS_TEST_SERVER
#error "TARNWICK_MODBUS_TEST_SERVER must name the test server executable"
#endif

namespace tarnwick::modbus::testing {
namespace {

// The server prints its start-up line at once; waiting longer means it is broken.
constexpr int kStartupMillis = 5000;

// Gathers bytes until a newline appears, 256 bytes arrive, the stream ends or five seconds pass,
// then returns only the text before the first newline; a server that prints nothing yields an
// empty string.
std::string read_line(int fd) {
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupMillis);
  while (line.find('\n') == std::string::npos && line.size() < 256) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

}  // namespace

ModbusPeer ModbusPeer::tcp(std::chrono::milliseconds delay) {
  return start("tcp", delay, "");
}

ModbusPeer ModbusPeer::rtu(std::uint8_t slave, std::chrono::milliseconds delay) {
  return start("rtu", delay, std::to_string(slave));
}

ModbusPeer ModbusPeer::start(const std::string& mode, std::chrono::milliseconds delay,
                             const std::string& slave) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string delay_text = std::to_string(delay.count());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Never outlive the test, even when it crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal would ever arrive, so the child exits
    // rather than run on.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    const char* server = TARNWICK_MODBUS_TEST_SERVER;
    if (slave.empty()) {
      ::execl(server, server, mode.c_str(), delay_text.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(server, server, mode.c_str(), delay_text.c_str(), slave.c_str(),
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ModbusPeer peer;
  peer.pid_ = pid;
  // The parent's copy of the write end is already closed, so a child that exits without printing
  // ends the read at once instead of at the deadline.
  const std::string line = read_line(out[0]);
  ::close(out[0]);
  // rfind at position 0 is a prefix test: "port 5020" sets port_ to 5020.
  if (line.rfind("port ", 0) == 0) {
    peer.port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  } else if (line.rfind("pty ", 0) == 0) {
    peer.device_ = line.substr(4);
  } else {
    // Throwing destroys peer, whose destructor kills and reaps the child already started.
    throw std::runtime_error("test server did not start: '" + line + "'");
  }
  return peer;
}

ModbusPeer::ModbusPeer(ModbusPeer&& other) noexcept
    : pid_(other.pid_), port_(other.port_), device_(std::move(other.device_)) {
  other.pid_ = -1;
}

ModbusPeer::~ModbusPeer() {
  kill();
}

void ModbusPeer::kill() {
  // Makes kill harmless on a moved-from peer and when the destructor follows an explicit kill.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tarnwick::modbus::testing
