/*
 * Builds sample video, audio and image files with ffmpeg and gives tests ways to inspect media
 * through ffprobe and ffmpeg. The first call to media() creates this process's scratch folder and,
 * under a file lock, makes the shared samples if no finished set exists; fresh_folder() relies on
 * it for its root. Generation goes through run_ffmpeg, which throws on failure, whereas the
 * inspection functions read a child's output through helper_output and report failure as empty or
 * negative results. Decoded pictures are handled throughout as packed rgb24 bytes, three per
 * pixel, row by row.
 */
#include "media_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "montaro/media/runner.h"

namespace montaro_media::testing_media {
namespace {

constexpr unsigned kHelperTimeoutSeconds = 600;

// `program` in /usr/bin with `args`; its messages go to this process's standard error.
Command helper(std::string_view program, std::vector<std::string> args) {
    Command command;
    command.program = "/usr/bin/" + std::string(program);
    command.args = std::move(args);
    // A duplicate, so that closing the command's descriptor leaves this process's own standard
    // error open.
    command.error = duplicate(STDERR_FILENO);
    return command;
}

}  // namespace

void run_ffmpeg(std::vector<std::string> args) {
    // The text is assembled before `args` is moved into the command, because the error message
    // still needs it afterwards.
    std::string line = "ffmpeg";
    for (const std::string& arg : args) line += " " + arg;
    const auto failed = [&line] { return std::runtime_error("fixture command failed: " + line); };
    auto child = start(helper("ffmpeg", std::move(args)), "cannot start");
    if (!child) throw failed();
    if (!await_exit(child.value(), kHelperTimeoutSeconds, "timed out")) throw failed();
}

// Returns whatever the child wrote, even if it then failed, since the exit result is dropped. An
// empty string can therefore mean no pipe, no child or simply no output, and callers must check
// what they get.
std::string helper_output(std::string_view program, std::vector<std::string> args,
                          bool with_messages) {
    Fd read_end, write_end;
    if (make_pipe(read_end, write_end) != 0) return {};
    Command command = helper(program, std::move(args));
    // Replaces the standard error set by helper(), so messages and output arrive mixed in one
    // string. This has to come before `write_end` is moved away on the next step.
    if (with_messages) command.error = duplicate(write_end.get());
    command.output = std::move(write_end);
    auto child = start(std::move(command), "cannot start");
    if (!child) return {};
    std::string out;
    char buf[65536];
    // Reading comes before waiting: a child with more output than the pipe holds would block on
    // writing and never exit. The loop ends at end of file, which needs every copy of the write
    // end closed, or at an error other than an interrupted call.
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    (void)await_exit(child.value(), kHelperTimeoutSeconds, "timed out");
    return out;
}

namespace {

// ffmpeg's arguments for making one file: the common head, the `parts` in order, the output.
std::vector<std::string> make_args(std::initializer_list<std::vector<std::string>> parts,
                                   const std::string& output) {
    std::vector<std::string> args{"-nostdin", "-v", "error", "-y"};
    for (const auto& part : parts) args.insert(args.end(), part.begin(), part.end());
    args.push_back(output);
    return args;
}

// Makes the shared files.
void make_files(const Media& m) {
    // Creating the folder and links throws if something is in the way or the parent is missing, so
    // the caller first empties and recreates the parent folder.
    std::filesystem::create_directory(m.helpers);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", m.helpers + "/ffmpeg");
    std::filesystem::create_symlink("/usr/bin/ffprobe", m.helpers + "/ffprobe");

    const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast",
                                        "-pix_fmt", "yuv420p"};
    const std::vector<std::string> aac{"-c:a", "aac"};
    // The index is moved to the front here because the corrupt sample below is cut from this file
    // and must keep its index intact.
    run_ffmpeg(make_args({{"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1", "-f", "lavfi",
                             "-i", "sine=f=440:r=44100:d=1", "-ac", "2"},
                            h264, aac, {"-movflags", "+faststart"}},
                           m.av));
    run_ffmpeg(make_args({{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-f", "lavfi",
                             "-i", "sine=f=330:r=48000:d=1", "-ac", "1"},
                            h264, aac},
                           m.mono));
    run_ffmpeg(make_args({{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1"}, h264}, m.silent));
    run_ffmpeg(
        make_args({{"-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=1"}, h264}, m.black));
    // The pixel format is still the yuv420p from `h264`; the colour options are what set this
    // sample apart.
    run_ffmpeg(make_args({{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1"}, h264,
                            {"-color_trc", "smpte2084", "-color_primaries", "bt2020",
                             "-colorspace", "bt2020nc"}},
                           m.hdr));
    run_ffmpeg(
        make_args({{"-f", "lavfi", "-i", "sine=f=550:r=44100:d=2", "-ac", "2"}}, m.stereo_wav));
    run_ffmpeg(
        make_args({{"-f", "lavfi", "-i", "sine=f=660:r=22050:d=2", "-ac", "1"}}, m.mono_wav));
    run_ffmpeg(
        make_args({{"-f", "lavfi", "-i", "color=c=red:s=40x20", "-frames:v", "1"}}, m.red_png));

    // The index stays at the front, so probing works; most of the picture data is destroyed,
    // so decoding fails part-way through the run.
    {
        std::ifstream in(m.av, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Overwrites from one third of the file up to the last 200 bytes: with 90000 bytes,
        // positions 30000 to 89799. Adding 200 to `i` instead of subtracting it from the size
        // avoids unsigned wraparound on a tiny file, which is then copied unchanged.
        for (size_t i = bytes.size() / 3; i + 200 < bytes.size(); ++i) bytes[i] = '\xff';
        std::ofstream out(m.corrupt, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

// The files are made once per build and shared by the test processes that CTest starts side
// by side (the first makes them under a file lock); each process gets its own scratch folder.
Media make_media() {
    Media m;
    char pattern[] = "/tmp/montaro-media2-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    m.root = pattern;
    // Kept apart from `m`, which is destroyed before this exit handler runs.
    static const std::string* root = new std::string(m.root);
    std::atexit([] { std::filesystem::remove_all(*root); });

    // Located from the running binary, not the working directory, so test programs in the same
    // build folder find the same samples.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string dir = exe + "/timeline-media-v1";
    m.helpers = dir + "/Helpers";
    m.av = dir + "/av.mov";
    m.mono = dir + "/mono.mov";
    m.silent = dir + "/silent.mov";
    m.black = dir + "/black.mov";
    m.hdr = dir + "/hdr.mov";
    m.corrupt = dir + "/corrupt.mov";
    m.stereo_wav = dir + "/stereo.wav";
    m.mono_wav = dir + "/mono.wav";
    m.red_png = dir + "/red.png";

    // The lock file lies beside the sample folder, not in it, so remove_all(dir) cannot delete it
    // while other processes wait on it.
    const std::string lock_path = exe + "/timeline-media.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Only the marker's existence is checked. After a change to make_files, an existing folder is
    // still reused until it is deleted or its name is changed.
    if (!std::filesystem::exists(dir + "/ready")) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        make_files(m);
        // Written last, so a run that stops part-way leaves no marker and the next process starts
        // again from an empty folder.
        std::ofstream(dir + "/ready") << "1";
    }
    // Closing the descriptor releases the lock; O_CLOEXEC keeps the ffmpeg children from holding
    // it open.
    if (lock >= 0) ::close(lock);
    return m;
}

}  // namespace

const Media& media() {
    static const Media m = make_media();
    return m;
}

std::string fresh_folder(const std::string& name) {
    static std::mutex mutex;
    static int counter = 0;
    std::lock_guard lock(mutex);
    // The counter is shared by all names, so asking for "a" and then "b" gives a-1 and b-2.
    const std::string path = media().root + "/" + name + "-" + std::to_string(++counter);
    std::filesystem::create_directory(path);
    return path;
}

// Keys are ffprobe's full flat names: the line streams.stream.0.codec_name="h264" is stored under
// streams.stream.0.codec_name with the value h264, quotes removed. Numbers stay as text, and a
// failed probe gives an empty map.
std::map<std::string, std::string> probe_flat(const std::string& path) {
    std::map<std::string, std::string> facts;
    const std::string out =
        helper_output("ffprobe", {"-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,width,height,pix_fmt,"
                                "r_frame_rate,sample_rate,channels,duration,nb_frames:"
                                "format=duration",
                                "-of", "flat", path});
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"')
                value = value.substr(1, value.size() - 2);
            facts[line.substr(0, eq)] = value;
        }
        start = end + 1;
    }
    return facts;
}

// Decodes one frame at `seconds` and picks a pixel from it. With width 320, x 10 and y 2, the
// offset is (2 * 320 + 10) * 3 = 1950. `x` must be below the width, as only running past the whole
// frame is detected.
std::array<int, 3> pixel(const std::string& path, const std::string& seconds, int x, int y) {
    const std::string size =
        helper_output("ffprobe", {"-v", "error", "-select_streams", "V:0", "-show_entries",
                                "stream=width", "-of", "default=nw=1:nk=1", path});
    const int width = std::atoi(size.c_str());
    const std::string frame =
        helper_output("ffmpeg", {"-nostdin", "-v", "error", "-ss", seconds, "-i", path, "-frames:v",
                               "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    // An empty probe result makes atoi return 0, which is caught here. No real channel value is
    // negative, so -1 is unambiguous.
    if (width <= 0 || frame.size() < at + 3) return {-1, -1, -1};
    // The cast matters where char is signed: a byte of 255 would otherwise read as -1, the failure
    // value.
    return {static_cast<unsigned char>(frame[at]), static_cast<unsigned char>(frame[at + 1]),
            static_cast<unsigned char>(frame[at + 2])};
}

// Nothing is scaled, so `width` and `height` must be the file's real size or the cuts fall in the
// wrong places. At 160 by 90 each frame is 43200 bytes. The result holds fewer than `count` frames
// if the video ends early, and an incomplete last frame is dropped.
Frames frames(const std::string& path, int width, int height, int count) {
    Frames result;
    result.width = width;
    const std::string all =
        helper_output("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-frames:v",
                               std::to_string(count), "-f", "rawvideo", "-pix_fmt", "rgb24",
                               "pipe:1"});
    const size_t frame_size = static_cast<size_t>(width) * height * 3;
    // The check for a zero frame size prevents an endless loop, since `at` would never advance.
    for (size_t at = 0; frame_size > 0 && at + frame_size <= all.size(); at += frame_size) {
        result.rgb.push_back(all.substr(at, frame_size));
    }
    return result;
}

std::array<int, 3> Frames::at(size_t index, int x, int y) const {
    const size_t offset = (static_cast<size_t>(y) * width + x) * 3;
    // The index is tested first, because the second test already reads rgb[index].
    if (index >= rgb.size() || offset + 3 > rgb[index].size()) return {-1, -1, -1};
    const std::string& f = rgb[index];
    return {static_cast<unsigned char>(f[offset]), static_cast<unsigned char>(f[offset + 1]),
            static_cast<unsigned char>(f[offset + 2])};
}

// Searches the command lines of other processes for `text`. The kernel separates arguments with
// zero bytes, so `text` should lie within a single argument; a phrase spanning two with a space
// will not match.
bool process_running_with(const std::string& text) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::ios_base::failure&) {
            continue;  // the process ended while we read it
        }
        // This process is left out because its own arguments may contain the text.
        if (cmdline.find(text) != std::string::npos && std::stoi(name) != ::getpid()) {
            // A zombie has an empty command line, so a match is a live (or stopped) process.
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace montaro_media::testing_media
