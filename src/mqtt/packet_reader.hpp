#pragma once
// Takes MQTT control packets off a byte stream, one at a time.
//
// The reader keeps all of its progress in the object, never in a suspended operation: the
// caller reads whatever bytes the stream has (a non-blocking read after a readiness wait, or an
// async read that may be cancelled), hands them to feed(), and keeps the bytes that feed() did not
// take for the next call. Bytes handed over are never lost, whatever happens between two calls.
//
//   PacketReader reader(max_body);
//   while (!chunk.empty()) {
//     auto step = reader.feed(chunk);
//     chunk = chunk.subspan(step.consumed);
//     if (step.status == PacketReader::Status::packet) handle(reader.take());
//     else if (step.status != PacketReader::Status::need_more) fail(...);
//   }
//
// The body buffer grows as body bytes arrive; it is never allocated at the announced size, so a
// peer that announces a large packet and then stalls holds no more memory than it has sent.

#include "mqtt/wire.hpp"

#include <cstdint>

namespace tarnwick::mqtt {

// One control packet as it came: the first byte of the fixed header (type and flags, not checked)
// and exactly the remaining-length bytes that followed it.
struct RawPacket {
  std::uint8_t header = 0;
  Bytes body;

  bool operator==(const RawPacket&) const = default;
};

class PacketReader {
 public:
  enum class Status {
    need_more,   // every byte handed over was taken; the packet is not complete yet
    packet,      // a packet is complete: call take() before feeding again
    bad_length,  // four remaining-length bytes, all with the continuation bit set
    too_large,   // the remaining length is above max_body (nothing of the body was taken)
  };

  struct Step {
    std::size_t consumed = 0;
    Status status = Status::need_more;
  };

  // Where the reader stands inside the current packet. A stream that ends at header or length
  // ended between packets (or inside a fixed header); one that ends at body cut a packet short.
  enum class Stage { header, length, body };

  explicit PacketReader(std::size_t max_body) : max_body_(max_body) {}

  // Takes bytes of the current packet from data, at most up to the end of that packet. After
  // bad_length or too_large the reader is stuck (every later feed repeats the failure): the
  // stream cannot be resynchronised and must be closed.
  Step feed(ByteView data);

  // The completed packet; the reader starts on the next one.
  RawPacket take();

  Stage stage() const { return stage_; }

  // The remaining length of the current packet, once read (for error texts after too_large).
  std::uint32_t announced_length() const { return length_; }

  std::size_t max_body() const { return max_body_; }

 private:
  std::size_t max_body_;
  Stage stage_ = Stage::header;
  Status failed_ = Status::need_more;
  bool complete_ = false;
  std::uint8_t header_ = 0;
  int length_bytes_ = 0;
  std::uint32_t length_ = 0;
  Bytes body_;
};

}  // namespace tarnwick::mqtt
