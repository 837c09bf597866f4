#pragma once
// UTF-8 text helpers shared by the project rules, project files and edits.

#include <string_view>

namespace montaro_timeline::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// The text without leading and trailing characters of the Unicode White_Space property.
// The text is assumed to be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace montaro_timeline::text
