/*
 * Formats an errno value with its C-locale message, so the text stays the same whatever the
 * desktop language.
 */
#include "system/os_error.hpp"

#include "system/c_locale.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <clocale>
#include <cstring>

namespace tarnwick::system {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", strerror_l(error_number, c_locale()), error_number);
}

}  // namespace tarnwick::system
