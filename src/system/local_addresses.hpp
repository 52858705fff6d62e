#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarnwick::system {

// One IPv4 entry of the system's interface list, in the system's order.
struct InterfaceAddress {
  std::string name;  // as the system gives it, not necessarily UTF-8
  std::array<std::uint8_t, 4> address{};
};

struct LocalAddress {
  std::string address;  // dotted decimal
  std::string name;     // valid UTF-8
};

// Reads the interface list (getifaddrs) and keeps its IPv4 entries, or "{} (os error {})".
std::expected<std::vector<InterfaceAddress>, std::string> list_interfaces();

// The addresses the page may offer: loopback (127.x.x.x) and 0.0.0.0 left out, each address once,
// with the name of the first interface that carries it.
std::vector<LocalAddress> local_addresses_from(const std::vector<InterfaceAddress>& interfaces);

std::expected<std::vector<LocalAddress>, std::string> list_local_ips();

}  // namespace tarnwick::system
