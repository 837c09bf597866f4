#pragma once
// One clip of the timeline rendered as one MOV segment in the render workspace: the trimmed
// picture fitted into the common output frame at 30 fps (or, in copy mode, the source's video
// stream unchanged), the overlays that fall into its time, the incoming transition from the
// previous segment, and exactly one stereo 48 kHz 32-bit float PCM sound stream.
//
// The argument builders below are pure functions, so the exact command lines can be checked
// without running anything; `render_clip` runs them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/media/probe.h"
#include "montaro/media/proxy.h"
#include "montaro/media/timeline/progress.h"
#include "montaro/media/timeline/records.h"
#include "montaro/timeline/project.h"

namespace montaro_media::timeline {

using montaro_timeline::Clip;

inline constexpr std::string_view kSourceShorterThanTrim =
    "A source is shorter than its saved trim range.";
inline constexpr std::string_view kAudioSeekFailed = "Could not seek the audio source.";
inline constexpr std::string_view kAudioReadFailed = "Could not read the audio source.";
inline constexpr std::string_view kSelectedFileUnreadable = "Could not read the selected file.";

// Writes clip `clip` as the segment `segment_path` (workspace/"segment-{i}.mov").
//   duration:   the segment's length as a duration text ("-t")
//   limit:      bytes of the temporary-disk budget left; the segment's size limit ("-fs")
//   background: the previous segment's last frame when this clip starts with a transition
//   clip_start: the clip's start on the timeline in ms
//   overlays:   the staged overlays that intersect the clip, in project order
//   span:       this clip's share of the progress byte
// Answers true when written, false when the job was cancelled, or one English sentence. An
// attached audio that plays is rendered first to workspace/"segment-{i}.wav", which is removed
// again whatever happens. A failed or cancelled render leaves no segment file behind. With
// `sources`, the clip's source is probed through it (once per export while it is unchanged).
Result<bool> render_clip(const std::string& helpers, const Clip& clip, const VideoOutput& output,
                         const std::string& segment_path, std::string_view duration, uint64_t limit,
                         const std::optional<TransitionBackground>& background, uint64_t clip_start,
                         std::span<const RenderOverlay> overlays, const ProgressSpan& span,
                         proxy::Job& job, ProbeMemo* sources = nullptr);

// The channel count of the first audio stream of an open file, or nullopt when it has none.
// The file is moved to its start before and after the probe. A plain PCM WAVE file is answered
// from its header (`wav_header_channels`) without running ffprobe.
Result<std::optional<uint32_t>> source_audio_channels(const std::string& helpers, int source);

// The channel count of a RIFF or RF64 WAVE file of integer or float PCM, read from its "fmt "
// chunk with reads that stay inside the file (the file position is not moved); nullopt for any
// other file and for one whose chunks do not add up, for which ffprobe's answer is needed.
std::optional<uint32_t> wav_header_channels(int file);

// One colour tag for the conversion: the tag itself when it is set and is none of "unknown",
// "reserved" and "unspecified"; otherwise `fallback` for an HDR source, else "bt709".
std::string color_tag(const std::optional<std::string>& tag, const VideoColor& source,
                      std::string_view fallback);

// "pan=stereo|c0=c0|c1=c0," for a mono source, then the resampling to stereo 48 kHz.
std::string stereo_filter(bool mono);

// Which sound a segment carries.
struct SoundPlan {
    enum class Input { none, attached, silence };
    Input input = Input::none;  // what becomes input 1
    bool mixed = false;         // own sound and attached audio mixed ("[audio]")
    std::string label;          // the mapped stream when not mixed: "0:a:0" or "1:a:0"
    uint32_t level = 100;       // percent: of the mapped stream, or of the attached audio
};

// The attached audio plays when it has a source, a volume above 0 and is not muted.
bool attached_audio_plays(const Clip& clip);

// The sound of a clip from its own and its attached audio and whether its source has sound.
SoundPlan choose_sound(const Clip& clip, bool source_has_sound);

// What the probe of the clip's source found, as far as the command line depends on it.
struct SourceFacts {
    bool has_sound = false;  // an audio stream exists
    bool mono = false;       // its channel count is exactly 1
    VideoColor color;        // colour tags of the picture
};

// Everything a segment's main command line is built from.
struct SegmentInputs {
    const Clip* clip = nullptr;
    const VideoOutput* output = nullptr;
    SourceFacts source;
    std::string segment_path;
    std::string duration;  // duration text
    uint64_t limit = 0;
    const TransitionBackground* background = nullptr;
    uint64_t clip_start = 0;
    std::span<const RenderOverlay> overlays;
    std::string attached_wav;  // the rendered attached audio when it plays
};

// The arguments that follow the decoder's common input arguments in the main command, in
// order, up to and including the segment path ("-progress" is added by `run`).
std::vector<std::string> segment_arguments(const SegmentInputs& in);

// The filter graph of the picture when there is a background or overlays; its output label is
// "[base{N}]" with N the number of overlays.
std::string video_graph(const SegmentInputs& in);

// The transition window of a clip: half its length, at most 100 ms for flash_white and 250 ms
// for every other kind, at least 1 ms; as whole seconds with three decimals.
std::string window_text(const Clip& clip, Transition kind);

// The overlay's box in output pixels: width and height after the aspect rule and rounding.
struct OverlayBox {
    uint64_t width = 1;
    uint64_t height = 1;
};
OverlayBox overlay_box(const VideoOutput& output, const RenderOverlay& overlay);

// The video encoding arguments of a segment.
std::vector<std::string> encoder_arguments(const VideoOutput& output);

// Thread choices of a segment's main run: the filter threads added after the source input
// and the encoder threads; an empty list leaves the choice to ffmpeg.
std::vector<std::string> filter_thread_arguments();
std::vector<std::string> render_thread_arguments();

// The arguments of the attached audio's pre-render after the helper's program name; `offset`
// is the audio's offset as a seconds text, the source arrives on standard input.
std::vector<std::string> attached_audio_arguments(std::string_view offset,
                                                  std::string_view duration, bool mono,
                                                  const std::string& target);

}  // namespace montaro_media::timeline
