#pragma once

#include <string>
#include <string_view>

namespace tarnwick::system {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (so "\xE2\x82" gives one U+FFFD and "\xFF\xFF" two).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property, U+3000 included) at both ends of a valid
// UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tarnwick::system
