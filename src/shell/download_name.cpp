#include "shell/download_name.hpp"

#include "shell/origin.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tarnwick::shell {

namespace {

constexpr std::string_view kFallbackName = "download";

// C0 controls, DEL and the C1 controls (two bytes in UTF-8: C2 80 to C2 9F).
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string download_base_name(std::string_view suggested) {
  // A backslash is no separator here, but a name made for another system must not smuggle one in.
  const std::size_t cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name = without_controls(suggested);
  if (name.empty() || name == "." || name == "..") return std::string(kFallbackName);
  return name;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name) {
  std::error_code error;
  std::filesystem::path candidate = folder / name;
  if (!std::filesystem::exists(candidate, error) && !error) return candidate;
  // "log.txt" becomes "log (1).txt"; a leading dot starts no extension.
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (unsigned n = 1;; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!std::filesystem::exists(candidate, error) && !error) return candidate;
    // A folder that cannot be read gets the plain name; the save then reports its own failure.
    if (error || n >= 100000) return folder / name;
  }
}

bool is_own_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  uri.remove_prefix(kBlob.size());
  return is_own_origin(uri) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

}  // namespace tarnwick::shell
