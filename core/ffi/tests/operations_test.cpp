// The 18 operations through the loaded library: success and error replies, byte for byte.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "media_fixture.h"

namespace montaro_ffi_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of the helper reporting an error. Binary mode keeps the bytes as they are.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// library can read the text at once.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The whole reply of an operation that succeeds without a value: the status byte alone.
Bytes ok() {
    return Bytes{wire::reply::success};
}
// Success with an absent value: the second byte is the presence flag. It is not an error, and
// tests use it for an empty journal, a missing proxy and a cancelled job.
Bytes none() {
    return Bytes{wire::reply::success, 0};
}
// Status 0, presence flag 1, then the project text and its total length, as recover_timeline
// answers when the journal holds a timeline.
Bytes some_view(const std::string& json, uint64_t duration_ms) {
    return Args().byte(0).byte(1).text(json).u64(duration_ms).bytes();
}
Bytes some_text(const std::string& text) {
    return Args().byte(0).byte(1).text(text).bytes();
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder,
// while the engine is a reference to the one that shipped() returns.
class Operations : public ::testing::Test {
  protected:
    Engine& e = Engine::shipped();
    TempDir dir;
    // Two clips of 1 s and 2 s, playhead at 500 ms.
    const std::string project = project_text({1000, 2000}, 500);
};

TEST_F(Operations, EditTimeline) {
    // Without a project the edit applies to the empty default project.
    std::string one_clip =
        R"({"version":1,"clips":[{"source":{"path":"/v/a.mp4","name":"a.mp4","bookmark":null},)"
        R"("length_ms":4000,"in_ms":0,"out_ms":4000,"proxy_required":false,"muted":false,)"
        R"("audio":null}],"cursor_ms":0})";
    EXPECT_EQ(e.call(wire::op::edit_timeline,
                     Args().optional_text(std::nullopt).text(add_edit("/v/a.mp4", 4000))),
              view_reply(one_clip, 4000));

    // A real edit on a real project: remove the first clip; the playhead is kept inside.
    EXPECT_EQ(e.call(wire::op::edit_timeline,
                     Args().optional_text(project).text(R"({"index":0,"op":"remove"})")),
              view_reply(project_text({2000}, 500, 1), 2000));

    struct Case {
        const char* what;
        std::optional<std::string> project;
        std::string edit;
        std::string error;
    };
    // One byte more than 2 MiB (2 x 1,048,576 = 2,097,152). Spaces alone are no JSON either, so
    // the reply about size shows that the length is checked before the text is parsed.
    std::string huge(2'097'153, ' ');
    // The first row is wrong in both texts and must answer with the project's sentence, which
    // fixes the order of the checks. "Remove" fails on its capital letter, as operation names are
    // case-sensitive. The trim keeps 20 - 0 = 20 ms, below the 34 ms minimum.
    const std::vector<Case> cases = {
        {"the project is read first", std::string("{}"), "not an edit", "Invalid Montaro project."},
        {"too large", huge, R"({"op":"seek","position_ms":0})", "The project is too large."},
        {"unreadable edit", project, R"({"op":"Remove","index":0})", "Invalid timeline edit."},
        {"edit that is no JSON", std::nullopt, "{", "Invalid timeline edit."},
        {"refused by apply", project, R"({"op":"remove","index":5})",
         "Select a clip on the timeline."},
        {"refused by the rules", project, R"({"op":"trim","index":0,"in_ms":0,"out_ms":20})",
         "Trim must keep at least 34 ms within the source."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(e.call(wire::op::edit_timeline, Args().optional_text(c.project).text(c.edit)),
                  error_reply(c.error));
    }
}

TEST_F(Operations, TimelinePosition) {
    auto position = [&](const std::string& p, uint64_t ms) {
        return e.call(wire::op::timeline_position, Args().text(p).u64(ms));
    };
    // The reply holds the clip's index and the offset within that clip. 1500 ms lies past the
    // first clip's 1000 ms, so it is clip 1 at 500 ms; 2999 ms is the last position, clip 1 at
    // 1999 ms.
    EXPECT_EQ(position(project, 1500), Args().byte(0).byte(1).i32(1).u64(500).bytes());
    EXPECT_EQ(position(project, 0), Args().byte(0).byte(1).i32(0).u64(0).bytes());
    EXPECT_EQ(position(project, 2999), Args().byte(0).byte(1).i32(1).u64(1999).bytes());
    EXPECT_EQ(position(project, 3000), none());  // exactly the timeline's length
    EXPECT_EQ(position("[]", 0), error_reply("Invalid Montaro project."));
}

TEST_F(Operations, SaveAndOpenTimeline) {
    std::string folder = dir.str();
    // Extra keys and another key order come back in canonical form.
    std::string canonical = project_text({1000}, 500);
    // The first '[' and the last ']' of the canonical text enclose the clips array, and the + 1
    // keeps the closing bracket. The array is moved between reordered keys, with an extra
    // draft_saved_at that must not come back.
    std::string sent =
        R"({"cursor_ms":500,"draft_saved_at":"x","clips":)" +
        canonical.substr(canonical.find('['), canonical.rfind(']') - canonical.find('[') + 1) +
        R"(,"version":1})";
    std::string path = folder + "/Draft one.montaro.json";
    EXPECT_EQ(e.call(wire::op::save_timeline, Args().text(sent).text(folder).text("Draft one")),
              Args().byte(0).text(path).bytes());
    // The file holds the canonical text and not the text that was sent, so the normalising happens
    // before the write.
    EXPECT_EQ(read_file(path), canonical);
    EXPECT_EQ(e.call(wire::op::open_timeline, Args().text(path)), view_reply(canonical, 1000));

    struct Case {
        const char* what;
        std::string project;
        std::string folder;
        std::string name;
        std::string error;
    };
    // The first row depends on the save above, which already took the name "Draft one". The
    // missing folder shows that save_timeline does not create the folder it is given.
    const std::vector<Case> saves = {
        {"name taken", project, folder, "Draft one",
         "A project with this name exists. Choose another name."},
        {"separator", project, folder, "a/b", "Enter a project name without path separators."},
        {"missing folder", project, folder + "/nowhere", "x", "Could not create the project file."},
        {"bad project", "{", folder, "y", "Invalid Montaro project."},
    };
    for (const auto& c : saves) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            e.call(wire::op::save_timeline, Args().text(c.project).text(c.folder).text(c.name)),
            error_reply(c.error));
    }
    // The refused save under the same name must not have touched the first file.
    EXPECT_EQ(read_file(path), canonical);

    write_file(folder + "/bad.montaro.json", R"({"version":1})");
    // The folder itself serves as a path that exists but is no regular file. bad.montaro.json is
    // valid JSON without clips, so it can be opened and fails only when it is read as a project.
    const std::vector<std::pair<std::string, std::string>> opens = {
        {folder + "/missing.montaro.json", "Could not open the project file."},
        {folder, "Select a regular project file."},
        {folder + "/bad.montaro.json", "Invalid Montaro project."},
    };
    for (const auto& [p, error] : opens) {
        SCOPED_TRACE(p);
        EXPECT_EQ(e.call(wire::op::open_timeline, Args().text(p)), error_reply(error));
    }
}

