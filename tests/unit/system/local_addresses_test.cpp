/*
 * Checks local_addresses_from, which turns raw IPv4 interface addresses into dotted-quad text
 * paired with interface names and filters them. The parameterized cases fix the filtering rules.
 * The machine test checks that list_local_ips gives exactly that filter applied to
 * list_interfaces.
 */
#include "system/local_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::system {
namespace {

using Listed = std::vector<std::pair<std::string, std::string>>;  // address, name

// Flattens the filtered results to (address, name) pairs so whole lists compare in one assertion.
Listed listed(const std::vector<InterfaceAddress>& interfaces) {
  Listed out;
  for (const auto& a : local_addresses_from(interfaces)) out.emplace_back(a.address, a.name);
  return out;
}

struct FilterCase {
  const char* label;
  std::vector<InterfaceAddress> interfaces;
  Listed expected;
};

class LocalAddressFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LocalAddressFilter, KeepsOrderAndDropsLoopbackAnyAndRepeats) {
  EXPECT_EQ(listed(GetParam().interfaces), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddressFilter,
    ::testing::Values(
        FilterCase{"only_loopback", {{"lo", {127, 0, 0, 1}}}, {}},
        FilterCase{"whole_loopback_range_and_any",
                   {{"lo", {127, 1, 2, 3}}, {"dummy0", {0, 0, 0, 0}}, {"eth0", {10, 0, 0, 5}}},
                   {{"10.0.0.5", "eth0"}}},
        FilterCase{"link_local_and_docker_listed_in_system_order",
                   {{"docker0", {172, 17, 0, 1}}, {"eth0", {169, 254, 10, 20}}},
                   {{"172.17.0.1", "docker0"}, {"169.254.10.20", "eth0"}}},
        FilterCase{"two_addresses_on_one_interface",
                   {{"eth0", {192, 168, 1, 2}}, {"eth0", {192, 168, 1, 3}}},
                   {{"192.168.1.2", "eth0"}, {"192.168.1.3", "eth0"}}},
        FilterCase{"same_address_twice_keeps_first_interface",
                   {{"wlan0", {192, 168, 1, 2}}, {"eth0", {192, 168, 1, 2}}},
                   {{"192.168.1.2", "wlan0"}}},
        FilterCase{"zeros_inside_are_not_padded",
                   {{"eth0", {10, 0, 100, 0}}, {"eth1", {0, 1, 0, 0}}},
                   {{"10.0.100.0", "eth0"}, {"0.1.0.0", "eth1"}}},
        FilterCase{"non_utf8_name_gets_replacement",
                   {{"eth\xff"
                     "0",
                     {10, 1, 1, 1}}},
                   {{"10.1.1.1",
                     "eth\xEF\xBF\xBD"
                     "0"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The machine's own list: loopback is there to be left out, and the answer is the filter applied
// to what the system reports.
TEST(LocalAddressesOfThisMachine, FilterAppliesToTheRealList) {
  auto raw = list_interfaces();
  ASSERT_TRUE(raw.has_value()) << raw.error();
  const bool has_loopback = std::any_of(raw->begin(), raw->end(), [](const InterfaceAddress& a) {
    return a.address == std::array<std::uint8_t, 4>{127, 0, 0, 1};
  });
  EXPECT_TRUE(has_loopback);
  auto answer = list_local_ips();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  Listed direct;
  for (const auto& a : *answer) direct.emplace_back(a.address, a.name);
  EXPECT_EQ(direct, listed(*raw));
  for (const auto& [address, name] : direct) EXPECT_FALSE(address.starts_with("127.")) << address;
}

}  // namespace
}  // namespace tarnwick::system
