#pragma once
// A five-second MP4 excerpt of one source video, written next to its destination under a
// temporary name, probed, flushed and published without replacing anything.

#include <cstdint>
#include <string>
#include <string_view>

#include "montaro/media/export.h"
#include "montaro/media/runner.h"

namespace montaro_media {

inline constexpr std::string_view kSampleExists =
    "A sample with this name already exists. Choose another folder or timestamp.";

// Writes "<stem>-sample-<position_ms>ms.mp4" into `folder`, starting at `position_ms` of
// `source`, under MEDIA_WORKER. Nothing but the finished sample is ever left in the folder.
Result<Export> export_sample(const std::string& helpers, const std::string& source,
                             const std::string& folder, uint64_t position_ms);

// The sample's file name: the source's file name without its last extension (a leading full
// stop starts no extension; "video" when the path has no usable name or the stem is not
// UTF-8), "-sample-", the position in ms, "ms.mp4".
std::string sample_file_name(std::string_view source, uint64_t position_ms);

}  // namespace montaro_media