TEST_F(Operations, JournalAndRecoverTimeline) {
    std::string journal = dir / "journal";
    // The folder does not exist yet. Both reads answer none here, so a missing journal counts as
    // an empty one and not as a failure.
    EXPECT_EQ(e.call(wire::op::recover_timeline, Args().text(journal)), none());
    EXPECT_EQ(e.call(wire::op::load_workspace, Args().text(journal)), none());

    // The journal keeps the canonical text with the playhead.
    std::string sent =
        R"({"cursor_ms":1200,"extra":[1,{"a":null}],"version":1,"clips":[)" +
        project.substr(project.find('[') + 1, project.rfind(']') - project.find('[') - 1) + "]}";
    // The + 1 and - 1 in the text above strip the brackets from the clips array, because the
    // surrounding literals supply their own. The playhead is moved from 500 to 1200 so that the
    // recovered view can only come from this commit.
    EXPECT_EQ(e.call(wire::op::journal_timeline, Args().text(sent).text(journal)), ok());
    EXPECT_EQ(e.call(wire::op::recover_timeline, Args().text(journal)),
              some_view(project_text({1000, 2000}, 1200), 3000));
    // The record of a journalled project: no path or name, its playhead as the timestamp.
    EXPECT_EQ(e.call(wire::op::load_workspace, Args().text(journal)),
              Args().byte(0).byte(1).text("").text("").byte(0).u64(1200).bytes());

    EXPECT_EQ(e.call(wire::op::journal_timeline, Args().text("{}").text(journal)),
              error_reply("Invalid Montaro project."));

    // A saved workspace carries no project: recover_timeline answers none.
    EXPECT_EQ(
        e.call(wire::op::save_workspace,
               Args().text(journal).text("/v/a.mov").text("a.mov").optional_text("bm").u64(77)),
        ok());
    // The latest record decides: the timeline committed earlier is not searched for once a
    // workspace has been saved after it.
    EXPECT_EQ(e.call(wire::op::recover_timeline, Args().text(journal)), none());
    // The byte 1 before "bm" marks the bookmark as present. For the journalled project above the
    // same place holds 0 and no text follows.
    EXPECT_EQ(
        e.call(wire::op::load_workspace, Args().text(journal)),
        Args().byte(0).byte(1).text("/v/a.mov").text("a.mov").byte(1).text("bm").u64(77).bytes());
}

