// The audio tracks of an export and the command line of the final mux.

#include "montaro/media/timeline/audio_mix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter_text.h"
#include "montaro/media/helper_spelling.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using detail::dec;
using detail::fill;

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kFsMargin = 524'288;

uint64_t remaining(uint64_t budget, uint64_t used) {
    return used >= budget ? 0 : budget - used;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// ms of the timeline that a track can cover from its start on.
uint64_t coverable(const AudioTrack& track, uint64_t total) {
    return track.start_ms < total ? total - track.start_ms : 0;
}

// The share of the track stage (80 to 92) that `done` ms of the whole work `all` stand for.
uint8_t stage_percent(uint64_t done, uint64_t all) {
    const unsigned __int128 share = static_cast<unsigned __int128>(std::min(done, all)) * 12 / all;
    return static_cast<uint8_t>(80 + share);
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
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

bool track_audible(const AudioTrack& track, uint64_t total) {
    return track_amount(track, total) > 0;
}

uint64_t track_amount(const AudioTrack& track, uint64_t total) {
    if (track.muted || track.volume == 0 || track.start_ms >= total) return 0;
    const uint64_t c = coverable(track, total);
    if (!track.source_range) return c;
    const uint64_t played = std::min(track.source_range->duration_ms, c);
    return track.looped ? saturating_add(played, c) : played;
}

std::string audio_chain(bool mono, uint32_t level) {
    return fill("{0},volume={1}/100", {stereo_filter(mono), dec(level)});
}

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
    if (loop) {
        args.emplace_back("-stream_loop");
        args.emplace_back("-1");
    }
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
                            dec(limit < kFsMargin ? 0 : limit - kFsMargin),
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
    if (!source.valid() || ::lseek(source.get(), 0, SEEK_SET) != 0) {
        return message(kAudioSeekFailed);
    }
    auto command = tool(helpers, "ffmpeg");
    if (!command.ok()) return montaro::fail(command.error());
    command->args = audio_segment_arguments(start_ms, length_ms, loop, mono, level, limit, target);
    command->input = std::move(source);
    return run(std::move(*command), span, job);
}

Result<std::optional<std::vector<MixEntry>>> render_audio_tracks(
    const std::string& helpers, const montaro_timeline::Project& project,
    const std::string& workspace, uint64_t budget, uint64_t& used, proxy::Job& job) {
    using Answer = std::optional<std::vector<MixEntry>>;
    const uint64_t total = project.duration();
    const auto& tracks = project.audio_tracks;

    uint64_t sum = 0;
    for (const auto& track : tracks) sum = saturating_add(sum, track_amount(track, total));
    const uint64_t all = std::max<uint64_t>(sum, 1);

    std::vector<MixEntry> mix;
    uint64_t done = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const AudioTrack& track = tracks[i];
        uint64_t left = remaining(budget, used);
        if (left < kMiB) {
            const bool more =
                std::any_of(tracks.begin() + static_cast<std::ptrdiff_t>(i), tracks.end(),
                            [&](const AudioTrack& t) { return track_audible(t, total); });
            if (more) return message(kBudgetExceeded);
            break;
        }
        if (!track_audible(track, total)) continue;

        const uint64_t amount = track_amount(track, total);
        const uint64_t c = coverable(track, total);
        const std::string target = join(workspace, "audio-" + dec(i) + ".wav");
        auto source = open_source(track.source.path);
        if (!source.ok()) return montaro::fail(source.error());
        auto channels = source_audio_channels(helpers, source->get());
        if (!channels.ok()) return montaro::fail(channels.error());
        const bool mono = *channels == 1u;

        if (!channels->has_value() && track.source_range) {
            // A ranged track cut from a clip without sound has nothing to add.
            done = saturating_add(done, amount);
            continue;
        }

        Result<bool> rendered = false;
        if (track.looped && track.source_range) {
            // Only the short range is decoded from the source; the long loop reads the slice.
            if (left < 2 * kMiB) return message(kBudgetExceeded);
            const std::string slice = join(workspace, "audio-slice-" + dec(i) + ".wav");
            const uint64_t slice_ms = std::min(track.source_range->duration_ms, c);
            const uint8_t slice_end = stage_percent(saturating_add(done, slice_ms), all);
            auto sliced = render_audio_segment(
                helpers, std::move(*source), slice, track.source_range->start_ms, slice_ms, false,
                mono, 100, left / 2,
                ProgressSpan{true, slice_ms, stage_percent(done, all), slice_end}, job);
            if (!sliced.ok()) return montaro::fail(sliced.error());
            if (!*sliced) return Answer();
            const auto slice_size = file_size(slice);
            if (!slice_size) return message(kSliceUninspectable);
            if (*slice_size >= left / 2 - kFsMargin) return message(kBudgetExceeded);
            auto slice_source = open_source(slice);
            if (!slice_source.ok()) return montaro::fail(slice_source.error());
            left -= *slice_size;
            rendered = render_audio_segment(
                helpers, std::move(*slice_source), target, 0, c, true, false, track.volume, left,
                ProgressSpan{true, c, slice_end,
                             stage_percent(saturating_add(saturating_add(done, slice_ms), c), all)},
                job);
            if (!rendered.ok()) return montaro::fail(rendered.error());
            if (!*rendered) return Answer();
            if (::unlink(slice.c_str()) != 0) return message(kSliceNotCleared);
        } else {
            const uint64_t start = track.source_range ? track.source_range->start_ms : 0;
            const uint64_t length =
                track.source_range ? std::min(track.source_range->duration_ms, c) : c;
            rendered =
                render_audio_segment(helpers, std::move(*source), target, start, length,
                                     track.looped && !track.source_range, mono, track.volume, left,
                                     ProgressSpan{true, amount, stage_percent(done, all),
                                                  stage_percent(saturating_add(done, amount), all)},
                                     job);
        }
        if (!rendered.ok()) return montaro::fail(rendered.error());
        if (!*rendered) return Answer();

        const auto size = file_size(target);
        if (!size) return message(kTrackUninspectable);
        if (*size >= (left < kMiB ? 0 : left - kMiB)) return message(kBudgetExceeded);
        mix.push_back(MixEntry{target, track.start_ms});
        used = saturating_add(used, *size);
        done = saturating_add(done, amount);
    }
    return Answer(std::move(mix));
}

