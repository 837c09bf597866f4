#pragma once
// Reading the first video track's length and codec from the header of a QuickTime/MP4 file
// that our own ffmpeg helper wrote, in process, instead of starting ffprobe for it.

#include <cstdint>
#include <optional>
#include <string>

#include "montaro/base/fd.h"

namespace montaro_media {

struct MovieVideo {
    uint64_t duration_ms = 0;  // at least 1, the value `probe` answers for the same file
    std::string codec;         // "h264" or "hevc", the name `probe` answers
};

// The first video track of `file` (read with pread; the file offset is left alone) as `probe`
// would report it. Nullopt for every file whose structure this reader does not follow or that is
// not the plain case (no such track, another codec, edits beyond one span, any impossible size):
// the caller probes that file with ffprobe instead.
std::optional<MovieVideo> read_movie_video(const montaro::Fd& file);

}  // namespace montaro_media
