/*
 * Checks the making, naming and caching of smaller copies of large videos. The first tests call
 * plain functions and the Job's state directly; the later ones run proxy::generate, some of them
 * on a second thread while the test pauses, resumes or cancels the shared Job and follows the
 * child process through /proc, which ties them to Linux. Scripts in place of ffmpeg slow a run
 * down or make it fail on purpose. A run that does not finish must leave nothing in the cache
 * folder, so several tests end by listing it.
 */
#include "montaro/media/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_media.h"

namespace {

using namespace montaro_media;
using media_test::TempDir;
namespace fs = media_test::fs;
using Answer = Result<std::optional<std::string>>;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Bytes are taken as unsigned, so c >> 4 stays within 0 to 15. With a signed char, a byte
    // above 0x7f would give a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(ProxyCacheName, WorkedExamples) {
    proxy::SourceIdentity id;
    id.size = 123456789;
    id.mtime_sec = 1700000000;
    id.mtime_nsec = 500;
    id.device = 16777220;
    id.inode = 987654;
    // Pins the key bytes apart from the name, so that a failure tells whether the key changed or
    // the step from key to name.
    EXPECT_EQ(hex(proxy::cache_key_bytes("/Volumes/Media/clips/beach.mov", id)),
              "566f6c756d65734d65646961636c69707362656163682e6d6f7602000000000000ab15cd5b0700"
              "00000000f1536500000000f4010000040000010000000006120f0000000000");
    EXPECT_EQ(proxy::cache_name("/Volumes/Media/clips/beach.mov", id),
              "proxy-v2-71757f0399a39210.mp4");
    // The name depends on the path's components and not on its spelling: a doubled slash, a "." in
    // the middle, and a missing first or added last slash change nothing. ".." is not resolved, so
    // clips/../clips gets a name of its own. Proxies are found again by this name, so a change to
    // the scheme would orphan those already in a cache folder.
    EXPECT_EQ(proxy::cache_name("/Volumes/Media//clips/./beach.mov", id),
              "proxy-v2-71757f0399a39210.mp4");
    EXPECT_EQ(proxy::cache_name("Volumes/Media/clips/beach.mov", id),
              "proxy-v2-71757f0399a39210.mp4");
    EXPECT_EQ(proxy::cache_name("/Volumes/Media/clips/beach.mov/", id),
              "proxy-v2-71757f0399a39210.mp4");
    EXPECT_EQ(proxy::cache_name("/Volumes/Media/clips/../clips/beach.mov", id),
              "proxy-v2-85f9d53c8cabfcbe.mp4");
    // A leading "." is a component like any other; so is a hidden name.
    EXPECT_NE(proxy::cache_name("./Volumes/Media/clips/beach.mov", id),
              "proxy-v2-71757f0399a39210.mp4");
    EXPECT_NE(proxy::cache_name("/Volumes/Media/clips/.beach.mov", id),
              "proxy-v2-71757f0399a39210.mp4");
    // Every part of the identity counts.
    for (auto change : {&proxy::SourceIdentity::size, &proxy::SourceIdentity::inode}) {
        auto other = id;
        other.*change += 1;
        EXPECT_NE(proxy::cache_name("/Volumes/Media/clips/beach.mov", other),
                  "proxy-v2-71757f0399a39210.mp4");
    }
    // A source rewritten within the same second still gets a new name.
    auto later = id;
    later.mtime_nsec += 1;
    EXPECT_NE(proxy::cache_name("/Volumes/Media/clips/beach.mov", later),
              "proxy-v2-71757f0399a39210.mp4");
}

TEST(ProxyCacheName, SipHashReferenceVectors) {
    // Zero-key SipHash-1-3, as used by common hash-map implementations.
    EXPECT_EQ(proxy::siphash13(""), 0xd1fba762150c532cull);
    std::string msg;
    for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
    // Compares bytes 0 to 14 with their own first 14 bytes; one more byte at the end has to change
    // the hash.
    EXPECT_NE(proxy::siphash13(msg), proxy::siphash13(msg.substr(0, 14)));
}

