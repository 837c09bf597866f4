// Many threads calling one loaded library at once: every call gets exactly one reply, and the
// right one.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"

namespace montaro_ffi_test {
namespace {

constexpr int kThreads = 64;
constexpr int kCallsPerThread = 500;

struct Expected {
    int64_t port;
    Bytes reply;
};

// One thread's calls: edits and positions on its own project, journal commits into its own
// folder, progress reads of its own job, and some calls that fail; all sent before any reply is
// awaited, so the pool's queue is full.
void run_thread(Engine& e, int t, const std::string& journal, std::vector<std::string>& failures) {
    const std::vector<uint64_t> lengths = {1000 + static_cast<uint64_t>(t), 2500, 800, 4000};
    const uint64_t total = 1000 + static_cast<uint64_t>(t) + 2500 + 800 + 4000;
    const std::string project = project_text(lengths, 0);
    uintptr_t job = e.new_job();
    int commits = 0;

    std::vector<Expected> expected;
    expected.reserve(kCallsPerThread);
    for (int i = 0; i < kCallsPerThread; ++i) {
        uint64_t ms = static_cast<uint64_t>(i * 37 + t * 11) % (total + 50);
        switch (i % 5) {
            case 0: {  // seek on the real project; the playhead is clamped inside
                std::string edit = R"({"op":"seek","position_ms":)" + std::to_string(ms) + "}";
                expected.push_back(
                    {e.send(wire::op::edit_timeline,
                            Args().byte(1).text(project).text(edit).bytes()),
                     view_reply(project_text(lengths, std::min(ms, total - 1)), total)});
                break;
            }
            case 1: {  // the clip under a position
                Bytes reply{0, 0};
                uint64_t r = ms;
                for (uint32_t k = 0; k < lengths.size(); ++k) {
                    if (r < lengths[k]) {
                        reply = Args().byte(0).byte(1).i32(static_cast<int32_t>(k)).u64(r).bytes();
                        break;
                    }
                    r -= lengths[k];
                }
                expected.push_back(
                    {e.send(wire::op::timeline_position, Args().text(project).u64(ms).bytes()),
                     reply});
                break;
            }
            case 2:  // a journal commit
                ++commits;
                expected.push_back({e.send(wire::op::journal_timeline,
                                           Args().text(project).text(journal).bytes()),
                                    Bytes{0}});
                break;
            case 3: {  // an edit refused by the project, and a progress read in between
                expected.push_back(
                    {e.send(
                         wire::op::edit_timeline,
                         Args().byte(1).text(project).text(R"({"op":"remove","index":9})").bytes()),
                     error_reply("Select a clip on the timeline.")});
                if (e.progress(job) != std::optional<uint8_t>(0)) {
                    failures.push_back("progress read failed in thread " + std::to_string(t));
                }
                break;
            }
            default: {  // a malformed call
                int64_t port = e.send(wire::op::timeline_position, Args().text(project).bytes());
                expected.push_back({port, {}});
                break;
            }
        }
    }

    for (size_t i = 0; i < expected.size(); ++i) {
        Bytes got = Mailbox::instance().wait(expected[i].port);
        bool right =
            expected[i].reply.empty() ? fault_text(got).has_value() : got == expected[i].reply;
        if (!right) {
            failures.push_back("thread " + std::to_string(t) + " call " + std::to_string(i) +
                               " got a wrong reply");
        }
    }
    for (const auto& x : expected) {
        if (Mailbox::instance().count(x.port) != 1) {
            failures.push_back("port " + std::to_string(x.port) + " got " +
                               std::to_string(Mailbox::instance().count(x.port)) + " replies");
        }
    }

    // Every commit reached the journal.
    std::ifstream in(journal + "/workspace.jsonl");
    int lines = static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    if (lines != commits) {
        failures.push_back("thread " + std::to_string(t) + " journal holds " +
                           std::to_string(lines) + " of " + std::to_string(commits) + " commits");
    }

    // The job's count is back to App's one reference: one release frees it.
    e.release(job);
    if (e.progress(job).has_value()) {
        failures.push_back("job of thread " + std::to_string(t) + " outlived its references");
    }
}

TEST(Load, SixtyFourThreadsOfMixedCallsEachGetTheirOneReply) {
    Engine& e = Engine::shipped();
    // The journals live in memory-backed storage where the system has it, so the run is not
    // bound by flushes to a disk.
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path root = base / ("montaro-ffi-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);

    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            run_thread(e, t, (root / ("journal-" + std::to_string(t))).string(), failures[t]);
        });
    }
    for (auto& th : threads) th.join();
    std::filesystem::remove_all(root);

    size_t count = 0;
    for (const auto& f : failures) {
        for (const auto& line : f) {
            if (++count <= 20) ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace montaro_ffi_test
