#pragma once
// Small media files made once per test program, and ffprobe/ffmpeg readers for checking what
// a render wrote.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace montaro_media::testing_media {

struct Media {
    std::string root;        // this process's scratch folder, removed when it exits
    std::string helpers;     // a folder holding ffmpeg and ffprobe
    std::string av;          // 320x180, 1 s, 30 fps H.264, stereo 44.1 kHz AAC
    std::string mono;        // 160x90, 1 s, mono sound
    std::string silent;      // 160x90, 1 s, no sound
    std::string black;       // 320x180, 1 s, black, no sound
    std::string hdr;         // 160x90, 1 s, tagged PQ / BT.2020
    std::string corrupt;     // readable header, picture data destroyed part-way
    std::string stereo_wav;  // 2 s stereo 44.1 kHz
    std::string mono_wav;    // 2 s mono 22.05 kHz
    std::string red_png;     // 40x20 solid red (aspect 2)
};

// Made on first use; the files are shared by every test program of the build.
const Media& media();

// A fresh folder under the shared root.
std::string fresh_folder(const std::string& name);

// Runs ffmpeg (from /usr/bin) with the argument list `args`; throws when it fails.
void run_ffmpeg(std::vector<std::string> args);

// What `program` (ffmpeg or ffprobe, from /usr/bin) run with the argument list `args` wrote to
// its standard output, with its standard error in the same stream when `with_messages`
// (otherwise that goes to this process's), whatever its exit; empty when it could not start.
std::string helper_output(std::string_view program, std::vector<std::string> args,
                          bool with_messages = false);

// ffprobe's "flat" output of a file: keys such as "streams.stream.0.width".
std::map<std::string, std::string> probe_flat(const std::string& path);

// One pixel of the frame at `seconds` (a seconds text) as RGB; {-1, -1, -1} when there is none.
std::array<int, 3> pixel(const std::string& path, const std::string& seconds, int x, int y);

// The first `count` frames of a file's picture as RGB, read by one helper run.
struct Frames {
    int width = 0;
    std::vector<std::string> rgb;  // one string of width x height x 3 bytes per frame
    // The pixel (x, y) of frame `index`; {-1, -1, -1} when there is no such frame.
    std::array<int, 3> at(size_t index, int x, int y) const;
};
Frames frames(const std::string& path, int width, int height, int count);

// Whether a process whose command line contains `text` is running (or stopped).
bool process_running_with(const std::string& text);

}  // namespace montaro_media::testing_media
