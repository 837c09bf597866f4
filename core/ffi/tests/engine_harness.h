#pragma once
// Drives the engine library the way App does: dlopen, entry points bound by name, argument
// buffers from the engine, replies on ports through the stored posting function.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/engine_abi.h"

namespace montaro_ffi_test {

namespace wire = montaro::wire;

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Argument and reply bytes.

class Args {
  public:
    Args& byte(uint8_t v) {
        b_.push_back(v);
        return *this;
    }
    Args& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Args& i32(int32_t v) {
        auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(u >> (8 * i)));
        return *this;
    }
    Args& text(std::string_view s) {
        i32(static_cast<int32_t>(s.size()));
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    Args& optional_text(const std::optional<std::string>& s) {
        byte(s ? 1 : 0);
        if (s) text(*s);
        return *this;
    }
    Args& raw(const Bytes& more) {
        b_.insert(b_.end(), more.begin(), more.end());
        return *this;
    }
    const Bytes& bytes() const { return b_; }

  private:
    Bytes b_;
};

// Reads a reply; every read must fit.
class ReplyReader {
  public:
    explicit ReplyReader(const Bytes& b) : b_(b) {}
    uint8_t byte() {
        need(1);
        return b_[pos_++];
    }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(le(4))); }
    std::string text() {
        int32_t n = i32();
        if (n < 0) throw std::runtime_error("negative length in reply");
        need(static_cast<size_t>(n));
        std::string s(reinterpret_cast<const char*>(b_.data()) + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    bool done() const { return pos_ == b_.size(); }

  private:
    void need(size_t n) const {
        if (n > b_.size() - pos_) throw std::runtime_error("reply too short");
    }
    uint64_t le(size_t n) {
        need(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{b_[pos_ + i]} << (8 * i);
        pos_ += n;
        return v;
    }
    const Bytes& b_;
    size_t pos_ = 0;
};

inline Bytes error_reply(std::string_view text) {
    Args a;
    a.byte(wire::reply::error).text(text);
    return a.bytes();
}

// The action byte and text of a fault reply, or nullopt when the reply is no fault.
inline std::optional<std::string> fault_text(const Bytes& reply) {
    if (reply.empty() || reply[0] != wire::reply::fault) return std::nullopt;
    ReplyReader r(reply);
    r.byte();
    std::string text = r.text();
    if (!r.done()) return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Reply ports: every posted message, by port.

class Mailbox {
  public:
    static Mailbox& instance() {
        static Mailbox* m = new Mailbox();
        return *m;
    }

    static bool post(int64_t port, const uint8_t* msg, int32_t len) {
        Mailbox& m = instance();
        std::lock_guard guard(m.lock_);
        Slot& slot = m.slot(port);
        slot.messages.emplace_back(msg, msg + len);
        slot.arrived.notify_all();
        return true;
    }

    int64_t new_port() { return next_port_.fetch_add(1); }

    // The first reply of a port; fails the test when none comes (a lost reply would otherwise
    // hang the run).
    Bytes wait(int64_t port) {
        std::unique_lock guard(lock_);
        Slot& s = slot(port);
        bool got =
            s.arrived.wait_for(guard, std::chrono::minutes(2), [&] { return !s.messages.empty(); });
        if (!got) {
            ADD_FAILURE() << "no reply on port " << port;
            return {};
        }
        return s.messages.front();
    }

    size_t count(int64_t port) {
        std::lock_guard guard(lock_);
        auto it = slots_.find(port);
        return it == slots_.end() ? 0 : it->second->messages.size();
    }

  private:
    struct Slot {
        std::vector<Bytes> messages;
        std::condition_variable arrived;
    };
    Slot& slot(int64_t port) {
        auto& s = slots_[port];
        if (!s) s = std::make_unique<Slot>();
        return *s;
    }

    std::mutex lock_;
    std::map<int64_t, std::unique_ptr<Slot>> slots_;
    std::atomic<int64_t> next_port_{1000};
};

// Runs `args` (the program's path first) without a shell, its output streams thrown away;
// true when it exits with 0.
inline bool run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path of the build tree that CTest passes in the environment variable `name` (kept out of
// the compiled tests so that every clone compiles them alike); the program stops naming the
// variable when it is missing.
inline std::string build_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        std::fprintf(stderr, "%s is not set: run the test through ctest, which sets it\n", name);
        std::abort();
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// One loaded copy of the engine library.

class Engine {
  public:
    // The library that ships, loaded once per test process.
    static Engine& shipped() {
        static Engine* e = new Engine(build_path("MONTARO_FFI_LIBRARY").c_str());
        return *e;
    }

    // A new, private copy of the test build of the library (with the test hooks), so that
    // process-wide state such as the job id counter starts afresh.
    static Engine& fresh_testing() {
        static std::atomic<int> n{0};
        auto dir = std::filesystem::temp_directory_path() / "montaro_ffi_tests";
        std::filesystem::create_directories(dir);
        auto copy = dir / ("engine-" + std::to_string(::getpid()) + "-" +
                           std::to_string(n.fetch_add(1)) + ".so");
        std::filesystem::copy_file(build_path("MONTARO_FFI_TESTING_LIBRARY"), copy,
                                   std::filesystem::copy_options::overwrite_existing);
        // Never unloaded: its workers live until exit.
        static auto* loaded = new std::vector<Engine*>();
        loaded->push_back(new Engine(copy.c_str()));
        std::filesystem::remove(copy);
        return *loaded->back();
    }

    explicit Engine(const char* path) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        bind(interface_hash, "engine_interface_hash");
        bind(dispatch, "engine_dispatch");
        bind(dispatch_sync, "engine_dispatch_sync");
        bind(retain, "job_handle_retain");
        bind(release, "job_handle_release");
        bind(store_post_fn, "bridge_store_post_fn");
        bind(init_runtime, "bridge_init_runtime");
        bind(shutdown_callback, "bridge_shutdown_callback");
        bind(buffer_new, "bridge_buffer_new");
        bind(buffer_resize, "bridge_buffer_resize");
        bind(reply_free, "bridge_reply_free");
        test_set_next_job_id = symbol<void (*)(uintptr_t)>("montaro_ffi_test_set_next_job_id");
        test_job_count = symbol<int32_t (*)(uintptr_t)>("montaro_ffi_test_job_count");
        test_job_state = symbol<int32_t (*)(uintptr_t)>("montaro_ffi_test_job_state");
        test_set_helper_folder =
            symbol<void (*)(const char*)>("montaro_ffi_test_set_helper_folder");
        store_post_fn(&Mailbox::post);
    }

    template <typename F>
    F symbol(const char* name) const {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }

    // An engine-allocated argument buffer holding `bytes`, grown as App grows it.
    struct Buffer {
        uint8_t* ptr;
        int32_t cap;
        int32_t len;
    };
    Buffer buffer(const Bytes& bytes) const {
        int32_t cap = 8;
        uint8_t* p = buffer_new(cap);
        while (static_cast<size_t>(cap) < bytes.size()) {
            int32_t want = std::max<int32_t>(cap * 2, static_cast<int32_t>(bytes.size()));
            p = buffer_resize(p, want);
            cap = want;
        }
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        return Buffer{p, cap, static_cast<int32_t>(bytes.size())};
    }

    // Sends one asynchronous call and answers its port.
    int64_t send(int32_t op, const Bytes& args) const {
        int64_t port = Mailbox::instance().new_port();
        Buffer b = buffer(args);
        dispatch(op, port, b.ptr, b.cap, b.len);
        return port;
    }
    Bytes call(int32_t op, const Bytes& args) const {
        return Mailbox::instance().wait(send(op, args));
    }
    Bytes call(int32_t op, const Args& args) const { return call(op, args.bytes()); }

    Bytes call_sync(int32_t op, const Bytes& args) const {
        Buffer b = buffer(args);
        EngineReply r = dispatch_sync(op, b.ptr, b.cap, b.len);
        Bytes out(r.ptr, r.ptr + r.len);
        reply_free(r.ptr, r.len);
        return out;
    }
    Bytes call_sync(int32_t op, const Args& args) const { return call_sync(op, args.bytes()); }

    // new_proxy_job: the id of App's new reference.
    uintptr_t new_job() const {
        Bytes r = call_sync(wire::op::new_proxy_job, Bytes{});
        ReplyReader rr(r);
        EXPECT_EQ(rr.byte(), wire::reply::success);
        auto id = static_cast<uintptr_t>(rr.u64());
        EXPECT_EQ(rr.i32(), 64);
        return id;
    }
    // A job argument as App passes it: one more reference that travels with the call.
    uint64_t pass(uintptr_t id) const {
        retain(id);
        return id;
    }
    // media_job_progress; nullopt on a fault.
    std::optional<uint8_t> progress(uintptr_t id) const {
        Bytes r = call_sync(wire::op::media_job_progress, Args().u64(pass(id)).bytes());
        if (r.size() != 2 || r[0] != wire::reply::success) return std::nullopt;
        return r[1];
    }

    void* handle = nullptr;
    int32_t (*interface_hash)() = nullptr;
    void (*dispatch)(int32_t, int64_t, uint8_t*, int32_t, int32_t) = nullptr;
    EngineReply (*dispatch_sync)(int32_t, uint8_t*, int32_t, int32_t) = nullptr;
    void (*retain)(uintptr_t) = nullptr;
    void (*release)(uintptr_t) = nullptr;
    void (*store_post_fn)(EnginePostFn) = nullptr;
    int32_t (*init_runtime)(int32_t) = nullptr;
    void (*(*shutdown_callback)())() = nullptr;
    uint8_t* (*buffer_new)(int32_t) = nullptr;
    uint8_t* (*buffer_resize)(uint8_t*, int32_t) = nullptr;
    void (*reply_free)(uint8_t*, int32_t) = nullptr;

    void (*test_set_next_job_id)(uintptr_t) = nullptr;
    int32_t (*test_job_count)(uintptr_t) = nullptr;
    int32_t (*test_job_state)(uintptr_t) = nullptr;
    void (*test_set_helper_folder)(const char*) = nullptr;

  private:
    template <typename F>
    void bind(F& f, const char* name) {
        f = symbol<F>(name);
        if (f == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
    }
};

// ---------------------------------------------------------------------------------------------
// Temporary folders and small projects.

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "montaro-ffi-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline std::string add_edit(std::string_view path, uint64_t length_ms) {
    std::string name(std::filesystem::path(path).filename().string());
    return R"({"op":"add","source":{"path":")" + std::string(path) + R"(","name":")" + name +
           R"(","bookmark":null},"length_ms":)" + std::to_string(length_ms) +
           R"(,"proxy_required":false})";
}

// The canonical text of a project of clips of the given lengths, cursor at `cursor_ms`; the
// clips' files are numbered from `first`.
inline std::string project_text(const std::vector<uint64_t>& lengths, uint64_t cursor_ms,
                                size_t first = 0) {
    std::string s = R"({"version":1,"clips":[)";
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (i) s += ',';
        std::string n = std::to_string(first + i);
        s += R"({"source":{"path":"/videos/clip)" + n + R"(.mp4","name":"clip)" + n +
             R"(.mp4","bookmark":null},"length_ms":)" + std::to_string(lengths[i]) +
             R"(,"in_ms":0,"out_ms":)" + std::to_string(lengths[i]) +
             R"(,"proxy_required":false,"muted":false,"audio":null})";
    }
    s += R"(],"cursor_ms":)" + std::to_string(cursor_ms) + "}";
    return s;
}

// A success reply holding a TimelineView.
inline Bytes view_reply(const std::string& json, uint64_t duration_ms) {
    Args a;
    a.byte(wire::reply::success).text(json).u64(duration_ms);
    return a.bytes();
}

}  // namespace montaro_ffi_test
