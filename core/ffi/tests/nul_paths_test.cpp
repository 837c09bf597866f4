// A path text with a NUL byte inside names another file to the system calls, which stop at the
// NUL: every operation that takes a path refuses it with its own sentence for a path it cannot
// use, and touches no file.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "media_fixture.h"

namespace montaro_ffi_test {
namespace {

namespace fs = std::filesystem;

// A real path followed by a NUL and more: cut at the NUL it would name the real file.
std::string cut(const std::string& path) {
    // The length 6 counts the NUL and the five characters of "/junk". Without it the string
    // constructor would stop at the leading NUL and nothing would be appended.
    return path + std::string("\0/junk", 6);
}

// The JSON spelling of such a path.
std::string cut_json(const std::string& path) {
    return path + "\\u0000/junk";
}

// The path goes in unescaped. That lets the escape from cut_json through, and it means that a
// plain path must hold no quote or backslash.
std::string source_json(const std::string& path) {
    return R"({"path":")" + path + R"(","name":"small.mkv","bookmark":null})";
}

// An empty audio_source gives "audio":null, while an empty track_source leaves the audio_tracks
// key out altogether. The tracks text ends in its own comma so that it fits in front of cursor_ms
// either way.
std::string project_json(const std::string& clip_source, const std::string& audio_source,
                         const std::string& track_source) {
    std::string audio = audio_source.empty()
                            ? "null"
                            : R"({"source":)" + source_json(audio_source) +
                                  R"(,"volume":100,"muted":false,"offset_ms":0})";
    std::string tracks;
    if (!track_source.empty()) {
        tracks = R"("audio_tracks":[{"source":)" + source_json(track_source) +
                 R"(,"volume":100,"muted":false,"looped":false,"start_ms":0}],)";
    }
    // The clip plays 0 to 1000 ms of a 2000 ms source, which matches the two seconds of small.mkv.
    return R"({"version":1,"clips":[{"source":)" + source_json(clip_source) +
           R"(,"length_ms":2000,"in_ms":0,"out_ms":1000,"proxy_required":false,"muted":false,)"
           R"("audio":)" +
           audio + "}]," + tracks + R"("cursor_ms":0})";
}

// Every entry below `root` with its kind, size and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path, so two snapshots compare equal whatever order the directory iterator returns
    // entries in.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a symbolic link itself, not its target. The braces zero the struct, so
        // an entry that cannot be read is recorded with zeros.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The mode holds both the kind of entry and its permission bits. The nanoseconds are not
        // padded to nine digits; the text is only compared for equality, never read as a number.
        out[entry.path().string()] = std::to_string(st.st_mode) + " " +
                                     std::to_string(st.st_size) + " " +
                                     std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// Each case cuts one path and leaves its other paths usable, so the sentence in the reply shows
// which path was refused. The folder is compared before and after each call.
TEST(NulPaths, EveryOperationThatTakesAPathRefusesOneCutShort) {
    MediaFiles& media = MediaFiles::get();
    if (!media.ok()) GTEST_SKIP() << "ffmpeg is not available";
    Engine& e = Engine::fresh_testing();
    e.test_set_helper_folder(media.helpers().c_str());
    TempDir dir;

    // Real files and folders that each operation would use if it read its path up to the NUL.
    const std::string video = dir / "small.mkv";
    fs::copy_file(media.video("small.mkv"), video);
    const std::string folder = dir / "folder";
    const std::string journal = dir / "journal";
    const std::string proxies = dir / "proxies";
    const std::string render = dir / "render";
    for (const auto& f : {folder, journal, proxies, render}) fs::create_directories(f);
    const std::string project = project_json(video, "", "");
    // A real commit gives load_workspace and recover_timeline something to return, so reading the
    // folder name only up to the NUL would show as a success reply instead of the expected error.
    ASSERT_EQ(e.call(wire::op::journal_timeline, Args().text(project).text(journal)),
              Bytes{wire::reply::success});
    const std::string project_file = dir / "saved.montaro.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before open_timeline is called.
    std::ofstream(project_file) << project;
    // One job serves both generate_proxy cases and all five render_timeline cases.
    uintptr_t job = e.new_job();

    struct Case {
        const char* what;
        int32_t op;
        Args args;
        const char* error;
    };
    // e.pass(job) runs while this table is built, seven times before the first call is made. Each
    // of those cases must then be called exactly once for the job's count to come back to 1. In
    // the three render cases with cut_json the project itself is accepted, and the refusal comes
    // from opening the source: the reply is the sentence about the video, not the one about an
    // invalid project.
    const std::vector<Case> cases = {
        {"decode_preview", wire::op::decode_preview, Args().text(cut(video)).u64(0),
         "Could not open the selected video."},
        {"delete_proxy source", wire::op::delete_proxy, Args().text(proxies).text(cut(video)),
         "The source video is unavailable."},
        {"delete_proxy folder", wire::op::delete_proxy, Args().text(cut(proxies)).text(video),
         "Could not read the proxy cache."},
        {"existing_proxy source", wire::op::existing_proxy,
         Args().text(proxies).text(cut(video)), "The source video is unavailable."},
        {"existing_proxy folder", wire::op::existing_proxy,
         Args().text(cut(proxies)).text(video), "Could not read the proxy cache."},
        {"export_sample source", wire::op::export_sample,
         Args().text(cut(video)).text(folder).u64(0), "Could not open the selected video."},
        {"export_sample folder", wire::op::export_sample,
         Args().text(video).text(cut(folder)).u64(0),
         "Could not create a temporary file in the export folder."},
        {"generate_proxy source", wire::op::generate_proxy,
         Args().u64(e.pass(job)).text(proxies).text(cut(video)),
         "Could not open the selected video."},
        {"generate_proxy folder", wire::op::generate_proxy,
         Args().u64(e.pass(job)).text(cut(proxies)).text(video),
         "Could not create the proxy cache."},
        {"inspect_video", wire::op::inspect_video, Args().text(cut(video)),
         "Could not open the selected video."},
        {"journal_timeline", wire::op::journal_timeline, Args().text(project).text(cut(journal)),
         "Could not write the timeline journal."},
        {"load_workspace", wire::op::load_workspace, Args().text(cut(journal)),
         "Could not recover the workspace journal."},
        {"open_timeline", wire::op::open_timeline, Args().text(cut(project_file)),
         "Could not open the project file."},
        {"recover_timeline", wire::op::recover_timeline, Args().text(cut(journal)),
         "Could not read the timeline journal."},
        {"render_timeline clip source", wire::op::render_timeline,
         Args()
             .u64(e.pass(job))
             .text(project_json(cut_json(video), "", ""))
             .text(render)
             .text(folder),
         "Could not open the selected video."},
        {"render_timeline clip audio", wire::op::render_timeline,
         Args()
             .u64(e.pass(job))
             .text(project_json(video, cut_json(video), ""))
             .text(render)
             .text(folder),
         "Could not open the selected video."},
        {"render_timeline audio track", wire::op::render_timeline,
         Args()
             .u64(e.pass(job))
             .text(project_json(video, "", cut_json(video)))
             .text(render)
             .text(folder),
         "Could not open the selected video."},
        {"render_timeline output folder", wire::op::render_timeline,
         Args().u64(e.pass(job)).text(project).text(render).text(cut(folder)),
         "Could not create the export file in the selected folder."},
        {"render_timeline render folder", wire::op::render_timeline,
         Args().u64(e.pass(job)).text(project).text(cut(render)).text(folder),
         "Could not create the render cache."},
        {"save_timeline", wire::op::save_timeline,
         Args().text(project).text(cut(folder)).text("Draft"), "Could not create the project file."},
        {"save_workspace", wire::op::save_workspace,
         Args().text(cut(journal)).text(video).text("small.mkv").optional_text(std::nullopt).u64(0),
         "Could not save the workspace journal."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so a change is reported under the case that made it and does
        // not make the later ones fail too.
        const auto before = snapshot(dir.path());
        EXPECT_EQ(e.call(c.op, c.args), error_reply(c.error));
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // Every call gave its job reference back.
    EXPECT_EQ(e.test_job_count(job), 1);
    // Still 0 after the refused renders and proxies: none of them moved the progress. The release
    // that follows gives up the last reference, so the job must not be used after it.
    EXPECT_EQ(e.progress(job), std::optional<uint8_t>(0));
    e.release(job);
}

}  // namespace
}  // namespace montaro_ffi_test
