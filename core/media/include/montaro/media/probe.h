#pragma once
// Probing a source with ffprobe: the probed facts of a media file and the `inspect` operation.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The probes of one operation's sources: each file is probed once and its answer reused while
// the file keeps its identity (device, inode, size and modification time), so a file replaced
// or rewritten meanwhile is probed again. Failures are never kept.
class ProbeMemo {
  public:
    Result<Metadata> probe(const std::string& helpers, const Fd& file);

  private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modified_s = 0;
        int64_t modified_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    static std::optional<Identity> identity(const Fd& file);
    std::vector<std::pair<Identity, Metadata>> probed_;
};

// Reads ffprobe's JSON document and checks it (the part of `probe` after the helper run).
Result<Metadata> read_probe(std::string_view json);

// `inspect_video`: probe under MEDIA_WORKER.
Result<Metadata> inspect(const std::string& helpers, const std::string& path);

// "12.345678" -> 12345 ms; nullopt when the text is no usable duration (or is 0).
std::optional<uint64_t> parse_duration(std::string_view text);

}  // namespace montaro_media
