#include "montaro/timeline/text.h"

#include <simdjson.h>

namespace montaro_timeline::text {
namespace {

inline unsigned char byte(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// The length of the White_Space character that starts at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
    const size_t left = s.size() - i;
    const unsigned char b0 = byte(s, i);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (b0 == 0xC2 && left >= 2) {
        const unsigned char b1 = byte(s, i + 1);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    const unsigned char b1 = byte(s, i + 1);
    const unsigned char b2 = byte(s, i + 2);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;    // U+205F
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// The length of the White_Space character that ends just before s[end], or 0. In valid UTF-8
// a character's last bytes are never the start of another, so matching the tail is enough.
size_t white_space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        const unsigned char b = byte(s, start);
        if ((b & 0xC0) == 0x80) continue;  // still inside the character
        return white_space_at(s.substr(0, end), start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    return simdjson::validate_utf8(s.data(), s.size());
}

std::string_view trim_white_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        const size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

}  // namespace montaro_timeline::text
