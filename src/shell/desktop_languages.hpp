#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tarnwick::shell {

// The language tag of a locale name: "zh_CN.UTF-8" gives "zh-CN", "sr_RS@latin" gives "sr-RS".
// The C and POSIX locales, and names that are not a language of two or three letters followed by
// subtags of letters and digits, give none.
std::optional<std::string> language_tag_of_locale(std::string_view locale);

// The desktop's languages, most wanted first: the list in LANGUAGE when it names any, else the
// language of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
// getenv is passed in so that tests can give an environment of their own.
std::vector<std::string> desktop_languages(const char* (*getenv)(const char*));

// The web engine reports only the language of the character-type locale, and the C locale when
// that locale is not installed; the page follows the desktop's own list instead, each language
// asked for with Latin digits.
void follow_desktop_languages(WebKitWebContext* context);

}  // namespace tarnwick::shell