TEST_F(Operations, JournalFailuresUseTheInterfaceSentences) {
    // An unreadable journal blocks reads and commits alike.
    std::string journal = dir / "broken";
    fs::create_directories(journal);
    write_file(journal + "/workspace.jsonl", "not json\n");
    // A journal folder that cannot exist: below a regular file.
    write_file(dir / "file", "x");
    std::string impossible = dir / "file/journal";

    // Only the two writing operations run against both folders; the reads that follow use the
    // broken journal alone.
    for (const std::string& folder : {journal, impossible}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(e.call(wire::op::journal_timeline, Args().text(project).text(folder)),
                  error_reply("Could not write the timeline journal."));
        EXPECT_EQ(e.call(wire::op::save_workspace,
                         Args().text(folder).text("").text("").optional_text(std::nullopt).u64(0)),
                  error_reply("Could not save the workspace journal."));
    }
    EXPECT_EQ(e.call(wire::op::load_workspace, Args().text(journal)),
              error_reply("Could not recover the workspace journal."));
    EXPECT_EQ(e.call(wire::op::recover_timeline, Args().text(journal)),
              error_reply("Could not read the timeline journal."));
    // The failed commits neither appended to the unreadable file nor replaced it, so its content
    // is still there to be looked at.
    EXPECT_EQ(read_file(journal + "/workspace.jsonl"), "not json\n");

    // A journalled timeline that no longer parses answers the parse sentence.
    std::string old = dir / "old";
    fs::create_directories(old);
    // The timeline is stored as a JSON string inside the record, hence the escaped quotes. The
    // record itself is well formed; its timeline has version 2 and no clips, so it is the version
    // that is refused.
    write_file(old + "/workspace.jsonl",
               R"({"version":1,"sequence":1,"workspace":{"path":"","name":"","bookmark":null,)"
               R"("timestamp_ms":0,"timeline":"{\"version\":2,\"clips\":[],\"cursor_ms\":0}"}})"
               "\n");
    EXPECT_EQ(e.call(wire::op::recover_timeline, Args().text(old)),
              error_reply("Unsupported project version or too many clips."));
}

