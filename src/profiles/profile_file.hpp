#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::profiles {

// The file's bytes; none when the file does not exist (ENOENT, ENOTDIR). Any other failure,
// including one to read the file's status, is the system's error text, so a caller never takes an
// unreadable file for an empty one.
std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path);

// Replaces the file's content as one step: a temporary file (mode 0600) in the same folder,
// written, flushed to disk and renamed over the old one. A failure leaves the old file as it was.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view content);

}  // namespace tarnwick::profiles
