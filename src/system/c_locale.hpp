#pragma once

#include <locale.h>

namespace tarnwick::system {

// The process's one handle on the C locale, for the calls whose texts or number forms would
// otherwise follow the desktop's language. Made on first use and never released: newlocale is
// not free, and the handle is wanted until the end.
locale_t c_locale();

}  // namespace tarnwick::system