TEST_F(Operations, RenderTimelineReadsTheProjectBeforeTheAppFolder) {
    uintptr_t id = e.new_job();
    // This engine finds no media helper, as the next test shows, so the sentence about the project
    // proves that the project is parsed before the helper is looked for. The folders "r" and "o"
    // are never created.
    EXPECT_EQ(e.call(wire::op::render_timeline,
                     Args().u64(e.pass(id)).text("{").text(dir / "r").text(dir / "o")),
              error_reply("Invalid Montaro project."));
    // The refused render leaves the job readable and its progress at 0.
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(0));
    e.release(id);
}

TEST_F(Operations, ProxyCacheWithoutHelpers) {
    std::string source = dir / "clip.mov";
    // The content does not matter for the cache operations: they need the source to exist but do
    // not decode it.
    write_file(source, "not a video");
    std::string missing = dir / "missing.mov";
    std::string proxies = dir / "proxies";
    // The proxies folder has not been created either. Looking up answers none, and deleting a
    // proxy that is not there still succeeds, so a caller need not check first.
    EXPECT_EQ(e.call(wire::op::existing_proxy, Args().text(proxies).text(source)), none());
    EXPECT_EQ(e.call(wire::op::delete_proxy, Args().text(proxies).text(source)), ok());
    EXPECT_EQ(e.call(wire::op::existing_proxy, Args().text(proxies).text(missing)),
              error_reply("The source video is unavailable."));
    EXPECT_EQ(e.call(wire::op::delete_proxy, Args().text(proxies).text(missing)),
              error_reply("The source video is unavailable."));

    // The shipped library looks for its helpers next to the running program's folder; the test
    // program has none there.
    uintptr_t id = e.new_job();
    EXPECT_EQ(e.call(wire::op::generate_proxy, Args().u64(e.pass(id)).text(proxies).text(source)),
              error_reply("The Montaro app is missing its bundled media helper."));
    EXPECT_EQ(e.call(wire::op::inspect_video, Args().text(source)),
              error_reply("The Montaro app is missing its bundled media helper."));
    EXPECT_EQ(e.call(wire::op::decode_preview, Args().text(source).u64(0)),
              error_reply("The Montaro app is missing its bundled media helper."));
    // With a missing source the reply is about the video and not the helper, so inspect_video
    // checks the source first. The three calls before this one use an existing file and therefore
    // get as far as the helper.
    EXPECT_EQ(e.call(wire::op::inspect_video, Args().text(missing)),
              error_reply("Could not open the selected video."));
    e.release(id);
}

// Runs the operations that need ffmpeg on an engine from fresh_testing(), apart from the one the
// Operations tests use, because the helper folder can be set there.
class MediaOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the tests below can rely on the clips being
        // there.
        if (!media.ok()) GTEST_SKIP() << "ffmpeg is not available";
        e.test_set_helper_folder(media.helpers().c_str());
    }
    // The function's static makes one engine on first use and shares it among the tests of this
    // fixture. The member e is initialised before SetUp runs, so the engine is loaded even when
    // the test is then skipped.
    static Engine& engine() {
        static Engine& e = Engine::fresh_testing();
        return e;
    }
    MediaFiles& media = MediaFiles::get();
    Engine& e = engine();
    TempDir dir;
};

TEST_F(MediaOperations, InspectVideo) {
    struct Case {
        const char* file;
        uint32_t width;
        uint32_t height;
        uint64_t length_ms;
        bool proxy_required;
    };
    // Display width from the sample aspect ratio (1000 x 7/16 = 437.5 is rounded up),
    // turned sides for a quarter
    // rotation, and the proxy flag from the coded size.
    for (Case c :
         {Case{"small.mkv", 320, 240, 2000, false}, Case{"sar.mkv", 2560, 1080, 1000, false},
          Case{"rotated.mov", 1080, 2560, 1000, false}, Case{"odd.mkv", 438, 100, 1000, false},
          Case{"uhd.mov", 3840, 2160, 4000, true}, Case{"narrow.mkv", 3838, 2160, 1000, false}}) {
        // sar.mkv is 1920 wide with a 4/3 sample ratio: 1920 x 4/3 = 2560. rotated.mov has the
        // same stream, so its sides become 1080 x 2560. uhd.mov at 3840 wide needs a proxy, while
        // narrow.mkv, reported as 3838 wide with the same height, does not, which tests the limit
        // from just below.
        SCOPED_TRACE(c.file);
        EXPECT_EQ(e.call(wire::op::inspect_video, Args().text(media.video(c.file))),
                  Args()
                      .byte(0)
                      .i32(static_cast<int32_t>(c.width))
                      .i32(static_cast<int32_t>(c.height))
                      .text("mpeg4")
                      .u64(c.length_ms)
                      .byte(c.proxy_required ? 1 : 0)
                      .bytes());
    }
    EXPECT_EQ(e.call(wire::op::inspect_video, Args().text(dir.str())),
              error_reply("Select a regular local video file."));
}