TEST(ProxyPictureSize, BoxesByLongSideAndOrientation) {
    struct Case {
        uint32_t w, h, bw, bh;
    };
    // A long side of 7680 or more gets the 1920x1080 box and a shorter one 1280x720, with 7679 and
    // 7680 on either side of the edge. The box stands upright when the height is greater; square
    // sources get the lying box.
    const Case cases[] = {{3840, 2160, 1280, 720},  {2160, 3840, 720, 1280},
                          {7679, 4320, 1280, 720},  {7680, 4320, 1920, 1080},
                          {4320, 7680, 1080, 1920}, {4000, 4000, 1280, 720},
                          {8192, 8192, 1920, 1080}};
    for (const auto& c : cases) {
        auto box = proxy::picture_size(c.w, c.h);
        EXPECT_EQ(box.width, c.bw) << c.w << "x" << c.h;
        EXPECT_EQ(box.height, c.bh) << c.w << "x" << c.h;
    }
}

// State 0 is running, 1 paused and 2 cancelled. Repeating a pause changes nothing, and cancelled
// is final, since neither pause() nor resume() leads out of it.
TEST(ProxyJob, StateTransitionsAndProgress) {
    proxy::Job job;
    EXPECT_EQ(job.state(), 0);
    job.resume();
    EXPECT_EQ(job.state(), 0);
    job.pause();
    EXPECT_EQ(job.state(), 1);
    job.pause();
    EXPECT_EQ(job.state(), 1);
    job.resume();
    EXPECT_EQ(job.state(), 0);
    job.pause();
    job.cancel();
    EXPECT_EQ(job.state(), 2);
    job.pause();
    job.resume();
    EXPECT_EQ(job.state(), 2);
    EXPECT_EQ(job.progress(), 0);
    // raise_progress keeps the higher value, so a late 10 does not pull 40 back.
    job.raise_progress(40);
    job.raise_progress(10);
    EXPECT_EQ(job.progress(), 40);
    job.raise_progress(100);
    EXPECT_EQ(job.progress(), 100);
}

std::vector<std::string> work_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : media_test::list_dir(dir)) {
        // rfind with position 0 looks at the start of the name alone, which makes it a test for
        // the prefix.
        if (n.rfind(".proxy-work-", 0) == 0) out.push_back(n);
    }
    return out;
}

