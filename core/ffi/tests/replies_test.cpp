// Every operation's reply bytes for one fixed sequence of calls, compared with replies.golden:
// successes, errors, faults of malformed calls, unknown ids and bad lengths, synchronous and
// through reply ports. MONTARO_RECORD_REPLIES=1 rewrites the file from the live replies.
//
// The calls run in a temporary folder of a fixed name length; its random part is replaced in
// every reply by a text of the same length. Two fields cannot repeat from run to run and are
// masked: an export receipt's elapsed time (zeroed) and a proxy's cache name (made from the
// source file's inode and modification time; its hex digits become 'h').

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_harness.h"

namespace montaro_ffi_test {
namespace {

namespace fs = std::filesystem;

// The recorded replies (tests/replies.golden of the source tree).
std::string golden_path() { return build_path("MONTARO_FFI_REPLIES_GOLDEN"); }
// The same stem builds the mkdtemp pattern and the text that add searches for, so a change here
// carries through to both. It ends in a dash, which lets the constructor cut off the random part
// by length alone.
constexpr std::string_view kFolderStem = "/tmp/montaro-replies-";
constexpr std::string_view kFolderStandIn = "FOLDER";  // as long as mkdtemp's random part

// A video made by ffmpeg from a lavfi source.
bool make_video(const std::string& path, const std::string& source) {
    // The absolute path keeps these fixtures independent of the helper folder the engine is given
    // later. -nostdin stops ffmpeg from reading the test's input, and -y lets it overwrite without
    // asking.
    return run_quietly({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        source, "-c:v", "mpeg4", path});
}

// Two lowercase digits for each byte, high half first: 0x1F becomes "1f". An empty reply becomes
// an empty text, which read_golden also returns for a name with nothing after its space.
std::string hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 0xF];
    }
    return out;
}

// Overwrites matches in place and does nothing when the two texts differ in length. Equal length
// matters because a reply can carry length fields that would no longer fit its contents if text
// grew or shrank.
void replace_all(Bytes& b, std::string_view from, std::string_view to) {
    if (from.empty() || from.size() != to.size()) return;
    // The sum is on the left so that a reply shorter than the search text ends the loop at once;
    // b.size() - from.size() would wrap around as an unsigned number.
    for (size_t i = 0; i + from.size() <= b.size(); ++i) {
        if (std::equal(from.begin(), from.end(), b.begin() + static_cast<ptrdiff_t>(i))) {
            std::copy(to.begin(), to.end(), b.begin() + static_cast<ptrdiff_t>(i));
        }
    }
}

// Owns the temporary folder for the length of the test and collects the masked replies in call
// order. The order is part of the result, since live and recorded replies are matched by position.
class Replies {
  public:
    // mkdtemp replaces the six X's inside the string itself, so afterwards pattern is the real
    // folder name and its tail after the stem is the random part. A failure throws, as no later
    // step can work without the folder.
    Replies() {
        std::string pattern = std::string(kFolderStem) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        random_ = pattern.substr(kFolderStem.size());
    }
    // Runs also when an ASSERT or GTEST_SKIP leaves the test early. The error_code form reports a
    // failed removal without throwing, which a destructor must not do.
    ~Replies() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Only joins the names and creates nothing; callers rely on this for the paths that are meant
    // to be missing.
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // Masks what cannot repeat and keeps the reply under its name.
    void add(const std::string& name, Bytes reply, bool receipt = false) {
        // The elapsed time is taken to be the last 8 bytes of a success reply. An error reply has
        // no such field, so it is kept whole even when the caller passes receipt, and the size
        // check keeps end() - 8 inside the buffer.
        if (receipt && reply.size() >= 8 && reply[0] == wire::reply::success) {
            std::fill(reply.end() - 8, reply.end(), 0);
        }
        // Stem and random part are replaced together, so six bytes that happen to equal the random
        // part elsewhere in a reply stay as they are. With a random part of aB3xY9,
        // "/tmp/montaro-replies-aB3xY9/clip.mkv" is kept as
        // "/tmp/montaro-replies-FOLDER/clip.mkv".
        replace_all(reply, std::string(kFolderStem) + random_,
                    std::string(kFolderStem) + std::string(kFolderStandIn));
        std::string_view proxy = "proxy-v2-";
        // The prefix is 9 bytes and the masked digits 16, so a match needs 25 bytes from i
        // onwards. The bound keeps fill_n from writing past the end when a reply stops shortly
        // after the prefix.
        for (size_t i = 0; i + proxy.size() + 16 <= reply.size(); ++i) {
            if (std::equal(proxy.begin(), proxy.end(), reply.begin() + static_cast<ptrdiff_t>(i))) {
                std::fill_n(reply.begin() + static_cast<ptrdiff_t>(i + proxy.size()), 16, 'h');
            }
        }
        // Hex is made after the masking, because the masks search for raw bytes. It also keeps
        // each reply on one line of the recorded file.
        lines_.emplace_back(name, hex(reply));
    }

    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

