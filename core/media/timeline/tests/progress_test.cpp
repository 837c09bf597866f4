/*
 * Checks how the progress lines a render helper prints become a percentage in a job. Two pure
 * functions come first, one reading a line and one placing a position within a span. The run tests
 * then put a small shell script in the helper's place, which saves its arguments and prints a
 * chosen report, and compare the job's byte, the answer and the saved arguments. An answer holds
 * true after a finished run and false after a cancelled one, and is an error when the helper fails
 * or cannot start.
 */
#include "montaro/media/timeline/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media_fixture.h"

namespace montaro_media::timeline {
namespace {

using testing_media::fresh_folder;

TEST(ProgressLine, OnlyDigitsAfterTheKeyCount) {
    // The value must be digits to the very end of the line, after an optional plus. One more than
    // UINT64_MAX gives nothing instead of wrapping round to 0.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"out_time_us=1000000", 1'000'000},
        {"out_time_us=+42", 42},
        {"out_time_us=0", 0},
        {"out_time_us=18446744073709551615", UINT64_MAX},
        {"out_time_us=18446744073709551616", std::nullopt},
        {"out_time_us=N/A", std::nullopt},
        {"out_time_us=-5", std::nullopt},
        {"out_time_us=", std::nullopt},
        {"out_time_us=+", std::nullopt},
        {"out_time_us=12 ", std::nullopt},
        {"out_time_ms=1000", std::nullopt},
        {"progress=end", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(progress_position(line), expected) << line;
}

TEST(ProgressLine, PercentWithinTheSpan) {
    const ProgressSpan span{true, 2000, 40, 60};
    EXPECT_EQ(progress_percent(span, 0), 40);
    // The span is 2000 ms, so 1,000,000 us is half of it: 40 + 20 / 2 = 50.
    EXPECT_EQ(progress_percent(span, 1'000'000), 50);
    // 59.99999 is cut to 59, so the end value waits for the full length. The next line shows a
    // position past the length held at 60.
    EXPECT_EQ(progress_percent(span, 1'999'999), 59);
    EXPECT_EQ(progress_percent(span, 5'000'000), 60);
    EXPECT_EQ(progress_percent(ProgressSpan{true, 0, 10, 20}, 1), 20);  // d is at least 1 us
    // The length in microseconds is 1000 times UINT64_MAX, which does not fit 64 bits. The true
    // share is 0.1 percent, cut to 0; a product that wrapped or stuck at the top would give 100.
    EXPECT_EQ(progress_percent(ProgressSpan{true, UINT64_MAX, 0, 100}, UINT64_MAX), 0);
}

// A stand-in helper: records its arguments, writes `report` to standard error, exits `status`.
Command script(const std::string& folder, const std::string& report, int status,
               const std::string& before_exit = "") {
    const std::string path = folder + "/helper.sh";
    // The report is the shell printf's format, so "\\n" here becomes a line feed there and "\\377"
    // a single byte; a quote or percent sign in it would break the script. The stream closes at
    // the end of this statement, so the file is complete before it runs. `before_exit` needs its
    // own line feed, as "exit" follows directly.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << folder << "/args'\n"
                        << "printf '" << report << "' >&2\n"
                        << before_exit << "exit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    Command command;
    command.program = path;
    command.add({"-i", "x"});
    return command;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RenderRun, ReportsRaiseTheByteWithinTheSpan) {
    struct Case {
        const char* report;
        int status;
        uint8_t progress;
        bool ok;
    };
    const Case cases[] = {
        // A failing run keeps what the last report gave.
        {"frame=3\\nout_time_us=1000000\\nout_time_us=N/A\\nprogress=continue\\n", 1, 50, false},
        {"out_time_us=1000000\\r\\nout_time_us=2500000\\n", 1, 60, false},
        // Lines after one that is not UTF-8 are not read.
        {"out_time_us=500000\\n\\377\\nout_time_us=1500000\\n", 1, 45, false},
        // Success raises to the end whatever was reported.
        {"out_time_us=100\\n", 0, 60, true},
        // The last line need not end in a line feed.
        {"out_time_us=1000000", 1, 50, false},
    };
    for (const auto& c : cases) {
        const std::string folder = fresh_folder("progress");
        proxy::Job job;
        auto answer =
            run(script(folder, c.report, c.status), ProgressSpan{true, 2000, 40, 60}, job);
        // With 40 to 60 over 2000 ms, a last position of 500000 gives 45 and 2500000 stops at 60.
        EXPECT_EQ(job.progress(), c.progress) << c.report;
        // Must stop the test on a mismatch, because the branches below read either the value or
        // the error.
        ASSERT_EQ(answer.ok(), c.ok) << c.report;
        if (c.ok) {
            EXPECT_TRUE(*answer);
        } else {
            EXPECT_EQ(answer.error(), "The media worker could not encode this file.");
        }
        // The two added arguments come last and send the reports to standard error, the stream the
        // script writes to.
        EXPECT_EQ(read_file(folder + "/args"), "-i\nx\n-progress\npipe:2\n");
    }
}

TEST(RenderRun, ProgressNeverGoesDown) {
    const std::string folder = fresh_folder("progress");
    proxy::Job job;
    // 70 lies above the whole span, so neither the report (50) nor the raise to the end on success
    // (60) may change it.
    job.raise_progress(70);
    auto answer =
        run(script(folder, "out_time_us=1000000\\n", 0), ProgressSpan{true, 2000, 40, 60}, job);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(job.progress(), 70);
}

TEST(RenderRun, DisabledSpanAddsNothingAndLeavesTheByte) {
    const std::string folder = fresh_folder("progress");
    proxy::Job job;
    job.raise_progress(7);
    // The script still prints a report, but a default span neither asks for reports nor raises the
    // byte on success.
    auto answer = run(script(folder, "out_time_us=1000000\\n", 0), ProgressSpan{}, job);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(*answer);
    EXPECT_EQ(job.progress(), 7);
    EXPECT_EQ(read_file(folder + "/args"), "-i\nx\n");
}

TEST(RenderRun, CancelledJobStartsNothing) {
    const std::string folder = fresh_folder("progress");
    proxy::Job job;
    job.cancel();
    auto answer = run(script(folder, "", 0), ProgressSpan{true, 1000, 0, 10}, job);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(*answer);
    // The script's first act is to write this file, so its absence shows that it did not run.
    EXPECT_FALSE(std::filesystem::exists(folder + "/args"));
    EXPECT_EQ(job.progress(), 0);
}

TEST(RenderRun, CancelDuringTheRunKillsTheHelper) {
    const std::string folder = fresh_folder("progress");
    proxy::Job job;
    const std::string marker = folder + "/sleeping";
    // exec puts sleep in the shell's own process, so killing the helper kills the sleep. Without
    // it, sleep would be a child that could outlive the shell.
    Command command =
        script(folder, "out_time_us=0\\n", 0, "touch '" + marker + "'; exec sleep 293\n");
    // Starts as an error, so an answer that is not assigned fails the check below.
    Result<bool> answer = montaro::fail("not run");
    std::thread runner([&] {
        answer = run(std::move(command), ProgressSpan{true, 1000, 0, 10}, job);
    });
    // Bounded, so a helper that never starts fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the marker so that the cancel meets a running helper, not the case of a job
    // cancelled before its start.
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the helper never started";
    job.cancel();
    // The thread writes `answer`, so it must be joined before the answer is read.
    runner.join();
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(*answer);
    // Linux separates the arguments of a command line with zero bytes, so the text is 5 + 1 + 3 =
    // 9 bytes and needs its length given. The literal is split because "\0293" would be read as
    // the octal escape \02 followed by "93".
    EXPECT_FALSE(
        testing_media::process_running_with(std::string("sleep\0"
                                                        "293",
                                                        9)));
}

TEST(RenderRun, MissingProgramCannotStart) {
    proxy::Job job;
    Command command;
    command.program = "/nonexistent/ffmpeg";
    auto answer = run(std::move(command), ProgressSpan{true, 1000, 5, 10}, job);
    ASSERT_FALSE(answer.ok());
    // A helper that cannot start has its own message, distinct from that of one that ran and
    // failed.
    EXPECT_EQ(answer.error(), "Could not start the timeline render worker.");
}

}  // namespace
}  // namespace montaro_media::timeline
