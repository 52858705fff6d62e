/*
 * Lists the machine's IPv4 addresses: list_interfaces reads the raw entries, local_addresses_from
 * filters and formats them, and list_local_ips chains the two, passing getifaddrs' error text
 * through.
 */
#include "system/local_addresses.hpp"

#include "system/os_error.hpp"
#include "system/utf8.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnwick::system {

std::expected<std::vector<InterfaceAddress>, std::string> list_interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::unexpected(os_error_text(errno));
  // Frees the list on every path out, after the records have been copied from it.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, &freeifaddrs);
  std::vector<InterfaceAddress> records;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, and IPv6 or other families, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in ipv4;
    // Copied rather than cast, so the generic sockaddr is read as sockaddr_in without going
    // through a pointer of another type.
    std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
    InterfaceAddress record;
    record.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    std::memcpy(record.address.data(), &ipv4.sin_addr.s_addr, 4);  // network order: a.b.c.d
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<LocalAddress> local_addresses_from(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<LocalAddress> listed;
  for (const InterfaceAddress& record : interfaces) {
    const auto& a = record.address;
    if (a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)) continue;
    std::string text = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    const bool seen = std::any_of(listed.begin(), listed.end(),
                                  [&](const LocalAddress& l) { return l.address == text; });
    if (!seen) listed.push_back({std::move(text), utf8_lossy(record.name)});
  }
  return listed;
}

std::expected<std::vector<LocalAddress>, std::string> list_local_ips() {
  auto interfaces = list_interfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  return local_addresses_from(*interfaces);
}

}  // namespace tarnwick::system
