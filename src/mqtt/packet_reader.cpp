/*
 * Runs the resumable state machine behind PacketReader: a header byte, then the variable-length
 * remaining length, then the body. Each stage can stop when the chunk runs out and pick up again
 * on the next feed. A failure is latched in failed_ and repeated on every call; a finished packet
 * is latched in complete_ until take() resets the stage.
 */
#include "mqtt/packet_reader.hpp"

#include <algorithm>

namespace tarnwick::mqtt {

namespace {
// Enough for every packet a client sends in normal use without regrowing; larger bodies grow
// geometrically as their bytes arrive.
constexpr std::size_t kInitialBodyReserve = 256;
}  // namespace

PacketReader::Step PacketReader::feed(ByteView data) {
  if (failed_ != Status::need_more) return {0, failed_};
  if (complete_) return {0, Status::packet};
  std::size_t used = 0;
  while (true) {
    switch (stage_) {
      case Stage::header:
        if (used == data.size()) return {used, Status::need_more};
        header_ = data[used++];
        length_ = 0;
        length_bytes_ = 0;
        stage_ = Stage::length;
        break;
      case Stage::length: {
        if (used == data.size()) return {used, Status::need_more};
        const std::uint8_t byte = data[used++];
        // Seven bits per byte, least significant group first: 0xC1 0x02 gives 0x41 + (2 << 7) = 65
        // + 256 = 321.
        length_ |= std::uint32_t(byte & 0x7F) << (7 * length_bytes_);
        ++length_bytes_;
        if (byte & 0x80) {
          // A fourth byte that still has the continuation bit set is refused, capping the length
          // at 268,435,455.
          if (length_bytes_ == 4) {
            failed_ = Status::bad_length;
            return {used, failed_};
          }
          break;
        }
        if (length_ > max_body_) {
          failed_ = Status::too_large;
          return {used, failed_};
        }
        body_.clear();
        body_.reserve(std::min<std::size_t>(length_, kInitialBodyReserve));
        stage_ = Stage::body;
        break;
      }
      case Stage::body: {
        // A zero length completes here at once, even when no data is left, so a two-byte packet is
        // finished within the same feed.
        const std::size_t want = length_ - body_.size();
        const std::size_t n = std::min(want, data.size() - used);
        body_.insert(body_.end(), data.begin() + used, data.begin() + used + n);
        used += n;
        if (body_.size() < length_) return {used, Status::need_more};
        complete_ = true;
        return {used, Status::packet};
      }
    }
  }
}

RawPacket PacketReader::take() {
  RawPacket packet{header_, std::move(body_)};
  // Reassigned after the move so that the next packet starts from a known empty buffer.
  body_ = Bytes();
  complete_ = false;
  stage_ = Stage::header;
  return packet;
}

}  // namespace tarnwick::mqtt