TEST_F(MediaOperations, DecodePreview) {
    // The reply is a status byte, a four-byte length and the image, so the image starts at offset
    // 5.
    Bytes r = e.call(wire::op::decode_preview, Args().text(media.video("small.mkv")).u64(1500));
    ReplyReader rr(r);
    ASSERT_EQ(rr.byte(), wire::reply::success);
    int32_t n = rr.i32();
    // More than eight bytes are needed because the check below compares the PNG signature, which
    // is eight bytes long, at offsets 5 to 12.
    ASSERT_GT(n, 8);
    EXPECT_EQ(r.size(), 5u + static_cast<size_t>(n));
    EXPECT_EQ((Bytes{r.begin() + 5, r.begin() + 13}),
              (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    // The clip lasts 2000 ms, and a timestamp equal to the length is already outside it.
    EXPECT_EQ(e.call(wire::op::decode_preview, Args().text(media.video("small.mkv")).u64(2000)),
              error_reply("Choose a timestamp inside the video."));
}

TEST_F(MediaOperations, ExportSample) {
    std::string source = media.video("small.mkv");
    Bytes r = e.call(wire::op::export_sample, Args().text(source).text(dir.str()).u64(1000));
    ReplyReader rr(r);
    ASSERT_EQ(rr.byte(), wire::reply::success) << fault_text(r).value_or("");
    // The name is built from the source's name without its extension and the timestamp in
    // milliseconds, so the same source and timestamp always lead to the same file.
    std::string path = dir / "small-sample-1000ms.mp4";
    // Each read moves the reader forward, so these checks must stay in the order of the reply:
    // path, size, codec, elapsed time.
    EXPECT_EQ(rr.text(), path);
    EXPECT_EQ(rr.u64(), fs::file_size(path));
    EXPECT_EQ(rr.text(), "h264");
    // The value differs from run to run. It is read only to get past it, so that done() can show
    // that nothing follows.
    rr.u64();  // elapsed time
    EXPECT_TRUE(rr.done());

    // The same call again must be refused, since the first sample already has that name.
    EXPECT_EQ(e.call(wire::op::export_sample, Args().text(source).text(dir.str()).u64(1000)),
              error_reply("A sample with this name already exists. Choose another folder or "
                          "timestamp."));
    EXPECT_EQ(e.call(wire::op::export_sample, Args().text(source).text(dir.str()).u64(2000)),
              error_reply("Choose a timestamp inside the video."));
}

TEST_F(MediaOperations, RenderTimeline) {
    std::string source = media.video("small.mkv");
    // Uses the first 1000 ms of the 2000 ms clip. The source path is pasted in without escaping,
    // so it must hold no quote or backslash.
    std::string project =
        R"({"version":1,"export_name":"Trip","clips":[{"source":{"path":")" + source +
        R"(","name":"small.mkv","bookmark":null},"length_ms":2000,"in_ms":0,"out_ms":1000,)"
        R"("proxy_required":false,"muted":false,"audio":null}],"cursor_ms":0})";
    std::string render = dir / "render";
    std::string output = dir / "out";
    fs::create_directories(render);
    fs::create_directories(output);

    uintptr_t id = e.new_job();
    Bytes r = e.call(wire::op::render_timeline,
                     Args().u64(e.pass(id)).text(project).text(render).text(output));
    ReplyReader rr(r);
    ASSERT_EQ(rr.byte(), wire::reply::success) << fault_text(r).value_or("");
    // The presence flag: a cancelled job would give 0 here with nothing after it, so the test
    // stops before reading fields that are not there.
    ASSERT_EQ(rr.byte(), 1);
    std::string path = rr.text();
    // Only the folder of the result is checked, and the text after the size need only be
    // non-empty. The last number is read just to reach the end of the reply.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(output));
    EXPECT_EQ(rr.u64(), fs::file_size(path));
    EXPECT_FALSE(rr.text().empty());
    rr.u64();
    EXPECT_TRUE(rr.done());
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(100));
    e.release(id);

    // A cancelled job answers none.
    id = e.new_job();
    // Byte 2 asks for cancellation, and it is sent before the render starts. The first job has
    // been released by then, so a new one is needed.
    EXPECT_EQ(e.call_sync(wire::op::change_proxy_job, Args().u64(e.pass(id)).byte(2)), ok());
    EXPECT_EQ(e.call(wire::op::render_timeline,
                     Args().u64(e.pass(id)).text(project).text(render).text(dir / "out2")),
              none());
    // The job is still cancelled, yet the empty project is answered with its error and not with
    // none, so the clips are checked before the cancellation.
    EXPECT_EQ(
        e.call(wire::op::render_timeline, Args()
                                               .u64(e.pass(id))
                                               .text(R"({"version":1,"clips":[],"cursor_ms":0})")
                                               .text(render)
                                               .text(output)),
        error_reply("Add a clip before exporting."));
    e.release(id);
}