  private:
    std::string dir_;
    std::string random_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

// Reads lines of the form "name hex", split at the first space, so a reply's name must not contain
// one. A file that cannot be opened gives an empty list, which the test reports as a failure of
// its own.
std::vector<std::pair<std::string, std::string>> read_golden() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(golden_path());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        out.emplace_back(line.substr(0, space),
                         space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
}

// A call whose argument buffer is handed over with the given capacity and used length.
Bytes sync_raw(Engine& e, int32_t op, uint8_t* buf, int32_t cap, int32_t len) {
    // The reply is memory of the engine: its bytes are copied out first and then given back with
    // the same pointer and length. Reading r.ptr after reply_free would be a use after free.
    EngineReply r = e.dispatch_sync(op, buf, cap, len);
    Bytes out(r.ptr, r.ptr + r.len);
    e.reply_free(r.ptr, r.len);
    return out;
}

Bytes async_raw(Engine& e, int32_t op, uint8_t* buf, int32_t cap, int32_t len) {
    // The port has to exist before the dispatch, which names it as the place for the answer. A new
    // port for each call keeps one call's reply from being taken for another's.
    int64_t port = Mailbox::instance().new_port();
    e.dispatch(op, port, buf, cap, len);
    return Mailbox::instance().wait(port);
}

TEST(Replies, EveryOperationAnswersTheRecordedBytes) {
    // Checked before the engine and the folder are made, so a machine without the tools skips the
    // test with nothing to tidy up.
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/ffprobe")) {
        GTEST_SKIP() << "ffmpeg is not available";
    }
    Engine& e = Engine::fresh_testing();
    // Job ids appear below as the literals 1 to 4, so the counter must start from a known value
    // whatever ran before in this process.
    e.test_set_next_job_id(1);
    Replies rec;

    // The engine is pointed at a folder inside the temporary one, with links to the system's
    // tools. without_helpers can then take the setting away and put it back without touching the
    // tools.
    const std::string helpers = rec.path("Helpers");
    fs::create_directories(helpers);
    fs::create_symlink("/usr/bin/ffmpeg", helpers + "/ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", helpers + "/ffprobe");
    // The first source is 64x36 and ten frames long, the second 3840 pixels wide and five frames
    // long. Both last one second, which is why position 1000 below is the first one past the end.
    const std::string clip = rec.path("clip.mkv");
    const std::string wide = rec.path("wide.mkv");
    ASSERT_TRUE(make_video(clip, "testsrc=size=64x36:rate=10:duration=1"));
    ASSERT_TRUE(make_video(wide, "color=size=3840x36:rate=5:duration=1"));
    // The name has a video's extension but the contents are plain text, so only looking inside the
    // file can tell. The missing path below is never created.
    const std::string not_video = rec.path("not-video.mov");
    std::ofstream(not_video) << "not a video";
    const std::string missing = rec.path("missing.mov");
    e.test_set_helper_folder(helpers.c_str());

    // Makes the call, takes its reply and records it before returning, so the calls below run one
    // after another and can rely on the files and jobs left by earlier ones.
    auto async = [&](const std::string& name, int32_t op, const Args& args, bool receipt = false) {
        rec.add(name, e.call(op, args), receipt);
    };
    auto sync = [&](const std::string& name, int32_t op, const Args& args) {
        rec.add(name, e.call_sync(op, args));
    };
    // The calls of an engine without its helper folder.
    auto without_helpers = [&](auto calls) {
        // The folder is set back after the calls because later sections use the same engine and
        // would otherwise record replies of an engine without helpers.
        e.test_set_helper_folder(nullptr);
        calls();
        e.test_set_helper_folder(helpers.c_str());
    };

