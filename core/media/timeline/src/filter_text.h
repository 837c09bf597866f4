#pragma once
// Helpers for the filter texts and argument lists: every filter text is a fixed template whose
// placeholders {0}, {1}, ... are filled in order, and every number is written without locale.

#include <charconv>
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

inline std::string dec(uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

inline std::string dec_signed(int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// The shortest decimal form that reads back as the same 64-bit float ("0.85", "-0.82", "0").
inline std::string shortest(double value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

}  // namespace montaro_media::timeline::detail
