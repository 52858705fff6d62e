/*
 * Checks config_home against a table of cases. An absolute XDG value is used as given. A relative,
 * empty or missing XDG value falls back to the home directory plus .config. An empty or missing
 * home falls back to the home that getpwuid reports for the current user. An expected text
 * starting with <db> has that prefix replaced by this home.
 */
#include "profiles/config_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tarnwick::profiles {
namespace {

std::string password_database_home() {
  const passwd* entry = getpwuid(getuid());
  // With no entry for the user the result is empty, so a <db> case then expects just /.config.
  return entry != nullptr ? entry->pw_dir : "";
}

struct DirCase {
  const char* label;
  std::optional<std::string_view> xdg;
  std::optional<std::string_view> home;
  std::string expected;  // "<db>" stands for the password database's home
};

class ConfigHome : public ::testing::TestWithParam<DirCase> {};

TEST_P(ConfigHome, FollowsTheDirectoryRules) {
  std::string expected = GetParam().expected;
  if (expected.starts_with("<db>")) expected = password_database_home() + expected.substr(4);
  auto home = config_home(GetParam().xdg, GetParam().home);
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->string(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigHome,
    ::testing::Values(
        DirCase{"absolute_xdg_wins", "/x/cfg", "/home/u", "/x/cfg"},
        DirCase{"relative_xdg_ignored", "cfg", "/home/u", "/home/u/.config"},
        DirCase{"empty_xdg_ignored", "", "/home/u", "/home/u/.config"},
        DirCase{"no_xdg", std::nullopt, "/home/u", "/home/u/.config"},
        DirCase{"empty_home_uses_password_database", std::nullopt, "", "<db>/.config"},
        DirCase{"no_home_uses_password_database", "rel", std::nullopt, "<db>/.config"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnwick::profiles
