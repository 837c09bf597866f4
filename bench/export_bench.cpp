// The timeline export (one segment run per clip, one run per audio track, one mux run, each
// with its probes) against one plain ffmpeg run that encodes the same clip ranges with the same
// encoder settings and automatic threads, joined by the concat filter with the same audio mix.
// Each benchmark runs both once per iteration and reports their times and the ratio.
//
//   export_bench --benchmark_filter=Cuts/3

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

void run_or_throw(const std::string& line) {
    if (std::system(line.c_str()) != 0) throw std::runtime_error("command failed: " + line);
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
            run_or_throw("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(patterns[i]) +
                         "=s=1920x1080:r=30 -f lavfi -i sine=f=" + std::to_string(300 + 100 * i) +
                         ":r=48000 -t 10 -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                         "-c:a aac " +
                         path);
            b.clips.push_back(path);
        }
        b.track = b.root + "/track.wav";
        run_or_throw("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=880:r=44100 -t 30 -ac 2 " +
                     b.track);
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    const auto start = std::chrono::steady_clock::now();
    auto child = montaro_media::start(std::move(command), "start failed");
    if (!child.ok()) throw std::runtime_error(child.error());
    auto done = montaro_media::await_exit(*child, 3600, "plain ffmpeg failed");
    if (!done.ok()) throw std::runtime_error(done.error());
    return seconds_since(start);
}

double timeline_run(const Project& p, const std::string& folder) {
    montaro_media::proxy::Job job;
    const auto start = std::chrono::steady_clock::now();
    auto answer = montaro_media::timeline::export_timeline(bench_media().helpers, p,
                                                           folder + "/render", folder, job);
    const double took = seconds_since(start);
    if (!answer.ok()) throw std::runtime_error(answer.error());
    if (!answer->has_value()) throw std::runtime_error("export cancelled");
    return took;
}

void compare(benchmark::State& state, bool transitions) {
    const Project p = bench_project(static_cast<int>(state.range(0)), transitions);
    double plain_total = 0;
    double export_total = 0;
    for (auto _ : state) {
        const std::string folder = bench_media().root + "/run";
        fs::remove_all(folder);
        fs::create_directory(folder);
        const double plain = plain_run(p, folder + "/plain.mp4");
        const double exported = timeline_run(p, folder);
        state.SetIterationTime(exported);
        plain_total += plain;
        export_total += exported;
        fs::remove_all(folder);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["export_s"] = export_total / n;
    state.counters["plain_s"] = plain_total / n;
    state.counters["ratio"] = export_total / plain_total;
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

BENCHMARK_MAIN();
