// A slave's reply stream into the Modbus client, over TCP (MBAP framing) or a serial line (RTU
// framing with CRC). The input names the framing, the request and its fields; what follows them
// is what the slave answers once the request has arrived, before the stream ends.
//
//   byte 0: bit 0 the framing (1 TCP), bits 1 to 7 the request (modulo the ten below)
//   byte 1: the slave id; then two 16-bit fields and a count, then the reply
//
// A reply the client takes must carry exactly what was asked for; anything else must end as a
// failure, without waiting for the request's time-out.

#include "common/fuzz_input.hpp"
#include "common/socket_pair.hpp"
#include "protocol/modbus/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

using namespace tarnwick;
using namespace tarnwick::modbus;
using asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Never reached by a stream that ends; a request waiting this long has hung.
constexpr auto kTimeout = std::chrono::seconds(60);

// 1 to limit, as the session's own checks leave them.
std::uint16_t count_in(std::uint16_t raw, std::uint16_t limit) {
  return static_cast<std::uint16_t>(raw % limit + 1);
}

struct Case {
  bool tcp = false;
  std::uint8_t request = 0;
  std::uint8_t slave = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::uint16_t count = 0;
  std::span<const std::uint8_t> reply;
};

template <class T>
void require_size(const ModbusResult<std::vector<T>>& result, std::size_t size) {
  if (result) fuzz::require(result->size() == size, "a read gives what it asked for");
}

asio::awaitable<void> ask(ModbusClient client, Case c) {
  std::vector<std::uint16_t> values(count_in(c.count, 123), c.second);
  switch (c.request % 10) {
    case 0:
    case 1: {
      const auto read =
          c.request % 10 == 0 ? &ModbusClient::read_coils : &ModbusClient::read_discrete_inputs;
      const auto quantity = count_in(c.second, 2000);
      require_size(co_await (client.*read)(c.first, quantity), quantity);
      break;
    }
    case 2:
    case 3: {
      const auto read = c.request % 10 == 2 ? &ModbusClient::read_holding_registers
                                            : &ModbusClient::read_input_registers;
      const auto quantity = count_in(c.second, 125);
      require_size(co_await (client.*read)(c.first, quantity), quantity);
      break;
    }
    case 4: {
      const auto quantity = count_in(c.second, 125);
      values.resize(count_in(c.count, 121));
      require_size(co_await client.write_and_read_registers(c.first, quantity, c.first, values),
                   quantity);
      break;
    }
    case 5:
      (void)co_await client.write_single_coil(c.first, c.second & 1);
      break;
    case 6:
      (void)co_await client.write_single_register(c.first, c.second);
      break;
    case 7:
      (void)co_await client.write_multiple_coils(
          c.first, std::vector<bool>(count_in(c.count, 1968), c.second & 1));
      break;
    case 8:
      (void)co_await client.write_multiple_registers(c.first, values);
      break;
    default:
      (void)co_await client.mask_write_register(c.first, c.second, c.count);
      break;
  }
  client.disconnect();
}

asio::awaitable<void> play_slave(stream_protocol::socket peer,
                                 std::span<const std::uint8_t> reply) {
  std::array<std::uint8_t, 512> buffer;
  auto [error, n] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
  (void)n;
  if (error) co_return;
  auto [write_error, written] = co_await asio::async_write(peer, asio::buffer(reply), kTuple);
  (void)written;
  boost::system::error_code ignored;
  if (!write_error) peer.shutdown(stream_protocol::socket::shutdown_send, ignored);
  // Until the client has gone: it must not be left waiting on a reply cut short.
  for (;;) {
    auto [read_error, read] = co_await peer.async_read_some(asio::buffer(buffer), kTuple);
    (void)read;
    if (read_error) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputCursor input(data, size);
  Case c;
  const std::uint8_t choice = input.byte();
  c.tcp = choice & 1;
  c.request = choice >> 1;
  c.slave = input.byte();
  c.first = input.u16();
  c.second = input.u16();
  c.count = input.u16();
  c.reply = input.rest();

  asio::io_context io;
  auto [fd, peer] = fuzz::socket_pair(io);
  auto client = c.tcp ? ModbusClient(fuzz::as_tcp_socket(io, fd), c.slave, kTimeout)
                      : ModbusClient(asio::posix::stream_descriptor(io, fd), c.slave, kTimeout);
  asio::co_spawn(io, ask(std::move(client), c), asio::detached);
  asio::co_spawn(io, play_slave(std::move(peer), c.reply), asio::detached);
  io.run();
  return 0;
}
