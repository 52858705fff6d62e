#include "broker/publish_packet.hpp"

namespace tarnwick::broker {

mqtt::Bytes build_publish(std::uint8_t level, std::string_view topic, mqtt::ByteView payload) {
  return mqtt::encode_publish(level, mqtt::PublishFlags{}, topic, std::nullopt, payload);
}

}  // namespace tarnwick::broker
