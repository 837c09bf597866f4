#pragma once
// The engine's operations as plain functions over decoded arguments, and the records they
// answer with. The dispatch layer decodes calls into these and encodes what they return, both
// generated from the declaration in montaro/engine_operations.h; texts that may be large come
// as views into the call's argument buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "montaro/engine_operations.h"
#include "montaro/media/proxy.h"
#include "montaro/timeline/project.h"
#include "montaro/base/result.h"

namespace montaro_ffi {

using montaro::Result;
using montaro::Status;
using montaro_timeline::Project;

// One long media job shared between the handle table and the operations running with it.
// Operations hold `lock` shared for their whole run; nothing takes it exclusively.
struct ProxyJob {
    std::shared_mutex lock;
    montaro_media::proxy::Job job;
};
static_assert(montaro_media::proxy::Job::kRunning == montaro::wire::job_state::running &&
                  montaro_media::proxy::Job::kPaused == montaro::wire::job_state::paused &&
                  montaro_media::proxy::Job::kCancelled == montaro::wire::job_state::cancelled,
              "a job's state byte is the one the interface declares");

// The engine's own value of each wire form, as the operations take and answer it.
template <typename Form>
struct OwnedValue;
template <typename Form>
using Owned = typename OwnedValue<Form>::type;

template <>
struct OwnedValue<montaro::wire::None> {
    using type = montaro::Unit;
};
template <>
struct OwnedValue<montaro::wire::Byte> {
    using type = uint8_t;
};
template <>
struct OwnedValue<montaro::wire::Bool> {
    using type = bool;
};
template <>
struct OwnedValue<montaro::wire::U32> {
    using type = uint32_t;
};
template <>
struct OwnedValue<montaro::wire::U64> {
    using type = uint64_t;
};
template <>
struct OwnedValue<montaro::wire::Text> {
    using type = std::string;
};
template <>
struct OwnedValue<montaro::wire::Bytes> {
    using type = std::vector<uint8_t>;
};
// A job handle id.
template <>
struct OwnedValue<montaro::wire::Job> {
    using type = uintptr_t;
};
template <typename T>
struct OwnedValue<montaro::wire::Optional<T>> {
    using type = std::optional<Owned<T>>;
};
// The engine's struct of each declared record.
template <typename R>
struct OwnedRecord;
template <typename R>
struct OwnedValue<montaro::wire::Record<R>> {
    using type = typename OwnedRecord<R>::type;
};

// The records of the declaration, with the engine's names and types; visit_fields hands each
// field with its form, in wire order.
namespace records {
using namespace montaro::wire;
#define MONTARO_FFI_FIELD(engine_name, app_name, F) Owned<F> engine_name{};
#define MONTARO_FFI_RECORD(Name, FIELDS)                   \
    struct Name {                                          \
        FIELDS                                             \
        bool operator==(const Name&) const = default;      \
    };
MONTARO_WIRE_RECORDS(MONTARO_FFI_RECORD, MONTARO_FFI_FIELD)
#undef MONTARO_FFI_RECORD
#undef MONTARO_FFI_FIELD

#define MONTARO_FFI_VISIT(engine_name, app_name, F) visit(F{}, v.engine_name);
#define MONTARO_FFI_RECORD(Name, FIELDS)                   \
    template <typename V, typename Visit>                  \
        requires std::is_same_v<std::remove_const_t<V>, Name> \
    void visit_fields(V& v, Visit&& visit) {               \
        FIELDS                                             \
    }
MONTARO_WIRE_RECORDS(MONTARO_FFI_RECORD, MONTARO_FFI_VISIT)
#undef MONTARO_FFI_RECORD
#undef MONTARO_FFI_VISIT
}  // namespace records

#define MONTARO_FFI_RECORD(Name, FIELDS)          \
    template <>                                   \
    struct OwnedRecord<montaro::wire::record::Name> { \
        using type = records::Name;               \
    };
#define MONTARO_FFI_NO_FIELD(engine_name, app_name, F)
MONTARO_WIRE_RECORDS(MONTARO_FFI_RECORD, MONTARO_FFI_NO_FIELD)
#undef MONTARO_FFI_RECORD
#undef MONTARO_FFI_NO_FIELD

// The answer of every operation that yields a project, and of `timeline_position`.
using records::TimelineHit;
using records::TimelineView;

namespace api {

using records::ExportReceipt;
using records::VideoMetadata;
using records::WorkspaceRecord;

inline constexpr const char* kAppNotFound = "Could not locate the Montaro app.";
inline constexpr const char* kInvalidEdit = "Invalid timeline edit.";
inline constexpr const char* kJournalWriteFailed = "Could not write the timeline journal.";
inline constexpr const char* kWorkspaceRecoverFailed = "Could not recover the workspace journal.";
inline constexpr const char* kTimelineJournalReadFailed = "Could not read the timeline journal.";
inline constexpr const char* kWorkspaceSaveFailed = "Could not save the workspace journal.";

// A text argument where it lies in the call's argument buffer. The engine allocates every
// argument buffer with kArgumentPadding bytes past its capacity, so a project text is parsed
// in place. It has not been checked for UTF-8: the parse does that.
struct ArgumentText {
    std::string_view text;
};
inline constexpr size_t kArgumentPadding = montaro_timeline::kProjectTextPadding;

// A project answered as a TimelineView: its text is encoded straight into the reply, where the
// view's text lies, instead of into a string that the reply then copies.
struct ProjectView {
    Project project;
};

// The helper programs' folder: <executable's parent's parent>/Helpers.
Result<std::string> media_tools();
// The default empty project without a text, else the parsed project.
Result<Project> project(std::optional<std::string_view> text);
// The same, parsed where the text lies in the argument buffer; a text that is not UTF-8 is a
// malformed call (thrown, as the argument reader throws it).
Result<Project> project(std::optional<ArgumentText> text);
// Encodes the project and measures it.
Result<TimelineView> timeline_view(Project project);

// Ids and wire order: montaro/engine_operations.h.
// The action byte: montaro::wire::job_action; a value above cancel cancels too.
void change_proxy_job(ProxyJob& job, uint8_t action);
Result<std::vector<uint8_t>> decode_preview(const std::string& path, uint64_t position_ms);
Status delete_proxy(const std::string& proxy_folder, const std::string& source_path);
Result<ProjectView> edit_timeline(std::optional<ArgumentText> project_json,
                                  std::string_view edit_json);
Result<std::optional<std::string>> existing_proxy(const std::string& proxy_folder,
                                                  const std::string& source_path);
Result<ExportReceipt> export_sample(const std::string& source_path,
                                    const std::string& output_folder, uint64_t position_ms);
Result<std::optional<std::string>> generate_proxy(ProxyJob& job, const std::string& proxy_folder,
                                                  const std::string& source_path);
Result<VideoMetadata> inspect_video(const std::string& path);
Status journal_timeline(std::string_view project_json, const std::string& journal_folder);
Result<std::optional<WorkspaceRecord>> load_workspace(const std::string& journal_folder);
uint8_t media_job_progress(const ProxyJob& job);
// A new running job in a new handle; its id.
uintptr_t new_proxy_job();
Result<ProjectView> open_timeline(const std::string& path);
Result<std::optional<TimelineView>> recover_timeline(const std::string& journal_folder);
Result<std::optional<ExportReceipt>> render_timeline(ProxyJob& job, std::string_view project_json,
                                                     const std::string& render_folder,
                                                     const std::string& output_folder);
Result<std::string> save_timeline(std::string_view project_json, const std::string& folder,
                                  const std::string& name);
Status save_workspace(const std::string& journal_folder, const WorkspaceRecord& record);
Result<std::optional<TimelineHit>> timeline_position(std::string_view project_json,
                                                     uint64_t position_ms);

// The display facts App needs from a probe's coded size, sample aspect and rotation.
struct ProbedPicture {
    uint32_t coded_width = 0;
    uint32_t coded_height = 0;
    uint32_t aspect_num = 1;
    uint32_t aspect_den = 1;
    bool rotated = false;
};
void apply_picture(const ProbedPicture& picture, VideoMetadata& out);

}  // namespace api
}  // namespace montaro_ffi
