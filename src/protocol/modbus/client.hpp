#pragma once

#include "protocol/modbus/modbus_failure.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::modbus {

namespace asio = boost::asio;

template <class T>
using ModbusResult = std::expected<T, ModbusFailure>;

// A Modbus client (master) on one link: a TCP connection (MBAP framing, the slave id as unit
// identifier) or a serial port (RTU framing with CRC). One request at a time; each operation
// completes with the data, an exception of the slave, a transport failure of the link or a
// protocol failure of the reply.
//
// Each request is given up when its reply is not complete within `timeout` (Timeout failure).
// Giving up leaves the link usable: the next request first discards whatever has arrived since,
// and on TCP a reply that carries another transaction id is passed over, so a late answer is
// never taken for the next request's. A serial line has no such ids: after a time-out the next
// request waits until the line has been quiet for a whole time-out, discarding what arrives, so
// that a slave answering late cannot answer it with the abandoned request's reply. One that
// answers later than that wait (twice the time-out after its request, when nothing else comes)
// still can: without ids no wait rules it out, so the time-out has to exceed the slave's slowest
// answer.
//
// The time-out is kept here, by a timer that cancels the pending read or write, rather than by
// racing each request against a timer in a parallel group: that costs two spawned coroutines and
// several trips through the scheduler per request.
class ModbusClient {
 public:
  ModbusClient(asio::ip::tcp::socket socket, std::uint8_t slave, std::chrono::milliseconds timeout);
  ModbusClient(asio::posix::stream_descriptor port, std::uint8_t slave,
               std::chrono::milliseconds timeout);
  ModbusClient(ModbusClient&&) = default;
  ModbusClient& operator=(ModbusClient&&) = default;
  ~ModbusClient();

  void set_slave(std::uint8_t slave) { slave_ = slave; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::uint8_t slave() const { return slave_; }

  asio::awaitable<ModbusResult<std::vector<bool>>> read_coils(std::uint16_t address,
                                                              std::uint16_t quantity);
  asio::awaitable<ModbusResult<std::vector<bool>>> read_discrete_inputs(std::uint16_t address,
                                                                        std::uint16_t quantity);
  asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_holding_registers(
      std::uint16_t address, std::uint16_t quantity);
  asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_input_registers(
      std::uint16_t address, std::uint16_t quantity);
  // The registers written are written before the registers read are read (function 23).
  asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> write_and_read_registers(
      std::uint16_t read_address, std::uint16_t read_quantity, std::uint16_t write_address,
      std::span<const std::uint16_t> values);

  asio::awaitable<ModbusResult<void>> write_single_coil(std::uint16_t address, bool value);
  asio::awaitable<ModbusResult<void>> write_single_register(std::uint16_t address,
                                                            std::uint16_t value);
  asio::awaitable<ModbusResult<void>> write_multiple_coils(std::uint16_t address,
                                                           const std::vector<bool>& coils);
  asio::awaitable<ModbusResult<void>> write_multiple_registers(
      std::uint16_t address, std::span<const std::uint16_t> values);
  asio::awaitable<ModbusResult<void>> mask_write_register(std::uint16_t address,
                                                          std::uint16_t and_mask,
                                                          std::uint16_t or_mask);

  // Closes the connection or the port; a failure to do so is of no interest.
  void disconnect();

 private:
  using Bytes = std::vector<std::uint8_t>;

  // Sends one request PDU and gives the PDU of its reply (framing, ids, address and CRC checked;
  // contents not). The reply stays valid until the next request.
  asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> transact(
      std::span<const std::uint8_t> request);
  asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> exchange(
      std::span<const std::uint8_t> request);
  asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> receive_tcp();
  asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> receive_rtu();
  asio::awaitable<ModbusResult<std::vector<bool>>> read_bits(Bytes request);
  asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> read_registers(Bytes request);
  asio::awaitable<ModbusResult<void>> write(Bytes request);

  // Discards every byte received so far, in our buffer and in the system's. A link found closed
  // or broken meanwhile is reported at once.
  ModbusResult<void> discard_input();
  // After a time-out on a serial line: reads and discards until the line has been quiet for a
  // time-out, or twice that has passed since the time-out (a line that never falls quiet must
  // not keep requests from going out). Not part of the next request's own time-out.
  asio::awaitable<ModbusResult<void>> wait_for_quiet_line();
  // Reads until the buffer holds at least `count` bytes.
  asio::awaitable<ModbusResult<void>> fill(std::size_t count);
  void consume(std::size_t count);

  // What the deadline timer looks at when it fires. The timer is armed lazily: a request whose
  // deadline comes after the one the timer is armed for leaves it as it is, and the timer, when
  // it fires early, re-arms for the deadline of the request then under way (or rests when there
  // is none). Requests that follow one another keep their deadlines in order, so the timer fires
  // about once per time-out instead of being armed and cancelled for every request.
  struct Watch {
    ModbusClient* client = nullptr;  // set as each request starts: a client may move in between
    bool in_flight = false;
    std::chrono::steady_clock::time_point due;  // of the request in flight
    std::optional<std::chrono::steady_clock::time_point> armed_for;
    std::uint64_t generation = 0;  // of the timer wait that counts; older ones were cancelled
  };
  // Arms the timer for at, replacing a wait armed for later.
  void arm_deadline(std::chrono::steady_clock::time_point at);
  void deadline_passed();
  void cancel_link();

  bool tcp_;
  asio::ip::tcp::socket socket_;
  asio::posix::stream_descriptor port_;
  std::uint8_t slave_;
  std::chrono::milliseconds timeout_;
  asio::steady_timer deadline_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  // The wait for a quiet serial line after a time-out; a wait that completes after its line
  // came back finds the pointer cleared.
  asio::steady_timer quiet_timer_;
  // Set when the deadline of the request under way has passed. The deadline cancels what is
  // pending; this stops a read that completed just before from being followed by another.
  bool timed_out_ = false;
  // When the last request on a serial line timed out, the moment it did.
  std::optional<std::chrono::steady_clock::time_point> timed_out_at_;
  std::uint16_t transaction_ = 0;
  // The largest frame is 260 bytes (TCP) or 256 (RTU); room for a stale one besides.
  std::array<std::uint8_t, 1024> rx_{};
  std::size_t rx_size_ = 0;
};

}  // namespace tarnwick::modbus