// A source that is small enough is a success with an empty answer, not an error, and the cache
// folder is not even created for it.
TEST(ProxyGenerate, SmallSourceNeedsNone) {
    const auto& m = media_test::media();
    TempDir dir;
    proxy::Job job;
    auto none = proxy::generate(m.helpers, dir / "cache", m.landscape, job);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

// Follows one proxy through its life: absent, made, found again, removed, then refused for lack of
// room. Each stage relies on what the one before left in the folder, so they cannot be reordered.
TEST(ProxyGenerate, MakesFindsAndRemovesProxies) {
    const auto& m = media_test::media();
    TempDir dir;
    const std::string cache = dir / "deep/cache";
    media_test::fs::create_directories(dir.path());
    // The source is copied so this test owns its identity.
    const std::string source = dir / "uhd.mp4";
    fs::copy_file(m.uhd, source);
    proxy::Job job;

    auto before = proxy::existing(cache, source);
    ASSERT_TRUE(before.ok());
    EXPECT_FALSE(*before);

    auto made = proxy::generate(m.helpers, cache, source, job);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(*made);
    struct stat st;
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    // The path is worked out from the source's own stat, so `st` must still describe the source
    // here. It is overwritten with the proxy's stat just below.
    EXPECT_EQ(**made, *proxy::cache_path(cache, source, st));
    EXPECT_EQ(fs::path(**made).filename().string().rfind("proxy-v2-", 0), 0u);
    ASSERT_EQ(::stat((*made)->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A finished run leaves the progress at 0, not at 100.
    EXPECT_EQ(job.progress(), 0);

    auto meta = inspect(m.helpers, **made);
    ASSERT_TRUE(meta.ok()) << meta.error();
    EXPECT_EQ(meta->video_codec, "mpeg4");
    EXPECT_EQ(meta->width, 1280u);
    EXPECT_EQ(meta->height, 720u);
    EXPECT_EQ(meta->audio_codec, "aac");
    auto source_meta = inspect(m.helpers, source);
    // The durations are unsigned, so the smaller is taken from the larger; the other way round the
    // result would wrap to a huge number.
    EXPECT_LE(std::max(meta->duration_ms, source_meta->duration_ms) -
                  std::min(meta->duration_ms, source_meta->duration_ms),
              100u);
    EXPECT_TRUE(work_files(cache).empty());

    // Found again without encoding: even over budget and with the job cancelled.
    Fd big(::open((cache + "/proxy-v1-old.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // The length alone puts the folder over its 2 GiB budget, although no data is written. Files
    // of other proxy versions count as well.
    ASSERT_EQ(::ftruncate(big.get(), 3'000'000'000), 0);
    proxy::Job cancelled;
    cancelled.cancel();
    auto again = proxy::generate(m.helpers, cache, source, cancelled);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *made);

    auto found = proxy::existing(cache, source);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, *made);
    EXPECT_TRUE(proxy::remove(cache, source).ok());
    EXPECT_FALSE(fs::exists(**made));
    EXPECT_TRUE(fs::exists(cache + "/proxy-v1-old.mp4"));  // older versions are never deleted
    // Removing a proxy that is already gone succeeds too.
    EXPECT_TRUE(proxy::remove(cache, source).ok());

    // Over budget now that the proxy is gone.
    auto full = proxy::generate(m.helpers, cache, source, job);
    EXPECT_EQ(full.error(), "The proxy cache is full. Delete an unused proxy first.");

    fs::remove(source);
    // A proxy's name is derived from the source's identity, so without the source file there is
    // nothing to look up or delete by. generate() fails earlier, on opening the file, and so has
    // another message.
    EXPECT_EQ(proxy::existing(cache, source).error(), "The source video is unavailable.");
    EXPECT_EQ(proxy::remove(cache, source).error(), "The source video is unavailable.");
    EXPECT_EQ(proxy::generate(m.helpers, cache, source, job).error(),
              "Could not open the selected video.");
}

// Carries the box choice through real encodes: the upright source gives 720x1280, and the 8K one
// reaches the larger box. One Job serves both runs in turn.
TEST(ProxyGenerate, PortraitAndEightK) {
    const auto& m = media_test::media();
    TempDir dir;
    proxy::Job job;
    const std::pair<std::string, std::pair<uint32_t, uint32_t>> cases[] = {
        {m.uhd_portrait, {720, 1280}}, {m.uhd8k, {1920, 1080}}};
    for (const auto& [source, size] : cases) {
        auto made = proxy::generate(m.helpers, dir.path(), source, job);
        ASSERT_TRUE(made.ok() && *made) << source << ": " << (made.ok() ? "none" : made.error());
        auto meta = inspect(m.helpers, **made);
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta->width, size.first) << source;
        EXPECT_EQ(meta->height, size.second) << source;
        EXPECT_FALSE(meta->audio_codec);
    }
}

// Fills the cache folder with sparse files that count `used` bytes against the budget.
void fill_cache(const std::string& cache, uint64_t used) {
    fs::create_directories(cache);
    // The second file takes used - half, which gives back the byte lost in halving an odd number,
    // so the two sizes add up to exactly `used`.
    const uint64_t half = used / 2;
    for (auto [name, size] : {std::pair{"proxy-v1-a.mp4", half}, {"proxy-vX-b", used - half}}) {
        Fd f(::open((cache + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(f.get(), static_cast<off_t>(size)), 0);
    }
}

TEST(ProxyGenerate, BudgetEdgeAndLeftoverWorkFiles) {
    const auto& m = media_test::media();
    TempDir dir;
    const std::string cache = dir / "cache";
    // The budget is 2 GiB, 2147483648 bytes, and a run needs 1 MiB of it free. This fill leaves
    // 1048575 bytes, one too few; the fill further down leaves exactly 1048576.
    fill_cache(cache, 2147483648ull - 1048576 + 1);
    media_test::write_file(cache + "/.proxy-work-Ab12Cd", "left by an interrupted run");
    media_test::write_file(cache + "/notes.txt", "ignored");
    proxy::Job job;
    EXPECT_EQ(proxy::generate(m.helpers, cache, m.uhd, job).error(),
              "The proxy cache is full. Delete an unused proxy first.");
    // The leftover is cleared away even though the run itself is then refused.
    EXPECT_TRUE(work_files(cache).empty());
    EXPECT_TRUE(fs::exists(cache + "/notes.txt"));

    // Exactly 1 MiB left: the run may start and is limited to it.
    TempDir helpers;
    media_test::fs::create_symlink("/usr/bin/ffprobe", helpers / "ffprobe");
    // Notes its arguments before it becomes the real ffmpeg, so the run succeeds and its command
    // line can still be read afterwards.
    media_test::write_script(helpers / "ffmpeg", "echo \"$@\" > \"" + (helpers / "args") +
                                                     "\"; exec /usr/bin/ffmpeg \"$@\"");
    fs::remove(cache + "/proxy-v1-a.mp4");
    fs::remove(cache + "/proxy-vX-b");
    // notes.txt is still in the folder. If its 7 bytes counted, less than 1 MiB would be left and
    // this run would be refused as well.
    fill_cache(cache, 2146435072);
    auto made = proxy::generate(helpers.path(), cache, m.uhd, job);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(*made);
    const std::string args = media_test::read_file(helpers / "args");
    // The spaces on both sides keep a longer number that starts with the same digits from
    // matching.
    EXPECT_NE(args.find(" -fs 1048576 "), std::string::npos) << args;
    EXPECT_NE(args.find(" -c:a copy "), std::string::npos) << args;
    // Both sides are kept even because yuv420p stores its colour planes at half the width and
    // height.
    EXPECT_NE(args.find("scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                        "format=yuv420p"),
              std::string::npos);
}

TEST(ProxyGenerate, HelperFailuresLeaveNoWorkFile) {
    const auto& m = media_test::media();
    TempDir helpers;
    TempDir cache;
    proxy::Job job;
    // With the real ffprobe in place the source gets through probing, so the next three failures
    // come from the ffmpeg side.
    media_test::fs::create_symlink("/usr/bin/ffprobe", helpers / "ffprobe");
    EXPECT_EQ(proxy::generate(helpers.path(), cache.path(), m.uhd, job).error(),
              "The Montaro app is missing its bundled media helper.");
    EXPECT_TRUE(media_test::list_dir(cache.path()).empty());
    media_test::write_script(helpers / "ffmpeg", "exit 1");
    EXPECT_EQ(proxy::generate(helpers.path(), cache.path(), m.uhd, job).error(),
              "The media worker could not encode this file.");
    EXPECT_TRUE(media_test::list_dir(cache.path()).empty());
    // Writes something that is no video and claims success.
    fs::remove(helpers / "ffmpeg");
    media_test::write_script(helpers / "ffmpeg", "echo junk; exit 0");
    // An exit status of 0 is not enough: the result is probed as well, and the probe's message is
    // passed on as it stands.
    EXPECT_EQ(proxy::generate(helpers.path(), cache.path(), m.uhd, job).error(),
              "Could not read metadata from the selected video.");
    EXPECT_TRUE(media_test::list_dir(cache.path()).empty());
    // Bad sources get the probe's messages.
    EXPECT_EQ(proxy::generate(m.helpers, cache.path(), m.text_mp4, job).error(),
              "Could not read metadata from the selected video.");
    EXPECT_EQ(proxy::generate(m.helpers, cache.path(), m.dir, job).error(),
              "Select a regular local video file.");
    // The cache folder cannot be made under a file.
    media_test::write_file(cache / "file", "x");
    EXPECT_EQ(proxy::generate(m.helpers, cache / "file/sub", m.uhd, job).error(),
              "Could not create the proxy cache.");
}

// The children of this process whose command name is `comm` (a stand-in script keeps its pid
// when it becomes ffmpeg).
std::vector<pid_t> children_named(std::string_view comm) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries whose names are all digits; the rest of /proc is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = media_test::read_file("/proc/" + name + "/stat");
        // The text reads "pid (command) state parent ...". A command may itself hold spaces and
        // brackets, so it is taken from the first '(' to the last ')'. Then come a space, one
        // state letter and a space, which puts the parent at close + 4: in "7 (sh) S 42" the ')'
        // is at 5 and the 42 starts at 9.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        // Skips text too short to hold a parent pid, which keeps the index close + 4 inside it. A
        // process may have ended since the folder was listed.
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        const std::string_view command(stat.data() + open + 1, close - open - 1);
        const pid_t parent = std::atoi(stat.c_str() + close + 4);
        if (parent == ::getpid() && command == comm) out.push_back(std::stoi(name));
    }
    return out;
}

// A helper folder whose ffmpeg reads its input at the native rate, so that a run lasts about as
// long as the clip.
struct SlowHelpers {
    TempDir dir;
    SlowHelpers() {
        media_test::fs::create_symlink("/usr/bin/ffprobe", dir / "ffprobe");
        // -re has to come before the arguments passed on, because ffmpeg applies an option to the
        // file named after it. With exec, the pid seen by the parent is ffmpeg's own.
        media_test::write_script(dir / "ffmpeg", "exec /usr/bin/ffmpeg -re \"$@\"");
    }
};

// Waits until this process has exactly one child named `comm` and answers its pid, or 0 when
// `finished` is set first.
pid_t wait_child(std::string_view comm, const std::atomic<bool>& finished) {
    pid_t pid = 0;
    media_test::eventually([&] {
        auto kids = children_named(comm);
        if (kids.size() == 1) pid = kids[0];
        // Without `finished`, a run that failed before it started a child would keep the caller
        // waiting for a process that never comes.
        return pid != 0 || finished;
    });
    return pid;
}

TEST(ProxyGenerate, PauseResumeAndCancelReachTheChild) {
    const auto& m = media_test::media();
    SlowHelpers helpers;
    TempDir cache;
    proxy::Job job;
    job.pause();  // paused before the child starts: stopped at the first pass
    Answer answer = montaro::fail("not run");
    // `answer` is plain data, written by the thread and read only after join(). This flag is read
    // while the thread still runs, so it has to be atomic.
    std::atomic<bool> finished{false};
    std::thread run([&] {
        answer = proxy::generate(helpers.dir.path(), cache.path(), m.uhd_long, job);
        finished = true;
    });
    const pid_t pid = wait_child("ffmpeg", finished);
    if (pid == 0) {
        // Joined before FAIL leaves the test, because destroying a std::thread that is still
        // joinable ends the whole program.
        run.join();
        FAIL() << (answer.ok() ? "no run" : answer.error());
    }
    // 'T' is the state letter Linux gives a stopped process.
    EXPECT_TRUE(media_test::eventually([&] { return media_test::process_state(pid) == 'T'; }));

    // The proxy lock is held the whole time, also while paused.
    EXPECT_EQ(proxy::generate(m.helpers, cache.path(), m.uhd, job).error(),
              "Another proxy job is running.");
    EXPECT_EQ(proxy::remove(cache.path(), m.uhd).error(),
              "Cancel the active proxy job before deleting it.");
    // Inspecting goes by the media lock, which a proxy job does not keep while its child is
    // encoding.
    EXPECT_TRUE(inspect(m.helpers, m.landscape).ok());

    job.resume();
    // Running again, and by now the real ffmpeg (the stand-in script keeps its pid).
    EXPECT_TRUE(media_test::eventually([&] {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        const char s = media_test::process_state(pid);
        // State 0 means that there is no such process. Waiting for the exe link as well makes sure
        // that the next pause stops ffmpeg itself and not the shell before its exec.
        return s != 'T' && s != 0 && exe == "/usr/bin/ffmpeg";
    }));
    job.pause();
    EXPECT_TRUE(media_test::eventually([&] { return media_test::process_state(pid) == 'T'; }));
    // No resume() comes before this, so the cancel alone has to end a stopped child; otherwise
    // join() would not return.
    job.cancel();  // while stopped
    run.join();
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Cancelling is not an error: the answer is ok without a path, just as for a source that needs
    // no proxy.
    EXPECT_FALSE(*answer);
    // The child has been waited for and not merely killed, since an unreaped one would still be
    // listed as a zombie.
    EXPECT_EQ(media_test::process_state(pid), 0);
    EXPECT_TRUE(media_test::list_dir(cache.path()).empty());
    // The lock is free again, so the call that was refused during the run now succeeds.
    EXPECT_TRUE(proxy::remove(cache.path(), m.uhd).ok());
}

// The same ending without a pause beforehand: here the child is not stopped when the cancel
// arrives.
TEST(ProxyGenerate, CancelWhileRunning) {
    const auto& m = media_test::media();
    SlowHelpers helpers;
    TempDir cache;
    proxy::Job job;
    Answer answer = montaro::fail("not run");
    std::atomic<bool> finished{false};
    std::thread run([&] {
        answer = proxy::generate(helpers.dir.path(), cache.path(), m.uhd_long, job);
        finished = true;
    });
    const pid_t pid = wait_child("ffmpeg", finished);
    if (pid == 0) {
        run.join();
        FAIL() << (answer.ok() ? "no run" : answer.error());
    }
    job.cancel();
    run.join();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(media_test::process_state(pid), 0);
    EXPECT_TRUE(media_test::list_dir(cache.path()).empty());
}

TEST(ProxyGenerate, SourceChangedDuringGeneration) {
    const auto& m = media_test::media();
    SlowHelpers helpers;
    TempDir dir;
    const std::string source = dir / "uhd.mp4";
    fs::copy_file(m.uhd, source);
    proxy::Job job;
    // Holding the child still from the start makes sure that the change below falls inside the run
    // and not after it.
    job.pause();
    Answer answer = montaro::fail("not run");
    std::atomic<bool> finished{false};
    std::thread run([&] {
        answer = proxy::generate(helpers.dir.path(), dir / "cache", source, job);
        finished = true;
    });
    const pid_t pid = wait_child("ffmpeg", finished);
    if (pid == 0) {
        run.join();
        FAIL() << (answer.ok() ? "no run" : answer.error());
    }
    EXPECT_TRUE(media_test::eventually([&] { return media_test::process_state(pid) == 'T'; }));
    // A new modification time while the proxy is being made.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    // The contents stay as they are; a new modification time is enough for the source to count as
    // changed, and the encoded result is then thrown away.
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    job.resume();
    run.join();
    EXPECT_EQ(answer.error(), "The source changed while generating its proxy.");
    EXPECT_TRUE(media_test::list_dir(dir / "cache").empty());
}

TEST(ProxyWait, ChildFailuresAndCancel) {
    TempDir dir;
    auto spawn = [&](std::string_view name, std::string_view body) {
        media_test::write_script(dir / name, body);
        auto cmd = tool(dir.path(), name);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the child.
        EXPECT_TRUE(cmd.ok());
        auto child = start(std::move(*cmd), "x");
        EXPECT_TRUE(child.ok());
        return std::move(*child);
    };
    proxy::Job job;
    auto ok = spawn("ok", "exit 0");
    // The value inside the result tells a child that ended well, true, from a cancelled one,
    // false. Other endings are errors.
    EXPECT_TRUE(*proxy::wait(ok, job));
    auto bad = spawn("bad", "exit 4");
    EXPECT_EQ(proxy::wait(bad, job).error(), "The media worker could not encode this file.");
    // $$ is the script's own pid, so this child dies by a signal instead of exiting; the message
    // is the same as for exit 4.
    auto killed = spawn("killed", "kill -9 $$");
    EXPECT_EQ(proxy::wait(killed, job).error(), "The media worker could not encode this file.");
    proxy::Job cancelled;
    // Cancelled before the wait begins, so wait() has to end the child itself and not sit out the
    // 30 seconds.
    cancelled.cancel();
    // With exec, sleep takes over the shell's pid, so the process that is checked at the end is
    // the one that was sleeping.
    auto slow = spawn("slow", "exec sleep 30");
    const pid_t pid = slow.pid();
    auto r = proxy::wait(slow, cancelled);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(media_test::process_state(pid), 0);
}

}  // namespace
