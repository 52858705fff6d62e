#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::transport {

// A serial line has no message boundaries: received bytes are collected and shown as one frame
// once the line has been quiet for the gap, or at once when this many bytes are pending.
inline constexpr std::size_t kSerialFlushThreshold = 4096;
inline constexpr std::size_t kSerialReadSize = 4096;

// Sixteen character times (start bit, data bits, parity bit, stop bits) at the baud rate, kept
// between 4 ms and 40 ms: one device answer stays one frame, separate answers do not merge.
std::chrono::microseconds serial_gap(std::uint32_t baud_rate, std::uint8_t data_bits,
                                     std::string_view parity, std::uint8_t stop_bits);

// "/dev/ttyS0 19200 7O2": port as given, baud, data bits, parity letter (E for "even", O for
// "odd", N otherwise), stop bits.
std::string serial_description(std::string_view port, std::uint32_t baud_rate,
                               std::uint8_t data_bits, std::string_view parity,
                               std::uint8_t stop_bits);

// The pending bytes of a serial session and the moment they are due. Pure: the caller supplies
// the time, so the rules can be checked without a device.
class SerialRxFramer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialRxFramer(std::chrono::microseconds gap) : gap_(gap) {}

  // Appends a read's bytes and moves the deadline to now + gap. True when the pending bytes
  // have reached the threshold and must be shown now.
  bool add(std::span<const std::uint8_t> bytes, Clock::time_point now);

  // Absent while nothing waits to be shown.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool pending() const { return !pending_.empty(); }

  // Shows nothing when nothing is pending; disarms the deadline in every case. The returned view
  // stays valid until the next take().
  std::span<const std::uint8_t> take();

 private:
  std::chrono::microseconds gap_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> shown_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace tarnwick::transport
