// The preview and proxy operations against the bare helper runs they are made of.
//
// (a) `preview` at the middle of a 1080p 30 s H.264 clip, against one ffprobe and one
//     seek-and-PNG ffmpeg started directly with the same arguments;
// (b) `proxy::generate` of a 3840x2160 10 s clip, against the same ffmpeg command run directly
//     into a file.
// Clips are made once in a temporary folder. Each benchmark runs both once per iteration; its
// time is the operation's, and its counters give both times and their ratio.
//
//   media_bench --benchmark_format=json

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "montaro/media/preview.h"
#include "montaro/media/proxy.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the helpers
// run in the bench's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct BenchMedia {
    std::string root;
    std::string helpers;
    std::string hd;   // 1920x1080, 30 s, 30 fps, H.264 + AAC
    std::string uhd;  // 3840x2160, 10 s, 30 fps, H.264 + AAC
};

// Runs a program directly: standard input from `in_path`, standard output into `out_fd` or
// read and dropped; answers the exit status.
int run_direct(const std::vector<std::string>& args, const std::string& in_path, int out_fd) {
    // The pointers borrow the strings in args, which outlive the spawn; the list must end in a
    // null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in = in_path.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                             : ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pipe_fds[2] = {-1, -1};
    // The pipe exists only when the caller passes no output descriptor; otherwise both ends stay
    // -1 and are not touched again.
    if (out_fd < 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Every descriptor opened here is close-on-exec, but the copies dup2 makes are not, so the
    // child keeps just 0, 1 and 2 of them. Its error output is dropped.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] has to be a path. It returns the error number
    // itself instead of setting errno.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in);
    ::close(null_fd);
    if (rc != 0) throw std::runtime_error("spawn");
    // The parent's write end must be closed before reading, or read() would never see the end of
    // the stream. Draining comes before waitpid because a child facing a full pipe blocks and
    // would never exit.
    if (out_fd < 0) {
        ::close(pipe_fds[1]);
        char buf[65536];
        while (::read(pipe_fds[0], buf, sizeof buf) > 0) {
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status: 0 means a normal exit with code 0, while exit code 1 shows up
    // as 256 on Linux. Callers compare it with 0 only.
    return status;
}

// The encoder writes to the file named in its arguments, so its standard output is dropped. A
// failed run throws, so no benchmark starts on a missing or partial clip.
void make(const std::vector<std::string>& args) {
    if (run_direct(args, "", ::open("/dev/null", O_WRONLY | O_CLOEXEC)) != 0) {
        throw std::runtime_error("could not make the bench media");
    }
}

const BenchMedia& bench_media() {
    // The static is initialized on the first call, and later calls return the same clips. main()
    // makes that first call so that encoding falls outside the benchmarks.
    static const BenchMedia m = [] {
        BenchMedia b;
        // mkdtemp replaces the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/montaro-media-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        b.root = pattern;
        // The exit handler needs its own copy of the path, never destroyed. The destructor of m is
        // registered after this handler and so runs before it; m.root would be gone by then.
        static const std::string* root = new std::string(b.root);
        std::atexit([] { fs::remove_all(*root); });
        b.helpers = b.root + "/Helpers";
        fs::create_directory(b.helpers);
        // The operations take a folder of helpers, and the direct runs start the same links, so
        // both sides use the same binaries. Removing the folder at exit removes the links, not
        // their targets.
        fs::create_symlink("/usr/bin/ffmpeg", b.helpers + "/ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", b.helpers + "/ffprobe");
        b.hd = b.root + "/hd.mp4";
        b.uhd = b.root + "/uhd.mp4";
        // A keyframe at least every 60 frames, which is 2 s at 30 fps, bounds how much a seek has
        // to decode.
        const std::vector<std::string> enc = {"-c:v",     "libx264", "-preset", "veryfast",
                                              "-pix_fmt", "yuv420p", "-g",      "60",
                                              "-c:a",     "aac"};
        // Picture and sound both come from ffmpeg's generators, with the same duration, so no
        // media has to be supplied.
        auto clip = [&](const std::string& size, const std::string& secs, const std::string& out) {
            std::vector<std::string> a = {"/usr/bin/ffmpeg",
                                          "-nostdin",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc2=s=" + size + ":r=30:d=" + secs,
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=d=" + secs};
            a.insert(a.end(), enc.begin(), enc.end());
            a.push_back(out);
            make(a);
        };
        clip("1920x1080", "30", b.hd);
        clip("3840x2160", "10", b.uhd);
        return b;
    }();
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The operation's and the floor's mean times in milliseconds and their ratio.
void set_counters(benchmark::State& state, const char* ours, double ours_total,
                  double floor_total) {
    // The guard avoids dividing by zero, as when the first iteration fails and no floor time was
    // added. With 20 iterations, totals of 3.0 s and 2.4 s give 150 ms, 120 ms and a ratio of
    // 1.25.
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || floor_total <= 0) return;
    state.counters[ours] = ours_total * 1e3 / n;
    state.counters["floor_ms"] = floor_total * 1e3 / n;
    state.counters["ratio"] = ours_total / floor_total;
}

void BM_Preview(benchmark::State& state) {
    const auto& m = bench_media();
    // These arguments have to stay in step with those the operation uses, or the ratio compares
    // different work. The clip arrives on standard input, hence the /dev/stdin input name.
    const std::vector<std::string> probe = {
        m.helpers + "/ffprobe",
        "-v",
        "error",
        "-protocol_whitelist",
        "file",
        "-format_whitelist",
        "mov,matroska,webm",
        "-max_alloc",
        "134217728",
        "-probesize",
        "5000000",
        "-analyzeduration",
        "5000000",
        "-show_entries",
        "stream=codec_type,width,height,codec_name,channels,sample_aspect_ratio,duration,"
        "color_range,color_space,color_transfer,color_primaries:stream_side_data=rotation:"
        "stream_disposition=attached_pic:format=duration",
        "-of",
        "json",
        "file:/dev/stdin"};
    // The seek to 15.000 matches the 15000 ms passed to preview(), half of the 30 s clip; placed
    // before -i, it seeks the input instead of decoding from the start. The filter fits the
    // picture into 960x540 without enlarging it, so 1920x1080 becomes 960x540.
    const std::vector<std::string> frame = {
        m.helpers + "/ffmpeg",
        "-nostdin",
        "-v",
        "error",
        "-xerror",
        "-threads",
        "2",
        "-filter_threads",
        "1",
        "-protocol_whitelist",
        "file",
        "-format_whitelist",
        "mov,matroska,webm",
        "-max_alloc",
        "134217728",
        "-probesize",
        "5000000",
        "-analyzeduration",
        "5000000",
        "-ss",
        "15.000",
        "-i",
        "file:/dev/stdin",
        "-map",
        "0:V:0",
        "-an",
        "-sn",
        "-dn",
        "-vf",
        "scale=w='min(iw,960)':h='min(ih,540)':force_original_aspect_ratio=decrease,setsar=1",
        "-frames:v",
        "1",
        "-threads",
        "1",
        "-c:v",
        "png",
        "-f",
        "image2pipe",
        "pipe:1"};
    double ours_total = 0;
    double floor_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto png = montaro_media::preview(m.helpers, m.hd, 15000);
        // The clock is read before the result is checked, so the error handling is not counted.
        const double ours = seconds_since(start);
        if (!png.ok()) {
            state.SkipWithError(png.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(png);
        start = std::chrono::steady_clock::now();
        if (run_direct(probe, m.hd, -1) != 0 || run_direct(frame, m.hd, -1) != 0) {
            state.SkipWithError("helper failed");
            break;
        }
        // Both totals grow only once both sides have succeeded, so they cover the same iterations.
        floor_total += seconds_since(start);
        ours_total += ours;
        // Only the operation's time is reported as the iteration's; the direct runs appear in the
        // counters alone.
        state.SetIterationTime(ours);
    }
    set_counters(state, "preview_ms", ours_total, floor_total);
}

void BM_Proxy(benchmark::State& state) {
    const auto& m = bench_media();
    const std::string cache = m.root + "/cache";
    const std::string out = m.root + "/direct.mp4";
    // The filter brings 3840x2160 down to 1280x720 with even sides, and the audio, optional
    // because of the "?", is copied without encoding. The output name is /dev/stdout, so
    // run_direct has to be given a descriptor: the mp4 muxer seeks back in its output, which a
    // pipe does not allow.
    const std::vector<std::string> args = {
        m.helpers + "/ffmpeg",
        "-nostdin",
        "-v",
        "error",
        "-xerror",
        "-threads",
        "2",
        "-filter_threads",
        "1",
        "-protocol_whitelist",
        "file",
        "-format_whitelist",
        "mov,matroska,webm",
        "-max_alloc",
        "134217728",
        "-probesize",
        "5000000",
        "-analyzeduration",
        "5000000",
        "-ss",
        "0.000",
        "-i",
        "file:/dev/stdin",
        "-map",
        "0:V:0",
        "-map",
        "0:a:0?",
        "-sn",
        "-dn",
        "-vf",
        "scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,format=yuv420p",
        "-fps_mode",
        "passthrough",
        "-enc_time_base",
        "1:60000",
        "-c:v",
        "mpeg4",
        "-q:v",
        "5",
        "-threads",
        "1",
        "-g",
        "12",
        "-c:a",
        "copy",
        "-map_metadata",
        "-1",
        "-map_chapters",
        "-1",
        "-fs",
        "2147483648",
        "-y",
        "-f",
        "mp4",
        "file:/dev/stdout"};
    montaro_media::proxy::Job job;
    double ours_total = 0;
    double floor_total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto made = montaro_media::proxy::generate(m.helpers, cache, m.uhd, job);
        const double ours = seconds_since(start);
        // There are two ways to fail: an error, or a successful result that holds nothing usable.
        // Only the first has an error text to read.
        if (!made.ok() || !*made) {
            state.SkipWithError(made.ok() ? "no proxy" : made.error().c_str());
            break;
        }
        // Removing the cache makes each iteration generate the proxy anew instead of finding an
        // earlier one. It happens between the two timed stretches, so neither pays for it.
        fs::remove_all(cache);
        // The file is opened before the clock restarts, and closed and removed after it is read,
        // so the floor covers the ffmpeg run alone.
        int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        start = std::chrono::steady_clock::now();
        const int status = run_direct(args, m.uhd, fd);
        const double floor = seconds_since(start);
        ::close(fd);
        fs::remove(out);
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        ours_total += ours;
        floor_total += floor;
        state.SetIterationTime(ours);
    }
    set_counters(state, "proxy_ms", ours_total, floor_total);
}

// UseManualTime pairs with SetIterationTime in the loops; without it the reported time would
// include the direct runs too. The iteration counts are fixed, few for the proxy as each pass
// encodes a 4K clip twice.
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_Proxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Makes the clips before any benchmark runs, but after the argument check, so a mistyped
    // option returns without waiting for the encodes.
    bench_media();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
