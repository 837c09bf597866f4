// An operation that faults while it runs on a worker, after its arguments were decoded: its port
// gets exactly one reply, a fault; the job it ran with is given back; the workers go on serving.

#include <thread>
#include <vector>

#include "engine_harness.h"

namespace montaro_ffi_test {
namespace {

constexpr const char* kInjected = "The helper lookup faulted.";

TEST(WorkerFaults, AFaultingOperationPostsExactlyOneFaultReply) {
    Engine& e = Engine::fresh_testing();
    auto fault_helper_lookup = e.symbol<void (*)(int32_t)>("montaro_ffi_test_fault_helper_lookup");
    ASSERT_NE(fault_helper_lookup, nullptr);
    TempDir dir;
    const std::string project = project_text({1000}, 0);
    uintptr_t job = e.new_job();

    fault_helper_lookup(1);
    // More calls than workers, so that every worker meets a fault.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<int64_t> ports;
    for (unsigned i = 0; i < 2 * workers; ++i) {
        ports.push_back(e.send(wire::op::inspect_video, Args().text(dir / "a.mov").bytes()));
        ports.push_back(e.send(wire::op::render_timeline, Args()
                                                               .u64(e.pass(job))
                                                               .text(project)
                                                               .text(dir / "render")
                                                               .text(dir / "out")
                                                               .bytes()));
    }
    for (int64_t port : ports) {
        EXPECT_EQ(fault_text(Mailbox::instance().wait(port)), std::optional<std::string>(kInjected));
    }
    fault_helper_lookup(0);

    // Every worker still answers; once a batch of later calls, more than there are workers, has
    // been answered, a second reply of a faulted call would have been posted already.
    std::vector<int64_t> later;
    for (unsigned i = 0; i < 4 * workers; ++i) {
        later.push_back(e.send(wire::op::timeline_position, Args().text(project).u64(0).bytes()));
    }
    for (int64_t port : later) {
        EXPECT_EQ(Mailbox::instance().wait(port), Args().byte(0).byte(1).i32(0).u64(0).bytes());
    }
    for (int64_t port : ports) EXPECT_EQ(Mailbox::instance().count(port), 1u) << port;

    // The calls gave their job references and holds back: only App's own reference is left,
    // and the job was never started.
    EXPECT_EQ(e.test_job_count(job), 1);
    EXPECT_EQ(e.progress(job), std::optional<uint8_t>(0));
    e.release(job);
    EXPECT_EQ(e.test_job_count(job), 0);
}

}  // namespace
}  // namespace montaro_ffi_test
