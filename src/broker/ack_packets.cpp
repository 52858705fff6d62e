/*
 * Builds the four-byte acknowledgements and the two-byte PINGRESP, and reads the packet id from a
 * PUBREL body.
 */
#include "broker/ack_packets.hpp"

namespace tarnwick::broker {

namespace {

mqtt::Bytes id_ack(std::uint8_t header, std::uint16_t packet_id) {
  // Remaining length 2, then the id big-endian: id 0x1234 gives header, 2, 0x12, 0x34.
  return {header, 0x02, std::uint8_t(packet_id >> 8), std::uint8_t(packet_id & 0xFF)};
}

}  // namespace

mqtt::Bytes build_puback(std::uint16_t packet_id) {
  return id_ack(0x40, packet_id);
}
mqtt::Bytes build_pubrec(std::uint16_t packet_id) {
  return id_ack(0x50, packet_id);
}
mqtt::Bytes build_pubcomp(std::uint16_t packet_id) {
  return id_ack(0x70, packet_id);
}
mqtt::Bytes build_pingresp() {
  return {0xD0, 0x00};
}

std::optional<std::uint16_t> parse_pubrel(mqtt::ByteView body) {
  std::size_t cursor = 0;
  return mqtt::read_u16(body, cursor);
}

}  // namespace tarnwick::broker
