/*
 * Checks how helper commands are found, built, run and ended, and the locks and ffmpeg spellings
 * used with them. A command comes from tool or decoder, then goes either to capture, which returns
 * the child's whole output, or to start, whose running child is followed with await_exit, pause
 * and poll. Most children are short shell scripts written into a temporary folder, so exit status,
 * output size and timing are under the test's control. Failures are compared by their exact
 * message, because the text tells apart the stage that failed.
 */
#include "montaro/media/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "montaro/media/helper_spelling.h"
#include "test_media.h"

namespace {

using namespace montaro_media;
using media_test::TempDir;
using media_test::write_script;

// The fraction is the remainder of a division by 1000, padded to three digits: 61005 gives 61 and
// 5, written "61.005". The last case is the largest uint64_t, which would lose its final digits if
// the value passed through a double.
TEST(Seconds, WritesWholeSecondsAndThreeDigits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.000"},          {5, "0.005"},
        {999, "0.999"},        {1000, "1.000"},
        {1500, "1.500"},       {61005, "61.005"},
        {3600000, "3600.000"}, {18446744073709551615ull, "18446744073709551.615"}};
    for (auto [ms, text] : cases) EXPECT_EQ(seconds(ms), text) << ms;
}

TEST(Tool, FindsRegularHelpersOnly) {
    TempDir dir;
    const std::string missing = "The Montaro app is missing its bundled media helper.";
    // A missing folder, a missing file and a directory with the helper's name all give the same
    // message.
    EXPECT_EQ(tool(dir / "nowhere", "ffprobe").error(), missing);
    EXPECT_EQ(tool(dir.path(), "ffprobe").error(), missing);
    media_test::fs::create_directory(dir / "ffprobe");
    EXPECT_EQ(tool(dir.path(), "ffprobe").error(), missing);
    // A link is followed; execute permission is not looked at here.
    media_test::write_file(dir / "real", "x");
    media_test::fs::create_symlink(dir / "real", dir / "ffmpeg");
    auto found = tool(dir.path(), "ffmpeg");
    ASSERT_TRUE(found.ok());
    // The program is the path of the link itself, not of the file it points to.
    EXPECT_EQ(found->program, dir / "ffmpeg");
    EXPECT_TRUE(found->args.empty());
}

TEST(OpenSource, AcceptsRegularFilesAndLinksToThem) {
    TempDir dir;
    media_test::write_file(dir / "clip.mp4", "data");
    media_test::fs::create_symlink(dir / "clip.mp4", dir / "link.mp4");
    EXPECT_TRUE(open_source(dir / "clip.mp4").ok());
    EXPECT_TRUE(open_source(dir / "link.mp4").ok());
    EXPECT_EQ(open_source(dir.path()).error(), "Select a regular local video file.");
    EXPECT_EQ(open_source(dir / "missing.mp4").error(), "Could not open the selected video.");
    media_test::fs::create_symlink(dir / "missing.mp4", dir / "dangling.mp4");
    EXPECT_EQ(open_source(dir / "dangling.mp4").error(), "Could not open the selected video.");
    // Opening a FIFO for reading normally blocks until a writer appears. None exists here, so this
    // case also shows that open_source returns instead of hanging.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(open_source(dir / "fifo").error(), "Select a regular local video file.");
    // Root can open a file whatever its permission bits, so the refusal can only be seen as
    // another user.
    if (::geteuid() != 0) {
        media_test::write_file(dir / "locked.mp4", "data");
        ::chmod((dir / "locked.mp4").c_str(), 0);
        EXPECT_EQ(open_source(dir / "locked.mp4").error(), "Could not open the selected video.");
    }
    // The descriptor never leaks into children.
    auto fd = open_source(dir / "clip.mp4");
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Decoder, CommonInputArgumentsInOrder) {
    const auto& m = media_test::media();
    auto file = open_source(m.landscape);
    ASSERT_TRUE(file.ok());
    ::lseek(file->get(), 100, SEEK_SET);
    // The number is noted before the Fd is moved into decoder, so that it can be compared with the
    // descriptor the command ends up owning.
    const int fd = file->get();
    auto cmd = decoder(m.helpers, std::move(*file), 61005);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd->program, m.helpers + "/ffmpeg");
    const auto in = spelling::stdin_input();
    // Order matters to ffmpeg: options placed before -i apply to the input, so -ss here seeks in
    // the source rather than discarding decoded output. The position 61005 arrives as "61.005".
    const std::vector<std::string> expected = {"-nostdin",
                                               "-v",
                                               "error",
                                               "-xerror",
                                               "-threads",
                                               "2",
                                               "-filter_threads",
                                               "1",
                                               "-protocol_whitelist",
                                               std::string(in.protocol_whitelist),
                                               "-format_whitelist",
                                               "mov,matroska,webm",
                                               "-max_alloc",
                                               "134217728",
                                               "-probesize",
                                               "5000000",
                                               "-analyzeduration",
                                               "5000000",
                                               "-ss",
                                               "61.005",
                                               "-i",
                                               std::string(in.url)};
    EXPECT_EQ(cmd->args, expected);
    EXPECT_EQ(cmd->input.get(), fd);
    // The offset was set to 100 before the call, so 0 proves that decoder rewound the file. A
    // child reading it as standard input shares this offset and would otherwise miss the first 100
    // bytes.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
}

