/*
 * Checks MQTT topic filters level by level, splitting at each slash, and checks topic names by a
 * plain scan for the two wildcard characters.
 */
#include "protocol/mqtt/topic_check.hpp"

namespace tarnwick::mqtt_client {

bool is_valid_filter(std::string_view filter) {
  if (filter.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = filter.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view level =
        filter.substr(start, last ? std::string_view::npos : slash - start);
    if (level.find_first_of("+#") != std::string_view::npos) {
      if (level.size() != 1) return false;
      // A wildcard must fill its whole level, and "#" must also be the final one: "a/#" and
      // "a/+/b" pass, "a/#/b" and "a+" fail.
      if (level == "#" && !last) return false;
    }
    if (last) return true;
    start = slash + 1;
  }
}

bool is_valid_topic(std::string_view topic) {
  return topic.find_first_of("+#") == std::string_view::npos;
}

}  // namespace tarnwick::mqtt_client
