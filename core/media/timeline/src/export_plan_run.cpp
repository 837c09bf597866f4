// Running a whole timeline export: segments, tracks, mux, checks and publication.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "filter_text.h"
#include "montaro/media/timeline/audio_mix.h"
#include "montaro/media/timeline/export_plan.h"
#include "montaro/media/timeline/segment.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media::timeline {
namespace {

namespace durable = montaro_timeline::durable;
using detail::dec;

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kSegmentTolerance = 34;  // ms a segment may differ from its request
constexpr uint64_t kOutputTolerance = 35;   // ms the MP4 must come closer than

std::atomic<uint64_t> g_budget{kRenderBudgetBytes};

montaro::Error message(std::string_view text) {
    return montaro::fail(std::string(text));
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

uint64_t distance(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

std::optional<uint64_t> handle_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// The render workspace, removed with everything in it on every way out.
struct Workspace {
    std::string path;
    ~Workspace() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The temporary output in the destination folder, removed unless it was published.
struct TemporaryOutput {
    durable::TempFile file;
    bool published = false;
    ~TemporaryOutput() {
        if (!published) durable::discard(file);
    }
};

// The segment list, closed on every way out.
struct ListFile {
    Fd fd;
};

// Creates "render-" and six random letters and digits inside `folder`.
std::optional<std::string> make_workspace(const std::string& folder) {
    std::string pattern = join(folder, "render-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return pattern;
}

VideoColor bt709() {
    return VideoColor{"tv", "bt709", "bt709", "bt709"};
}

}  // namespace

namespace testing {
void set_render_budget(uint64_t bytes) {
    g_budget.store(bytes == 0 ? kRenderBudgetBytes : bytes, std::memory_order_relaxed);
}
}  // namespace testing

Result<std::optional<Export>> export_timeline(const std::string& helpers,
                                              const montaro_timeline::Project& project,
                                              const std::string& render_folder,
                                              const std::string& output_folder, proxy::Job& job) {
    using Answer = std::optional<Export>;
    auto lock = worker();
    if (!lock.ok()) return montaro::fail(lock.error());
    if (project.clips.empty()) return message(kNoClips);
    const auto started = std::chrono::steady_clock::now();
    const uint64_t budget = g_budget.load(std::memory_order_relaxed);

    // The first clip decides the output format.
    VideoOutput output;
    Metadata first;
    {
        auto source = open_source(project.clips[0].source.path);
        if (!source.ok()) return montaro::fail(source.error());
        const auto size = handle_size(source->get());
        auto probed = probe(helpers, *source);
        if (!probed.ok()) return montaro::fail(probed.error());
        first = std::move(*probed);
        output = plan_output(project, first, source_bitrate(size, first.duration_ms));
    }
    // Clips of another transfer class than the first make the whole export SDR BT.709.
    for (size_t i = 1; i < project.clips.size(); ++i) {
        if (job.state() == proxy::Job::kCancelled) return Answer();
        auto source = open_source(project.clips[i].source.path);
        if (!source.ok()) return montaro::fail(source.error());
        auto probed = probe(helpers, *source);
        if (!probed.ok()) return montaro::fail(probed.error());
        if (!same_transfer_class(probed->color, first.color)) {
            output.convert = true;
            output.color = bt709();
            break;
        }
    }

    const uint64_t total = project.duration();
    const std::string destination = join(output_folder, project.export_filename());
    struct stat existing;
    if (::stat(destination.c_str(), &existing) == 0) return message(kDestinationExists);

    if (durable::make_folders(render_folder) != 0) return message(kRenderCacheFailed);
    Workspace workspace;
    if (auto made = make_workspace(render_folder)) {
        workspace.path = std::move(*made);
    } else {
        return message(kWorkspaceFailed);
    }
    auto overlays = stage_overlays(project.overlays, workspace.path);
    if (!overlays.ok()) return montaro::fail(overlays.error());

    const std::string list_path = join(workspace.path, "segments.txt");
    ListFile list;
    list.fd = Fd(::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!list.fd.valid()) return message(kListCreateFailed);

    uint64_t used = 0;
    uint64_t start = 0;
    std::optional<TransitionBackground> background;
    for (size_t i = 0; i < project.clips.size(); ++i) {
        const auto& clip = project.clips[i];
        if (job.state() == proxy::Job::kCancelled) return Answer();
        const uint64_t length = clip.out_ms > clip.in_ms ? clip.out_ms - clip.in_ms : 0;
        const uint64_t end = start + length;
        const uint64_t duration = segment_duration_us(start, length, output.copy);

        std::vector<RenderOverlay> clip_overlays;
        for (const auto& staged : *overlays) {
            if (staged.overlay->start_ms < end && staged.overlay->end_ms > start) {
                clip_overlays.push_back(staged);
            }
        }
        const uint64_t left = used >= budget ? 0 : budget - used;
        if (left < kMiB) return message(kBudgetExceeded);

        const std::string segment = join(workspace.path, "segment-" + dec(i) + ".mov");
        auto rendered =
            render_clip(helpers, clip, output, segment, duration_text(duration), left, background,
                        start, clip_overlays, clip_span(start, end, total), job);
        if (!rendered.ok()) return montaro::fail(rendered.error());
        if (!*rendered) return Answer();
        background = next_background(clip, i + 1 < project.clips.size(), segment, duration);

        auto written = open_source(segment);
        if (!written.ok()) return montaro::fail(written.error());
        auto probed = probe(helpers, *written);
        if (!probed.ok()) return montaro::fail(probed.error());
        if (distance(probed->duration_ms, duration / 1000) > kSegmentTolerance) {
            return message(kSegmentTooShort);
        }
        const auto size = handle_size(written->get());
        if (!size) return message(kRenderUninspectable);
        used = add_used(used, *size);

        const std::string lines = segment_list_entry(i, duration);
        if (durable::write_all(list.fd.get(), lines.data(), lines.size()) != 0) {
            return message(kListWriteFailed);
        }
        start = end;
    }
    list.fd.reset();

    auto mix = render_audio_tracks(helpers, project, workspace.path, budget, used, job);
    if (!mix.ok()) return montaro::fail(mix.error());
    if (!mix->has_value()) return Answer();

    TemporaryOutput temp;
    if (durable::create_temp(output_folder, ".montaro-timeline-", "", temp.file) != 0) {
        temp.file = {};
        return message(kOutputCreateFailed);
    }
    auto command = tool(helpers, "ffmpeg");
    if (!command.ok()) return montaro::fail(command.error());
    command->args = mux_arguments(list_path, **mix);
    command->output = Fd(::open(temp.file.path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!command->output.valid()) return message(kOutputOpenFailed);
    auto muxed = run(std::move(*command), ProgressSpan{true, total, 92, 99}, job);
    if (!muxed.ok()) return montaro::fail(muxed.error());
    if (!*muxed || job.state() == proxy::Job::kCancelled) return Answer();

    Fd check(::open(temp.file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!check.valid()) return message(kVerifyFailed);
    auto probed = probe(helpers, check);
    if (!probed.ok()) return montaro::fail(probed.error());
    if (distance(probed->duration_ms, total) >= kOutputTolerance) return message(kDurationDiffers);
    const auto size = handle_size(check.get());
    if (!size) return message(kVerifySizeFailed);
    if (durable::full_flush(temp.file.fd.get()) != 0) return message(kFlushFailed);
    if (durable::publish_exclusive(temp.file.path, destination) != 0)
        return message(kPublishFailed);
    temp.published = true;
    const uint64_t elapsed = elapsed_ms(std::chrono::steady_clock::now() - started);

    job.raise_progress(100);
    return Answer(Export{destination, probed->video_codec, *size, elapsed});
}

}  // namespace montaro_media::timeline
