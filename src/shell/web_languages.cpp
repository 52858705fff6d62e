#include <webkit2/webkit2.h>

#include <cstdlib>

#include "shell/desktop_languages.hpp"

namespace tarnwick::shell {

void follow_desktop_languages(WebKitWebContext* context) {
  const std::vector<std::string> tags =
      desktop_languages([](const char* name) -> const char* { return std::getenv(name); });
  // Without a desktop language the engine keeps its own choice.
  if (tags.empty()) return;
  std::vector<const char*> list;
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace tarnwick::shell
