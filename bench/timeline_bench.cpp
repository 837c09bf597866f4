// The engine reads and writes the whole project on every timeline call; these measure that path
// on a project close to the 2 MiB limit against a bare simdjson parse and nlohmann::json.
//
//   timeline_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "montaro/timeline/edit.h"
#include "montaro/timeline/json_write.h"
#include "montaro/timeline/project.h"

namespace {

using namespace montaro_timeline;
using montaro_bench::edit_round_trips;
using montaro_bench::project_text;

// (a) Reading and checking a project.
void BM_ProjectParse(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        auto p = Project::parse(text);
        if (!p.ok()) state.SkipWithError(p.error().c_str());
        benchmark::DoNotOptimize(p);
    }
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_ProjectParse);

// Writing a project back.
void BM_ProjectEncode(benchmark::State& state) {
    const Project p = *Project::parse(project_text());
    for (auto _ : state) {
        auto text = p.encode();
        benchmark::DoNotOptimize(text);
    }
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_ProjectEncode);

// (b) One whole edit call: project in, edit read and applied, project out.
void BM_EditRoundTrip(benchmark::State& state) {
    edit_round_trips(state);
}
BENCHMARK(BM_EditRoundTrip);

// The engine runs every timeline call on a worker thread. glibc gives a worker's arena memory
// back lazily, while the main thread's heap is trimmed after each large free and faulted in
// again, so the main-thread figure above overstates what a real call costs.
void BM_EditRoundTripOnWorker(benchmark::State& state) {
    std::thread worker([&state] { edit_round_trips(state); });
    worker.join();
}
BENCHMARK(BM_EditRoundTripOnWorker)->UseRealTime();

// (c) The floor: one bare simdjson parse of the text plus one copy of it.
void BM_SimdjsonParseAndCopy(benchmark::State& state) {
    const simdjson::padded_string padded(project_text());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson");
        benchmark::DoNotOptimize(root);
        std::string copy(project_text());
        benchmark::DoNotOptimize(copy);
    }
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_SimdjsonParseAndCopy);

// (d) A general JSON library doing the same read and write.
void BM_NlohmannParseAndDump(benchmark::State& state) {
    const std::string& text = project_text();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        auto out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    montaro_bench::set_project_bytes(state);
}
BENCHMARK(BM_NlohmannParseAndDump);

}  // namespace

BENCHMARK_MAIN();
