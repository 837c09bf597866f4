#pragma once
// The whole timeline exported as one MP4: every clip becomes a segment of one common format,
// every audible audio track a WAV, and one last run joins and mixes them into a temporary MP4
// next to the destination, which is checked, flushed and published without replacing.
//
// The arithmetic of the plan (output size, bitrate, copy mode, segment durations on the 30 fps
// grid, progress shares) is kept in pure functions; `export_timeline` runs the whole export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/media/export.h"
#include "montaro/media/probe.h"
#include "montaro/media/proxy.h"
#include "montaro/media/timeline/progress.h"
#include "montaro/media/timeline/records.h"
#include "montaro/timeline/project.h"

namespace montaro_media::timeline {

inline constexpr std::string_view kNoClips = "Add a clip before exporting.";
inline constexpr std::string_view kDestinationExists =
    "That video already exists. Rename the video or choose another folder.";
inline constexpr std::string_view kRenderCacheFailed = "Could not create the render cache.";
inline constexpr std::string_view kWorkspaceFailed = "Could not create the render workspace.";
inline constexpr std::string_view kOverlayStagingFailed = "Could not stage the overlay image.";
inline constexpr std::string_view kListCreateFailed = "Could not create the render list.";
inline constexpr std::string_view kSegmentTooShort =
    "A clip rendered shorter than its requested timeline range.";
inline constexpr std::string_view kRenderUninspectable = "Could not inspect the render.";
inline constexpr std::string_view kListWriteFailed = "Could not write the render list.";
inline constexpr std::string_view kOutputCreateFailed =
    "Could not create the export file in the selected folder.";
inline constexpr std::string_view kOutputOpenFailed = "Could not open the export file.";
inline constexpr std::string_view kVerifyFailed = "Could not verify the export.";
inline constexpr std::string_view kDurationDiffers = "The MP4 duration differs from the timeline.";
inline constexpr std::string_view kVerifySizeFailed = "Could not verify the export size.";
inline constexpr std::string_view kFlushFailed = "Could not flush the export.";
inline constexpr std::string_view kPublishFailed =
    "Could not publish the export. Check whether the file already exists.";

// The output frame from the first clip's coded size: a 16:9 or 9:16 frame of 32k x 18k with
// k = ceil(max(w, h) / 32), or without an aspect the first clip's display size made even.
struct OutputFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    bool same_size = false;  // the first clip already is this frame, pixel for pixel
};
OutputFrame output_frame(const Metadata& first,
                         std::optional<montaro_timeline::ExportAspect> aspect);

// The chosen bitrate unchanged, else 5 bits per pixel, kept within 1,000,000 and 10,400,000.
uint64_t output_bitrate(std::optional<uint64_t> chosen, uint32_t width, uint32_t height);

// The first source's bitrate from its size in bytes; the largest value when the size is
// unknown or too large to compute with.
uint64_t source_bitrate(std::optional<uint64_t> size_bytes, uint64_t duration_ms);

// The common output of all segments from the first clip's probe and source bitrate: frame,
// bitrate, copy mode and the first clip's colours (a conversion is decided later).
VideoOutput plan_output(const montaro_timeline::Project& project, const Metadata& first,
                        uint64_t first_source_bitrate);

// A segment's duration in microseconds: in copy mode the clip's own length, otherwise whole
// frames of a 30 fps grid laid over the timeline, so every boundary falls on a frame.
uint64_t segment_duration_us(uint64_t start_ms, uint64_t length_ms, bool copy);

// The two lines of segment `index` in the segment list.
std::string segment_list_entry(size_t index, uint64_t duration_us);

// What the next clip blends over when `clip` ends with a transition and another clip follows.
std::optional<TransitionBackground> next_background(const montaro_timeline::Clip& clip,
                                                    bool another_follows,
                                                    const std::string& segment_path,
                                                    uint64_t duration_us);

// A clip's share of the progress byte: 0 to 80 over the timeline, by timeline length.
ProgressSpan clip_span(uint64_t start_ms, uint64_t end_ms, uint64_t total_ms);

// Writes every overlay's PNG to workspace/"overlay-{i}.png" and reads its aspect from the
// header. The first failure ends the staging.
Result<std::vector<RenderOverlay>> stage_overlays(
    const std::vector<montaro_timeline::Overlay>& overlays, const std::string& workspace);

// Exports the project into `output_folder`/`Project::export_filename`, working in a new
// workspace inside `render_folder`. Answers the published export, nullopt when the job was
// cancelled, or one English sentence. Whatever the outcome, the workspace and the temporary
// output are gone afterwards and nothing exists under the final name unless it was published.
Result<std::optional<Export>> export_timeline(const std::string& helpers,
                                              const montaro_timeline::Project& project,
                                              const std::string& render_folder,
                                              const std::string& output_folder, proxy::Job& job);

namespace testing {
// Replaces the 16 GiB temporary-disk budget of an export (0 restores it), so the budget
// checks can be reached with small media.
void set_render_budget(uint64_t bytes);
}  // namespace testing

}  // namespace montaro_media::timeline
