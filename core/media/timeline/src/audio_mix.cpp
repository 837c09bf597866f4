// The audio tracks of an export and the command line of the final mux.

#include "montaro/media/timeline/audio_mix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter_text.h"
#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/media/helper_spelling.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using montaro::decimal;
using detail::fill;

// Renders a project's audible audio tracks to 48 kHz stereo WAV files and builds the ffmpeg
// arguments that mix them with the joined video segments. render_audio_tracks first adds up the
// work of all tracks for the progress scale, then goes through them in order; both render paths
// end in render_audio_segment. The caller's `used` counts bytes kept on disk, so a finished track
// shrinks the limit of the next. The resulting list goes to mux_arguments after rendering, and its
// order fixes the input numbers that mix_graph refers to.
constexpr uint64_t kMiB = 1'048'576;
// Taken off the limit before it is passed as -fs, because ffmpeg can write a little beyond that
// value. A limit of 2,097,152 bytes becomes -fs 1,572,864.
constexpr uint64_t kFsMargin = 524'288;

// Answers 0 once the budget is used up, where a plain unsigned subtraction would wrap to a huge
// allowance.
uint64_t remaining(uint64_t budget, uint64_t used) {
    return used >= budget ? 0 : budget - used;
}

// Comparing `b` with the room left above `a` detects the overflow without causing one; the sum
// then stays at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// ms of the timeline that a track can cover from its start on.
uint64_t coverable(const AudioTrack& track, uint64_t total) {
    return track.start_ms < total ? total - track.start_ms : 0;
}

// The share of the track stage (80 to 92) that `done` ms of the whole work `all` stand for.
uint8_t stage_percent(uint64_t done, uint64_t all) {
    // `all` must not be 0, which render_audio_tracks ensures. The product is taken in 128 bits so
    // that times 12 cannot overflow, and min keeps the result at 92 or less: 5,000 of 20,000 ms
    // gives 80 + 3 = 83.
    const unsigned __int128 share = static_cast<unsigned __int128>(std::min(done, all)) * 12 / all;
    return static_cast<uint8_t>(80 + share);
}

montaro::Error message(std::string_view text) {
    return montaro::fail(std::string(text));
}

// A file's size by path; nullopt when it cannot be read.
std::optional<uint64_t> file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// Goes through track_amount, so the tracks that are rendered are exactly those that add work to
// the progress total.
bool track_audible(const AudioTrack& track, uint64_t total) {
    return track_amount(track, total) > 0;
}

// ms of audio that rendering the track produces, used only as a measure of work. With a total of
// 60,000 and a start of 10,000, 50,000 ms can be covered: a 4,000 ms range counts 4,000, or 54,000
// when looped, since render_looped_range writes the slice and then the whole loop.
uint64_t track_amount(const AudioTrack& track, uint64_t total) {
    if (track.muted || track.volume == 0 || track.start_ms >= total) return 0;
    const uint64_t c = coverable(track, total);
    if (!track.source_range) return c;
    const uint64_t played = std::min(track.source_range->duration_ms, c);
    return track.looped ? saturating_add(played, c) : played;
}

// `level` is a percentage, left as a division for ffmpeg to evaluate: 50 becomes volume=50/100,
// and 100 leaves the samples as they are.
std::string audio_chain(bool mono, uint32_t level) {
    return fill("{0},volume={1}/100", {stereo_filter(mono), decimal(level)});
}