TEST_F(MediaOperations, ProxyLifecycle) {
    std::string proxies = dir / "proxies";
    uintptr_t id = e.new_job();
    // A source below 4K needs no proxy.
    EXPECT_EQ(e.call(wire::op::generate_proxy,
                     Args().u64(e.pass(id)).text(proxies).text(media.video("small.mkv"))),
              none());
    // Nothing is created when no proxy is needed, not even the folder.
    EXPECT_FALSE(fs::exists(proxies));

    // A cancelled job on a 4K source answers none and leaves nothing behind.
    EXPECT_EQ(e.call_sync(wire::op::change_proxy_job, Args().u64(e.pass(id)).byte(2)), ok());
    EXPECT_EQ(e.call(wire::op::generate_proxy,
                     Args().u64(e.pass(id)).text(proxies).text(media.video("uhd.mov"))),
              none());
    e.release(id);

    // A new job, because the previous one was cancelled and has been released.
    id = e.new_job();
    Bytes made = e.call(wire::op::generate_proxy,
                        Args().u64(e.pass(id)).text(proxies).text(media.video("uhd.mov")));
    ReplyReader rr(made);
    ASSERT_EQ(rr.byte(), wire::reply::success) << fault_text(made).value_or("");
    ASSERT_EQ(rr.byte(), 1);
    std::string path = rr.text();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(proxies));
    // rfind with position 0 can match only at the start of the name, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_EQ(fs::path(path).filename().string().rfind("proxy-v2-", 0), 0u);
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(0));  // proxies report no progress
    e.release(id);

    // The lookup takes no job and no path of the proxy: the folder and the source are enough to
    // find the file made above.
    EXPECT_EQ(e.call(wire::op::existing_proxy, Args().text(proxies).text(media.video("uhd.mov"))),
              some_text(path));
    EXPECT_EQ(e.call(wire::op::delete_proxy, Args().text(proxies).text(media.video("uhd.mov"))),
              ok());
    // The reply alone does not prove the deletion, so the disk is checked too, and the lookup
    // after it must answer none again.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(e.call(wire::op::existing_proxy, Args().text(proxies).text(media.video("uhd.mov"))),
              none());
}

}  // namespace
}  // namespace montaro_ffi_test
