#pragma once
// Media made once per build by the real ffmpeg (lavfi sources), shared by every test process,
// plus small helpers: temporary folders, helper folders and stand-in helper scripts.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "montaro/media/runner.h"

namespace media_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    // Reading /proc of a process that has just ended fails mid-read; that counts as empty.
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void write_script(const std::string& path, std::string_view body) {
    write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "montaro-media-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Runs a program directly (no shell) and waits for it.
inline bool run(const std::string& program, std::vector<std::string> args, unsigned timeout = 300) {
    montaro_media::Command c;
    c.program = program;
    c.args = std::move(args);
    auto child = montaro_media::start(std::move(c), "start failed");
    if (!child) return false;
    return montaro_media::await_exit(*child, timeout, "failed").ok();
}

struct Media {
    std::string dir;
    std::string helpers;       // links to the system's ffmpeg and ffprobe
    std::string no_helpers;    // an empty folder
    std::string landscape;     // 320x180, 2 s, H.264 + stereo AAC
    std::string portrait;      // 180x320, 1 s, no audio
    std::string rotated;       // 320x180 turned by a quarter turn
    std::string anamorphic;    // 320x180 with 4:3 pixels
    std::string mono;          // 320x180, 1 s, mono AAC
    std::string uhd;           // 3840x2160, 1 s, 5 fps, AAC
    std::string uhd_portrait;  // 2160x3840, 0.6 s, no audio
    std::string uhd8k;         // 7680x4320, 1 s, 2 fps
    std::string uhd_long;      // 3840x2160, 10 s, 1 fps
    std::string late;          // Matroska: 1 s of video, 2 s of audio
    std::string wide;          // Matroska FFV1, 8200x16
    std::string audio_only;    // M4A
    std::string text_mp4;      // a text file named .mp4
    std::string truncated;     // the first part of landscape.mp4
    std::string garbage;       // pseudo-random bytes named .mp4
};

inline std::string exe_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

inline bool make_media(const Media& m) {
    const std::string ff = "/usr/bin/ffmpeg";
    const std::vector<std::string> q = {"-v", "error", "-nostdin", "-y"};
    auto cmd = [&](std::vector<std::string> rest) {
        std::vector<std::string> a = q;
        a.insert(a.end(), rest.begin(), rest.end());
        return run(ff, a);
    };
    const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    bool ok = true;
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=2", "-f", "lavfi", "-i",
                         "sine=f=440:d=2", "-ac", "2"},
                        with(x264, {"-c:a", "aac", "-shortest", m.landscape})));
    ok = ok &&
         cmd(with({"-f", "lavfi", "-i", "testsrc2=s=180x320:r=10:d=1"}, with(x264, {m.portrait})));
    const std::string plain = m.dir + "/plain.mp4";
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1"}, with(x264, {plain})));
    ok = ok && cmd({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", m.rotated});
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-vf", "setsar=4/3"},
                        with(x264, {m.anamorphic})));
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-f", "lavfi", "-i",
                         "sine=f=220:d=1", "-ac", "1"},
                        with(x264, {"-c:a", "aac", m.mono})));
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=5:d=1", "-f", "lavfi", "-i",
                         "sine=f=440:d=1"},
                        with(x264, {"-c:a", "aac", m.uhd})));
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=2160x3840:r=5:d=0.6"},
                        with(x264, {m.uhd_portrait})));
    ok = ok &&
         cmd(with({"-f", "lavfi", "-i", "testsrc2=s=7680x4320:r=2:d=1"}, with(x264, {m.uhd8k})));
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=1:d=10"},
                        with(x264, {m.uhd_long})));
    ok = ok && cmd(with({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=1", "-f", "lavfi", "-i",
                         "sine=d=2"},
                        with(x264, {"-c:a", "aac", m.late})));
    ok = ok && cmd({"-f", "lavfi", "-i", "testsrc2=s=8200x16:r=1:d=1", "-c:v", "ffv1", m.wide});
    ok = ok && cmd({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", m.audio_only});
    if (!ok) return false;
    write_file(m.text_mp4, "This is not a video, only text that carries an .mp4 name.\n");
    const std::string whole = read_file(m.landscape);
    write_file(m.truncated, std::string_view(whole).substr(0, whole.size() * 2 / 5));
    std::string noise(65536, '\0');
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (char& c : noise) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = static_cast<char>(s);
    }
    write_file(m.garbage, noise);
    fs::create_directories(m.helpers);
    fs::create_directories(m.no_helpers);
    fs::create_symlink("/usr/bin/ffmpeg", m.helpers + "/ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", m.helpers + "/ffprobe");
    return true;
}

// The shared media, made on first use. Test processes started side by side by CTest share one
// copy: the first one makes it under a file lock, the others wait for it.
inline const Media& media() {
    static const Media m = [] {
        const std::string root = exe_dir() + "/media-fixtures-v1";
        Media r;
        r.dir = root;
        r.helpers = root + "/helpers";
        r.no_helpers = root + "/no-helpers";
        r.landscape = root + "/landscape.mp4";
        r.portrait = root + "/portrait.mp4";
        r.rotated = root + "/rotated.mp4";
        r.anamorphic = root + "/anamorphic.mp4";
        r.mono = root + "/mono.mp4";
        r.uhd = root + "/uhd.mp4";
        r.uhd_portrait = root + "/uhd_portrait.mp4";
        r.uhd8k = root + "/uhd8k.mp4";
        r.uhd_long = root + "/uhd_long.mp4";
        r.late = root + "/late.mkv";
        r.wide = root + "/wide.mkv";
        r.audio_only = root + "/audio.m4a";
        r.text_mp4 = root + "/text.mp4";
        r.truncated = root + "/truncated.mp4";
        r.garbage = root + "/garbage.mp4";
        const std::string lock_path = exe_dir() + "/media-fixtures.lock";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        if (!fs::exists(root + "/ready")) {
            std::error_code ec;
            fs::remove_all(root, ec);
            fs::create_directories(root);
            if (!make_media(r)) {
                if (lock >= 0) ::close(lock);
                ADD_FAILURE() << "could not make the test media";
                return r;
            }
            write_file(root + "/ready", "1");
        }
        if (lock >= 0) ::close(lock);
        return r;
    }();
    return m;
}

// Waits (bounded, to keep a broken run from hanging) until `done` holds.
inline bool eventually(const std::function<bool()>& done, int max_seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The state letter of a process from /proc (R, S, T, Z...); 0 when it is gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace media_test
