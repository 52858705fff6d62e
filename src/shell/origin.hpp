#pragma once

#include <string_view>

namespace tarnwick::shell {

// The private origin the page is served from; only it may be shown and call the backend.
inline constexpr std::string_view kOrigin = "tarnwick://localhost";

// True for the origin itself and every path under it; false for any other scheme, host or port.
bool is_own_origin(std::string_view uri);

}  // namespace tarnwick::shell
