/*
 * Builds the test clips in the constructor, on the first call of get(), and keeps them behind one
 * flag. Callers check ok() before anything else and skip when it is false, because helpers() and
 * video() only join names to the folder and do not look at the disk. The helper folder holds links
 * to the same ffmpeg and ffprobe whose presence the constructor checks.
 */
#pragma once
// Small videos made once per test program with the system's ffmpeg, and a helper folder that
// points at it (the test build of the library is told to use that folder).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine_harness.h"

namespace montaro_ffi_test {

class MediaFiles {
  public:
    static MediaFiles& get() {
        // The object is never deleted, so the clips stay usable until the program ends, whatever
        // the order in which other statics are destroyed.
        static MediaFiles* m = new MediaFiles();
        return *m;
    }

    bool ok() const { return ok_; }
    std::string helpers() const { return dir_ / "Helpers"; }
    std::string video(const std::string& name) const { return dir_ / name; }

  private:
    MediaFiles() {
        const char* ffmpeg = "/usr/bin/ffmpeg";
        const char* ffprobe = "/usr/bin/ffprobe";
        // Returning here leaves ok_ at its initial false.
        if (!std::filesystem::exists(ffmpeg) || !std::filesystem::exists(ffprobe)) return;
        std::filesystem::create_directories(helpers());
        std::filesystem::create_symlink(ffmpeg, std::filesystem::path(helpers()) / "ffmpeg");
        std::filesystem::create_symlink(ffprobe, std::filesystem::path(helpers()) / "ffprobe");
        // The chain stops at the first clip that fails. rotated.mov has to come after sar.mkv,
        // since it copies that clip's stream and adds only the rotation.
        ok_ = make("small.mkv", "testsrc=size=320x240:rate=10:duration=2", {"-c:v", "mpeg4"}) &&
              make("sar.mkv", "color=size=1920x1080:rate=1:duration=1",
                   {"-vf", "setsar=4/3", "-c:v", "mpeg4"}) &&
              make("odd.mkv", "color=size=1000x100:rate=1:duration=1",
                   {"-vf", "setsar=7/16", "-c:v", "mpeg4"}) &&
              make("uhd.mov", "color=size=3840x2160:rate=25:duration=4",
                   {"-c:v", "mpeg4", "-q:v", "31"}) &&
              make("narrow.mkv", "color=size=3839x2160:rate=1:duration=1", {"-c:v", "mpeg4"}) &&
              run_ffmpeg({"-i", video("sar.mkv"), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                          video("rotated.mov")});
    }

    bool make(const std::string& name, const std::string& source, std::vector<std::string> codec) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", source};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(video(name));
        return run_ffmpeg(std::move(args));
    }

    static bool run_ffmpeg(std::vector<std::string> args) {
        // -nostdin keeps ffmpeg from reading the terminal, and -y overwrites an output instead of
        // asking.
        args.insert(args.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
        return run_quietly(std::move(args));
    }

    TempDir dir_;
    bool ok_ = false;
};

}  // namespace montaro_ffi_test
