#include <webkit2/webkit2.h>

#include <cstdlib>

#include "shell/desktop_languages.hpp"

namespace tarnwick::shell {

void follow_desktop_languages(WebKitWebContext* context) {
  const std::vector<std::string> tags =
      desktop_languages([](const char* name) -> const char* { return std::getenv(name); });
  // Without a desktop language the engine keeps its own choice.
  if (tags.empty()) return;
  // The engine writes the numbers of its number inputs in the digits of its first language,
  // Eastern Arabic ones in Arabic, say, while the page writes every number in Latin digits.
  // Each language is asked for with Latin digits; the page still reads the language from it.
  std::vector<std::string> latin;
  for (const std::string& tag : tags) latin.push_back(tag + "-u-nu-latn");
  std::vector<const char*> list;
  for (const std::string& tag : latin) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace tarnwick::shell