TEST(Decoder, UnseekableSourceOrMissingHelper) {
    const auto& m = media_test::media();
    int p[2];
    // A pipe cannot seek, so its read end makes the rewind fail. Both ends are owned by Fd
    // objects, and the write end stays open during the call.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd keep(p[1]);
    EXPECT_EQ(decoder(m.helpers, Fd(p[0]), 0).error(), "Could not seek the selected video.");
    auto file = open_source(m.landscape);
    ASSERT_TRUE(file.ok());
    // The source is valid here, so the error can only come from the helper lookup.
    EXPECT_EQ(decoder(m.no_helpers, std::move(*file), 0).error(),
              "The Montaro app is missing its bundled media helper.");
}

// A command running a stand-in script from the test's own helper folder.
Command script(const TempDir& dir, std::string_view name, std::string_view body) {
    // The script must exist before tool is called, since tool refuses a name with no regular file
    // behind it.
    write_script(dir / name, body);
    auto cmd = tool(dir.path(), name);
    // ASSERT_ macros return without a value and cannot be used in a function that returns a
    // Command, so this check does not stop the test.
    EXPECT_TRUE(cmd.ok());
    return std::move(*cmd);
}

TEST(Capture, OutputLimitAndExitStatus) {
    TempDir dir;
    const std::string fail = "caller failure";
    // Exactly the limit is fine; one byte more is over it.
    auto exact = capture(script(dir, "exact", "head -c 1000 /dev/zero"), 1000, fail);
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->size(), 1000u);
    EXPECT_EQ(capture(script(dir, "over", "head -c 1001 /dev/zero"), 1000, fail).error(),
              "The media operation exceeded its output limit.");
    // No output together with exit status 0 is a success with an empty string, not an error.
    auto empty = capture(script(dir, "quiet", "exit 0"), 1000, fail);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // A failing child gives the caller's message, with or without output.
    EXPECT_EQ(capture(script(dir, "fails", "exit 1"), 1000, fail).error(), fail);
    // Output written before a failure is dropped; the exit status decides the result. The next
    // case ends by signal and so has no exit code, yet it is reported the same way.
    EXPECT_EQ(capture(script(dir, "says", "echo partial; exit 3"), 1000, fail).error(), fail);
    EXPECT_EQ(capture(script(dir, "killed", "kill -9 $$"), 1000, fail).error(), fail);
    // Far more than the limit: the reader closes the pipe and the writer fails on it.
    EXPECT_EQ(capture(script(dir, "flood", "exec head -c 50000000 /dev/zero"), 1000, fail).error(),
              fail);
}

TEST(Capture, ChildThatCannotStart) {
    TempDir dir;
    media_test::write_file(dir / "plain", "not a program");
    ::chmod((dir / "plain").c_str(), 0644);
    // The lookup succeeds although the file cannot be executed, so the problem shows only when the
    // child is started.
    auto cmd = tool(dir.path(), "plain");
    ASSERT_TRUE(cmd.ok());
    if (::geteuid() != 0) {
        EXPECT_EQ(capture(std::move(*cmd), 10, "x").error(), "Could not start the media worker.");
    }
    // Filling in the command by hand skips the lookup in tool, which would already have refused
    // this path.
    Command nothing;
    nothing.program = dir / "absent";
    EXPECT_EQ(capture(std::move(nothing), 10, "x").error(), "Could not start the media worker.");
}

TEST(Capture, TimesOutAndKillsTheChild) {
    TempDir dir;
    // The grandchild keeps the pipe open; the answer must not wait for it.
    auto cmd = script(dir, "slow",
                      "echo $$ > \"" + (dir / "pid") + "\"; sleep 30 & echo $! > \"" +
                          (dir / "sleeper") + "\"; wait");
    // The script prints nothing to its standard output, so the limit of 100 bytes cannot end the
    // call; only the time limit of 1 can.
    auto result = capture(std::move(cmd), 100, "x", 1);
    EXPECT_EQ(result.error(), "The media operation timed out.");
    const pid_t pid = std::stoi(media_test::read_file(dir / "pid"));
    EXPECT_EQ(media_test::process_state(pid), 0);  // killed and reaped
    // The background sleep is a separate process with its own pid. The test ends it here so that
    // it does not stay around for the rest of its 30 seconds.
    const pid_t sleeper = std::stoi(media_test::read_file(dir / "sleeper"));
    ::kill(sleeper, SIGKILL);
}

