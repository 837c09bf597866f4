// Job handle ids, reference counts and the exported entry points.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "media_fixture.h"

namespace montaro_ffi_test {
namespace {

TEST(EntryPoints, TheShippedLibraryExportsOnlyTheInterface) {
    Engine& e = Engine::shipped();
    EXPECT_EQ(e.interface_hash(), MONTARO_ENGINE_INTERFACE_HASH);
    // The test hooks exist only in the test build of the library.
    for (const char* hook : {"montaro_ffi_test_set_next_job_id", "montaro_ffi_test_job_count",
                             "montaro_ffi_test_job_state", "montaro_ffi_test_set_helper_folder"}) {
        EXPECT_EQ(::dlsym(e.handle, hook), nullptr) << hook;
    }
    // Engine internals stay hidden, the linked engine modules included.
    EXPECT_EQ(::dlsym(e.handle, "_ZN11montaro_ffi14dispatch_asyncEilPhii"), nullptr);
    EXPECT_EQ(::dlsym(e.handle, "_ZN16montaro_recovery6WRITERE"), nullptr);
    EXPECT_NE(Engine::fresh_testing().test_set_next_job_id, nullptr);
}

TEST(JobHandles, IdsStartAtOneAndWrapAfterTheLastId) {
    Engine& e = Engine::fresh_testing();
    EXPECT_EQ(e.new_job(), 1u);
    EXPECT_EQ(e.new_job(), 2u);

    e.test_set_next_job_id(2147483600);
    EXPECT_EQ(e.new_job(), 2147483600u);
    // 1 and 2 are still held: creating them again is a fault, and the counter moves on.
    EXPECT_TRUE(fault_text(e.call_sync(wire::op::new_proxy_job, Bytes{})).has_value());
    EXPECT_TRUE(fault_text(e.call_sync(wire::op::new_proxy_job, Bytes{})).has_value());
    EXPECT_EQ(e.new_job(), 3u);
    // The held jobs were not disturbed.
    EXPECT_EQ(e.test_job_count(1), 1);
    EXPECT_EQ(e.test_job_count(2), 1);

    e.release(1);
    e.test_set_next_job_id(2147483600);
    EXPECT_TRUE(fault_text(e.call_sync(wire::op::new_proxy_job, Bytes{})).has_value());
    EXPECT_EQ(e.new_job(), 1u);
}

TEST(JobHandles, ReferenceCountsDecideWhenAJobGoes) {
    Engine& e = Engine::fresh_testing();
    uintptr_t id = e.new_job();
    EXPECT_EQ(e.test_job_count(id), 1);
    e.retain(id);
    EXPECT_EQ(e.test_job_count(id), 2);
    e.release(id);
    EXPECT_EQ(e.test_job_count(id), 1);
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(0));
    EXPECT_EQ(e.test_job_count(id), 1);  // the call's own reference went back

    e.release(id);
    EXPECT_EQ(e.test_job_count(id), 0);
    EXPECT_EQ(e.test_job_state(id), -1);
    // The id is gone: a call with it is a fault, and retaining it does not bring it back.
    EXPECT_EQ(e.progress(id), std::nullopt);
    e.retain(id);
    EXPECT_EQ(e.test_job_count(id), 0);
    e.release(id);  // unknown ids are ignored
    e.release(123456);
}

TEST(JobHandles, ChangeProxyJobPausesResumesAndCancels) {
    Engine& e = Engine::fresh_testing();
    uintptr_t id = e.new_job();
    auto change = [&](uint8_t action) {
        EXPECT_EQ(e.call_sync(wire::op::change_proxy_job, Args().u64(e.pass(id)).byte(action)),
                  Bytes{0x00});
        return e.test_job_state(id);
    };
    struct Step {
        uint8_t action;
        int32_t state;
    };
    // Resume of a running job and pause of a paused one change nothing; any action above 1
    // cancels, and a cancelled job stays cancelled.
    for (Step s : {Step{1, 0}, Step{0, 1}, Step{0, 1}, Step{1, 0}, Step{0, 1}, Step{7, 2},
                   Step{0, 2}, Step{1, 2}, Step{2, 2}}) {
        EXPECT_EQ(change(s.action), s.state) << int(s.action);
    }
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(0));
    EXPECT_EQ(e.test_job_count(id), 1);
    e.release(id);
}

// App lets go of its last reference while an export runs with the id: the export finishes and
// answers normally, and the job goes once the call has given its own reference back.
TEST(JobHandles, ReleasingTheLastReferenceDuringAnExportLetsItFinish) {
    MediaFiles& media = MediaFiles::get();
    if (!media.ok()) GTEST_SKIP() << "ffmpeg is not available";
    Engine& e = Engine::fresh_testing();
    e.test_set_helper_folder(media.helpers().c_str());
    TempDir dir;
    std::string clip = R"({"source":{"path":")" + media.video("small.mkv") +
                       R"(","name":"small.mkv","bookmark":null},"length_ms":2000,"in_ms":0,)"
                       R"("out_ms":2000,"proxy_required":false,"muted":false,"audio":null})";
    std::string project = R"({"version":1,"clips":[)" + clip + "," + clip + "," + clip + "," +
                          clip + R"(],"cursor_ms":0})";

    uintptr_t id = e.new_job();
    int64_t port =
        e.send(wire::op::render_timeline,
               Args().u64(e.pass(id)).text(project).text(dir.str()).text(dir.str()).bytes());
    // Wait until the export reports progress, then let go.
    bool running = false;
    while (!running && Mailbox::instance().count(port) == 0) {
        running = e.progress(id).value_or(0) > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(running) << "the export finished before it could be observed";
    e.release(id);
    EXPECT_EQ(e.test_job_count(id), 1);  // the running call's reference

    Bytes r = Mailbox::instance().wait(port);
    ReplyReader rr(r);
    ASSERT_EQ(rr.byte(), wire::reply::success) << fault_text(r).value_or("");
    ASSERT_EQ(rr.byte(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(rr.text()));
    EXPECT_EQ(e.test_job_count(id), 0);
    EXPECT_EQ(e.progress(id), std::nullopt);
}

// The same for a proxy generation, the other long job.
TEST(JobHandles, ReleasingTheLastReferenceDuringAProxyRunLetsItFinish) {
    MediaFiles& media = MediaFiles::get();
    if (!media.ok()) GTEST_SKIP() << "ffmpeg is not available";
    Engine& e = Engine::fresh_testing();
    e.test_set_helper_folder(media.helpers().c_str());
    TempDir proxies;

    uintptr_t id = e.new_job();
    int64_t port =
        e.send(wire::op::generate_proxy,
               Args().u64(e.pass(id)).text(proxies.str()).text(media.video("uhd.mov")).bytes());
    // Wait until the helper is writing the proxy, then let go.
    bool running = false;
    while (!running && Mailbox::instance().count(port) == 0) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(proxies.path(), ec)) {
            if (entry.path().filename().string().rfind(".proxy-work-", 0) == 0) running = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(running) << "the proxy finished before it could be observed";
    e.release(id);
    EXPECT_EQ(e.test_job_count(id), 1);  // the running call's reference

    Bytes r = Mailbox::instance().wait(port);
    ReplyReader rr(r);
    ASSERT_EQ(rr.byte(), wire::reply::success) << fault_text(r).value_or("");
    ASSERT_EQ(rr.byte(), 1);
    std::string path = rr.text();
    EXPECT_TRUE(rr.done());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(e.test_job_count(id), 0);
    EXPECT_EQ(e.progress(id), std::nullopt);
}

}  // namespace
}  // namespace montaro_ffi_test
