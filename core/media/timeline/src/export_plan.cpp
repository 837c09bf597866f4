// The arithmetic of an export's plan and the staging of its overlay pictures.

#include "montaro/media/timeline/export_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media::timeline {
namespace {

using montaro::decimal;
using montaro_timeline::ExportAspect;

using u128 = unsigned __int128;

// Works out an export's frame size, bitrate, segment lengths and progress shares in integer
// arithmetic, and writes the overlay pictures into the workspace. plan_output combines
// output_frame and output_bitrate and decides whether the single clip can be copied. That decision
// selects how segment_duration_us measures a segment, and the resulting length feeds both the
// segment list and the seek position of a transition's background. Only stage_overlays touches the
// disk.
uint64_t clamp64(u128 v) {
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

uint32_t even_up(uint32_t v) {
    return v % 2 == 0 ? v : v + 1;
}

// The first frame boundary of the 30 fps grid at or after `ms`.
u128 grid_frame(uint64_t ms) {
    // Adding 999 rounds the division up: 100 ms gives frame 3 exactly, while 101 ms gives 4,029 /
    // 1000 = 4.
    return (static_cast<u128>(ms) * 30 + 999) / 1000;
}

// Big-endian, as PNG stores its numbers. Each byte is widened first, so shifting a high byte by 24
// does not overflow a signed int.
uint32_t be32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

OutputFrame output_frame(const Metadata& first, std::optional<ExportAspect> aspect) {
    const uint32_t w = first.width;
    const uint32_t h = first.height;
    if (!aspect) {
        // A rotated clip is shown with its sides exchanged, so the stored width becomes the output
        // height.
        const uint32_t width = first.rotated ? h : w;
        const uint32_t height = first.rotated ? w : h;
        return {even_up(width), even_up(height), true};
    }
    // The smallest k for which 32 * k reaches the longer side, giving an exact 16:9 or 9:16 frame
    // with even sides. 1,920 gives 60 and 1920x1080; 1,000 gives 32 and 1024x576.
    const uint32_t k = (std::max(w, h) + 31) / 32;
    OutputFrame frame;
    if (*aspect == ExportAspect::landscape) {
        frame.width = 32 * k;
        frame.height = 18 * k;
    } else {
        frame.width = 18 * k;
        frame.height = 32 * k;
    }
    // Rotation or non-square pixels rule this out even when the numbers match, because the picture
    // would still have to be redrawn.
    frame.same_size = !first.rotated && first.sample_aspect.num == first.sample_aspect.den &&
                      frame.width == w && frame.height == h;
    return frame;
}

// A chosen rate is used unclamped. Otherwise it is 5 bits per pixel within the limits: 1280x720
// gives 4,608,000, while 320x180 gives 288,000 and is raised to 1,000,000.
uint64_t output_bitrate(std::optional<uint64_t> chosen, uint32_t width, uint32_t height) {
    if (chosen) return *chosen;
    const uint64_t bits = 5ull * width * height;
    return std::clamp<uint64_t>(bits, 1'000'000, 10'400'000);
}

uint64_t source_bitrate(std::optional<uint64_t> size_bytes, uint64_t duration_ms) {
    // An unknown or overflowing size answers the highest rate, which keeps plan_output from
    // choosing a copy on a guess.
    if (!size_bytes || *size_bytes > UINT64_MAX / 8000) return UINT64_MAX;
    // Bytes times 8 bits times 1000 ms per second: 3,000,000 bytes over 4,000 ms is 6,000,000 bits
    // per second.
    return *size_bytes * 8000 / std::max<uint64_t>(duration_ms, 1);
}

VideoOutput plan_output(const montaro_timeline::Project& project, const Metadata& first,
                        uint64_t first_source_bitrate) {
    const auto aspect = project.export_aspect ? project.export_aspect : project.first_import_aspect;
    const OutputFrame frame = output_frame(first, aspect);
    VideoOutput output;
    output.color = first.color;
    output.width = frame.width;
    output.height = frame.height;
    output.bitrate = output_bitrate(project.export_video_bitrate, frame.width, frame.height);
    const auto& codec = first.video_codec;
    // Copying is possible only for one untrimmed clip that needs no drawing, scaling or lower
    // bitrate. A single failed condition means a full render.
    output.copy = project.clips.size() == 1 && project.overlays.empty() &&
                  project.clips[0].in_ms == 0 && project.clips[0].out_ms == first.duration_ms &&
                  (codec == "h264" || codec == "hevc" || codec == "mpeg4") && frame.same_size &&
                  first_source_bitrate <= output.bitrate;
    // choose_output sets this later, when a further clip has another transfer class than the
    // first.
    output.convert = false;
    return output;
}

uint64_t segment_duration_us(uint64_t start_ms, uint64_t length_ms, bool copy) {
    if (copy) return clamp64(static_cast<u128>(length_ms) * 1000);
    // Both ends are rounded on the timeline's grid, not the length alone, so rounding does not add
    // up over the clips. Two clips of 101 ms get 4 and 3 frames, together the 7 that 202 ms needs.
    // The sum is kept in 128 bits, which is why grid_frame cannot take it.
    const u128 end = static_cast<u128>(start_ms) + length_ms;
    const u128 end_frame = (end * 30 + 999) / 1000;
    const u128 frames = end_frame - grid_frame(start_ms);
    return clamp64(frames * 1'000'000 / 30);
}

// The name must match the one render_segments gives the file. The duration line tells the concat
// reader where the next segment starts.
std::string segment_list_entry(size_t index, uint64_t duration_us) {
    return "file 'segment-" + decimal(index) + ".mov'\nduration " + duration_text(duration_us) + "\n";
}

std::optional<TransitionBackground> next_background(const montaro_timeline::Clip& clip,
                                                    bool another_follows,
                                                    const std::string& segment_path,
                                                    uint64_t duration_us) {
    if (clip.transition_out == Transition::cut || !another_follows) return std::nullopt;
    // One frame at 30 fps rounded up, so the seek lands on the segment's last frame.
    const uint64_t seek = duration_us > 33'334 ? duration_us - 33'334 : 0;
    return TransitionBackground{segment_path, duration_text(seek), clip.transition_out};
}

ProgressSpan clip_span(uint64_t start_ms, uint64_t end_ms, uint64_t total_ms) {
    const u128 t = std::max<uint64_t>(total_ms, 1);
    auto percent = [&](uint64_t ms) {
        // Clips take 0 to 80 percent and the audio tracks go on from 80. A clip from 15,000 to
        // 30,000 of 60,000 ms spans 20 to 40.
        return static_cast<uint8_t>(std::min<u128>(static_cast<u128>(ms) * 80 / t, 80));
    };
    return ProgressSpan{true, end_ms - start_ms, percent(start_ms), percent(end_ms)};
}

Result<std::vector<RenderOverlay>> stage_overlays(
    const std::vector<montaro_timeline::Overlay>& overlays, const std::string& workspace) {
    std::vector<RenderOverlay> staged;
    staged.reserve(overlays.size());
    for (size_t i = 0; i < overlays.size(); ++i) {
        MONTARO_TRY_ASSIGN(const auto bytes, overlays[i].png_bytes());
        std::string path = montaro::join_path(workspace, "overlay-" + decimal(i) + ".png");
        Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file.valid()) return montaro::fail(std::string(kOverlayStagingFailed));
        const int written = montaro_timeline::durable::write_all(file.get(), bytes.data(),
                                                                 bytes.size());
        // Closed before either result is judged, as a write error may be reported only by close.
        const int closed = file.close();
        if (written != 0 || closed != 0) return montaro::fail(std::string(kOverlayStagingFailed));
        // png_bytes has checked the IHDR header, so both sides are at least 1.
        const double width = be32(bytes.data() + 16);
        // The 8-byte signature and the chunk's length and type fields put the width at byte 16 and
        // the height at byte 20.
        const double height = be32(bytes.data() + 20);
        // Keeps a pointer into `overlays`, so that vector must outlive the staged list and must
        // not be resized meanwhile.
        staged.push_back(RenderOverlay{std::move(path), &overlays[i], width / height});
    }
    return staged;
}

}  // namespace montaro_media::timeline
