#pragma once
// Runs the benchmarks with the reporter --benchmark_format asks for; in the console format the
// usual table is followed by one benchmark's ratios, which the other formats carry as counters.

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace montaro_bench {

using Run = benchmark::BenchmarkReporter::Run;

// The value of `run`'s counter `name`, if it has one.
inline std::optional<double> counter(const Run& run, const std::string& name) {
    auto found = run.counters.find(name);
    if (found == run.counters.end()) return std::nullopt;
    return found->second.value;
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using Print = std::function<void(const Run&)>;
    RatioReporter(std::string function, Print print)
        : function_(std::move(function)), print_(std::move(print)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_name.function_name == function_ && !run.error_occurred) print_(run);
        }
    }

  private:
    std::string function_;
    Print print_;
};

// The body of a benchmark program's main: `print` shows the runs of `function` after the table.
inline int run_benchmarks(int argc, char** argv, std::string function, RatioReporter::Print print) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The library's reporter for --benchmark_format; ours only stands in for the console one.
    benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();
    RatioReporter console(std::move(function), std::move(print));
    if (dynamic_cast<benchmark::ConsoleReporter*>(display) != nullptr) display = &console;
    benchmark::RunSpecifiedBenchmarks(display);
    benchmark::Shutdown();
    return 0;
}

}  // namespace montaro_bench
