// Job handle ids, reference counts and the exported entry points.

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "media_fixture.h"

namespace montaro_ffi_test {
namespace {

// The names a library file defines for other objects to link to: its dynamic symbol table's
// global and weak symbols that are not undefined. Empty when the file is not a 64-bit ELF.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    auto fits = [&](uint64_t offset, uint64_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    std::set<std::string> names;
    Elf64_Ehdr header;
    if (!fits(0, sizeof header)) return names;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
        return names;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[table.sh_link];
        if (!fits(table.sh_offset, table.sh_size) || !fits(strings.sh_offset, strings.sh_size)) {
            continue;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + table.sh_offset + at, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                symbol.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            names.emplace(name, ::strnlen(name, strings.sh_size - symbol.st_name));
        }
    }
    return names;
}

TEST(EntryPoints, TheShippedLibraryExportsOnlyTheInterface) {
    Engine& e = Engine::shipped();
    EXPECT_EQ(e.interface_hash(), MONTARO_ENGINE_INTERFACE_HASH);
    // The test hooks exist only in the test build of the library.
    for (const char* hook : {"montaro_ffi_test_set_next_job_id", "montaro_ffi_test_job_count",
                             "montaro_ffi_test_job_state", "montaro_ffi_test_set_helper_folder"}) {
        EXPECT_EQ(::dlsym(e.handle, hook), nullptr) << hook;
    }
    // Engine internals stay hidden, the linked engine modules and inline library code included:
    // the file defines the interface's entry points and nothing else.
    const std::set<std::string> interface = {
        "engine_interface_hash", "engine_dispatch",          "engine_dispatch_sync",
        "job_handle_retain",     "job_handle_release",       "bridge_store_post_fn",
        "bridge_init_runtime",   "bridge_shutdown_callback", "bridge_buffer_new",
        "bridge_buffer_resize",  "bridge_reply_free"};
    EXPECT_EQ(defined_dynamic_symbols(build_path("MONTARO_FFI_LIBRARY")), interface);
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