TEST(Capture, ChildSeesNoReportVariableAndNoEngineDescriptors) {
    TempDir dir;
    ::setenv("FFREPORT", "file=/tmp/montaro-report.log:level=32", 1);
    ::setenv("MONTARO_TEST_MARK", "kept", 1);
    // Held open during both captures. If it reached the child, it would add a line to the listing,
    // and ls would have to open the folder under a higher number than 3.
    Fd leaked(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto env = capture(script(dir, "env", "exec env"), 1 << 20, "x");
    auto fds = capture(script(dir, "fds", "exec ls /proc/self/fd"), 1 << 20, "x");
    ::unsetenv("FFREPORT");
    // The variable is removed before the first ASSERT, because a failing ASSERT leaves the test at
    // once and FFREPORT would stay set for later tests in this process.
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->find("FFREPORT"), std::string::npos);
    // The mark shows that the rest of the environment is passed on, so FFREPORT is absent because
    // it was removed and not because the child got an empty environment.
    EXPECT_NE(env->find("MONTARO_TEST_MARK=kept"), std::string::npos);
    ASSERT_TRUE(fds.ok());
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    EXPECT_EQ(*fds, "0\n1\n2\n3\n");
}

TEST(AwaitExit, StatusesAndTimeOut) {
    TempDir dir;
    auto ok = start(script(dir, "ok", "exit 0"), "x");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(await_exit(*ok, 5, "m").ok());
    auto bad = start(script(dir, "bad", "exit 2"), "x");
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(await_exit(*bad, 5, "m").error(), "m");
    // With exec, sleep takes over the shell's pid, so killing that one pid leaves no grandchild
    // behind.
    auto slow = start(script(dir, "slow", "exec sleep 30"), "x");
    ASSERT_TRUE(slow.ok());
    const pid_t pid = slow->pid();
    EXPECT_EQ(await_exit(*slow, 1, "m").error(), "The media operation timed out.");
    EXPECT_FALSE(slow->alive());
    // A child that was killed but not waited for would still show up as a zombie, so 0 means it
    // was reaped too.
    EXPECT_EQ(media_test::process_state(pid), 0);
}

TEST(AwaitExit, PauseEndsWhenTheChildExits) {
    TempDir dir;
    auto quick = start(script(dir, "quick", "exit 0"), "x");
    ASSERT_TRUE(quick.ok());
    const auto begin = std::chrono::steady_clock::now();
    quick->pause(std::chrono::seconds(30));
    // The bound of 20 seconds leaves a slow machine plenty of room, yet stays below the 30 seconds
    // that a pause ignoring the exit would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(quick->poll(), Child::State::succeeded);
    auto slow = start(script(dir, "slow", "exec sleep 30"), "x");
    ASSERT_TRUE(slow.ok());
    slow->pause(std::chrono::milliseconds(20));
    EXPECT_EQ(slow->poll(), Child::State::running);
}

TEST(Locks, BusyWhileHeldAndBrokenAfterAFault) {
    TryLock lock;
    {
        auto first = take(lock, "busy");
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(take(lock, "busy").error(), "busy");
        // Moving the guard must carry the lock along. If the move released it, the next take would
        // succeed.
        LockGuard moved = std::move(*first);
        EXPECT_EQ(take(lock, "other text").error(), "other text");
    }
    // Both guards ended with the block above. The guard taken here is a temporary that ends with
    // this statement, so the lock is free again for the next step.
    EXPECT_TRUE(take(lock, "busy").ok());
    // An internal fault while holding the lock marks it broken for good.
    try {
        auto held = take(lock, "busy");
        ASSERT_TRUE(held.ok());
        // Unwinding destroys the held guard while the exception is in flight, which is what
        // separates this from the normal release above.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.broken());
    EXPECT_EQ(take(lock, "busy").error(), "busy");
    // Asked a second time to show that a refused take does not repair the lock.
    EXPECT_EQ(take(lock, "busy").error(), "busy");
    // The media lock is separate.
    auto media = worker();
    ASSERT_TRUE(media.ok());
    EXPECT_EQ(worker().error(), "Another media operation is running.");
}

TEST(Spelling, OutputOnStandardOutput) {
    std::vector<std::string> args = {"-fs", "10"};
    spelling::add_stdout_output(args, "mp4");
    // The output arguments are appended, so -fs stays in front of the output it limits. With -y
    // ffmpeg does not ask before writing to a path that already exists, as /dev/stdout does.
    EXPECT_EQ(args, (std::vector<std::string>{"-fs", "10", "-y", "-f", "mp4", "file:/dev/stdout"}));
    EXPECT_EQ(spelling::colorspace_tag("gbr"), "rgb");
    EXPECT_EQ(spelling::colorspace_tag("bt709"), "bt709");
    // The three names fill pin, tin and min in turn, with gamma22 respelled as bt470m. The false
    // flag gives a single direct conversion to bt709.
    EXPECT_EQ(spelling::colour_conversion_prefix("bt2020", "gamma22", "bt2020nc", false),
              "zscale=pin=bt2020:tin=bt470m:min=bt2020nc:t=bt709:p=bt709:m=bt709,");
    // The true flag selects tone mapping: to linear light in float RGB, through the tonemap
    // filter, then back to bt709 and yuv420p. All three input names come out as bt709 here,
    // including the unknown "weird".
    EXPECT_EQ(spelling::colour_conversion_prefix("weird", "bt1361e", "smpte240m", true),
              "zscale=pin=bt709:tin=bt709:min=bt709:t=linear:npl=100,format=gbrpf32le,"
              "zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
              "format=yuv420p,");
}

}  // namespace
