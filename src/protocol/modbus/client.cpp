/*
 * Runs one Modbus request at a time over a TCP socket or a serial port. Each public operation
 * builds a request PDU and goes through transact, which arms the shared deadline. exchange then
 * discards stale input, frames and writes the request, and hands over to receive_tcp or
 * receive_rtu, which read through fill into rx_ until a whole reply frame is there. The deadline
 * timer, through the Watch it shares with its handlers, cancels the link when time runs out and
 * sets timed_out_, which fill, exchange and transact check. After a serial time-out, the next
 * transact first waits for a quiet line.
 */
#include "protocol/modbus/client.hpp"

#include "protocol/modbus/framing.hpp"
#include "protocol/modbus/pdu.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace tarnwick::modbus {
namespace {

// Completions yield (error, size) tuples instead of throwing, so each failure becomes a
// ModbusFailure where it happens.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A line that never falls silent must not keep a request from going out: discarding stops after
// this many reads and the request is sent anyway.
constexpr int kMaxDiscardReads = 64;

}  // namespace

// On TCP, port_ is made from the socket's executor but never opened; tcp_ picks which of the two
// each step uses.
ModbusClient::ModbusClient(asio::ip::tcp::socket socket, std::uint8_t slave,
                           std::chrono::milliseconds timeout)
    : tcp_(true),
      socket_(std::move(socket)),
      port_(socket_.get_executor()),
      slave_(slave),
      timeout_(timeout),
      deadline_(socket_.get_executor()),
      quiet_timer_(socket_.get_executor()) {
  boost::system::error_code ignored;
  // Non-blocking mode makes the synchronous read_some and write_some in discard_input and exchange
  // return would_block at once instead of waiting for data.
  socket_.non_blocking(true, ignored);
}

ModbusClient::ModbusClient(asio::posix::stream_descriptor port, std::uint8_t slave,
                           std::chrono::milliseconds timeout)
    : tcp_(false),
      socket_(port.get_executor()),
      port_(std::move(port)),
      slave_(slave),
      timeout_(timeout),
      deadline_(port_.get_executor()),
      quiet_timer_(port_.get_executor()) {
  boost::system::error_code ignored;
  // Same reason as for the socket: discard_input and wait_for_quiet_line rely on reads that return
  // would_block when nothing is there.
  port_.non_blocking(true, ignored);
}

// The test matters for a moved-from client, whose watch_ the defaulted move leaves empty.
ModbusClient::~ModbusClient() {
  // A deadline that fires after the client has gone finds nobody to time out.
  if (watch_) watch_->client = nullptr;
}

void ModbusClient::disconnect() {
  boost::system::error_code ignored;
  if (tcp_) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  } else {
    port_.close(ignored);
  }
}

ModbusResult<void> ModbusClient::discard_input() {
  // The previous reply, still in rx_ because its span was handed out, is dropped here too.
  rx_size_ = 0;
  // On a serial port this also drops what the driver has received but nobody has read; the reads
  // below take what arrives after it.
  if (!tcp_ && port_.is_open()) ::tcflush(port_.native_handle(), TCIFLUSH);
  // Each read takes up to 1024 bytes, so at most 64 KiB are drained before the request goes out
  // anyway.
  for (int i = 0; i < kMaxDiscardReads; ++i) {
    boost::system::error_code error;
    auto buffer = asio::buffer(rx_);
    if (tcp_) {
      socket_.read_some(buffer, error);
    } else {
      port_.read_some(buffer, error);
    }
    // would_block means the system holds nothing more. Any other error, end of stream included,
    // means the link closed or broke.
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) return std::unexpected(ModbusFailure::transport(error));
  }
  return {};
}

