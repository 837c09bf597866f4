#pragma once
// Helpers for the filter texts and argument lists: every filter text is a fixed template whose
// placeholders {0}, {1}, ... are filled in order; numbers are written by montaro/base/number_text.h.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace montaro_media::timeline::detail {

// The template with each "{n}" replaced by values[n]; anything else is copied as it stands.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size() + 64);
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            size_t j = i + 1;
            size_t index = 0;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
                index = index * 10 + static_cast<size_t>(pattern[j] - '0');
                ++j;
            }
            if (j > i + 1 && j < pattern.size() && pattern[j] == '}' && index < values.size()) {
                out.append(values.begin()[index]);
                i = j + 1;
                continue;
            }
        }
        out.push_back(pattern[i]);
        ++i;
    }
    return out;
}

}  // namespace montaro_media::timeline::detail