// The order matters to ffmpeg: options before -i apply to the input, those after it to the output.
// The source arrives on standard input, and only the listed container formats are accepted.
std::vector<std::string> audio_segment_arguments(uint64_t start_ms, uint64_t length_ms, bool loop,
                                                 bool mono, uint32_t level, uint64_t limit,
                                                 const std::string& target) {
    const auto input = spelling::stdin_input();
    std::vector<std::string> args = {"-nostdin",
                                     "-v",
                                     "error",
                                     "-xerror",
                                     "-protocol_whitelist",
                                     std::string(input.protocol_whitelist),
                                     "-format_whitelist",
                                     "wav,mp3,aac,mov,matroska,webm,ogg",
                                     "-max_alloc",
                                     "134217728"};
    // An input option, so it has to come before -i. A count of -1 repeats without end; the -t
    // below is what stops the render.
    if (loop) {
        args.emplace_back("-stream_loop");
        args.emplace_back("-1");
    }
    // -ss before -i seeks in the source instead of decoding and dropping its start. Float samples
    // can exceed full scale without clipping until the limiter in the mux, and -rf64 auto lets the
    // WAV grow past the 32-bit size fields of a plain header.
    for (std::string arg : {std::string("-ss"),
                            seconds(start_ms),
                            std::string("-i"),
                            std::string(input.url),
                            std::string("-map"),
                            std::string("0:a:0"),
                            std::string("-t"),
                            seconds(length_ms),
                            std::string("-af"),
                            audio_chain(mono, level),
                            std::string("-ar"),
                            std::string("48000"),
                            std::string("-ac"),
                            std::string("2"),
                            std::string("-c:a"),
                            std::string("pcm_f32le"),
                            std::string("-rf64"),
                            std::string("auto"),
                            std::string("-fs"),
                            decimal(limit < kFsMargin ? 0 : limit - kFsMargin),
                            std::string("-f"),
                            std::string("wav"),
                            target}) {
        args.push_back(std::move(arg));
    }
    return args;
}

Result<bool> render_audio_segment(const std::string& helpers, Fd source, const std::string& target,
                                  uint64_t start_ms, uint64_t length_ms, bool loop, bool mono,
                                  uint32_t level, uint64_t limit, const ProgressSpan& span,
                                  proxy::Job& job) {
    // The descriptor's offset may have moved, since render_audio_tracks hands the same one to
    // source_audio_channels first. A source that cannot seek, such as a pipe, is refused here.
    if (!source.valid() || ::lseek(source.get(), 0, SEEK_SET) != 0) {
        return message(kAudioSeekFailed);
    }
    MONTARO_TRY_ASSIGN(Command command, tool(helpers, "ffmpeg"));
    command.args = audio_segment_arguments(start_ms, length_ms, loop, mono, level, limit, target);
    command.input = std::move(source);
    return run(std::move(command), span, job);
}

