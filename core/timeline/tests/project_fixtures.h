/*
 * Builds the sample values that the tests start from, each one acceptable to the project rules as
 * it stands when given sensible arguments. Image data flows from put_be32 through png_file to
 * base64, and png_text joins these steps so that overlay() carries a readable header. The clip and
 * track builders take their sources from media(), which leaves the bookmark unset. Tests change
 * one field of a fresh value, and nothing is shared between calls.
 */
#pragma once
// Small builders shared by the project document, rules and parse tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/timeline/project.h"

namespace montaro_timeline::fixtures {

inline std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over gives two characters and two pads, so 46 bytes become 15 full groups and
    // a last group ending in "==".
    if (bytes.size() - i == 1) {
        const uint32_t v = uint32_t{bytes[i]} << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The 24 bytes that open a PNG file (signature, IHDR length and tag, width, height) followed by
// `extra` further bytes. 46 bytes in all by default, so the base64 text ends in "==".
inline std::vector<uint8_t> png_file(uint32_t width, uint32_t height, size_t extra = 22) {
    std::vector<uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    put_be32(b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    put_be32(b, width);
    put_be32(b, height);
    for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(i * 7));
    return b;
}

inline std::string png_text(uint32_t width = 64, uint32_t height = 32, size_t extra = 22) {
    return base64(png_file(width, height, extra));
}

inline Source media(std::string path = "/videos/a.mp4", std::string name = "a.mp4") {
    return Source{std::move(path), std::move(name), std::nullopt};
}

inline Clip clip(uint64_t in_ms, uint64_t out_ms, uint64_t length_ms = 0) {
    Clip c;
    c.source = media();
    // A length of 0 means "as long as out_ms", so clip(0, 1000) ends exactly at the end of its
    // source. A clip with a true length of 0 has to be set by hand.
    c.length_ms = length_ms == 0 ? out_ms : length_ms;
    c.in_ms = in_ms;
    c.out_ms = out_ms;
    return c;
}

inline Overlay overlay() {
    Overlay o;
    o.kind = OverlayKind::title;
    o.label = "Hello";
    o.png = png_text();
    o.start_ms = 0;
    o.end_ms = 1000;
    o.x = 50;
    o.y = 50;
    o.width = 40;
    return o;
}

inline AudioTrack track(bool imported = true) {
    AudioTrack t;
    t.source = media("/music/song.m4a", "song.m4a");
    // Without a range the track counts as imported and falls under the limit of eight; with one it
    // only counts towards the overall limit.
    if (!imported) t.source_range = AudioRange{0, 1000};
    return t;
}

}  // namespace montaro_timeline::fixtures
