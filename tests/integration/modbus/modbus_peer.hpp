#pragma once
// Starts the libmodbus test server as a child process and stops it by its pid.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::modbus::testing {

class ModbusPeer {
 public:
  // A Modbus TCP server on 127.0.0.1 at a port the system picks.
  static ModbusPeer tcp(std::chrono::milliseconds delay = std::chrono::milliseconds(400));
  // An RTU slave with address `slave` on the master side of a new pty; device() is the other side.
  static ModbusPeer rtu(std::uint8_t slave,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(400));

  ModbusPeer(ModbusPeer&& other) noexcept;
  ModbusPeer& operator=(ModbusPeer&&) = delete;
  ~ModbusPeer();

  std::uint16_t port() const { return port_; }
  const std::string& device() const { return device_; }
  pid_t pid() const { return pid_; }

  // Kills the server now (SIGKILL) and reaps it.
  void kill();

 private:
  ModbusPeer() = default;
  static ModbusPeer start(const std::string& mode, std::chrono::milliseconds delay,
                          const std::string& slave);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string device_;
};

}  // namespace tarnwick::modbus::testing
