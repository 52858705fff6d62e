/*
 * Turns POSIX locale names into hyphenated language tags and builds the desktop's ordered language
 * list from the environment, taking LANGUAGE first and the message locale variables only when that
 * yields nothing.
 */
#include "shell/desktop_languages.hpp"

#include <algorithm>

namespace tarnwick::shell {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string> language_tag_of_locale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: the codeset and the modifier name no language.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag;
  // Splits on '_' or '-'; "start <= size" lets the last part run, and end + 1 then passes the
  // size. "zh_CN" gives "zh", then "CN", so "zh-CN"; "en_" ends in an empty part and gives none.
  for (std::size_t start = 0; start <= locale.size();) {
    const std::size_t end = std::min(locale.find_first_of("_-", start), locale.size());
    const std::string_view part = locale.substr(start, end - start);
    const bool first = start == 0;
    // The first part must be two or three letters, and later parts one to eight letters or digits;
    // an empty name fails here, since its only part is empty.
    const bool fits = first ? part.size() >= 2 && part.size() <= 3 &&
                                  std::all_of(part.begin(), part.end(), is_ascii_alpha)
                            : !part.empty() && part.size() <= 8 &&
                                  std::all_of(part.begin(), part.end(), is_ascii_alnum);
    if (!fits) return std::nullopt;
    if (!first) tag += '-';
    tag += part;
    start = end + 1;
  }
  return tag;
}

std::vector<std::string> desktop_languages(const char* (*getenv)(const char*)) {
  std::vector<std::string> tags;
  if (const char* list = getenv("LANGUAGE")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // Unusable entries and repeats are skipped, so "de:fr:de" gives de, fr.
      if (auto tag = language_tag_of_locale(rest.substr(0, colon));
          tag && std::find(tags.begin(), tags.end(), *tag) == tags.end())
        tags.push_back(std::move(*tag));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (!tags.empty()) return tags;
  }
  // The locale in force for messages: LC_ALL overrides LC_MESSAGES, which overrides LANG, even
  // when the overriding one is the C locale.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (auto tag = language_tag_of_locale(value)) tags.push_back(std::move(*tag));
    // The first variable that is set decides even when it gives no tag, so LC_ALL=C yields an
    // empty list.
    break;
  }
  return tags;
}

}  // namespace tarnwick::shell
