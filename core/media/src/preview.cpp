// One preview frame: a probe, then one seek-and-PNG ffmpeg run on the same open file.

#include "montaro/media/preview.h"

#include "montaro/media/probe.h"

namespace montaro_media {

// The probe and the decode use the same open descriptor, so both see one file even if the path is
// replaced in between.
Result<std::vector<uint8_t>> preview(const std::string& helpers, const std::string& path,
                                     uint64_t position_ms) {
    MONTARO_TRY_ASSIGN(const auto guard, worker());
    MONTARO_TRY_ASSIGN(Fd file, open_source(path));
    MONTARO_TRY_ASSIGN(const Metadata meta, probe(helpers, file));
    // The end itself is refused: with a duration of 5000 ms, 4999 is the last position accepted.
    if (position_ms >= meta.duration_ms) {
        return montaro::fail("Choose a timestamp inside the video.");
    }
    MONTARO_TRY_ASSIGN(Command command, decoder(helpers, std::move(file), position_ms));
    // The min() terms stop enlargement: 1920x1080 becomes 960x540, while 640x360 keeps its size.
    command.add({"-map", "0:V:0", "-an", "-sn", "-dn", "-vf",
                 "scale=w='min(iw,960)':h='min(ih,540)':force_original_aspect_ratio=decrease,"
                 "setsar=1",
                 "-frames:v", "1", "-threads", "1", "-c:v", "png", "-f", "image2pipe", "pipe:1"});
    MONTARO_TRY_ASSIGN(const std::string bytes,
                       capture(std::move(command), kPreviewOutputLimit,
                               "Could not decode a frame at this timestamp."));
    // A run can succeed yet write nothing when no frame follows the seek point.
    if (bytes.empty()) return montaro::fail("No video frame exists at or after this timestamp.");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace montaro_media