namespace {

// The share of the track stage that `length` ms of audio from `from` ms of its work stand for.
ProgressSpan stage_span(uint64_t from, uint64_t length, uint64_t all) {
    // The end percentage of one span is the start of the next when `from` grows by `length`. For a
    // looped range with `all` at 54,000, the 4,000 ms slice spans 80 to 80 and the 50,000 ms loop
    // 80 to 92.
    return ProgressSpan{true, length, stage_percent(from, all),
                        stage_percent(saturating_add(from, length), all)};
}

// One audible track's render into `target`: what the stage has worked out for it.
struct TrackRender {
    // render_audio_tracks fills this struct by position, so the field order must match its
    // initialiser. The references are only borrowed and have to outlive the render.
    const std::string& helpers;
    const AudioTrack& track;
    std::string target;
    uint64_t covered = 0;  // ms of the timeline from the track's start to its end
    uint64_t amount = 0;   // ms of audio the track renders
    bool mono = false;
    uint64_t done = 0;  // ms of the stage's work finished before this track
    uint64_t all = 1;   // ms of the whole stage's work
    proxy::Job& job;
};

// A looped track with a range: only the short range is decoded from the source into a slice;
// the long loop reads the slice. `left` loses the slice's size.
Result<bool> render_looped_range(const TrackRender& r, Fd source, const std::string& slice,
                                 uint64_t& left) {
    // Half of `left` is the slice's limit, so this keeps that half at 1 MiB or more and the margin
    // subtraction below cannot wrap.
    if (left < 2 * kMiB) return message(kBudgetExceeded);
    // A range longer than the covered stretch is cut to it, as the rest would not be heard: 90,000
    // ms on 60,000 ms of timeline decodes 60,000.
    const uint64_t slice_ms = std::min(r.track.source_range->duration_ms, r.covered);
    // The slice is written at level 100 and already in stereo. The volume is applied in the second
    // pass only, which also passes false for mono; otherwise both would take effect twice.
    MONTARO_TRY_ASSIGN(const bool sliced,
                       render_audio_segment(r.helpers, std::move(source), slice,
                                            r.track.source_range->start_ms, slice_ms, false,
                                            r.mono, 100, left / 2,
                                            stage_span(r.done, slice_ms, r.all), r.job));
    if (!sliced) return false;
    const auto slice_size = file_size(slice);
    if (!slice_size) return message(kSliceUninspectable);
    // Reaching -fs ends ffmpeg without an error, so a cut slice shows only by its size. With 10
    // MiB left, the slice's -fs is 4.5 MiB, and a slice of that size or more is refused.
    if (*slice_size >= left / 2 - kFsMargin) return message(kBudgetExceeded);
    MONTARO_TRY_ASSIGN(Fd slice_source, open_source(slice));
    // Slice and loop lie on disk together during the second pass, so the loop gets only what the
    // slice leaves. The check above keeps this subtraction above half of the old value.
    left -= *slice_size;
    MONTARO_TRY_ASSIGN(
        const bool looped,
        render_audio_segment(r.helpers, std::move(slice_source), r.target, 0, r.covered, true,
                             false, r.track.volume, left,
                             stage_span(saturating_add(r.done, slice_ms), r.covered, r.all),
                             r.job));
    if (!looped) return false;
    // The caller adds only the target's size to `used`, so the slice has to be gone before the
    // next track is given its limit.
    if (::unlink(slice.c_str()) != 0) return message(kSliceNotCleared);
    return true;
}

// Every other track: its source (or range) from the start, repeated when looped without a
// range.
Result<bool> render_from_source(const TrackRender& r, Fd source, uint64_t left) {
    const auto& range = r.track.source_range;
    const uint64_t start = range ? range->start_ms : 0;
    // An upper bound for -t, so a range that runs past the end of the timeline is cut there.
    const uint64_t length = range ? std::min(range->duration_ms, r.covered) : r.covered;
    return render_audio_segment(r.helpers, std::move(source), r.target, start, length,
                                r.track.looped && !range, r.mono, r.track.volume, left,
                                stage_span(r.done, r.amount, r.all), r.job);
}

// Whether a track from `first` on would still be rendered.
bool audible_from(const std::vector<AudioTrack>& tracks, size_t first, uint64_t total) {
    return std::any_of(tracks.begin() + static_cast<std::ptrdiff_t>(first), tracks.end(),
                       [&](const AudioTrack& t) { return track_audible(t, total); });
}

}  // namespace

// `used` comes in holding the size of the segments. An empty optional means that a render answered
// false, while an empty list means that there was nothing to mix.
Result<std::optional<std::vector<MixEntry>>> render_audio_tracks(
    const std::string& helpers, const montaro_timeline::Project& project,
    const std::string& workspace, uint64_t budget, uint64_t& used, proxy::Job& job) {
    using Answer = std::optional<std::vector<MixEntry>>;
    const uint64_t total = project.duration();
    const auto& tracks = project.audio_tracks;

    uint64_t sum = 0;
    for (const auto& track : tracks) sum = saturating_add(sum, track_amount(track, total));
    // stage_percent divides by this, so a project without audible tracks must not leave it at 0.
    const uint64_t all = std::max<uint64_t>(sum, 1);

    std::vector<MixEntry> mix;
    uint64_t done = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const AudioTrack& track = tracks[i];
        uint64_t left = remaining(budget, used);
        // Too little room is an error only if an audible track is still to come; otherwise the mix
        // built so far is complete.
        if (left < kMiB) {
            if (audible_from(tracks, i, total)) return message(kBudgetExceeded);
            break;
        }
        // Skipped before its file is opened, so a muted track whose file is missing does not fail
        // the export.
        if (!track_audible(track, total)) continue;

        const uint64_t amount = track_amount(track, total);
        // Named by position in the project, so two tracks that use the same source do not
        // overwrite each other.
        const std::string name = montaro::decimal(i) + ".wav";
        MONTARO_TRY_ASSIGN(Fd source, open_source(track.source.path));
        MONTARO_TRY_ASSIGN(const auto channels, source_audio_channels(helpers, source.get()));
        // The skipped amount is part of `all`, so `done` still moves past it and later tracks keep
        // their place on the progress scale.
        if (!channels && track.source_range) {
            // A ranged track cut from a clip without sound has nothing to add.
            done = saturating_add(done, amount);
            continue;
        }

        const TrackRender r{helpers, track,  montaro::join_path(workspace, "audio-" + name),
                            coverable(track, total), amount, channels == 1u, done, all, job};
        MONTARO_TRY_ASSIGN(
            const bool rendered,
            track.looped && track.source_range
                ? render_looped_range(r, std::move(source),
                                      montaro::join_path(workspace, "audio-slice-" + name), left)
                : render_from_source(r, std::move(source), left));
        if (!rendered) return Answer();

        const auto size = file_size(r.target);
        if (!size) return message(kTrackUninspectable);
        // The render stops at about `left` minus 512 KiB, so a size within 1 MiB of `left` is
        // taken as cut off. With 100 MiB left, -fs is 99.5 MiB and files of 99 MiB or more are
        // refused. For a looped range, `left` has already lost the slice's size.
        if (*size >= (left < kMiB ? 0 : left - kMiB)) return message(kBudgetExceeded);
        // The WAV begins with the track's own audio, without leading silence; mix_graph uses this
        // start to place it.
        mix.push_back(MixEntry{r.target, track.start_ms});
        used = saturating_add(used, *size);
        done = saturating_add(done, amount);
    }
    return Answer(std::move(mix));
}

