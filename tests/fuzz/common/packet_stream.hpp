#pragma once
// The packets the code under test writes to the peer a target plays, taken as the chunks come:
// framing that a peer could not read is a fault.

#include "common/fuzz_input.hpp"
#include "mqtt/packet_reader.hpp"

#include <vector>

namespace tarnwick::fuzz {

class PacketStream {
 public:
  // max_body: the largest body the code under test may write.
  explicit PacketStream(std::size_t max_body) : reader_(max_body) {}

  // The types of the packets that chunk completes, in order.
  std::vector<mqtt::PacketType> take(mqtt::ByteView chunk) {
    std::vector<mqtt::PacketType> types;
    while (!chunk.empty()) {
      const auto step = reader_.feed(chunk);
      chunk = chunk.subspan(step.consumed);
      require(step.status == mqtt::PacketReader::Status::packet ||
                  step.status == mqtt::PacketReader::Status::need_more,
              "the packets written are well-formed");
      if (step.status == mqtt::PacketReader::Status::packet)
        types.push_back(mqtt::packet_type(reader_.take().header));
    }
    return types;
  }

  bool between_packets() const { return reader_.stage() == mqtt::PacketReader::Stage::header; }

 private:
  mqtt::PacketReader reader_;
};

}  // namespace tarnwick::fuzz
