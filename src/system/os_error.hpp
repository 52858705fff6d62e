#pragma once

#include <string>

namespace tarnwick::system {

// "{description} (os error {n})" with the C locale's description, so the text does not change
// with the desktop's language.
std::string os_error_text(int error_number);

}  // namespace tarnwick::system
