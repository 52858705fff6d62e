#pragma once
// A broker played by the test, for what a real broker cannot be made to do: hold back a CONNACK,
// stay silent on PINGREQ, repeat a QoS 2 message, drop a connection at a chosen moment. One
// client connection at a time, blocking calls bounded by their limits.

#include "mqtt/packet_reader.hpp"

#include <chrono>
#include <optional>

namespace tarnwick::test {

using namespace std::chrono_literals;

class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();

  unsigned short port() const { return port_; }
  // Accepts the next client (closing the previous connection).
  bool accept(std::chrono::milliseconds limit = 5000ms);
  // The next whole packet from the client; nullopt on time-out or when the client closed.
  std::optional<mqtt::RawPacket> read(std::chrono::milliseconds limit = 5000ms);
  // Reads packets until one of the given type arrives (others are skipped).
  std::optional<mqtt::RawPacket> read_type(mqtt::PacketType type,
                                           std::chrono::milliseconds limit = 5000ms);
  void send(const mqtt::Bytes& bytes);
  void connack(std::uint8_t return_code = 0) { send({0x20, 0x02, 0x00, return_code}); }
  // True when the client closed the connection within limit (no packet arrived meanwhile).
  bool client_closed(std::chrono::milliseconds limit);
  void close_client();

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  unsigned short port_ = 0;
  mqtt::PacketReader reader_{1 << 20};
  mqtt::Bytes pending_;
  bool eof_ = false;
};

}  // namespace tarnwick::test