std::string mix_graph(const std::vector<MixEntry>& mix) {
    std::string graph;
    std::string inputs = "[0:a:0]";
    for (size_t k = 1; k <= mix.size(); ++k) {
        const MixEntry& entry = mix[k - 1];
        if (entry.start_ms > 0) {
            graph += fill(
                "anullsrc=r=48000:cl=stereo:d={0}[silence{1}];[silence{1}][{1}:a:0]"
                "concat=n=2:v=0:a=1[placed{1}];",
                {seconds(entry.start_ms), dec(k)});
            inputs += fill("[placed{0}]", {dec(k)});
        } else {
            inputs += fill("[{0}:a:0]", {dec(k)});
        }
    }
    graph += fill("{0}amix=inputs={1}:duration=first:normalize=0,{2}[audio]",
                  {inputs, dec(mix.size() + 1), kMixLimiter});
    return graph;
}

std::vector<std::string> mux_arguments(const std::string& segment_list,
                                       const std::vector<MixEntry>& mix) {
    std::vector<std::string> args = {
        "-nostdin", "-v",    "error", "-xerror", "-protocol_whitelist", "file", "-f",
        "concat",   "-safe", "1",     "-i",      segment_list};
    for (const MixEntry& entry : mix) {
        args.insert(args.end(), {"-protocol_whitelist", "file", "-i", entry.path});
    }
    args.insert(args.end(), {"-map", "0:V:0"});
    if (mix.empty()) {
        args.insert(args.end(), {"-map", "0:a:0", "-af", std::string(kMixLimiter)});
    } else {
        args.insert(args.end(), {"-filter_complex", mix_graph(mix), "-map", "[audio]"});
    }
    args.insert(args.end(),
                {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags", "+write_colr"});
    spelling::add_stdout_output(args, "mp4");
    return args;
}

}  // namespace montaro_media::timeline
