#pragma once
// The records that the steps of one timeline export hand to each other: the common output
// format of every segment, the staged overlay pictures, what an incoming transition blends
// over, the duration text of a segment and the render's temporary-disk budget.

#include <cstdint>
#include <string>
#include <string_view>

#include "montaro/media/export.h"
#include "montaro/media/probe.h"
#include "montaro/timeline/project.h"

namespace montaro_media::timeline {

using montaro_media::Export;
using montaro_timeline::Transition;

// True for the two HDR transfers, "smpte2084" (PQ) and "arib-std-b67" (HLG).
bool is_hdr_transfer(std::string_view transfer);

// The video format that every segment of one export is written in.
struct VideoOutput {
    VideoColor color;      // colour tags the segments are written with
    uint64_t bitrate = 0;  // target video bitrate, bits per second
    uint32_t width = 0;    // output frame width in pixels
    uint32_t height = 0;   // output frame height in pixels
    bool copy = false;     // the single clip's video stream is copied unchanged
    bool convert = false;  // every clip's colours are converted to BT.709 on the way in

    // An output whose transfer tag is an HDR transfer; every other output is SDR.
    bool hdr() const;

    // The video filter chain of one clip: fit and centre the picture in the output frame at
    // 30 fps, converting its colours when `convert` is set. Defined with the clip segments.
    std::string filters(const VideoColor& source) const;

    // The filter text that makes the incoming picture of a transition partly transparent,
    // moved, turned, zoomed or tinted during the first `window` seconds (three decimals) of
    // the segment. `kind` is never cut. Defined with the transition effects.
    std::string transition(Transition kind, std::string_view window) const;
};

// Two probed videos are of one transfer class when both are SDR (any tag that is not an HDR
// transfer, or none) or both carry the same HDR transfer.
bool same_transfer_class(const VideoColor& a, const VideoColor& b);

// One project overlay staged as a PNG file in the render workspace.
struct RenderOverlay {
    std::string path;                                    // the written PNG
    const montaro_timeline::Overlay* overlay = nullptr;  // owned by the project
    double aspect = 1.0;                                 // PNG width / height
};

// What the next clip's incoming transition blends over: the last frame of the previous
// segment.
struct TransitionBackground {
    std::string path;                          // the previous segment
    std::string seek;                          // duration text of that segment's last frame
    Transition kind = Transition::fade_black;  // the previous clip's transition_out, never cut
};

// A duration in microseconds as whole seconds, a point and exactly six digits of
// microseconds ("0.133333" for 133,333 us). Used for "-t" of a segment, the "duration" lines
// of the segment list and the `seek` of a TransitionBackground.
std::string duration_text(uint64_t microseconds);

// The render workspace of one export may hold at most 16 GiB of kept segments and tracks.
inline constexpr uint64_t kRenderBudgetBytes = 17'179'869'184;

// The bytes of the budget that are left after `used` (0 when `used` exceeds it).
inline uint64_t budget_left(uint64_t used) {
    return used >= kRenderBudgetBytes ? 0 : kRenderBudgetBytes - used;
}

// Adds a kept file's size to `used`, saturating at the largest 64-bit value.
inline uint64_t add_used(uint64_t used, uint64_t size) {
    return size > UINT64_MAX - used ? UINT64_MAX : used + size;
}

}  // namespace montaro_media::timeline
