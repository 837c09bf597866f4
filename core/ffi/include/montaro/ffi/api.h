#pragma once
// The engine's 18 operations as plain functions over decoded arguments, and the records they
// answer with. The dispatch layer decodes calls into these and encodes what they return.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "montaro/media/proxy.h"
#include "montaro/timeline/project.h"
#include "montaro/base/result.h"

namespace montaro_ffi {

using montaro::Result;
using montaro::Status;
using montaro_timeline::Project;

// The answer of every operation that yields a project.
struct TimelineView {
    std::string project_json;
    uint64_t duration_ms = 0;
    bool operator==(const TimelineView&) const = default;
};

// The answer of `timeline_position`.
struct TimelineHit {
    uint32_t clip_index = 0;
    uint64_t source_ms = 0;
    bool operator==(const TimelineHit&) const = default;
};

// One long media job shared between the handle table and the operations running with it.
// Operations hold `lock` shared for their whole run; nothing takes it exclusively.
struct ProxyJob {
    std::shared_mutex lock;
    montaro_media::proxy::Job job;
};

namespace api {

struct VideoMetadata {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string codec;
    uint64_t length_ms = 0;
    bool proxy_required = false;
    bool operator==(const VideoMetadata&) const = default;
};

struct ExportReceipt {
    std::string path;
    uint64_t size_bytes = 0;
    std::string codec;
    uint64_t elapsed_ms = 0;
    bool operator==(const ExportReceipt&) const = default;
};

struct WorkspaceRecord {
    std::string path;
    std::string name;
    std::optional<std::string> bookmark;
    uint64_t timestamp_ms = 0;
    bool operator==(const WorkspaceRecord&) const = default;
};

inline constexpr const char* kAppNotFound = "Could not locate the Montaro app.";
inline constexpr const char* kInvalidEdit = "Invalid timeline edit.";
inline constexpr const char* kJournalWriteFailed = "Could not write the timeline journal.";
inline constexpr const char* kWorkspaceRecoverFailed = "Could not recover the workspace journal.";
inline constexpr const char* kTimelineJournalReadFailed = "Could not read the timeline journal.";
inline constexpr const char* kWorkspaceSaveFailed = "Could not save the workspace journal.";

// The helper programs' folder: <executable's parent's parent>/Helpers.
Result<std::string> media_tools();
// The default empty project without a text, else the parsed project.
Result<Project> project(const std::optional<std::string>& text);
// Encodes the project and measures it.
Result<TimelineView> timeline_view(Project project);

// 1. action 0 pauses, 1 resumes, anything else cancels.
void change_proxy_job(ProxyJob& job, uint8_t action);
// 2.
Result<std::vector<uint8_t>> decode_preview(const std::string& path, uint64_t position_ms);
// 3.
Status delete_proxy(const std::string& proxy_folder, const std::string& source_path);
// 4.
Result<TimelineView> edit_timeline(const std::optional<std::string>& project_json,
                                   const std::string& edit_json);
// 5.
Result<std::optional<std::string>> existing_proxy(const std::string& proxy_folder,
                                                  const std::string& source_path);
// 6.
Result<ExportReceipt> export_sample(const std::string& source_path,
                                    const std::string& output_folder, uint64_t position_ms);
// 7.
Result<std::optional<std::string>> generate_proxy(ProxyJob& job, const std::string& proxy_folder,
                                                  const std::string& source_path);
// 8.
Result<VideoMetadata> inspect_video(const std::string& path);
// 9.
Status journal_timeline(const std::string& project_json, const std::string& journal_folder);
// 10.
Result<std::optional<WorkspaceRecord>> load_workspace(const std::string& journal_folder);
// 11.
uint8_t media_job_progress(const ProxyJob& job);
// 12 is the handle table's create (job_handles.h).
// 13.
Result<TimelineView> open_timeline(const std::string& path);
// 14.
Result<std::optional<TimelineView>> recover_timeline(const std::string& journal_folder);
// 15.
Result<std::optional<ExportReceipt>> render_timeline(ProxyJob& job, const std::string& project_json,
                                                     const std::string& render_folder,
                                                     const std::string& output_folder);
// 16.
Result<std::string> save_timeline(const std::string& project_json, const std::string& folder,
                                  const std::string& name);
// 17.
Status save_workspace(const std::string& journal_folder, const WorkspaceRecord& record);
// 18.
Result<std::optional<TimelineHit>> timeline_position(const std::string& project_json,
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