asio::awaitable<ModbusResult<void>> ModbusClient::wait_for_quiet_line() {
  using Clock = std::chrono::steady_clock;
  // Requires timed_out_at_ to be set, which only transact does, and only on a serial line. With a
  // 100 ms time-out at t=0, the wait ends at t=100 if nothing arrives and at t=200 at the latest.
  const Clock::time_point give_up = *timed_out_at_ + 2 * timeout_;
  Clock::time_point quiet_since = *timed_out_at_;
  // Cleared before waiting, so a wait that fails with a transport error is not repeated by the
  // next request.
  timed_out_at_.reset();
  for (;;) {
    for (int i = 0; i < kMaxDiscardReads; ++i) {
      boost::system::error_code error;
      const std::size_t n = port_.read_some(asio::buffer(rx_), error);
      if (error == asio::error::would_block || error == asio::error::try_again) break;
      if (error) co_return std::unexpected(ModbusFailure::transport(error));
      // Each byte restarts the quiet period: a byte at t=150 moves the end to min(250, 200) = 200.
      if (n > 0) quiet_since = Clock::now();
    }
    const Clock::time_point until = std::min(quiet_since + timeout_, give_up);
    if (Clock::now() >= until) break;
    // The timer cancels the wait for data.
    auto line = std::make_shared<asio::posix::stream_descriptor*>(&port_);
    quiet_timer_.expires_at(until);
    quiet_timer_.async_wait([line](const boost::system::error_code& error) {
      if (error || !*line) return;
      boost::system::error_code ignored;
      (*line)->cancel(ignored);
    });
    const auto waited = co_await port_.async_wait(asio::posix::stream_descriptor::wait_read, kUse);
    *line = nullptr;
    quiet_timer_.cancel();
    const boost::system::error_code error = std::get<0>(waited);
    // operation_aborted is the timer ending the wait; the loop then drains again and checks the
    // time.
    if (error && error != asio::error::operation_aborted)
      co_return std::unexpected(ModbusFailure::transport(error));
  }
  rx_size_ = 0;
  co_return ModbusResult<void>{};
}

asio::awaitable<ModbusResult<void>> ModbusClient::fill(std::size_t count) {
  while (rx_size_ < count) {
    // A read started after the deadline fired would have no timer left to stop it, so it is
    // refused here.
    if (timed_out_) co_return std::unexpected(ModbusFailure::timeout());
    // Reads into the free tail of rx_ and may gather more than count bytes, such as the start of a
    // following frame.
    auto buffer = asio::buffer(rx_.data() + rx_size_, rx_.size() - rx_size_);
    boost::system::error_code error;
    std::size_t n = 0;
    if (tcp_) {
      std::tie(error, n) = co_await socket_.async_read_some(buffer, kUse);
    } else {
      std::tie(error, n) = co_await port_.async_read_some(buffer, kUse);
    }
    if (error) co_return std::unexpected(ModbusFailure::transport(error));
    rx_size_ += n;
  }
  co_return ModbusResult<void>{};
}

void ModbusClient::consume(std::size_t count) {
  count = std::min(count, rx_size_);
  // Bytes after the consumed frame move to the front, where receive_tcp's next pass finds them.
  std::memmove(rx_.data(), rx_.data() + count, rx_size_ - count);
  rx_size_ -= count;
}

asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> ModbusClient::transact(
    std::span<const std::uint8_t> request) {
  // The quiet wait runs before the deadline is armed, so it does not use up this request's time.
  if (timed_out_at_) {
    if (auto quiet = co_await wait_for_quiet_line(); !quiet) co_return std::unexpected(quiet.error());
  }
  // The deadline's handler runs on the link's executor, the one this coroutine runs on, so it
  // never runs between this coroutine's steps.
  Watch& watch = *watch_;
  timed_out_ = false;
  // Set anew each time because the client may have moved since the Watch last saw it.
  watch.client = this;
  watch.in_flight = true;
  watch.due = std::chrono::steady_clock::now() + timeout_;
  // Arms only when the timer rests or waits for a later moment, as after set_timeout shortened the
  // time-out. Otherwise the earlier wait fires first and deadline_passed re-arms it for due.
  if (!watch.armed_for || *watch.armed_for > watch.due) arm_deadline(watch.due);
  auto reply = co_await exchange(request);
  watch.in_flight = false;
  // The cancelled operation failed with operation_aborted; what counts is that time ran out.
  if (timed_out_) {
    // Only a serial line needs the quiet wait; on TCP, stale replies are told apart by their
    // transaction ids.
    if (!tcp_) timed_out_at_ = std::chrono::steady_clock::now();
    co_return std::unexpected(ModbusFailure::timeout());
  }
  co_return reply;
}

void ModbusClient::arm_deadline(std::chrono::steady_clock::time_point at) {
  Watch& watch = *watch_;
  watch.armed_for = at;
  // A wait that had already completed when expires_at replaced it still has its handler queued;
  // the new generation makes that handler do nothing.
  const std::uint64_t generation = ++watch.generation;
  deadline_.expires_at(at);  // a wait armed for later completes as cancelled, and is ignored
  // The handler holds the Watch, not the client, so it can run after the client has moved or been
  // destroyed.
  deadline_.async_wait([watch = watch_, generation](const boost::system::error_code& error) {
    if (error || generation != watch->generation) return;
    // With armed_for cleared, the next transact sees a resting timer and arms it.
    watch->armed_for.reset();
    if (watch->client && watch->in_flight) watch->client->deadline_passed();
  });
}