    const std::string project = project_text({1000, 2000}, 500);
    // Written by hand because rendering needs a source that really exists: the path is that of the
    // generated clip, and length_ms of 1000 matches its one second. The path goes in without JSON
    // escaping, which works because it holds no quote or backslash.
    const std::string one_clip =
        R"({"version":1,"export_name":"Trip","clips":[{"source":{"path":")" + clip +
        R"(","name":"clip.mkv","bookmark":null},"length_ms":1000,"in_ms":0,"out_ms":1000,)"
        R"("proxy_required":false,"muted":false,"audio":null}],"cursor_ms":0})";
    const std::string empty = R"({"version":1,"clips":[],"cursor_ms":0})";

    // Jobs (synchronous).
    sync("new_proxy_job", wire::op::new_proxy_job, Args());
    // This call must not use up an id. If it did, new_proxy_job.second would get 3 and the
    // constant for the cancelled job below would name the wrong one.
    sync("new_proxy_job.trailing_byte", wire::op::new_proxy_job, Args().byte(0));
    const uint64_t job = 1;
    sync("media_job_progress", wire::op::media_job_progress, Args().u64(e.pass(job)));
    // 999 is sent as it is, without pass, because no job of this sequence ever gets that id.
    sync("media_job_progress.unknown_id", wire::op::media_job_progress, Args().u64(999));
    // Four bytes where the operation's other calls send an eight-byte id.
    sync("media_job_progress.short", wire::op::media_job_progress, Args().i32(1));
    // The byte after the id selects the action: 0 pauses, 1 resumes and 2 cancels. The job is
    // resumed again below because render_timeline uses it later.
    sync("change_proxy_job.pause", wire::op::change_proxy_job, Args().u64(e.pass(job)).byte(0));
    sync("media_job_progress.paused", wire::op::media_job_progress, Args().u64(e.pass(job)));
    sync("change_proxy_job.resume", wire::op::change_proxy_job, Args().u64(e.pass(job)).byte(1));
    sync("change_proxy_job.unknown_id", wire::op::change_proxy_job, Args().u64(999).byte(2));
    sync("change_proxy_job.no_action", wire::op::change_proxy_job, Args().u64(e.pass(job)));
    sync("new_proxy_job.second", wire::op::new_proxy_job, Args());
    // The second id given out. This job is cancelled here and kept until the render and proxy
    // calls that start on an already cancelled job have run, so its release must stay after them.
    const uint64_t cancelled = 2;
    sync("change_proxy_job.cancel", wire::op::change_proxy_job,
         Args().u64(e.pass(cancelled)).byte(2));
    sync("media_job_progress.cancelled", wire::op::media_job_progress,
         Args().u64(e.pass(cancelled)));

    // Timeline edits and positions.
    async("edit_timeline.add_to_default", wire::op::edit_timeline,
          Args().optional_text(std::nullopt).text(add_edit("/v/a.mp4", 4000)));
    async("edit_timeline.remove", wire::op::edit_timeline,
          Args().optional_text(project).text(R"({"index":0,"op":"remove"})"));
    async("edit_timeline.seek", wire::op::edit_timeline,
          Args().optional_text(project).text(R"({"op":"seek","position_ms":2500})"));
    // Project and edit are both wrong here, so the single recorded reply also fixes which of the
    // two is reported.
    async("edit_timeline.bad_project", wire::op::edit_timeline,
          Args().optional_text(std::string("{}")).text("not an edit"));
    // 2,097,153 bytes is one more than the limit of 2,097,152, the smallest text that is too
    // large. Being only spaces, it is not valid JSON either, so the reply shows that size is
    // judged first.
    async("edit_timeline.too_large", wire::op::edit_timeline,
          Args()
              .optional_text(std::string(2'097'153, ' '))
              .text(R"({"op":"seek","position_ms":0})"));
    // The operation name differs from the accepted one only by its capital R, so this records that
    // names are matched exactly.
    async("edit_timeline.bad_edit", wire::op::edit_timeline,
          Args().optional_text(project).text(R"({"op":"Remove","index":0})"));
    // Well formed as an edit, but the index lies beyond the project's clips; unlike bad_edit, it
    // can only be refused once the project is known.
    async("edit_timeline.refused", wire::op::edit_timeline,
          Args().optional_text(project).text(R"({"op":"remove","index":5})"));
    async("edit_timeline.rules", wire::op::edit_timeline,
          Args().optional_text(project).text(R"({"op":"trim","index":0,"in_ms":0,"out_ms":20})"));
    {
        // An edit that grows a project past the size limit: its text cannot be encoded.
        std::string near_limit = project_text({1000}, 0);
        const std::string path = "/videos/clip0.mp4";
        // Swaps the 17-byte path for one that leaves the project 36 bytes under the limit. With S
        // as the old size, the new one is S - 17 + 1 + (2,097,152 - 20 - S) = 2,097,116. The input
        // is therefore accepted, while one more clip needs more than 36 bytes and pushes the
        // result over.
        near_limit.replace(near_limit.find(path), path.size(),
                           "/" + std::string(2'097'152 - 20 - near_limit.size(), 'p'));
        async("edit_timeline.grows_too_large", wire::op::edit_timeline,
              Args().optional_text(near_limit).text(add_edit("/v/a.mp4", 4000)));
    }
    // The project is built from 1000 and 2000, so 1500 falls 500 into the second stretch, and the
    // 3000 of the next call is exactly the end.
    async("timeline_position.hit", wire::op::timeline_position, Args().text(project).u64(1500));
    async("timeline_position.end", wire::op::timeline_position, Args().text(project).u64(3000));
    async("timeline_position.bad_project", wire::op::timeline_position,
          Args().text("[]").u64(0));

    // Project files.
    const std::string folder = rec.path("projects");
    fs::create_directories(folder);
    async("save_timeline", wire::op::save_timeline,
          Args().text(project).text(folder).text("Draft one"));
    // Repeats the call above word for word, so it depends on the file that call has just written.
    async("save_timeline.taken", wire::op::save_timeline,
          Args().text(project).text(folder).text("Draft one"));
    async("save_timeline.separator", wire::op::save_timeline,
          Args().text(project).text(folder).text("a/b"));
    async("save_timeline.missing_folder", wire::op::save_timeline,
          Args().text(project).text(folder + "/nowhere").text("x"));
    async("save_timeline.bad_project", wire::op::save_timeline,
          Args().text("{").text(folder).text("y"));
    // Valid JSON that lacks the clips, so the file can be read but is no project. The temporary
    // stream closes at the end of this statement, which puts the bytes in the file before
    // open_timeline reads it.
    std::ofstream(folder + "/bad.montaro.json") << R"({"version":1})";
    async("open_timeline", wire::op::open_timeline,
          Args().text(folder + "/Draft one.montaro.json"));
    async("open_timeline.missing", wire::op::open_timeline,
          Args().text(folder + "/missing.montaro.json"));
    async("open_timeline.folder", wire::op::open_timeline, Args().text(folder));
    async("open_timeline.bad_project", wire::op::open_timeline,
          Args().text(folder + "/bad.montaro.json"));

    // Journals.
    const std::string journal = rec.path("journal");
    // The journal folder does not exist yet, so these two calls must stay ahead of
    // journal_timeline, the first to write there.
    async("recover_timeline.none", wire::op::recover_timeline, Args().text(journal));
    async("load_workspace.none", wire::op::load_workspace, Args().text(journal));
    async("journal_timeline", wire::op::journal_timeline, Args().text(project).text(journal));
    async("recover_timeline", wire::op::recover_timeline, Args().text(journal));
    async("load_workspace.journalled", wire::op::load_workspace, Args().text(journal));
    async("journal_timeline.bad_project", wire::op::journal_timeline,
          Args().text("{}").text(journal));
    async("save_workspace", wire::op::save_workspace,
          Args().text(journal).text("/v/a.mov").text("a.mov").optional_text("bm").u64(77));
    async("load_workspace", wire::op::load_workspace, Args().text(journal));
    // The same journal now holds both a timeline and a workspace entry. This call records what
    // recovery answers once a workspace has been saved after the timeline.
    async("recover_timeline.saved_workspace", wire::op::recover_timeline, Args().text(journal));
    const std::string broken = rec.path("broken");
    fs::create_directories(broken);
    // One line that is not JSON, in a journal file that already exists when the calls for this
    // folder begin.
    std::ofstream(broken + "/workspace.jsonl") << "not json\n";
    std::ofstream(rec.path("file")) << "x";
    // "file" is a regular file, so no folder can be created or opened beneath it. This gives a
    // file system error that does not depend on permissions, which a run as root would ignore.
    const std::string impossible = rec.path("file/journal");
    async("journal_timeline.broken", wire::op::journal_timeline,
          Args().text(project).text(broken));
    async("journal_timeline.impossible", wire::op::journal_timeline,
          Args().text(project).text(impossible));
    async("save_workspace.broken", wire::op::save_workspace,
          Args().text(broken).text("").text("").optional_text(std::nullopt).u64(0));
    async("save_workspace.impossible", wire::op::save_workspace,
          Args().text(impossible).text("").text("").optional_text(std::nullopt).u64(0));
    async("load_workspace.broken", wire::op::load_workspace, Args().text(broken));
    async("recover_timeline.broken", wire::op::recover_timeline, Args().text(broken));

    // Media.
    async("inspect_video", wire::op::inspect_video, Args().text(clip));
    async("inspect_video.wide", wire::op::inspect_video, Args().text(wide));
    async("inspect_video.folder", wire::op::inspect_video, Args().text(folder));
    async("inspect_video.missing", wire::op::inspect_video, Args().text(missing));
    async("inspect_video.not_video", wire::op::inspect_video, Args().text(not_video));
    async("decode_preview", wire::op::decode_preview, Args().text(clip).u64(500));
    // The clip is 1000 ms long and its positions start at 0, so 1000 is already outside while the
    // 500 above is in the middle.
    async("decode_preview.outside", wire::op::decode_preview, Args().text(clip).u64(1000));
    async("decode_preview.missing", wire::op::decode_preview, Args().text(missing).u64(0));
    const std::string samples = rec.path("samples");
    fs::create_directories(samples);
    // Marked as a receipt because a successful export ends with its elapsed time. The export calls
    // expected to fail leave the mark out.
    async("export_sample", wire::op::export_sample, Args().text(clip).text(samples).u64(200),
          true);
    // Same source, folder and position as the call before, so its output is already in the folder.
    async("export_sample.exists", wire::op::export_sample,
          Args().text(clip).text(samples).u64(200));
    async("export_sample.outside", wire::op::export_sample,
          Args().text(clip).text(samples).u64(1000));
    async("export_sample.missing", wire::op::export_sample,
          Args().text(missing).text(samples).u64(0));
    const std::string render = rec.path("render");
    const std::string output = rec.path("output");
    fs::create_directories(render);
    fs::create_directories(output);
    // Uses job 1, resumed earlier, and the project whose source file exists. Both folders are
    // created beforehand, so the reply is that of the render itself.
    async("render_timeline", wire::op::render_timeline,
          Args().u64(e.pass(job)).text(one_clip).text(render).text(output), true);
    // Asked only after the render's reply has arrived, so the recorded progress does not depend on
    // how fast the machine is.
    sync("media_job_progress.rendered", wire::op::media_job_progress, Args().u64(e.pass(job)));
    async("render_timeline.cancelled", wire::op::render_timeline,
          Args().u64(e.pass(cancelled)).text(one_clip).text(render).text(rec.path("out2")));
    async("render_timeline.empty", wire::op::render_timeline,
          Args().u64(e.pass(job)).text(empty).text(render).text(output));
    async("render_timeline.bad_project", wire::op::render_timeline,
          Args().u64(e.pass(job)).text("{").text(render).text(output));
    async("render_timeline.unknown_id", wire::op::render_timeline,
          Args().u64(999).text(one_clip).text(render).text(output));
    const std::string proxies = rec.path("proxies");
    async("generate_proxy.not_needed", wire::op::generate_proxy,
          Args().u64(e.pass(job)).text(proxies).text(clip));
    async("generate_proxy.cancelled", wire::op::generate_proxy,
          Args().u64(e.pass(cancelled)).text(proxies).text(wide));
    // The proxy calls follow its life: looked up before it exists, generated, found, deleted, and
    // looked up again. Moving one of them changes what the others answer.
    async("existing_proxy.none", wire::op::existing_proxy, Args().text(proxies).text(wide));
    // Takes id 3, which the calls below pass as a literal. That holds only while the calls before
    // it have created exactly two jobs.
    sync("new_proxy_job.third", wire::op::new_proxy_job, Args());
    async("generate_proxy", wire::op::generate_proxy,
          Args().u64(e.pass(3)).text(proxies).text(wide));
    async("existing_proxy", wire::op::existing_proxy, Args().text(proxies).text(wide));
    async("delete_proxy", wire::op::delete_proxy, Args().text(proxies).text(wide));
    async("existing_proxy.deleted", wire::op::existing_proxy, Args().text(proxies).text(wide));
    async("existing_proxy.missing", wire::op::existing_proxy, Args().text(proxies).text(missing));
    async("delete_proxy.missing", wire::op::delete_proxy, Args().text(proxies).text(missing));
    async("generate_proxy.missing", wire::op::generate_proxy,
          Args().u64(e.pass(3)).text(proxies).text(missing));
    // The same kinds of call as above with sources that exist, so the lacking helper folder is the
    // one thing that sets these replies apart.
    without_helpers([&] {
        async("inspect_video.no_helpers", wire::op::inspect_video, Args().text(clip));
        async("decode_preview.no_helpers", wire::op::decode_preview, Args().text(clip).u64(0));
        async("export_sample.no_helpers", wire::op::export_sample,
              Args().text(clip).text(samples).u64(0));
        async("generate_proxy.no_helpers", wire::op::generate_proxy,
              Args().u64(e.pass(3)).text(proxies).text(wide));
        async("render_timeline.no_helpers", wire::op::render_timeline,
              Args().u64(e.pass(3)).text(one_clip).text(render).text(output));
    });
    // The three jobs are released only here, after the last call that passes their ids.
    e.release(job);
    e.release(cancelled);
    e.release(3);

    // Malformed calls: the faults the reader answers before any operation runs.
    async("malformed.short_text", wire::op::open_timeline, Args().i32(10).byte('a'));
    // A length of -1 would become a huge size if it were converted to unsigned without a check.
    async("malformed.negative_length", wire::op::open_timeline, Args().i32(-1));
    async("malformed.trailing_bytes", wire::op::open_timeline, Args().text("a").byte(7));
    async("malformed.no_arguments", wire::op::inspect_video, Args());
    async("malformed.short_u64", wire::op::decode_preview, Args().text("a").i32(0));
    // The byte before an optional text says whether it is there. 2 is neither absent nor present,
    // and the texts after it are well formed, so the fault can only be that byte.
    async("malformed.presence_byte", wire::op::edit_timeline,
          Args().byte(2).text("{}").text("{}"));
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and not a continuation byte.
    async("malformed.invalid_utf8", wire::op::open_timeline,
          Args().i32(2).byte(0xC3).byte(0x28));
    // The optional text is spelled out by hand as presence byte, length and contents, because its
    // one byte, 0xFF, never occurs in UTF-8.
    async("malformed.optional_utf8", wire::op::save_workspace,
          Args().text(journal).text("").text("").byte(1).i32(1).byte(0xFF).u64(0));
    sync("malformed.sync_trailing", wire::op::media_job_progress, Args().u64(999).byte(0));
    // A project text that is not UTF-8 is malformed wherever its bad bytes lie, also when the
    // text is too large or not JSON, and before anything wrong after it in the call.
    {
        const std::string seek = R"({"op":"seek","position_ms":0})";
        // Puts the given bytes in place of "clip0" in a copy of the project. The bad bytes thus
        // lie inside a JSON string and everything around them stays valid.
        auto spoiled = [&](std::string_view bytes) {
            std::string text = project;
            text.replace(text.find("clip0"), 5, bytes);
            return text;
        };
        const std::string in_string = spoiled("cl\xC3\x28p");
        async("malformed.edit_project_utf8", wire::op::edit_timeline,
              Args().optional_text(in_string).text(seek));
        // ED A0 80 would decode to U+D800, a surrogate. The bytes have the right shape for a
        // three-byte sequence, so only a check of the decoded range refuses them.
        async("malformed.edit_project_surrogate", wire::op::edit_timeline,
              Args().optional_text(spoiled("c\xED\xA0\x80p")).text(seek));
        // C0 AF is a two-byte spelling of "/" (0x2F), which UTF-8 allows only as one byte. A
        // decoder that checks nothing but the bit patterns would accept it.
        async("malformed.edit_project_overlong", wire::op::edit_timeline,
              Args().optional_text(spoiled("c\xC0\xAFp")).text(seek));
        async("malformed.edit_project_utf8_outside_strings", wire::op::edit_timeline,
              Args().optional_text("\xFF" + project).text(seek));
        // The bad byte comes last, after more spaces than the size limit allows. A reader that
        // stopped at the limit would answer "too large" and never see it.
        async("malformed.edit_project_utf8_too_large", wire::op::edit_timeline,
              Args().optional_text(project + std::string(2'097'152, ' ') + "\xFF").text(seek));
        async("malformed.edit_project_utf8_then_trailing", wire::op::edit_timeline,
              Args().optional_text(in_string).text(seek).byte(7));
        // The edit claims ten bytes and brings one, a fault of its own that comes after the bad
        // project text; the reply shows which one is reported.
        async("malformed.edit_project_utf8_then_short_edit", wire::op::edit_timeline,
              Args().optional_text(in_string).i32(10).byte('a'));
        async("malformed.edit_utf8", wire::op::edit_timeline,
              Args().optional_text(project).i32(2).byte(0xC3).byte(0x28));
    }

    // Unknown operation ids, each way.
    async("unknown.async_zero", 0, Args());
    async("unknown.async_99", 99, Args().text("x"));
    // A synchronous operation sent through a port. It must be refused without creating a job, or
    // the ids after it would shift.
    async("unknown.async_sync_op", wire::op::new_proxy_job, Args());
    async("unknown.async_negative", -1, Args());
    sync("unknown.sync_zero", 0, Args());
    sync("unknown.sync_async_op", wire::op::edit_timeline, Args());
    sync("unknown.sync_99", 99, Args());

    // Bad lengths: more used than held, negative length or capacity, no buffer.
    auto buffer = [&](const Args& a) { return e.buffer(a.bytes()); };
    {
        // Each case makes its own buffer, since a buffer is handed over with its call and cannot
        // be used for a second one. One byte over the capacity is the smallest excess.
        auto b = buffer(Args().text("abc"));
        rec.add("length.async_over_capacity",
                async_raw(e, wire::op::open_timeline, b.ptr, b.cap, b.cap + 1));
    }
    {
        auto b = buffer(Args().text("abc"));
        rec.add("length.async_negative", async_raw(e, wire::op::open_timeline, b.ptr, b.cap, -1));
    }
    {
        auto b = buffer(Args().text("abc"));
        rec.add("length.async_negative_capacity",
                async_raw(e, wire::op::open_timeline, b.ptr, -4, 0));
    }
    // A null pointer that claims four bytes is a bad buffer, whereas the next call, null with zero
    // length, is a consistent way to pass no arguments.
    rec.add("length.async_no_buffer", async_raw(e, wire::op::open_timeline, nullptr, 8, 4));
    rec.add("length.async_empty_no_buffer", async_raw(e, wire::op::open_timeline, nullptr, 0, 0));
    {
        auto b = buffer(Args());
        rec.add("length.sync_over_capacity",
                sync_raw(e, wire::op::new_proxy_job, b.ptr, b.cap, b.cap + 1));
    }
    {
        auto b = buffer(Args());
        rec.add("length.sync_negative", sync_raw(e, wire::op::new_proxy_job, b.ptr, b.cap, -3));
    }
    // Eight is just the size of the id this operation reads, so the length looks right and only
    // the null pointer is wrong.
    rec.add("length.sync_no_buffer", sync_raw(e, wire::op::media_job_progress, nullptr, 8, 8));
    // Every call so far answered exactly once: the ids start where they would after them.
    sync("new_proxy_job.last", wire::op::new_proxy_job, Args());

    // Paths with a NUL byte inside, which the system calls would cut short: refused.
    auto cut = [](const std::string& path) { return path + std::string("\0/junk", 6); };
    const std::string cut_clip = clip + "\\u0000/junk";
    // Ids 1 to 3 went to the earlier jobs, so this holds only if none of the refused new_proxy_job
    // calls took one.
    const uint64_t nul_job = 4;  // the job of new_proxy_job.last
    // From here on each call cuts one path and leaves its other arguments good. The part before
    // the NUL mostly names something that exists, so a call that lost the rest would tend to
    // succeed and its reply would differ.
    async("nul.decode_preview", wire::op::decode_preview, Args().text(cut(clip)).u64(0));
    async("nul.delete_proxy.source", wire::op::delete_proxy,
          Args().text(proxies).text(cut(clip)));
    async("nul.delete_proxy.folder", wire::op::delete_proxy,
          Args().text(cut(proxies)).text(clip));
    async("nul.existing_proxy.source", wire::op::existing_proxy,
          Args().text(proxies).text(cut(clip)));
    async("nul.existing_proxy.folder", wire::op::existing_proxy,
          Args().text(cut(proxies)).text(clip));
    async("nul.export_sample.source", wire::op::export_sample,
          Args().text(cut(clip)).text(samples).u64(0));
    async("nul.export_sample.folder", wire::op::export_sample,
          Args().text(clip).text(cut(samples)).u64(0));
    async("nul.generate_proxy.source", wire::op::generate_proxy,
          Args().u64(e.pass(nul_job)).text(proxies).text(cut(wide)));
    async("nul.generate_proxy.folder", wire::op::generate_proxy,
          Args().u64(e.pass(nul_job)).text(cut(proxies)).text(wide));
    async("nul.inspect_video", wire::op::inspect_video, Args().text(cut(clip)));
    async("nul.journal_timeline", wire::op::journal_timeline,
          Args().text(project).text(cut(journal)));
    async("nul.load_workspace", wire::op::load_workspace, Args().text(cut(journal)));
    async("nul.open_timeline", wire::op::open_timeline,
          Args().text(cut(folder + "/Draft one.montaro.json")));
    async("nul.recover_timeline", wire::op::recover_timeline, Args().text(cut(journal)));
    std::string cut_project = one_clip;
    // Only the full path is replaced; the "name" field holds the bare "clip.mkv" and does not
    // match the search text.
    cut_project.replace(cut_project.find(clip), clip.size(), cut_clip);
    async("nul.render_timeline.source", wire::op::render_timeline,
          Args().u64(e.pass(nul_job)).text(cut_project).text(render).text(output));
    async("nul.render_timeline.output", wire::op::render_timeline,
          Args().u64(e.pass(nul_job)).text(one_clip).text(render).text(cut(output)));
    async("nul.render_timeline.render", wire::op::render_timeline,
          Args().u64(e.pass(nul_job)).text(one_clip).text(cut(render)).text(output));
    async("nul.save_timeline", wire::op::save_timeline,
          Args().text(project).text(cut(folder)).text("Draft two"));
    async("nul.save_workspace", wire::op::save_workspace,
          Args().text(cut(journal)).text("/v/a.mov").text("a.mov").optional_text("bm").u64(77));
    // Records the state of the job after the refused proxy and render calls that were given its
    // id.
    sync("nul.media_job_progress", wire::op::media_job_progress, Args().u64(e.pass(nul_job)));
    e.release(nul_job);

    const auto& live = rec.lines();
    const char* record = std::getenv("MONTARO_RECORD_REPLIES");
    // Only the exact value "1" records; unset or set to anything else, the replies are compared.
    if (record != nullptr && std::string_view(record) == "1") {
        std::ofstream out(golden_path(), std::ios::trunc);
        for (const auto& [name, bytes] : live) out << name << ' ' << bytes << '\n';
        ASSERT_TRUE(out.good()) << "could not write " << golden_path();
        // Ends as skipped and not as passed, because a recording run has compared nothing.
        GTEST_SKIP() << "recorded " << live.size() << " replies into " << golden_path();
    }

    const auto golden = read_golden();
    ASSERT_FALSE(golden.empty()) << "no recorded replies in " << golden_path();
    // Must be an ASSERT: the loop uses one index for both lists and would read past the end of a
    // shorter recorded one.
    ASSERT_EQ(live.size(), golden.size());
    size_t same = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        // Names are compared as well as bytes, so a call that was added, removed or moved shows up
        // as such. EXPECT lets the loop go on, and one run lists all the differences.
        EXPECT_EQ(live[i].first, golden[i].first) << "call " << i;
        EXPECT_EQ(live[i].second, golden[i].second) << live[i].first;
        if (live[i] == golden[i]) ++same;
    }
    EXPECT_EQ(same, golden.size());
    std::printf("[          ] %zu replies compared\n", same);
}

}  // namespace
}  // namespace montaro_ffi_test
