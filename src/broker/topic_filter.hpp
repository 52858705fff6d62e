#pragma once

#include <string_view>

namespace tarnwick::broker {

// Level-by-level matching of a subscription filter against a published topic. Topics starting
// with "$" get no special treatment, wildcard characters inside a topic are ordinary characters,
// and a "#" before the filter's last level makes the filter match nothing instead of refusing it.
bool topic_matches(std::string_view filter, std::string_view topic);

}  // namespace tarnwick::broker