void ModbusClient::deadline_passed() {
  const Watch& watch = *watch_;
  // The timer may fire for an earlier request's deadline. With a 100 ms time-out, request A starts
  // at t=0 and arms for 100, and B starts at t=20 with due 120. The firing at 100 finds B in
  // flight and re-arms for 120.
  if (std::chrono::steady_clock::now() < watch.due) return arm_deadline(watch.due);
  timed_out_ = true;
  cancel_link();
}

void ModbusClient::cancel_link() {
  boost::system::error_code ignored;
  if (tcp_) {
    // The pending read or write completes with operation_aborted, which transact reports as a
    // Timeout because timed_out_ is set.
    socket_.cancel(ignored);
  } else {
    port_.cancel(ignored);
  }
}

asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> ModbusClient::exchange(
    std::span<const std::uint8_t> request) {
  // (No co_await inside a conditional expression in this file: g++ 12 mishandles the
  // temporaries of such expressions.)
  if (auto discarded = discard_input(); !discarded) co_return std::unexpected(discarded.error());

  Bytes frame;
  if (tcp_) {
    // Each request takes the next transaction id, wrapping from 65535 to 0; receive_tcp matches
    // replies against it.
    frame = framing::tcp_frame(++transaction_, slave_, request);
  } else {
    frame = framing::rtu_frame(slave_, request);
  }
  // A request is a few bytes that the system takes at once: written in place, it costs no trip
  // through the scheduler. Only what it did not take is written asynchronously.
  boost::system::error_code error;
  std::size_t written = 0;
  if (tcp_) {
    written = socket_.write_some(asio::buffer(frame), error);
  } else {
    written = port_.write_some(asio::buffer(frame), error);
  }
  // would_block leaves the whole frame, or what remains of it, to the asynchronous write below.
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    co_return std::unexpected(ModbusFailure::transport(error));
  }
  if (written < frame.size()) {
    // Same reason as in fill: an asynchronous write started after the deadline fired has no timer
    // left to cancel it.
    if (timed_out_) co_return std::unexpected(ModbusFailure::timeout());
    auto rest = asio::buffer(frame.data() + written, frame.size() - written);
    if (tcp_) {
      std::tie(error, std::ignore) = co_await asio::async_write(socket_, rest, kUse);
    } else {
      std::tie(error, std::ignore) = co_await asio::async_write(port_, rest, kUse);
    }
    if (error) co_return std::unexpected(ModbusFailure::transport(error));
  }
  if (tcp_) co_return co_await receive_tcp();
  co_return co_await receive_rtu();
}

asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> ModbusClient::receive_tcp() {
  for (;;) {
    if (auto got = co_await fill(framing::kMbapHeaderSize); !got) {
      co_return std::unexpected(got.error());
    }
    const auto header = framing::read_mbap_header(rx_);
    if (header.protocol != 0) {
      co_return std::unexpected(ModbusFailure::protocol(
          fmt::format("reply header has protocol id {}, expected 0", header.protocol)));
    }
    if (header.length < framing::kMbapMinLength || header.length > framing::kMbapMaxLength) {
      co_return std::unexpected(ModbusFailure::protocol(
          fmt::format("reply header has length {}, outside 2 to 254", header.length)));
    }
    // The MBAP length counts the unit id, the header's last byte, plus the PDU. With the 7-byte
    // header and a length of 6, the frame is 12 bytes and the PDU 5.
    const std::size_t size = framing::kMbapHeaderSize - 1 + header.length;
    if (auto got = co_await fill(size); !got) co_return std::unexpected(got.error());
    // The whole stale frame is read before it is consumed, so exactly that frame is dropped.
    if (header.transaction != transaction_) {
      // The answer to an earlier request that was given up; the one we wait for comes after it.
      consume(size);
      continue;
    }
    if (header.unit != slave_) {
      co_return std::unexpected(ModbusFailure::protocol(
          fmt::format("reply from unit {}, expected {}", header.unit, slave_)));
    }
    co_return std::span<const std::uint8_t>(rx_.data() + framing::kMbapHeaderSize,
                                            size - framing::kMbapHeaderSize);
  }
}

