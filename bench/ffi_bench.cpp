// One `edit_timeline` call on the near-2 MiB project as App makes it: arguments written into an
// engine buffer, engine_dispatch, the work on the engine's pool, the reply posted back and
// awaited; against the same edit done directly in-process (parse, read the edit, apply,
// encode). BM_Interleaved takes both calls in turn and gives their ratio.
//
//   ffi_bench --benchmark_filter=Interleaved [--benchmark_format=json]

#include <dlfcn.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "montaro/engine_abi.h"
#include "montaro/timeline/edit.h"
#include "ratio_reporter.h"

namespace {

namespace wire = montaro::wire;

using montaro_bench::project_text;

using montaro_bench::kTrimEdit;

// The one reply port of the benchmark.
struct Port {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<std::vector<uint8_t>> reply;
};
Port port;

bool post(int64_t, const uint8_t* msg, int32_t len) {
    // App's runtime copies the message into a buffer of its own, as here, on the worker.
    std::vector<uint8_t> copy(msg, msg + len);
    {
        std::lock_guard guard(port.lock);
        port.reply = std::move(copy);
    }
    port.arrived.notify_one();
    return true;
}

std::vector<uint8_t> await_reply() {
    std::unique_lock guard(port.lock);
    port.arrived.wait(guard, [] { return port.reply.has_value(); });
    std::vector<uint8_t> reply = std::move(*port.reply);
    port.reply.reset();
    return reply;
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

// App's hand-over of its arguments: an 8-byte engine buffer, grown once to the arguments'
// whole length (at least doubled), and the arguments written into it.
struct ArgumentWriter {
    const Library& lib;
    uint8_t* buf;
    int32_t cap = 8;
    int32_t len = 0;

    ArgumentWriter(const Library& l, size_t total) : lib(l), buf(l.buffer_new(8)) {
        if (total > static_cast<size_t>(cap)) {
            const int32_t next = std::max<int32_t>(cap * 2, static_cast<int32_t>(total));
            buf = lib.buffer_resize(buf, next);
            cap = next;
        }
    }
    void byte(uint8_t v) { buf[len++] = v; }
    void text(std::string_view s) {
        auto n = static_cast<uint32_t>(s.size());
        for (int i = 0; i < 4; ++i) buf[len++] = static_cast<uint8_t>(n >> (8 * i));
        std::memcpy(buf + len, s.data(), s.size());
        len += static_cast<int32_t>(s.size());
    }
};

// Minor page faults of the whole process so far, the workers' included: memory that the
// allocator gave back to the system and takes again shows up here.
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void set_faults_per_call(benchmark::State& state, long since) {
    if (state.iterations() == 0) return;
    state.counters["page_faults"] =
        static_cast<double>(minor_faults() - since) / static_cast<double>(state.iterations());
}

uint32_t load_u32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

// App's reading of a successful edit's reply: the action, the project text (seen in place; App
// converts it to its own string type) and the duration.
bool is_timeline_view(const std::vector<uint8_t>& reply) {
    if (reply.size() < 1 + 4 + 8 || reply[0] != wire::reply::success) return false;
    const uint32_t length = load_u32(reply.data() + 1);
    return length == reply.size() - 1 - 4 - 8 && length > 0 && reply[5] == '{';
}

// One edit through the interface, as App makes it: arguments written into an engine buffer,
// the call handed over, its reply awaited and read.
bool edit_through_interface(const Library& lib) {
    ArgumentWriter args(lib, 1 + 4 + project_text().size() + 4 + kTrimEdit.size());
    args.byte(1);
    args.text(project_text());
    args.text(kTrimEdit);
    lib.dispatch(wire::op::edit_timeline, 1, args.buf, args.cap, args.len);
    return is_timeline_view(await_reply());
}

const Library& library() {
    static const Library lib;
    return lib;
}

// On the benchmark's main thread.
void BM_EditDirect(benchmark::State& state) {
    const long faults = minor_faults();
    montaro_bench::edit_round_trips(state);
    set_faults_per_call(state, faults);
}
BENCHMARK(BM_EditDirect)->UseRealTime();

// On a thread of its own, as the engine's workers run it: the allocator behaves differently on
// the process's main thread (its heap is trimmed back after every large free), which makes the
// main-thread figure several times slower for reasons that have nothing to do with the edit.
void BM_EditDirectOnThread(benchmark::State& state) {
    const long faults = minor_faults();
    std::thread worker([&] { montaro_bench::edit_round_trips(state); });
    worker.join();
    set_faults_per_call(state, faults);
}
BENCHMARK(BM_EditDirectOnThread)->UseRealTime();

void BM_EditThroughDispatch(benchmark::State& state) {
    const Library& lib = library();
    const long faults = minor_faults();
    for (auto _ : state) {
        if (!edit_through_interface(lib)) {
            state.SkipWithError("edit_timeline did not succeed");
            break;
        }
    }
    set_faults_per_call(state, faults);
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_EditThroughDispatch)->UseRealTime();

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// One call timed, with the page faults the process took during it.
struct Timed {
    double seconds = 0;
    long faults = 0;
    bool ok = false;
};
template <typename Call>
Timed timed(Call call) {
    const long faults = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    const auto end = std::chrono::steady_clock::now();
    return Timed{std::chrono::duration<double>(end - start).count(), minor_faults() - faults, ok};
}

constexpr int kPairsPerIteration = 8;

// The interface call and the direct call in turn, several pairs per iteration and the order
// swapped from pair to pair, so load from other processes on the shared machine falls on both
// alike. Both run on a thread of their own (App's side of the interface call, and the direct
// call as a worker would make it). The times are medians of the calls; `ratio` is the median
// of the pairs' ratios, robust to the odd call a busy machine stalls.
void BM_Interleaved(benchmark::State& state) {
    const Library& lib = library();
    std::vector<double> interface_s, direct_s, ratios;
    long interface_faults = 0, direct_faults = 0;
    std::thread runner([&] {
        // Untimed: the project is made and the engine's workers start. A thread's first calls
        // take their memory from the system (thousands of page faults each, until the
        // allocator's thresholds have grown to these sizes), and any worker may be the one.
        const unsigned warm_up = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
        for (unsigned warm = 0; warm < warm_up; ++warm) {
            if (!edit_through_interface(lib) || montaro_bench::edit_once()) {
                state.SkipWithError("an edit did not succeed");
                return;
            }
        }
        bool swapped = false;
        for (auto _ : state) {
            double iteration = 0;
            for (int pair = 0; pair < kPairsPerIteration; ++pair, swapped = !swapped) {
                Timed through, direct;
                auto interface_call = [&] {
                    through = timed([&] { return edit_through_interface(lib); });
                };
                auto direct_call = [&] {
                    direct = timed([] { return !montaro_bench::edit_once().has_value(); });
                };
                if (swapped) {
                    direct_call();
                    interface_call();
                } else {
                    interface_call();
                    direct_call();
                }
                if (!through.ok || !direct.ok) {
                    state.SkipWithError("an edit did not succeed");
                    return;
                }
                interface_s.push_back(through.seconds);
                direct_s.push_back(direct.seconds);
                ratios.push_back(through.seconds / direct.seconds);
                interface_faults += through.faults;
                direct_faults += direct.faults;
                iteration += through.seconds + direct.seconds;
            }
            state.SetIterationTime(iteration);
        }
    });
    runner.join();
    if (ratios.empty()) return;
    const auto calls = static_cast<double>(ratios.size());
    state.counters["interface_ms"] = median(interface_s) * 1e3;
    state.counters["direct_ms"] = median(direct_s) * 1e3;
    state.counters["ratio"] = median(ratios);
    state.counters["pairs"] = calls;
    state.counters["interface_page_faults"] = static_cast<double>(interface_faults) / calls;
    state.counters["direct_page_faults"] = static_cast<double>(direct_faults) / calls;
}
BENCHMARK(BM_Interleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // The same figures are counters of BM_Interleaved in the other formats.
    return montaro_bench::run_benchmarks(
        argc, argv, "BM_Interleaved", [](const montaro_bench::Run& run) {
            const auto ratio = montaro_bench::counter(run, "ratio");
            const auto pairs = montaro_bench::counter(run, "pairs");
            if (!ratio || !pairs) return;
            std::printf("interface / direct ratio: %.2f, median of %.0f pairs (target: 1.3)\n",
                        *ratio, *pairs);
        });
}
