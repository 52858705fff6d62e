#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::profiles {

// The user's configuration directory: XDG_CONFIG_HOME when it holds an absolute path, else
// ".config" under the home directory (HOME when set and not empty, else the home directory of the
// user's entry in the password database).
std::expected<std::filesystem::path, std::string> config_home(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home);

// The same, read from this process's environment.
std::expected<std::filesystem::path, std::string> config_home_from_environment();

// The application's own folder inside it.
inline constexpr std::string_view kAppIdentifier = "com.quillmoor.app";

}  // namespace tarnwick::profiles