asio::awaitable<ModbusResult<std::span<const std::uint8_t>>> ModbusClient::receive_rtu() {
  std::optional<std::size_t> size;
  // Starts with the slave address and function code, then grows the prefix one byte at a time
  // until rtu_reply_length can tell the frame's size. A size of 0 means a function code it does
  // not know.
  for (std::size_t head = 2; !size; ++head) {
    if (auto got = co_await fill(head); !got) co_return std::unexpected(got.error());
    size = framing::rtu_reply_length(std::span(rx_.data(), head));
  }
  if (*size == 0) {
    co_return std::unexpected(
        ModbusFailure::protocol(fmt::format("reply has unknown function code {}", rx_[1])));
  }
  if (auto got = co_await fill(*size); !got) co_return std::unexpected(got.error());
  const std::span<const std::uint8_t> frame(rx_.data(), *size);
  if (!framing::rtu_crc_ok(frame)) {
    co_return std::unexpected(ModbusFailure::protocol("reply CRC does not match its contents"));
  }
  // A broadcast (slave 0) may be answered by whoever is on the line.
  if (frame[0] != slave_ && slave_ != 0) {
    co_return std::unexpected(
        ModbusFailure::protocol(fmt::format("reply from slave {}, expected {}", frame[0], slave_)));
  }
  // Drops the address byte in front and the two CRC bytes behind it: a 7-byte frame gives the 5
  // bytes from index 1.
  co_return frame.subspan(1, *size - 3);
}

// The request is taken by value, so it lives in the coroutine frame while transact and check_reply
// read it through spans.
asio::awaitable<ModbusResult<std::vector<bool>>> ModbusClient::read_bits(Bytes request) {
  auto reply = co_await transact(request);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto checked = pdu::check_reply(request, *reply); !checked) {
    co_return std::unexpected(checked.error());
  }
  // Bytes 3 and 4 of a read request hold the quantity, high byte first, after the function code
  // and start address. The reply packs bits into whole bytes, so its byte count alone cannot give
  // the number of bits.
  const auto quantity = static_cast<std::uint16_t>((request[3] << 8) | request[4]);
  co_return pdu::reply_bits(*reply, quantity);
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> ModbusClient::read_registers(
    Bytes request) {
  auto reply = co_await transact(request);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto checked = pdu::check_reply(request, *reply); !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return pdu::reply_registers(*reply);
}

asio::awaitable<ModbusResult<void>> ModbusClient::write(Bytes request) {
  auto reply = co_await transact(request);
  if (!reply) co_return std::unexpected(reply.error());
  // A write succeeds when its reply passes check_reply; nothing else is decoded.
  co_return pdu::check_reply(request, *reply);
}

asio::awaitable<ModbusResult<std::vector<bool>>> ModbusClient::read_coils(std::uint16_t address,
                                                                          std::uint16_t quantity) {
  // Not a coroutine: it returns read_bits's awaitable at once, with the request already built and
  // moved into that frame. Codes 1 to 4 are the Modbus read functions.
  return read_bits(pdu::read_request(1, address, quantity));
}

asio::awaitable<ModbusResult<std::vector<bool>>> ModbusClient::read_discrete_inputs(
    std::uint16_t address, std::uint16_t quantity) {
  return read_bits(pdu::read_request(2, address, quantity));
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> ModbusClient::read_holding_registers(
    std::uint16_t address, std::uint16_t quantity) {
  return read_registers(pdu::read_request(3, address, quantity));
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> ModbusClient::read_input_registers(
    std::uint16_t address, std::uint16_t quantity) {
  return read_registers(pdu::read_request(4, address, quantity));
}

asio::awaitable<ModbusResult<std::vector<std::uint16_t>>> ModbusClient::write_and_read_registers(
    std::uint16_t read_address, std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values) {
  return read_registers(
      pdu::read_write_registers_request(read_address, read_quantity, write_address, values));
}

asio::awaitable<ModbusResult<void>> ModbusClient::write_single_coil(std::uint16_t address,
                                                                    bool value) {
  return write(pdu::write_single_coil_request(address, value));
}

asio::awaitable<ModbusResult<void>> ModbusClient::write_single_register(std::uint16_t address,
                                                                        std::uint16_t value) {
  return write(pdu::write_single_register_request(address, value));
}

asio::awaitable<ModbusResult<void>> ModbusClient::write_multiple_coils(
    std::uint16_t address, const std::vector<bool>& coils) {
  // The coils are read only while the request is built, before write is called, so the reference
  // need not outlive this call.
  return write(pdu::write_multiple_coils_request(address, coils));
}

asio::awaitable<ModbusResult<void>> ModbusClient::write_multiple_registers(
    std::uint16_t address, std::span<const std::uint16_t> values) {
  return write(pdu::write_multiple_registers_request(address, values));
}

asio::awaitable<ModbusResult<void>> ModbusClient::mask_write_register(std::uint16_t address,
                                                                      std::uint16_t and_mask,
                                                                      std::uint16_t or_mask) {
  return write(pdu::mask_write_register_request(address, and_mask, or_mask));
}

}  // namespace tarnwick::modbus
