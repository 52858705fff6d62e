#include "system/os_error.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <clocale>
#include <cstring>

namespace tarnwick::system {

std::string os_error_text(int error_number) {
  // One C locale for the whole process; newlocale is not free and the handle is never released.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return fmt::format("{} (os error {})", strerror_l(error_number, c_locale), error_number);
}

}  // namespace tarnwick::system
