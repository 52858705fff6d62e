#include "system/c_locale.hpp"

namespace tarnwick::system {

locale_t c_locale() {
  // newlocale does not fail for "C".
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace tarnwick::system
