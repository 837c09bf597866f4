// Running the helper for one clip segment: probe the source, pre-render the attached audio
// when it plays, then one main run with progress.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>

#include "montaro/media/helper_spelling.h"
#include "montaro/media/runner.h"
#include "montaro/media/timeline/segment.h"
#include "montaro/timeline/text.h"

namespace montaro_media::timeline {
namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. A lookup that
// fails for another reason also reads as absent.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes the files that a render leaves when it does not finish; the segment only when this
// render may have made it.
struct SegmentCleanup {
    std::string segment;  // empty once the segment is finished or was there before
    std::string wav;      // the pre-rendered attached audio, removed in every case
    // Runs on each way out of render_clip once the object exists, including the early returns
    // hidden in MONTARO_TRY_ASSIGN. An empty name means there is nothing to remove.
    ~SegmentCleanup() {
        if (!wav.empty()) ::unlink(wav.c_str());
        if (!segment.empty()) ::unlink(segment.c_str());
    }
};

}  // namespace

// Tries the WAV header first and starts ffprobe only when that gives no count. An empty optional
// means the count is unknown, which is not an error; failed seeks and failed probe runs are
// errors.
Result<std::optional<uint32_t>> source_audio_channels(const std::string& helpers, int source) {
    if (::lseek(source, 0, SEEK_SET) != 0) return montaro::fail(std::string(kAudioSeekFailed));
    if (const auto channels = wav_header_channels(source)) return channels;
    MONTARO_TRY_ASSIGN(Command command, tool(helpers, "ffprobe"));
    const auto input = spelling::stdin_input();
    command.add({"-v", "error", "-protocol_whitelist", input.protocol_whitelist,
                 "-format_whitelist", "wav,mp3,aac,mov,matroska,webm,ogg", "-max_alloc",
                 "134217728", "-select_streams", "a:0", "-show_entries", "stream=channels", "-of",
                 "default=nw=1:nk=1", input.url});
    command.input = duplicate(source);
    if (!command.input.valid()) return montaro::fail(std::string(kSelectedFileUnreadable));
    MONTARO_TRY_ASSIGN(const std::string text,
                       capture(std::move(command), kProbeOutputLimit, kAudioReadFailed));
    // Rewinds after the probe so that the caller can hand the same descriptor to the next helper
    // from its first byte.
    if (::lseek(source, 0, SEEK_SET) != 0) return montaro::fail(std::string(kAudioSeekFailed));

    if (!montaro_timeline::text::valid_utf8(text)) return std::optional<uint32_t>();
    const std::string_view count = montaro_timeline::text::trim_white_space(text);
    uint32_t channels = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), channels);
    // The trimmed text must be one number from end to end: "2" is accepted, while "N/A", "2 x" or
    // a number too large for 32 bits gives an empty result.
    if (count.empty() || ec != std::errc() || end != count.data() + count.size()) {
        return std::optional<uint32_t>();
    }
    return std::optional<uint32_t>(channels);
}

Result<bool> render_clip(const std::string& helpers, const Clip& clip, const VideoOutput& output,
                         const std::string& segment_path, std::string_view duration, uint64_t limit,
                         const std::optional<TransitionBackground>& background, uint64_t clip_start,
                         std::span<const RenderOverlay> overlays, const ProgressSpan& span,
                         proxy::Job& job, ProbeMemo* sources) {
    MONTARO_TRY_ASSIGN(Fd source, open_source(clip.source.path));
    MONTARO_TRY_ASSIGN(const Metadata metadata,
                       sources ? sources->probe(helpers, source) : probe(helpers, source));
    // Checked before any file is written: a clip trimmed to end at 5000 ms fails on a source of
    // 4800 ms.
    if (metadata.duration_ms < clip.out_ms) {
        return montaro::fail(std::string(kSourceShorterThanTrim));
    }

    SegmentInputs in;
    in.clip = &clip;
    in.output = &output;
    in.source.has_sound = metadata.audio_codec.has_value() || metadata.audio_channels.has_value();
    // An empty optional never equals 1, so an unknown channel count is treated as not mono.
    in.source.mono = metadata.audio_channels == 1u;
    in.source.color = metadata.color;
    in.segment_path = segment_path;
    in.duration = std::string(duration);
    in.limit = limit;
    in.background = background ? &*background : nullptr;
    in.clip_start = clip_start;
    in.overlays = overlays;

    // The descriptor moves into the command here, so the source must be probed before this point.
    MONTARO_TRY_ASSIGN(Command command, decoder(helpers, std::move(source), clip.in_ms));

    SegmentCleanup cleanup;
    // Decided before the helper starts: a file already at this path is not registered, and a
    // failed render leaves it in place.
    if (!path_exists(segment_path)) cleanup.segment = segment_path;

    // segment_arguments makes the same choice from the same values, so the WAV is ready whenever
    // the main command names it as an input.
    if (choose_sound(clip, in.source.has_sound).input == SoundPlan::Input::attached) {
        const std::string wav = std::filesystem::path(segment_path).replace_extension("wav");
        MONTARO_TRY_ASSIGN(Fd audio, open_source(clip.audio->source->path));
        MONTARO_TRY_ASSIGN(const auto channels, source_audio_channels(helpers, audio.get()));
        MONTARO_TRY_ASSIGN(Command pre, tool(helpers, "ffmpeg"));
        pre.args = attached_audio_arguments(seconds(clip.audio->offset_ms), duration,
                                            channels == 1u, wav);
        pre.input = std::move(audio);
        // Until the run succeeds, the WAV is registered only if it was absent before. After
        // success it is this render's own temporary file and is registered regardless.
        if (!path_exists(wav)) cleanup.wav = wav;
        MONTARO_TRY_ASSIGN(const bool rendered, run(std::move(pre), ProgressSpan{}, job));
        if (!rendered) return false;
        cleanup.wav = wav;
        in.attached_wav = wav;
    }

    // Appended behind the decoder's arguments, because ffmpeg reads options by position and the
    // source has to stay input 0.
    for (auto& arg : segment_arguments(in)) command.args.push_back(std::move(arg));
    auto answer = run(std::move(command), span, job);
    // Clearing the name is what keeps the finished segment. A failed or cancelled run leaves it
    // set, and the destructor deletes the partial file.
    if (answer.ok() && *answer) cleanup.segment.clear();
    return answer;
}

}  // namespace montaro_media::timeline
