// The timeline export (one segment run per clip, one run per audio track, one mux run, each
// with its probes) against one plain ffmpeg run that encodes the same clip ranges with the same
// encoder settings and automatic threads, joined by the concat filter with the same audio mix.
// Each benchmark runs both once per iteration and reports their times and the ratio, and
// where the export's time went: its probes, each segment run split into start-up (until the
// helper's first progress report, which it writes once its output is set up with the first
// frame) and encoding, the track renders, the mux, and the final check and publication, taken
// from timestamps around every helper run.
//
//   export_bench --benchmark_filter=Cuts/10 --benchmark_format=json

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "montaro/media/timeline/export_plan.h"

namespace {

namespace fs = std::filesystem;
using montaro_timeline::AudioTrack;
using montaro_timeline::Clip;
using montaro_timeline::Project;
using montaro_timeline::Source;
using montaro_timeline::Transition;

constexpr uint64_t kClipIn = 500;
constexpr uint64_t kClipOut = 9500;
constexpr uint64_t kBitrate = 10'368'000;  // the 1080p default

struct BenchMedia {
    std::string root;
    std::string helpers;
    std::vector<std::string> clips;  // three 10 s 1920x1080 30 fps H.264 + stereo AAC
    std::string track;               // 30 s stereo WAV
};

using Clock = std::chrono::steady_clock;

void run_or_throw(std::vector<std::string> args) {
    montaro_media::Command command;
    command.program = "/usr/bin/ffmpeg";
    command.args = std::move(args);
    auto child = montaro_media::start(std::move(command), "start failed");
    if (!child.ok()) throw std::runtime_error(child.error());
    auto done = montaro_media::await_exit(*child, 600, "making the bench media failed");
    if (!done.ok()) throw std::runtime_error(done.error());
}

// One helper run as the runner's observer saw it.
struct HelperRun {
    enum class Kind { probe, segment, attached_audio, track, mux, other };
    Kind kind = Kind::other;
    std::string output;  // the last argument: the file an ffmpeg run writes
    Clock::time_point started;
    Clock::time_point first_output;
    Clock::time_point output_closed;
    Clock::time_point reaped;
};

// The file an ffmpeg run writes: its last argument before the progress arguments.
std::string output_of(const montaro_media::Command& command) {
    const auto& args = command.args;
    size_t n = args.size();
    if (n >= 2 && args[n - 2] == "-progress") n -= 2;
    return n == 0 ? std::string() : args[n - 1];
}

HelperRun::Kind kind_of(const montaro_media::Command& command) {
    using Kind = HelperRun::Kind;
    if (command.program.ends_with("ffprobe")) return Kind::probe;
    for (const auto& a : command.args) {
        if (a == "concat") return Kind::mux;
    }
    const std::string name = fs::path(output_of(command)).filename().string();
    if (name.starts_with("segment-")) {
        return name.ends_with(".mov") ? Kind::segment : Kind::attached_audio;
    }
    if (name.starts_with("audio-")) return Kind::track;
    return Kind::other;
}

// Every helper run started while recording, by pid (pids are not reused within one export).
struct Recorder {
    std::mutex mutex;
    bool on = false;
    std::map<pid_t, HelperRun> runs;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

void observe(montaro_media::RunEvent event, pid_t pid, const montaro_media::Command* command) {
    const auto now = Clock::now();
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    if (!r.on) return;
    using Event = montaro_media::RunEvent;
    if (event == Event::started) {
        HelperRun& run = r.runs[pid];
        run = HelperRun{};
        run.kind = kind_of(*command);
        run.output = output_of(*command);
        run.started = now;
        return;
    }
    auto found = r.runs.find(pid);
    if (found == r.runs.end()) return;
    HelperRun& run = found->second;
    if (event == Event::first_output) run.first_output = now;
    if (event == Event::output_closed) run.output_closed = now;
    if (event == Event::reaped) run.reaped = now;
}

const BenchMedia& bench_media() {
    static const BenchMedia m = [] {
        BenchMedia b;
        char pattern[] = "/tmp/montaro-export-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        b.root = pattern;
        static const std::string* root = new std::string(b.root);
        std::atexit([] { std::filesystem::remove_all(*root); });
        b.helpers = b.root + "/Helpers";
        fs::create_directory(b.helpers);
        fs::create_symlink("/usr/bin/ffmpeg", b.helpers + "/ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", b.helpers + "/ffprobe");
        const char* patterns[] = {"testsrc2", "smptehdbars", "mandelbrot"};
        for (int i = 0; i < 3; ++i) {
            const std::string path = b.root + "/clip" + std::to_string(i) + ".mp4";
            run_or_throw({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          std::string(patterns[i]) + "=s=1920x1080:r=30", "-f", "lavfi", "-i",
                          "sine=f=" + std::to_string(300 + 100 * i) + ":r=48000", "-t", "10",
                          "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", path});
            b.clips.push_back(path);
        }
        b.track = b.root + "/track.wav";
        run_or_throw({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "sine=f=880:r=44100", "-t", "30", "-ac", "2", b.track});
        return b;
    }();
    return m;
}

Project bench_project(int clips, bool transitions) {
    const BenchMedia& m = bench_media();
    Project p;
    p.export_name = "bench";
    p.export_aspect = montaro_timeline::ExportAspect::landscape;
    for (int i = 0; i < clips; ++i) {
        Clip c;
        const std::string& path = m.clips[static_cast<size_t>(i) % m.clips.size()];
        c.source = Source{path, fs::path(path).filename(), std::nullopt};
        c.length_ms = 10'000;
        c.in_ms = kClipIn;
        c.out_ms = kClipOut;
        if (transitions && i + 1 < clips) {
            c.transition_out = i % 2 == 0 ? Transition::fade_black : Transition::iris_open;
        }
        p.clips.push_back(c);
    }
    AudioTrack t;
    t.source = Source{m.track, "track.wav", std::nullopt};
    t.volume = 80;
    p.audio_tracks.push_back(t);
    return p;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    if (from == Clock::time_point() || to == Clock::time_point() || to < from) return 0;
    return std::chrono::duration<double>(to - from).count();
}

double seconds_since(Clock::time_point start) {
    return seconds_between(start, Clock::now());
}

// The same work in one ffmpeg run: the clip ranges decoded, fitted and joined by the concat
// filter, the track mixed in with the export's mix, the same encoder with its own threading.
double plain_run(const Project& p, const std::string& out) {
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (const Clip& c : p.clips) {
        args.insert(args.end(), {"-ss", montaro_media::seconds(c.in_ms), "-t",
                                 montaro_media::seconds(c.out_ms - c.in_ms), "-i", c.source.path});
    }
    args.insert(args.end(), {"-i", p.audio_tracks[0].source.path});
    std::string graph;
    std::string joined;
    for (size_t i = 0; i < p.clips.size(); ++i) {
        const std::string n = std::to_string(i);
        graph += "[" + n +
                 ":V:0]scale=1920:1080:force_original_aspect_ratio=decrease:"
                 "force_divisible_by=2,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=30:start_time=0,"
                 "format=yuv420p[v" +
                 n + "];[" + n +
                 ":a:0]aresample=48000:async=1:first_pts=0:"
                 "out_chlayout=stereo[a" +
                 n + "];";
        joined += "[v" + n + "][a" + n + "]";
    }
    const std::string track = std::to_string(p.clips.size());
    graph += joined + "concat=n=" + std::to_string(p.clips.size()) + ":v=1:a=1[video][sound];[" +
             track +
             ":a:0]aresample=48000:async=1:first_pts=0:out_chlayout=stereo,volume=80/100"
             "[track];[sound][track]amix=inputs=2:duration=first:normalize=0,"
             "alimiter=limit=0.89:attack=5:release=60:level=false:latency=true[audio]";
    const std::string rate = std::to_string(kBitrate);
    args.insert(args.end(), {"-filter_complex",
                             graph,
                             "-map",
                             "[video]",
                             "-map",
                             "[audio]",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "veryfast",
                             "-bf",
                             "0",
                             "-pix_fmt",
                             "yuv420p",
                             "-b:v",
                             rate,
                             "-maxrate",
                             std::to_string(kBitrate * 105 / 100),
                             "-bufsize",
                             std::to_string(kBitrate * 2),
                             "-c:a",
                             "aac",
                             "-b:a",
                             "192k",
                             out});
    montaro_media::Command command;
    command.program = args[0];
    command.args.assign(args.begin() + 1, args.end());
    const auto start = Clock::now();
    auto child = montaro_media::start(std::move(command), "start failed");
    if (!child.ok()) throw std::runtime_error(child.error());
    auto done = montaro_media::await_exit(*child, 3600, "plain ffmpeg failed");
    if (!done.ok()) throw std::runtime_error(done.error());
    return seconds_since(start);
}

// Where one export's time went, in seconds; the counters of the benchmark.
using Breakdown = std::map<std::string, double>;

Breakdown breakdown_of(const std::map<pid_t, HelperRun>& runs, Clock::time_point start,
                       Clock::time_point end) {
    using Kind = HelperRun::Kind;
    Breakdown b;
    const HelperRun* mux = nullptr;
    for (const auto& [pid, run] : runs) {
        if (run.kind == Kind::mux) mux = &run;
    }
    double helpers = 0;
    double probes = 0;
    int probe_count = 0;
    for (const auto& [pid, run] : runs) {
        const double took = seconds_between(run.started, run.reaped);
        // Time between the helper closing its output (it exited) and its reap by the poll.
        b["reap_lag_s"] += seconds_between(run.output_closed, run.reaped);
        switch (run.kind) {
            case Kind::probe:
                // The probe of the written MP4 counts to the check and publication.
                if (mux != nullptr && run.started > mux->reaped) continue;
                probes += took;
                ++probe_count;
                break;
            case Kind::segment: {
                const std::string name = fs::path(run.output).stem().string();
                const double startup = seconds_between(run.started, run.first_output);
                const double encode = seconds_between(run.first_output, run.reaped);
                b[name + "_startup_s"] = startup;
                b[name + "_encode_s"] = encode;
                b["segments_startup_s"] += startup;
                b["segments_encode_s"] += encode;
                break;
            }
            case Kind::attached_audio:
            case Kind::track:
                b["tracks_s"] += took;
                break;
            case Kind::mux:
                b["mux_s"] = took;
                break;
            case Kind::other:
                b["other_helpers_s"] += took;
                break;
        }
        helpers += took;
    }
    b["probes_s"] = probes;
    b["probes"] = probe_count;
    const double verify = mux != nullptr ? seconds_between(mux->reaped, end) : 0;
    b["verify_publish_s"] = verify;
    // The engine's own work between helper runs.
    b["engine_s"] = seconds_between(start, end) - helpers - verify;
    return b;
}

// With MONTARO_EXPORT_BENCH_KEEP set to a folder, each exported MP4 is kept there as
// Cuts-10.mp4 and so on, for comparing outputs between builds.
void keep_output(const std::string& path, const std::string& name) {
    const char* keep = std::getenv("MONTARO_EXPORT_BENCH_KEEP");
    if (keep == nullptr || *keep == '\0') return;
    fs::copy_file(path, fs::path(keep) / (name + ".mp4"), fs::copy_options::overwrite_existing);
}

double timeline_run(const Project& p, const std::string& folder, Breakdown& breakdown) {
    montaro_media::proxy::Job job;
    Recorder& r = recorder();
    {
        std::lock_guard lock(r.mutex);
        r.runs.clear();
        r.on = true;
    }
    const auto start = Clock::now();
    auto answer = montaro_media::timeline::export_timeline(bench_media().helpers, p,
                                                           folder + "/render", folder, job);
    const auto end = Clock::now();
    {
        std::lock_guard lock(r.mutex);
        r.on = false;
        breakdown = breakdown_of(r.runs, start, end);
    }
    if (!answer.ok()) throw std::runtime_error(answer.error());
    if (!answer->has_value()) throw std::runtime_error("export cancelled");
    return seconds_between(start, end);
}

void compare(benchmark::State& state, bool transitions) {
    const Project p = bench_project(static_cast<int>(state.range(0)), transitions);
    double plain_total = 0;
    double export_total = 0;
    Breakdown breakdown;
    for (auto _ : state) {
        const std::string folder = bench_media().root + "/run";
        fs::remove_all(folder);
        fs::create_directory(folder);
        const double plain = plain_run(p, folder + "/plain.mp4");
        const double exported = timeline_run(p, folder, breakdown);
        keep_output(folder + "/" + p.export_filename(),
                    (transitions ? "Transitions-" : "Cuts-") + std::to_string(state.range(0)));
        state.SetIterationTime(exported);
        plain_total += plain;
        export_total += exported;
        fs::remove_all(folder);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["export_s"] = export_total / n;
    state.counters["plain_s"] = plain_total / n;
    state.counters["ratio"] = export_total / plain_total;
    // The last iteration's export, phase by phase.
    for (const auto& [name, value] : breakdown) state.counters[name] = value;
}

void Cuts(benchmark::State& state) {
    compare(state, false);
}
void Transitions(benchmark::State& state) {
    compare(state, true);
}

BENCHMARK(Cuts)->Arg(3)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Transitions)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    montaro_media::set_run_observer(observe);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
