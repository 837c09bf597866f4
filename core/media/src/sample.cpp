/*
 * Exports a short MP4 sample from a chosen position of a video. The whole export runs under the
 * media worker lock: the source is opened and probed, encoded into a temporary file in the target
 * folder, and encoded again with mpeg4 if the first encoder fails. The result is then probed,
 * flushed and only at the end published under its final name, so that name does not appear for a
 * half-written sample.
 */
#include "montaro/media/sample.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/media/helper_spelling.h"
#include "montaro/media/probe.h"
#include "montaro/media/work_file.h"
#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/text.h"

namespace montaro_media {
namespace {

namespace durable = montaro_timeline::durable;

// An upper bound: from 58000 ms in a 60000 ms video only about two seconds are left to encode.
constexpr uint64_t kSampleLengthMs = 5000;

montaro::Error message(std::string_view text) {
    return montaro::fail(std::string(text));
}

// One encoding attempt into the temporary file with the given video encoder arguments.
Status encode(const std::string& helpers, const Fd& source, uint64_t position_ms,
              const WorkFile& temp, const std::vector<std::string>& encoder) {
    // The command consumes its input, so it gets a duplicate and the source stays open for a
    // second attempt.
    Fd input = duplicate(source.get());
    if (!input.valid()) return message("Could not read the source video.");
    MONTARO_TRY_ASSIGN(Command command, decoder(helpers, std::move(input), position_ms));
    // Capital V leaves out cover pictures and thumbnails; the "?" makes sound optional, so a
    // silent video still encodes.
    command.add({"-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-t"});
    command.add(seconds(kSampleLengthMs));
    // Shrinks but never enlarges: 3840x2160 becomes 1920x1080 and 640x360 stays. Sides must be
    // even because yuv420p stores colour at half the width and height.
    command.add({"-vf",
                 "scale=w='min(iw,1920)':h='min(ih,1080)':force_original_aspect_ratio=decrease:"
                 "force_divisible_by=2,format=yuv420p"});
    for (const auto& arg : encoder) command.add(arg);
    command.add({"-threads", "2", "-c:a", "aac", "-b:a", "160k", "-map_metadata", "-1",
                 "-map_chapters", "-1"});
    spelling::add_stdout_output(command.args, "mp4");
    // Opening the file anew gives an offset of 0, so a second attempt writes from the start.
    command.output = temp.reopen(O_RDWR);
    if (!command.output.valid()) return message("Could not open the export file.");
    MONTARO_TRY_ASSIGN(Child child, start(std::move(command), "Could not start FFmpeg."));
    return await_exit(child, kSampleTimeoutSeconds, "FFmpeg could not encode the MP4 sample.");
}

// The last component of a path, or empty when it has none ("/", "", a path ending in "..").
std::string_view file_name(std::string_view path) {
    // Each pass drops trailing slashes and then at most one "." component, so "clips/a.mov/./"
    // ends as "a.mov".
    while (true) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash);  // "a/." names "a"
            continue;
        }
        if (name == ".." || name == ".") return {};
        return name;
    }
}

}  // namespace

uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
    using namespace std::chrono;
    if (elapsed.count() < 0) return 0;
    // Written in full because plain seconds would name this namespace's text function.
    const auto secs = duration_cast<std::chrono::seconds>(elapsed);
    const uint64_t whole = static_cast<uint64_t>(secs.count());
    const uint64_t rest = static_cast<uint64_t>(duration_cast<nanoseconds>(elapsed - secs).count());
    // Stops at the largest value where the multiplication and addition below would overflow.
    if (whole > (UINT64_MAX - rest / 1'000'000) / 1000) return UINT64_MAX;
    return whole * 1000 + rest / 1'000'000;
}

std::string sample_file_name(std::string_view source, uint64_t position_ms) {
    std::string_view name = file_name(source);
    std::string_view stem = name;
    const size_t dot = name.rfind('.');
    // A leading dot is part of the name: ".clip" stays whole, while "trip.mov" at 1500 ms gives
    // "trip-sample-1500ms.mp4".
    if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
    if (stem.empty() || !montaro_timeline::text::valid_utf8(stem)) stem = "video";
    return std::string(stem) + "-sample-" + montaro::decimal(position_ms) + "ms.mp4";
}

Result<Export> export_sample(const std::string& helpers, const std::string& source,
                             const std::string& folder, uint64_t position_ms) {
    MONTARO_TRY_ASSIGN(const auto lock, worker());
    const auto started = std::chrono::steady_clock::now();

    MONTARO_TRY_ASSIGN(const Fd file, open_source(source));
    MONTARO_TRY_ASSIGN(const Metadata metadata, probe(helpers, file));
    // The end itself is outside: with a duration of 5000 ms, 4999 is accepted and 5000 is not.
    if (position_ms >= metadata.duration_ms) {
        return message("Choose a timestamp inside the video.");
    }

    const std::string destination =
        montaro::join_path(folder, sample_file_name(source, position_ms));
    auto temp = WorkFile::create(folder, ".montaro-export-");
    if (!temp) return message("Could not create a temporary file in the export folder.");

    std::vector<std::string> hardware = spelling::h264_encoder();
    hardware.insert(hardware.end(), {"-b:v", "5M"});
    Status encoded = encode(helpers, file, position_ms, *temp, hardware);
    if (!encoded.ok()) {
        // Whatever went wrong, the fallback starts from an empty file.
        if (::ftruncate(temp->fd(), 0) != 0) return message("Could not reset the export file.");
        MONTARO_TRY(encode(helpers, file, position_ms, *temp, {"-c:v", "mpeg4", "-q:v", "4"}));
    }

    const Fd written = temp->reopen(O_RDONLY);
    if (!written.valid()) return message("Could not read the export file.");
    auto check = probe(helpers, written);
    if (!check.ok()) return message("The exported MP4 does not contain a readable video.");
    struct stat st;
    if (::fstat(written.get(), &st) != 0) return message("Could not read the export size.");
    // Flushed before publishing, so the final name is not given to data still waiting to be
    // written.
    if (durable::full_flush(temp->fd()) != 0) return message("Could not save the MP4 sample.");

    const int published = temp->publish(destination);
    // A file already at the destination gets its own message.
    if (published == EEXIST) return message(kSampleExists);
    if (published != 0) return message("Could not save the MP4 sample in the selected folder.");

    return Export{destination, check->video_codec, static_cast<uint64_t>(st.st_size),
                  elapsed_ms(std::chrono::steady_clock::now() - started)};
}

}  // namespace montaro_media
