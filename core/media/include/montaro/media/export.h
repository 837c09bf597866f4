#pragma once
// The answer of a finished export: the timeline export and the sample export both return it.

#include <chrono>
#include <cstdint>
#include <string>

namespace montaro_media {

struct Export {
    std::string path;         // the published MP4 file
    std::string codec;        // video codec name reported by probing the written file
    uint64_t size_bytes = 0;  // size of the published file
    uint64_t elapsed_ms = 0;  // wall-clock time the export took
};

// Whole milliseconds of a measured time, saturating at the largest 64-bit value; a negative
// time (a clock that went backwards) counts as 0.
uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed);

}  // namespace montaro_media
