#pragma once
// The audio tracks of a timeline export and the final mux: every audible track becomes one
// stereo 48 kHz float WAV in the render workspace, then one last helper run joins the segments
// (video copied, never encoded again) and mixes the tracks into the MP4.
//
// The argument and filter builders are pure functions so the exact command lines can be
// checked without running anything; `render_audio_segment` and `render_audio_tracks` run them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/media/proxy.h"
#include "montaro/media/runner.h"
#include "montaro/media/timeline/progress.h"
#include "montaro/timeline/project.h"

namespace montaro_media::timeline {

using montaro_timeline::AudioTrack;

inline constexpr std::string_view kBudgetExceeded =
    "The timeline render exceeded its temporary disk budget.";
inline constexpr std::string_view kSliceUninspectable = "Could not inspect the audio slice.";
inline constexpr std::string_view kSliceNotCleared = "Could not clear the temporary audio slice.";
inline constexpr std::string_view kTrackUninspectable = "Could not inspect the audio render.";

inline constexpr std::string_view kMixLimiter =
    "alimiter=limit=0.89:attack=5:release=60:level=false:latency=true";

// Audio in ms that a track contributes to a timeline of `total` ms; 0 when it is not audible
// (muted, silent, starting at or after the end, or nothing to play).
uint64_t track_amount(const AudioTrack& track, uint64_t total);
bool track_audible(const AudioTrack& track, uint64_t total);

// The "-af" chain of a track render: the mono spread, the resampling to stereo 48 kHz and the
// level in percent.
std::string audio_chain(bool mono, uint32_t level);

// The arguments of one track render after the helper's program name; the source arrives on
// standard input. `limit` is the budget left, of which 512 KiB stay as a margin.
std::vector<std::string> audio_segment_arguments(uint64_t start_ms, uint64_t length_ms, bool loop,
                                                 bool mono, uint32_t level, uint64_t limit,
                                                 const std::string& target);

// Renders `length_ms` of `source` from `start_ms` on (repeating it when `loop`) as a stereo
// 48 kHz 32-bit float WAV at `level` percent. The source handle is consumed. Answers true when
// written, false when the job was cancelled, or one English sentence.
Result<bool> render_audio_segment(const std::string& helpers, Fd source, const std::string& target,
                                  uint64_t start_ms, uint64_t length_ms, bool loop, bool mono,
                                  uint32_t level, uint64_t limit, const ProgressSpan& span,
                                  proxy::Job& job);

// One rendered track in the final mix: its WAV and where it starts on the timeline.
struct MixEntry {
    std::string path;
    uint64_t start_ms = 0;
    bool operator==(const MixEntry&) const = default;
};

// Renders every audible track of `project` into workspace/"audio-{i}.wav" (i counts every
// track), moving the progress byte from 80 to 92. `used` is the budget already taken by kept
// files of a budget of `budget` bytes; each kept track adds its size. Answers the mix list in
// track order, nullopt when the job was cancelled, or one English sentence.
Result<std::optional<std::vector<MixEntry>>> render_audio_tracks(
    const std::string& helpers, const montaro_timeline::Project& project,
    const std::string& workspace, uint64_t budget, uint64_t& used, proxy::Job& job);

// The "-filter_complex" graph that places each track at its start and mixes it with the joined
// segments' sound; its output is "[audio]". Only used with a non-empty mix list.
std::string mix_graph(const std::vector<MixEntry>& mix);

// The final mux's arguments after the helper's program name, up to and including the output
// on standard output ("-progress" is added by `run`).
std::vector<std::string> mux_arguments(const std::string& segment_list,
                                       const std::vector<MixEntry>& mix);

}  // namespace montaro_media::timeline
