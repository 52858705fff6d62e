#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::shell {

// A blob the page made itself (an export file); navigating to one is always a download.
bool is_own_blob(std::string_view uri);

// The file name a download may be saved under: the last piece of the page's suggested name, with
// every folder part and control character taken out, so nothing the page names reaches the
// file system beyond one name inside the folder the user or the program chose.
std::string download_base_name(std::string_view suggested);

// `name` inside `folder` when no such file exists yet, else the first free "stem (n).ext".
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name);

}  // namespace tarnwick::shell
