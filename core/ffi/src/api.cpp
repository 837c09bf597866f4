/*
 * Carries out the engine's operations by calling the media, timeline and recovery libraries with
 * arguments the dispatch has already decoded. A typical operation refuses paths with a NUL byte,
 * parses the project or finds the helper folder, calls one library function and shapes its answer
 * for the reply. Expected failures travel back as `Result` or `Status` messages, and the order of
 * the checks decides which message wins when several things are wrong. Thrown exceptions become
 * fault replies in the dispatch instead. Paths coming from the libraries pass through
 * `lossy_text`, since reply texts must be UTF-8.
 */
#include "montaro/ffi/api.h"

#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "api_internal.h"
#include "codec.h"
#include "job_handles.h"
#include "montaro/base/path.h"
#include "montaro/media/export.h"
#include "montaro/media/preview.h"
#include "montaro/media/probe.h"
#include "montaro/media/proxy.h"
#include "montaro/media/sample.h"
#include "montaro/media/timeline/export_plan.h"
#include "montaro/recovery/journal.h"
#include "montaro/timeline/edit.h"
#include "montaro/timeline/project_file.h"
#include "runtime.h"

namespace montaro_ffi {

namespace {

std::optional<std::string> executable_path() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // `readlink` cuts a long path short without an error and adds no terminator, so only a
        // result shorter than the buffer is surely whole. A path of exactly 256 bytes fills the
        // first buffer and is read again with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The folder holding `p`, or none for a root or a bare name.
std::optional<std::filesystem::path> parent(const std::filesystem::path& p) {
    // A root counts as its own parent in `std::filesystem`, so it needs its own test. `/app/bin`
    // gives `/app`, while `/` and a bare `engine` give none.
    if (p.empty() || p == p.root_path() || !p.has_parent_path()) return std::nullopt;
    return p.parent_path();
}

// The sentences the called parts answer for a path that names nothing they can use.
constexpr std::string_view kVideoUnopenable = "Could not open the selected video.";
constexpr std::string_view kSourceUnavailable = "The source video is unavailable.";
constexpr std::string_view kProxyCacheUnreadable = "Could not read the proxy cache.";
constexpr std::string_view kProxyCacheUncreatable = "Could not create the proxy cache.";
constexpr std::string_view kSampleFolderUnusable =
    "Could not create a temporary file in the export folder.";
constexpr std::string_view kProjectFileUnopenable = "Could not open the project file.";
constexpr std::string_view kProjectFileUncreatable = "Could not create the project file.";

// The system calls read a path only up to its first NUL byte, so such a text would name
// another file: it is refused with the operation's own sentence, before any system call.
Status usable(std::string_view path, std::string_view message) {
    if (montaro::has_nul(path)) return montaro::fail(std::string(message));
    return montaro::ok();
}

// Every media file a render would open: the clips, their replaced audio and the audio tracks.
Status usable_sources(const Project& project) {
    for (const auto& clip : project.clips) {
        MONTARO_TRY(usable(clip.source.path, kVideoUnopenable));
        // Clip audio without a source of its own names no further file to check.
        if (clip.audio && clip.audio->source) {
            MONTARO_TRY(usable(clip.audio->source->path, kVideoUnopenable));
        }
    }
    for (const auto& track : project.audio_tracks) {
        MONTARO_TRY(usable(track.source.path, kVideoUnopenable));
    }
    return montaro::ok();
}

// Consumes the export so that its strings move into the receipt. Only the path is repaired,
// because a file name on Linux may hold bytes that are not UTF-8.
api::ExportReceipt receipt(montaro_media::Export&& e) {
    return api::ExportReceipt{lossy_text(std::move(e.path)), e.size_bytes, std::move(e.codec),
                              e.elapsed_ms};
}

}  // namespace

std::string lossy_text(std::string bytes) {
    // Text that is already valid, the usual case, comes back unchanged without the byte-by-byte
    // pass below.
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return bytes;
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // The 8 spare bytes leave room for a few replacements, each of which takes three bytes and may
    // stand for a single one. With more of them the string simply grows.
    out.reserve(bytes.size() + 8);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // Lead bytes C0 and C1 could only start overlong forms, and F5 and above would pass
        // U+10FFFF. They fall to the last branch together with stray continuation bytes, one
        // replacement for each byte.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrowed second byte shuts out overlong forms after E0 and F0, the surrogates
            // U+D800 to U+DFFF after ED, and values above U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; a broken sequence becomes one replacement character.
        size_t k = i + 1;
        size_t got = 0;
        while (got < need && k < n) {
            unsigned char c = s[k];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            // For ED A0 80, A0 is above the limit 9F, so the loop stops with nothing accepted. ED
            // becomes one replacement, then A0 and 80 become one each as stray bytes.
            if (c < l || c > h) break;
            ++k;
            ++got;
        }
        if (got == need) {
            out.append(bytes, i, k - i);
        } else {
            out += kReplacement;
        }
        // Continues at the byte that broke the sequence, which may itself start a character: in E2
        // 82 7A the first two bytes become one replacement and 7A is kept as `z`. Since `k` is at
        // least `i + 1`, the loop moves forward each time.
        i = k;
    }
    return out;
}