// One entry at 1,500 ms gives 1.5 s of silence joined to [1:a:0] as [placed1], then amix over
// [0:a:0] and [placed1] with inputs=2.
std::string mix_graph(const std::vector<MixEntry>& mix) {
    std::string graph;
    std::string inputs = "[0:a:0]";
    // Input 0 is the segment list, so entry k - 1 of the mix is ffmpeg input k. This holds as long
    // as mux_arguments adds the files in list order.
    for (size_t k = 1; k <= mix.size(); ++k) {
        const MixEntry& entry = mix[k - 1];
        if (entry.start_ms > 0) {
            // The silence has the same rate and channel layout as the rendered WAV files, so
            // concat can join the two directly.
            graph += fill(
                "anullsrc=r=48000:cl=stereo:d={0}[silence{1}];[silence{1}][{1}:a:0]"
                "concat=n=2:v=0:a=1[placed{1}];",
                {seconds(entry.start_ms), decimal(k)});
            inputs += fill("[placed{0}]", {decimal(k)});
        } else {
            inputs += fill("[{0}:a:0]", {decimal(k)});
        }
    }
    // duration=first ends the mix with the segments' own audio, whatever the length of the tracks.
    // normalize=0 keeps amix from scaling the inputs down, so their sum can exceed full scale and
    // the limiter has to follow.
    graph += fill("{0}amix=inputs={1}:duration=first:normalize=0,{2}[audio]",
                  {inputs, decimal(mix.size() + 1), kMixLimiter});
    return graph;
}

std::vector<std::string> mux_arguments(const std::string& segment_list,
                                       const std::vector<MixEntry>& mix) {
    // -safe 1 makes the concat reader refuse absolute or unusual file names; segment_list_entry
    // writes plain relative ones, resolved against the list's folder.
    std::vector<std::string> args = {
        "-nostdin", "-v",    "error", "-xerror", "-protocol_whitelist", "file", "-f",
        "concat",   "-safe", "1",     "-i",      segment_list};
    for (const MixEntry& entry : mix) {
        // The whitelist is an option of a single input, so it is repeated before each -i.
        args.insert(args.end(), {"-protocol_whitelist", "file", "-i", entry.path});
    }
    // The capital V leaves out attached pictures such as cover art, which a lower-case v would
    // also match.
    args.insert(args.end(), {"-map", "0:V:0"});
    // Without tracks the limiter runs as a simple filter on the segments' audio. With tracks it is
    // already the last step of the graph, so -af is not used there.
    if (mix.empty()) {
        args.insert(args.end(), {"-map", "0:a:0", "-af", std::string(kMixLimiter)});
    } else {
        args.insert(args.end(), {"-filter_complex", mix_graph(mix), "-map", "[audio]"});
    }
    // The video is passed on as the segments hold it; only the audio is encoded. These are output
    // options, so they must come before the output that is appended last.
    args.insert(args.end(),
                {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+write_colr"});
    spelling::add_stdout_output(args, "mp4");
    return args;
}

}  // namespace montaro_media::timeline
