#pragma once

#include <string_view>

namespace tarnwick::mqtt_client {

// A topic filter: not empty; "#" only as the whole last level; "+" only as a whole level.
bool is_valid_filter(std::string_view filter);

// A topic name to publish to: no "+" or "#" anywhere. Emptiness is the caller's test.
bool is_valid_topic(std::string_view topic);

}  // namespace tarnwick::mqtt_client
