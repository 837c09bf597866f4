// One `edit_timeline` call on the near-2 MiB project as App makes it: arguments written into an
// engine buffer, engine_dispatch, the work on the engine's pool, the reply posted back and
// awaited; against the same edit done directly in-process (parse, read the edit, apply,
// encode). The interface should cost at most a fifth on top of the direct call.
//
//   ffi_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "montaro/engine_abi.h"
#include "montaro/timeline/edit.h"

namespace {

namespace wire = montaro::wire;

using montaro_bench::project_text;

using montaro_bench::kTrimEdit;

// The one reply port of the benchmark.
struct Port {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<uint8_t> reply;
    bool ready = false;
};
Port port;

bool post(int64_t, const uint8_t* msg, int32_t len) {
    {
        std::lock_guard guard(port.lock);
        port.reply.assign(msg, msg + len);  // App's runtime copies the message too
        port.ready = true;
    }
    port.arrived.notify_one();
    return true;
}

struct Library {
    decltype(&engine_dispatch) dispatch;
    decltype(&bridge_buffer_new) buffer_new;
    decltype(&bridge_buffer_resize) buffer_resize;

    Library() {
        void* h = ::dlopen(MONTARO_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            std::abort();
        }
        dispatch = reinterpret_cast<decltype(dispatch)>(::dlsym(h, "engine_dispatch"));
        buffer_new = reinterpret_cast<decltype(buffer_new)>(::dlsym(h, "bridge_buffer_new"));
        buffer_resize =
            reinterpret_cast<decltype(buffer_resize)>(::dlsym(h, "bridge_buffer_resize"));
        auto store =
            reinterpret_cast<decltype(&bridge_store_post_fn)>(::dlsym(h, "bridge_store_post_fn"));
        store(&post);
    }
};

// App's writer: an 8-byte engine buffer, doubled (or grown to the need) when a write would not
// fit.
struct ArgumentWriter {
    const Library& lib;
    uint8_t* buf;
    int32_t cap = 8;
    int32_t len = 0;

    explicit ArgumentWriter(const Library& l) : lib(l), buf(l.buffer_new(8)) {}
    void reserve(size_t more) {
        size_t need = static_cast<size_t>(len) + more;
        if (need <= static_cast<size_t>(cap)) return;
        int32_t next = std::max<int32_t>(cap * 2, static_cast<int32_t>(need));
        buf = lib.buffer_resize(buf, next);
        cap = next;
    }
    void byte(uint8_t v) {
        reserve(1);
        buf[len++] = v;
    }
    void text(std::string_view s) {
        reserve(4 + s.size());
        auto n = static_cast<uint32_t>(s.size());
        for (int i = 0; i < 4; ++i) buf[len++] = static_cast<uint8_t>(n >> (8 * i));
        std::memcpy(buf + len, s.data(), s.size());
        len += static_cast<int32_t>(s.size());
    }
};

// On the benchmark's main thread.
void BM_EditDirect(benchmark::State& state) {
    montaro_bench::edit_round_trips(state);
}
BENCHMARK(BM_EditDirect)->UseRealTime();

// On a thread of its own, as the engine's workers run it: the allocator behaves differently on
// the process's main thread (its heap is trimmed back after every large free), which makes the
// main-thread figure several times slower for reasons that have nothing to do with the edit.
void BM_EditDirectOnThread(benchmark::State& state) {
    std::thread worker([&] { montaro_bench::edit_round_trips(state); });
    worker.join();
}
BENCHMARK(BM_EditDirectOnThread)->UseRealTime();

void BM_EditThroughDispatch(benchmark::State& state) {
    static const Library lib;
    const std::string& text = project_text();
    for (auto _ : state) {
        ArgumentWriter args(lib);
        args.byte(1);
        args.text(text);
        args.text(kTrimEdit);
        lib.dispatch(wire::op::edit_timeline, 1, args.buf, args.cap, args.len);
        std::unique_lock guard(port.lock);
        port.arrived.wait(guard, [] { return port.ready; });
        port.ready = false;
        if (port.reply.empty() || port.reply[0] != wire::reply::success) {
            state.SkipWithError("edit_timeline did not succeed");
            break;
        }
    }
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_EditThroughDispatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
