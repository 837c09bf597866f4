// Running a whole timeline export: output format, workspace, segments, tracks, mux, checks and
// publication, one function per phase.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/media/movie_header.h"
#include "montaro/media/timeline/audio_mix.h"
#include "montaro/media/timeline/export_plan.h"
#include "montaro/media/timeline/segment.h"
#include "montaro/media/work_file.h"
#include "montaro/timeline/durable_file.h"

namespace montaro_media::timeline {
namespace {

namespace durable = montaro_timeline::durable;
using montaro::join_path;

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kSegmentTolerance = 34;  // ms a segment may differ from its request
constexpr uint64_t kOutputTolerance = 35;   // ms the MP4 must come closer than
constexpr std::string_view kListName = "segments.txt";

std::atomic<uint64_t> g_budget{kRenderBudgetBytes};

montaro::Error message(std::string_view text) {
    return montaro::fail(std::string(text));
}

uint64_t distance(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

std::optional<uint64_t> handle_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool cancelled(const proxy::Job& job) {
    return job.state() == proxy::Job::kCancelled;
}

// The render workspace, removed with everything in it on every way out.
class Workspace {
  public:
    // Creates "render-" and six random letters and digits inside `folder`.
    static std::optional<Workspace> make(const std::string& folder) {
        std::string pattern = join_path(folder, "render-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return Workspace(std::move(pattern));
    }
    Workspace(Workspace&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Workspace& operator=(Workspace&&) = delete;
    ~Workspace() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return join_path(path_, name); }

  private:
    explicit Workspace(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// What every phase of one export reads.
struct Context {
    const std::string& helpers;
    const montaro_timeline::Project& project;
    proxy::Job& job;
    uint64_t budget = 0;
    ProbeMemo& sources;  // every clip source is probed once per export
};

VideoColor bt709() {
    return VideoColor{"tv", "bt709", "bt709", "bt709"};
}

// The output format: the first clip decides it; clips of another transfer class than the first
// make the whole export SDR BT.709. Nullopt when the job was cancelled.
Result<std::optional<VideoOutput>> choose_output(const Context& ctx) {
    const auto& clips = ctx.project.clips;
    MONTARO_TRY_ASSIGN(Fd first_source, open_source(clips[0].source.path));
    const auto size = handle_size(first_source.get());
    MONTARO_TRY_ASSIGN(const Metadata first, ctx.sources.probe(ctx.helpers, first_source));
    VideoOutput output =
        plan_output(ctx.project, first, source_bitrate(size, first.duration_ms));
    for (size_t i = 1; i < clips.size(); ++i) {
        if (cancelled(ctx.job)) return std::optional<VideoOutput>();
        MONTARO_TRY_ASSIGN(Fd source, open_source(clips[i].source.path));
        MONTARO_TRY_ASSIGN(const Metadata probed, ctx.sources.probe(ctx.helpers, source));
        if (!same_transfer_class(probed.color, first.color)) {
            output.convert = true;
            output.color = bt709();
            break;
        }
    }
    return std::optional<VideoOutput>(std::move(output));
}

// The render folder and a new workspace inside it.
Result<Workspace> make_workspace(const std::string& render_folder) {
    if (durable::make_folders(render_folder) != 0) return message(kRenderCacheFailed);
    auto made = Workspace::make(render_folder);
    if (!made) return message(kWorkspaceFailed);
    return std::move(*made);
}

// The staged overlays that show between `start` and `end` ms, in project order.
std::vector<RenderOverlay> overlays_between(const std::vector<RenderOverlay>& overlays,
                                            uint64_t start, uint64_t end) {
    std::vector<RenderOverlay> shown;
    for (const auto& staged : overlays) {
        if (staged.overlay->start_ms < end && staged.overlay->end_ms > start) {
            shown.push_back(staged);
        }
    }
    return shown;
}

// The length and codec of a file our own helper wrote: read from its header in process, or,
// when the header reader does not follow the file, probed as any source is.
Result<MovieVideo> written_video(const std::string& helpers, const Fd& file) {
    if (auto read = read_movie_video(file)) return std::move(*read);
    MONTARO_TRY_ASSIGN(Metadata probed, probe(helpers, file));
    return MovieVideo{probed.duration_ms, std::move(probed.video_codec)};
}

// Checks a written segment against its requested duration; answers its size.
Result<uint64_t> check_segment(const std::string& helpers, const std::string& segment,
                               uint64_t duration_us) {
    MONTARO_TRY_ASSIGN(Fd written, open_source(segment));
    MONTARO_TRY_ASSIGN(const MovieVideo probed, written_video(helpers, written));
    if (distance(probed.duration_ms, duration_us / 1000) > kSegmentTolerance) {
        return message(kSegmentTooShort);
    }
    const auto size = handle_size(written.get());
    if (!size) return message(kRenderUninspectable);
    return *size;
}

// Renders and checks one segment per clip, writing each one's lines to the segment list as
// soon as it passed; each kept segment adds its size to `used`. False when the job was
// cancelled.
Result<bool> render_segments(const Context& ctx, const VideoOutput& output,
                             const Workspace& workspace,
                             const std::vector<RenderOverlay>& overlays, uint64_t& used) {
    Fd list(::open(workspace.file(kListName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0600));
    if (!list.valid()) return message(kListCreateFailed);

    const auto& clips = ctx.project.clips;
    const uint64_t total = ctx.project.duration();
    uint64_t start = 0;
    std::optional<TransitionBackground> background;
    for (size_t i = 0; i < clips.size(); ++i) {
        const auto& clip = clips[i];
        if (cancelled(ctx.job)) return false;
        const uint64_t length = clip.out_ms > clip.in_ms ? clip.out_ms - clip.in_ms : 0;
        const uint64_t end = start + length;
        const uint64_t duration = segment_duration_us(start, length, output.copy);
        const uint64_t left = used >= ctx.budget ? 0 : ctx.budget - used;
        if (left < kMiB) return message(kBudgetExceeded);

        const std::string segment = workspace.file("segment-" + montaro::decimal(i) + ".mov");
        MONTARO_TRY_ASSIGN(
            const bool rendered,
            render_clip(ctx.helpers, clip, output, segment, duration_text(duration), left,
                        background, start, overlays_between(overlays, start, end),
                        clip_span(start, end, total), ctx.job, &ctx.sources));
        if (!rendered) return false;
        background = next_background(clip, i + 1 < clips.size(), segment, duration);

        MONTARO_TRY_ASSIGN(const uint64_t size, check_segment(ctx.helpers, segment, duration));
        used = add_used(used, size);

        const std::string lines = segment_list_entry(i, duration);
        if (durable::write_all(list.get(), lines.data(), lines.size()) != 0) {
            return message(kListWriteFailed);
        }
        start = end;
    }
    return true;
}

// Joins the segments and mixes the tracks into `temp`. False when the job was cancelled, also
// when the cancel came after the helper had finished.
Result<bool> mux(const Context& ctx, const Workspace& workspace, const std::vector<MixEntry>& mix,
                 const WorkFile& temp) {
    MONTARO_TRY_ASSIGN(Command command, tool(ctx.helpers, "ffmpeg"));
    command.args = mux_arguments(workspace.file(kListName), mix);
    command.output = temp.reopen(O_WRONLY);
    if (!command.output.valid()) return message(kOutputOpenFailed);
    MONTARO_TRY_ASSIGN(const bool muxed,
                       run(std::move(command),
                                  ProgressSpan{true, ctx.project.duration(), 92, 99}, ctx.job));
    return muxed && !cancelled(ctx.job);
}

// Checks the muxed file's length, flushes it and gives it the destination's name.
Result<Export> verify_and_publish(const Context& ctx, WorkFile& temp,
                                  const std::string& destination,
                                  std::chrono::steady_clock::time_point started) {
    const Fd check = temp.reopen(O_RDONLY);
    if (!check.valid()) return message(kVerifyFailed);
    MONTARO_TRY_ASSIGN(MovieVideo probed, written_video(ctx.helpers, check));
    if (distance(probed.duration_ms, ctx.project.duration()) >= kOutputTolerance) {
        return message(kDurationDiffers);
    }
    const auto size = handle_size(check.get());
    if (!size) return message(kVerifySizeFailed);
    if (durable::full_flush(temp.fd()) != 0) return message(kFlushFailed);
    if (temp.publish(destination) != 0) return message(kPublishFailed);
    const uint64_t elapsed = elapsed_ms(std::chrono::steady_clock::now() - started);
    return Export{destination, std::move(probed.codec), *size, elapsed};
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
    MONTARO_TRY_ASSIGN(auto lock, worker());
    if (project.clips.empty()) return message(kNoClips);
    const auto started = std::chrono::steady_clock::now();
    ProbeMemo sources;
    const Context ctx{helpers, project, job, g_budget.load(std::memory_order_relaxed), sources};

    MONTARO_TRY_ASSIGN(const auto output, choose_output(ctx));
    if (!output) return Answer();

    const std::string destination = join_path(output_folder, project.export_filename());
    struct stat existing;
    if (::stat(destination.c_str(), &existing) == 0) return message(kDestinationExists);
    MONTARO_TRY_ASSIGN(const Workspace workspace, make_workspace(render_folder));
    MONTARO_TRY_ASSIGN(const auto overlays, stage_overlays(project.overlays, workspace.path()));

    uint64_t used = 0;
    MONTARO_TRY_ASSIGN(const bool segments,
                       render_segments(ctx, *output, workspace, overlays, used));
    if (!segments) return Answer();
    MONTARO_TRY_ASSIGN(const auto mix, render_audio_tracks(helpers, project, workspace.path(),
                                                            ctx.budget, used, job));
    if (!mix) return Answer();

    // The temporary output lies next to the destination, so publishing it is a rename.
    auto temp = WorkFile::create(output_folder, ".montaro-timeline-");
    if (!temp) return message(kOutputCreateFailed);
    MONTARO_TRY_ASSIGN(const bool muxed, mux(ctx, workspace, *mix, *temp));
    if (!muxed) return Answer();
    MONTARO_TRY_ASSIGN(Export done, verify_and_publish(ctx, *temp, destination, started));

    job.raise_progress(100);
    return Answer(std::move(done));
}

}  // namespace montaro_media::timeline
