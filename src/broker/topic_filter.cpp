#include "broker/topic_filter.hpp"

namespace tarnwick::broker {

namespace {

// Cuts the next level off `rest`; `rest` becomes null-data once the last level was taken, which
// is how an empty text still counts as one (empty) level.
std::string_view next_level(std::string_view& rest, bool& more) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    std::string_view level = rest;
    more = false;
    rest = {};
    return level;
  }
  std::string_view level = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return level;
}

}  // namespace

bool topic_matches(std::string_view filter, std::string_view topic) {
  // Walks both texts in place: this runs for every subscription of every publication under the
  // broker lock, so it must not allocate.
  bool filter_more = true;
  bool topic_more = true;
  while (filter_more) {
    const std::string_view level = next_level(filter, filter_more);
    if (level == "#") return !filter_more;
    if (!topic_more) return false;
    const std::string_view topic_level = next_level(topic, topic_more);
    if (level != "+" && level != topic_level) return false;
  }
  return !topic_more;
}

}  // namespace tarnwick::broker
