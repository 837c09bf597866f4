#pragma once

#include <cstdint>

#include "domain/video_media.h"

namespace montaro {

// The older journal record: the source (its bookmark already resolved again) and the
// playhead position to seek to.
struct WorkspaceRecord {
    MediaSource source;
    std::int64_t positionMs = 0;

    bool operator==(const WorkspaceRecord&) const = default;
};

}  // namespace montaro
