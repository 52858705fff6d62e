#include "transport/serial_framing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::transport {

std::chrono::microseconds serial_gap(std::uint32_t baud_rate, std::uint8_t data_bits,
                                     std::string_view parity, std::uint8_t stop_bits) {
  const std::uint64_t parity_bit = parity == "none" ? 0 : 1;
  const std::uint64_t bits = std::uint64_t{data_bits} + stop_bits + parity_bit;
  const std::uint64_t character_us = (bits + 1) * 1'000'000 / std::max<std::uint64_t>(baud_rate, 1);
  const std::uint64_t gap_us = std::clamp<std::uint64_t>(16 * character_us, 4000, 40000);
  return std::chrono::microseconds(gap_us);
}

std::string serial_description(std::string_view port, std::uint32_t baud_rate,
                               std::uint8_t data_bits, std::string_view parity,
                               std::uint8_t stop_bits) {
  const char letter = parity == "even" ? 'E' : parity == "odd" ? 'O' : 'N';
  return fmt::format("{} {} {}{}{}", port, baud_rate, data_bits, letter, stop_bits);
}

bool SerialRxFramer::add(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  deadline_ = now + gap_;
  return pending_.size() >= kSerialFlushThreshold;
}

std::span<const std::uint8_t> SerialRxFramer::take() {
  deadline_.reset();
  // Two buffers swapped in turn: both keep their capacity, so a steady stream stops allocating
  // after the first frames while the caller still reads the shown bytes.
  shown_.clear();
  std::swap(shown_, pending_);
  return shown_;
}

}  // namespace tarnwick::transport
