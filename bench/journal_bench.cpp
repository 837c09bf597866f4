// Cost of one journal commit of a full-size project against the floor set by the storage
// device: writing and syncing the same bytes to a plain file in the same folder.
//
// The journal already holds one 2 MiB workspace, so each commit reads and replays it, writes
// the new line (the old one no longer fits beside it) and syncs the file and the folder.
// Set MONTARO_BENCH_DIR to measure on another file system than the temporary folder's.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "montaro/base/fd.h"
#include "montaro/recovery/journal.h"
#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/project.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;
namespace durable = montaro_timeline::durable;
using montaro_timeline::Project;

namespace {

// A project near the 2 MiB limit, its bulk in overlay images as in real projects.
std::string full_size_project() {
    Project p;
    for (int i = 0; i < 128; ++i) {
        montaro_timeline::Clip c;
        c.source.path = "/Users/editor/Movies/Holiday/clip-" + std::to_string(i) + ".mov";
        c.source.name = "clip-" + std::to_string(i) + ".mov";
        c.source.bookmark = std::string(600, 'B');
        c.length_ms = 60'000;
        c.out_ms = 30'000;
        p.clips.push_back(c);
    }
    std::string text = *p.encode();
    for (int i = 0; i < 4; ++i) {
        montaro_timeline::Overlay o;
        o.label = "Title " + std::to_string(i);
        o.png.assign((montaro_timeline::kMaxProjectBytes - text.size()) / (4 - i) - 200, 'A');
        o.start_ms = 0;
        o.end_ms = 1000;
        o.width = 50;
        p.overlays.push_back(o);
        text = *p.encode();
    }
    return text;
}

struct Fixture {
    std::string folder;
    montaro_recovery::Workspace workspace;
    std::string line;  // the bytes one commit writes

    Fixture() {
        const char* root = std::getenv("MONTARO_BENCH_DIR");
        std::string tmpl =
            (fs::path(root ? root : fs::temp_directory_path().string()) / "journal-bench-XXXXXX")
                .string();
        if (!mkdtemp(tmpl.data())) std::abort();
        folder = tmpl;
        workspace.path = "/Users/editor/Movies/Holiday/clip-0.mov";
        workspace.name = "clip-0.mov";
        workspace.timestamp_ms = 1234;
        workspace.timeline = full_size_project();
        if (!montaro_recovery::commit(folder, workspace).ok()) std::abort();
        line = montaro_recovery::encode({1, 2, workspace}) + "\n";
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool commit_once(Fixture& f) {
    return montaro_recovery::commit(f.folder, f.workspace).ok();
}

bool baseline_once(Fixture& f) {
    const std::string path = f.folder + "/baseline.jsonl";
    const montaro::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    return durable::write_all(fd.get(), f.line.data(), f.line.size()) == 0 &&
           durable::full_flush(fd.get()) == 0;
}

// The journal's publishing steps alone (temporary file, sync, replacing rename, folder sync)
// with no reading or JSON: how much of the ratio the crash-safe protocol itself costs.
bool publish_steps_once(Fixture& f) {
    durable::PendingTemp temp;
    if (durable::create_temp(f.folder, ".tmp", "", temp.file) != 0) return false;
    if (durable::write_all(temp.file.fd.get(), f.line.data(), f.line.size()) != 0 ||
        durable::full_flush(temp.file.fd.get()) != 0 ||
        durable::publish_replacing(temp.file.path, f.folder + "/published.jsonl") != 0) {
        return false;
    }
    temp.published = true;
    temp.file.fd.reset();
    return durable::flush_folder(f.folder) == 0;
}

template <bool (*Step)(Fixture&)>
void BM_Step(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        if (!Step(f)) {
            state.SkipWithError("file operation failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.line.size()));
}

// The three steps taken in turn within each iteration, so load from other processes on the
// shared disk falls on all of them alike; the ratios are taken from this run.
void BM_Interleaved(benchmark::State& state) {
    Fixture& f = fixture();
    using Clock = std::chrono::steady_clock;
    double baseline = 0, steps = 0, commit = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = baseline_once(f);
        auto t1 = Clock::now();
        ok = ok && publish_steps_once(f);
        auto t2 = Clock::now();
        ok = ok && commit_once(f);
        auto t3 = Clock::now();
        if (!ok) {
            state.SkipWithError("file operation failed");
            break;
        }
        baseline += std::chrono::duration<double>(t1 - t0).count();
        steps += std::chrono::duration<double>(t2 - t1).count();
        commit += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
    }
    if (baseline > 0) {
        state.counters["commit_ratio"] = commit / baseline;
        state.counters["steps_ratio"] = steps / baseline;
        const double n = static_cast<double>(state.iterations());
        state.counters["baseline_ms"] = baseline * 1e3 / n;
        state.counters["commit_ms"] = commit * 1e3 / n;
    }
}

BENCHMARK(BM_Step<baseline_once>)
    ->Name("BM_WriteAndSyncBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Step<publish_steps_once>)
    ->Name("BM_PublishStepsOnly")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Step<commit_once>)
    ->Name("BM_JournalCommit")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Interleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // The commit's cost as a multiple of the baseline; the same ratios are counters of
    // BM_Interleaved in the other formats.
    return montaro_bench::run_benchmarks(
        argc, argv, "BM_Interleaved", [](const montaro_bench::Run& run) {
            const auto commit = montaro_bench::counter(run, "commit_ratio");
            const auto steps = montaro_bench::counter(run, "steps_ratio");
            if (!commit || !steps) return;
            std::printf("publish steps / write-and-sync ratio: %.2f\n", *steps);
            std::printf("commit / write-and-sync ratio: %.2f (target: at most 1.5)\n", *commit);
        });
}
