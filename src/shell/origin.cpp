#include "shell/origin.hpp"

namespace tarnwick::shell {

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

}  // namespace tarnwick::shell
