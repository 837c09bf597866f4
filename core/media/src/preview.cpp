// One preview frame: a probe, then one seek-and-PNG ffmpeg run on the same open file.

#include "montaro/media/preview.h"

#include "montaro/media/probe.h"

namespace montaro_media {

Result<std::vector<uint8_t>> preview(const std::string& helpers, const std::string& path,
                                     uint64_t position_ms) {
    auto guard = worker();
    if (!guard) return montaro::fail(guard.error());
    auto file = open_source(path);
    if (!file) return montaro::fail(file.error());
    auto meta = probe(helpers, *file);
    if (!meta) return montaro::fail(meta.error());
    if (position_ms >= meta->duration_ms) {
        return montaro::fail("Choose a timestamp inside the video.");
    }
    auto command = decoder(helpers, std::move(*file), position_ms);
    if (!command) return montaro::fail(command.error());
    command->add({"-map", "0:V:0", "-an", "-sn", "-dn", "-vf",
                  "scale=w='min(iw,960)':h='min(ih,540)':force_original_aspect_ratio=decrease,"
                  "setsar=1",
                  "-frames:v", "1", "-threads", "1", "-c:v", "png", "-f", "image2pipe", "pipe:1"});
    auto bytes = capture(std::move(*command), kPreviewOutputLimit,
                         "Could not decode a frame at this timestamp.");
    if (!bytes) return montaro::fail(bytes.error());
    if (bytes->empty()) return montaro::fail("No video frame exists at or after this timestamp.");
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace montaro_media
