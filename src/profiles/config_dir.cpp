/*
 * Finds the user's configuration directory. It tries an absolute XDG_CONFIG_HOME first, then HOME,
 * then the password-database entry for the real user id, and returns an error text when all three
 * fail. config_home takes the environment values as arguments so it can be called with chosen
 * values, while config_home_from_environment passes in the process's own.
 */
#include "profiles/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick::profiles {

namespace {

std::optional<std::string> home_from_password_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, and a 16384-byte buffer is used in that
  // case.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The lookup counts as failed on an error, on a missing entry for the uid, or on an empty home
  // field, and the caller then reports the error text.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  // Only an unset variable becomes nullopt; a set but empty one comes back as an empty view.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_home(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home) {
  // A relative or empty XDG_CONFIG_HOME is ignored and falls through to HOME.
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/')
    return std::filesystem::path(*xdg_config_home);
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config";
  if (auto from_database = home_from_password_database())
    return std::filesystem::path(*from_database) / ".config";
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> config_home_from_environment() {
  return config_home(environment("XDG_CONFIG_HOME"), environment("HOME"));
}

}  // namespace tarnwick::profiles
