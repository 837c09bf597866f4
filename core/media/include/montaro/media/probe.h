#pragma once
// Probing a source with ffprobe: the probed facts of a media file and the `inspect` operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "montaro/media/runner.h"

namespace montaro_media {

// Colour tags of the chosen video stream, copied as ffprobe reports them.
struct VideoColor {
    std::optional<std::string> color_range;
    std::optional<std::string> color_space;
    std::optional<std::string> color_transfer;
    std::optional<std::string> color_primaries;
};

struct SampleAspect {
    uint32_t num = 1;
    uint32_t den = 1;
};

struct Metadata {
    std::string video_codec;
    VideoColor color;
    std::optional<std::string> audio_codec;
    std::optional<uint32_t> audio_channels;
    uint64_t duration_ms = 0;    // at least 1
    SampleAspect sample_aspect;  // 1:1 when unknown
    uint32_t width = 0;          // coded size, 1 to 8192 each
    uint32_t height = 0;
    bool rotated = false;  // turned by a quarter turn
};

// Runs ffprobe on `file` (a duplicate of its descriptor; the file stays the caller's).
Result<Metadata> probe(const std::string& helpers, const Fd& file);

// Reads ffprobe's JSON document and checks it (the part of `probe` after the helper run).
Result<Metadata> read_probe(std::string_view json);

// `inspect_video`: probe under MEDIA_WORKER.
Result<Metadata> inspect(const std::string& helpers, const std::string& path);

// "12.345678" -> 12345 ms; nullopt when the text is no usable duration (or is 0).
std::optional<uint64_t> parse_duration(std::string_view text);

}  // namespace montaro_media