namespace api {

// A folder set in the runtime wins. Otherwise the folder is derived from the running executable,
// two levels up: `/opt/app/bin/engine` gives `/opt/app/Helpers`. The path is only composed here,
// not checked for existence.
Result<std::string> media_tools() {
    Runtime& runtime = Runtime::get();
    // Thrown rather than returned, so the caller receives a fault reply and not an ordinary error
    // message.
    if (runtime.helper_lookup_faults()) throw std::runtime_error("The helper lookup faulted.");
    if (auto folder = runtime.helper_folder()) return *std::move(folder);
    auto exe = executable_path();
    if (!exe) return montaro::fail(kAppNotFound);
    auto bin = parent(std::filesystem::path(*exe));
    if (!bin) return montaro::fail(kAppNotFound);
    auto bundle = parent(*bin);
    if (!bundle) return montaro::fail(kAppNotFound);
    return (*bundle / "Helpers").string();
}

// An absent text stands for an empty project, whereas a text that is present must parse.
Result<Project> project(std::optional<std::string_view> text) {
    if (!text) return Project{};
    return Project::parse(*text);
}

// Parses the text inside the argument buffer, which relies on the padding that `buffer_new` and
// `buffer_resize` keep past its capacity. Text from elsewhere belongs to the overload above.
Result<Project> project(std::optional<ArgumentText> text) {
    if (!text) return Project{};
    auto parsed = Project::parse_in_place(text->text);
    // A parse that succeeds has seen valid UTF-8; after a failure the call may be the malformed
    // one that the argument reader leaves to this parse.
    if (!parsed.ok()) require_utf8(text->text);
    // A failure that gets here concerns valid UTF-8, so its message is about the project itself.
    return parsed;
}

// Encodes the project into a text of its own. Operations that return a `ProjectView` skip this
// copy, as their project is encoded straight into the reply.
Result<TimelineView> timeline_view(Project project) {
    MONTARO_TRY_ASSIGN(auto text, project.encode());
    uint64_t duration = project.duration();
    return TimelineView{std::move(text), duration};
}

void change_proxy_job(ProxyJob& job, uint8_t action) {
    switch (action) {
        case montaro::wire::job_action::pause:
            job.job.pause();
            break;
        case montaro::wire::job_action::resume:
            job.job.resume();
            break;
        // Every action byte other than pause and resume cancels the job.
        default:
            job.job.cancel();
            break;
    }
}

Result<std::vector<uint8_t>> decode_preview(const std::string& path, uint64_t position_ms) {
    MONTARO_TRY(usable(path, kVideoUnopenable));
    // Looked up after the path check, so an unusable path is reported even if the helper folder is
    // missing too.
    MONTARO_TRY_ASSIGN(auto helpers, media_tools());
    return montaro_media::preview(helpers, path, position_ms);
}

Status delete_proxy(const std::string& proxy_folder, const std::string& source_path) {
    MONTARO_TRY(usable(source_path, kSourceUnavailable));
    MONTARO_TRY(usable(proxy_folder, kProxyCacheUnreadable));
    return montaro_media::proxy::remove(proxy_folder, source_path);
}

// The project is parsed before the edit, so its message wins if both are bad. An absent project
// means the edit applies to an empty one.
Result<ProjectView> edit_timeline(std::optional<ArgumentText> project_json,
                                  std::string_view edit_json) {
    MONTARO_TRY_ASSIGN(auto p, project(project_json));
    auto edit = montaro_timeline::Edit::parse(edit_json);
    // The parser's own reason is replaced by one fixed sentence, while a message from `apply`
    // below passes through unchanged.
    if (!edit) return montaro::fail(kInvalidEdit);
    MONTARO_TRY(p.apply(std::move(edit).value()));
    return ProjectView{std::move(p)};
}

Result<std::optional<std::string>> existing_proxy(const std::string& proxy_folder,
                                                  const std::string& source_path) {
    MONTARO_TRY(usable(source_path, kSourceUnavailable));
    MONTARO_TRY(usable(proxy_folder, kProxyCacheUnreadable));
    MONTARO_TRY_ASSIGN(auto found, montaro_media::proxy::existing(proxy_folder, source_path));
    // Having no proxy is a success with an absent value, distinct from the error of a cache that
    // cannot be read.
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(lossy_text(std::move(*found)));
}

Result<ExportReceipt> export_sample(const std::string& source_path,
                                    const std::string& output_folder, uint64_t position_ms) {
    MONTARO_TRY(usable(source_path, kVideoUnopenable));
    MONTARO_TRY(usable(output_folder, kSampleFolderUnusable));
    MONTARO_TRY_ASSIGN(auto helpers, media_tools());
    MONTARO_TRY_ASSIGN(auto made, montaro_media::export_sample(helpers, source_path,
                                                                output_folder, position_ms));
    return receipt(std::move(made));
}

// Runs under a shared hold on the job that the dispatch takes, so other calls can read the
// progress or change the state of the same job meanwhile.
Result<std::optional<std::string>> generate_proxy(ProxyJob& job, const std::string& proxy_folder,
                                                  const std::string& source_path) {
    MONTARO_TRY(usable(source_path, kVideoUnopenable));
    MONTARO_TRY(usable(proxy_folder, kProxyCacheUncreatable));
    MONTARO_TRY_ASSIGN(auto helpers, media_tools());
    MONTARO_TRY_ASSIGN(auto made,
                       montaro_media::proxy::generate(helpers, proxy_folder, source_path, job.job));
    // No path and no error is passed on as a success with an absent value.
    if (!made) return std::optional<std::string>();
    return std::optional<std::string>(lossy_text(std::move(*made)));
}

// Computes the displayed size from the coded size and the pixel aspect ratio. `aspect_den` must
// not be zero, which `inspect_video` ensures before it calls.
void apply_picture(const ProbedPicture& picture, VideoMetadata& out) {
    uint64_t scaled = uint64_t{picture.coded_width} * picture.aspect_num;
    // Rounds up: 720 coded pixels at 32:27 give 23040 / 27, which is 853 with a remainder, so 854.
    // At 4:3, 1440 gives exactly 1920.
    uint64_t display = scaled / picture.aspect_den + (scaled % picture.aspect_den != 0 ? 1 : 0);
    // Capped before narrowing, as an extreme ratio could otherwise wrap round to a small width.
    auto display_width =
        static_cast<uint32_t>(std::min<uint64_t>(display, std::numeric_limits<uint32_t>::max()));
    // The ratio applies to the coded width, so the swap for rotated pictures comes after the
    // scaling: 1920 by 1080 is reported as 1080 by 1920.
    out.width = picture.rotated ? picture.coded_height : display_width;
    out.height = picture.rotated ? display_width : picture.coded_height;
    // Judged by the longer coded side, so neither rotation nor the aspect ratio changes the
    // answer: 2160 by 3840 needs a proxy just as 3840 by 2160 does.
    out.proxy_required = std::max(picture.coded_width, picture.coded_height) >= 3840;
}

Result<VideoMetadata> inspect_video(const std::string& path) {
    MONTARO_TRY(usable(path, kVideoUnopenable));
    MONTARO_TRY_ASSIGN(auto helpers, media_tools());
    MONTARO_TRY_ASSIGN(const auto m, montaro_media::inspect(helpers, path));
    VideoMetadata out;
    // The probe never answers a zero ratio part; 1 keeps the division defined all the same.
    apply_picture({m.width, m.height, m.sample_aspect.num == 0 ? 1 : m.sample_aspect.num,
                   m.sample_aspect.den == 0 ? 1 : m.sample_aspect.den, m.rotated},
                  out);
    out.codec = m.video_codec;
    out.length_ms = m.duration_ms;
    return out;
}

// Parses the project and encodes it again, so a text that does not parse never reaches the
// journal.
Status journal_timeline(std::string_view project_json, const std::string& journal_folder) {
    MONTARO_TRY_ASSIGN(auto p, project(project_json));
    MONTARO_TRY_ASSIGN(auto text, p.encode());
    MONTARO_TRY(usable(journal_folder, kJournalWriteFailed));
    montaro_recovery::Workspace workspace;
    // The timestamp is the project's cursor position, not the time of day.
    workspace.timestamp_ms = p.cursor_ms;
    workspace.timeline = std::move(text);
    auto committed = montaro_recovery::commit(journal_folder, workspace);
    if (!committed) return montaro::fail(kJournalWriteFailed);
    return montaro::ok();
}

Result<std::optional<WorkspaceRecord>> load_workspace(const std::string& journal_folder) {
    MONTARO_TRY(usable(journal_folder, kWorkspaceRecoverFailed));
    auto recovered = montaro_recovery::recover(journal_folder);
    if (!recovered) return montaro::fail(kWorkspaceRecoverFailed);
    auto& workspace = recovered.value();
    // A journal without a record is a success with an absent value; only a failed recovery is an
    // error.
    if (!workspace) return std::optional<WorkspaceRecord>();
    return std::optional<WorkspaceRecord>(
        WorkspaceRecord{std::move(workspace->path), std::move(workspace->name),
                        std::move(workspace->bookmark), workspace->timestamp_ms});
}

uint8_t media_job_progress(const ProxyJob& job) {
    return job.job.progress();
}

// The id goes out as a job reply, and later calls send it back as their job argument.
uintptr_t new_proxy_job() {
    return jobs::create();
}

Result<ProjectView> open_timeline(const std::string& path) {
    MONTARO_TRY(usable(path, kProjectFileUnopenable));
    MONTARO_TRY_ASSIGN(auto p, montaro_timeline::open(path));
    return ProjectView{std::move(p)};
}

// Has three outcomes: an error if the journal cannot be read or its project does not parse, an
// absent value if there is no project, and otherwise the project with its duration.
Result<std::optional<TimelineView>> recover_timeline(const std::string& journal_folder) {
    MONTARO_TRY(usable(journal_folder, kTimelineJournalReadFailed));
    auto recovered = montaro_recovery::recover(journal_folder);
    if (!recovered) return montaro::fail(kTimelineJournalReadFailed);
    auto& workspace = recovered.value();
    // A record written by save_workspace carries no project; older records are not searched.
    if (!workspace || !workspace->timeline) return std::optional<TimelineView>();
    // The parse reads a string owned by `recovered`, which therefore has to stay alive until it is
    // done.
    MONTARO_TRY_ASSIGN(auto p, project(workspace->timeline));
    MONTARO_TRY_ASSIGN(auto view, timeline_view(std::move(p)));
    return std::optional<TimelineView>(std::move(view));
}

Result<std::optional<ExportReceipt>> render_timeline(ProxyJob& job, std::string_view project_json,
                                                     const std::string& render_folder,
                                                     const std::string& output_folder) {
    // A bad project is reported before a missing app folder.
    MONTARO_TRY_ASSIGN(auto p, project(project_json));
    // In the order the export opens them.
    MONTARO_TRY(usable_sources(p));
    MONTARO_TRY(usable(output_folder, montaro_media::timeline::kOutputCreateFailed));
    MONTARO_TRY(usable(render_folder, montaro_media::timeline::kRenderCacheFailed));
    MONTARO_TRY_ASSIGN(auto helpers, media_tools());
    MONTARO_TRY_ASSIGN(auto made, montaro_media::timeline::export_timeline(
                                      helpers, p, render_folder, output_folder, job.job));
    // As in `generate_proxy`, an export that ends with neither a file nor an error answers an
    // absent value.
    if (!made) return std::optional<ExportReceipt>();
    return std::optional<ExportReceipt>(receipt(std::move(*made)));
}

Result<std::string> save_timeline(std::string_view project_json, const std::string& folder,
                                  const std::string& name) {
    // Parsed before anything is written, so a bad project leaves no file behind.
    MONTARO_TRY_ASSIGN(auto p, project(project_json));
    MONTARO_TRY(usable(folder, kProjectFileUncreatable));
    MONTARO_TRY_ASSIGN(auto saved, montaro_timeline::save(folder, name, p));
    return lossy_text(std::move(saved));
}

Status save_workspace(const std::string& journal_folder, const WorkspaceRecord& record) {
    MONTARO_TRY(usable(journal_folder, kWorkspaceSaveFailed));
    montaro_recovery::Workspace workspace{record.path, record.name, record.bookmark,
                                          record.timestamp_ms, std::nullopt};
    auto committed = montaro_recovery::commit(journal_folder, workspace);
    if (!committed) return montaro::fail(kWorkspaceSaveFailed);
    return montaro::ok();
}

// Keeps nothing between calls: the project text is parsed anew for each position asked.
Result<std::optional<TimelineHit>> timeline_position(std::string_view project_json,
                                                     uint64_t position_ms) {
    MONTARO_TRY_ASSIGN(auto p, project(project_json));
    auto hit = p.position(position_ms);
    // A position that falls on no clip is an absent value, not an error.
    if (!hit) return std::optional<TimelineHit>();
    return std::optional<TimelineHit>(TimelineHit{hit->clip_index, hit->source_ms});
}

}  // namespace api
}  // namespace montaro_ffi
