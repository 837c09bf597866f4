// The command lines of a clip segment, built from fixed templates in their fixed order.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "filter_text.h"
#include "montaro/base/number_text.h"
#include "montaro/media/helper_spelling.h"
#include "montaro/media/runner.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using montaro::decimal;
using detail::fill;

// Brings sound to 48 kHz stereo; first_pts=0 makes it start at time zero, filling a late start
// with silence so that it stays in step with the picture.
constexpr std::string_view kResample = "aresample=48000:async=1:first_pts=0:out_chlayout=stereo";
// Copies the single channel to both sides at full level. The trailing comma lets it stand directly
// in front of kResample.
constexpr std::string_view kMonoPan = "pan=stereo|c0=c0|c1=c0,";

// An unset range counts as limited.
bool is_pc(const VideoOutput& output) {
    return output.color.color_range && *output.color.color_range == "pc";
}

// A tag worth writing into the output: set and neither "unknown" nor "reserved".
bool usable_tag(const std::optional<std::string>& tag) {
    return tag && *tag != "unknown" && *tag != "reserved";
}

// The product is formed in 128 bits so that it cannot overflow before the division; a result
// beyond 64 bits is clamped to the maximum.
uint64_t times_percent(uint64_t value, uint64_t percent) {
    unsigned __int128 v = static_cast<unsigned __int128>(value) * percent / 100;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

uint64_t saturating_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// Level 50 becomes "volume=50/100". The apad at the end adds silence without limit, so the output
// needs the -t that segment_arguments sets.
std::string sound_chain(std::string_view pan, uint32_t level) {
    return fill("{0},volume={1}/100,apad", {std::string(pan) + std::string(kResample), decimal(level)});
}

}  // namespace

// Our encoders and the transition filters run on the CPU: letting ffmpeg choose its thread
// counts (0) rendered a 1080p segment with a transition about 1.6 times faster than two fixed
// threads and plain segments no slower. The value after the decoder's "-filter_threads" "1"
// overrides it for the render.
std::vector<std::string> filter_thread_arguments() {
    return {"-filter_threads", "0", "-filter_complex_threads", "0"};
}

std::vector<std::string> render_thread_arguments() {
    return {"-threads", "0"};
}

// The tag itself wins when it names something definite. Otherwise an HDR source gets the caller's
// fallback and any other source gets bt709: missing primaries become bt2020 for a smpte2084
// source, but bt709 for an SDR one.
std::string color_tag(const std::optional<std::string>& tag, const VideoColor& source,
                      std::string_view fallback) {
    if (tag && *tag != "unknown" && *tag != "reserved" && *tag != "unspecified") return *tag;
    if (source.color_transfer && is_hdr_transfer(*source.color_transfer)) {
        return std::string(fallback);
    }
    return "bt709";
}

std::string stereo_filter(bool mono) {
    return fill("{0}aresample=48000:async=1:first_pts=0:out_chlayout=stereo",
                {mono ? kMonoPan : std::string_view()});
}

std::string VideoOutput::filters(const VideoColor& source) const {
    // The scale filter here has neither reset_sar nor colour options: the pixels are made
    // square in front of the chain, and a conversion runs through zscale before the scale.
    std::string prefix(spelling::square_pixels_prefix());
    if (convert) {
        prefix += spelling::colour_conversion_prefix(
            color_tag(source.color_primaries, source, "bt2020"),
            color_tag(source.color_transfer, source, "bt709"),
            color_tag(source.color_space, source, "bt2020nc"),
            source.color_transfer && is_hdr_transfer(*source.color_transfer));
    }
    // The picture is fitted inside the frame and centred on padding: 1440x1080 in a 1920x1080
    // frame keeps its size and gets 240 columns on each side. The last frame is then held for one
    // extra second, which covers a source whose video ends slightly before the requested duration.
    return prefix + fill(
                        "scale={0}:{1}:force_original_aspect_ratio=decrease:force_divisible_by=2:"
                        "out_range={2},pad={0}:{1}:(ow-iw)/2:(oh-ih)/2,fps={3}:start_time=0,"
                        "tpad=stop_mode=clone:stop_duration=1,format={4}",
                        {decimal(width), decimal(height), is_pc(*this) ? "full" : "limited", "30",
                         hdr() ? spelling::hdr_pixel_format() : "yuv420p"});
}

bool attached_audio_plays(const Clip& clip) {
    return clip.audio && clip.audio->source && clip.audio->volume > 0 && !clip.audio->muted;
}

// Picks the extra sound input and the stream to map. Input 0 is the clip's source; input 1 exists
// only for attached audio or generated silence. video_graph relies on the same answer to number
// the inputs that follow, so the two must agree.
SoundPlan choose_sound(const Clip& clip, bool source_has_sound) {
    using Input = SoundPlan::Input;
    auto mapped = [](Input input, std::string label, uint32_t level) {
        return SoundPlan{input, false, std::move(label), level};
    };
    if (!clip.audio) {
        if (clip.muted) return mapped(Input::silence, "1:a:0", 0);
        if (source_has_sound) return mapped(Input::none, "0:a:0", 100);
        return mapped(Input::silence, "1:a:0", 100);
    }
    const auto& audio = *clip.audio;
    if (audio.source) {
        if (attached_audio_plays(clip)) {
            // Both sounds play, so they are mixed. The label stays empty because segment_arguments
            // maps the mixer's output instead.
            if (!clip.muted && source_has_sound) {
                return SoundPlan{Input::attached, true, "", audio.volume};
            }
            return mapped(Input::attached, "1:a:0", audio.volume);
        }
        // The clip's own sound is mapped here, yet the plan still asks for the silence input. It
        // goes unheard but occupies index 1, so later inputs start at 2.
        if (!clip.muted && source_has_sound) return mapped(Input::silence, "0:a:0", 100);
        return mapped(Input::silence, "1:a:0", 0);
    }
    // An attached audio without a source: its own level decides, the clip's mute does not.
    const uint32_t level = audio.muted ? 0 : audio.volume;
    // Without sound in the source there is nothing to scale, so silence is mapped and the level
    // has no audible effect.
    if (level == 0 || !source_has_sound) return mapped(Input::silence, "1:a:0", level);
    return mapped(Input::none, "0:a:0", level);
}

// Half the clip's length, capped at 100 ms for flash_white and 250 ms for the other kinds. A 300
// ms clip gives 150 ms for a fade but 100 ms for the flash. The floor of 1 ms matters because
// VideoOutput::transition divides by the window.
std::string window_text(const Clip& clip, Transition kind) {
    uint64_t window = saturating_sub(clip.out_ms, clip.in_ms) / 2;
    window = std::min<uint64_t>(window, kind == Transition::flash_white ? 100 : 250);
    if (window == 0) window = 1;
    return seconds(window);
}

OverlayBox overlay_box(const VideoOutput& output, const RenderOverlay& staged) {
    const auto& overlay = *staged.overlay;
    const double frame_w = output.width;
    const double frame_h = output.height;
    double w = frame_w * overlay.width / 100.0;
    double h = 0;
    if (overlay.height) {
        h = frame_h * *overlay.height / 100.0;
    } else {
        w = std::min(w, staged.aspect * frame_h);
        h = w / staged.aspect;
    }
    auto whole = [](double v) {
        double r = std::round(v);
        if (!(r >= 1)) return uint64_t{1};  // also catches a NaN from a broken aspect
        // The cap keeps the value within the integer's range, since converting an oversized double
        // would be undefined.
        return r >= 1e15 ? uint64_t{1'000'000'000'000'000} : static_cast<uint64_t>(r);
    };
    return {whole(w), whole(h)};
}

// Builds a chain of labelled pictures: [base0] is the clip, with its transition if there is one,
// and each overlay turns [base j] into [base j+1]. The caller maps the last label, whose number
// equals the overlay count.
std::string video_graph(const SegmentInputs& in) {
    const VideoOutput& output = *in.output;
    const bool high = output.hdr();
    const std::string chain = output.filters(in.source.color);
    // The previous segment follows the source and, when present, input 1 (the sound).
    const size_t n =
        choose_sound(*in.clip, in.source.has_sound).input == SoundPlan::Input::none ? 1 : 2;
    std::string graph;
    if (in.background) {
        // The previous segment is cut to one frame and that frame is repeated endlessly as the
        // backdrop. The incoming picture lies on top with the transition's alpha, and shortest=1
        // ends the result with it; otherwise the endless backdrop would never stop.
        graph = fill(
            "[0:V:0]{0},{1}[incoming];[{2}:V:0]trim=end_frame=1,tpad=stop_mode=clone:stop=-1"
            "[previous];[previous][incoming]overlay=shortest=1:format={3}[base0]",
            {chain,
             output.transition(in.background->kind, window_text(*in.clip, in.background->kind)),
             decimal(n), high ? "yuv420p10" : "yuv420"});
    } else {
        graph = fill("[0:V:0]{0}[base0]", {chain});
    }
    // The background takes one input index ahead of the overlays. With a sound input and a
    // background, the first overlay is input 2+1+0=3.
    const size_t b = in.background ? 1 : 0;
    for (size_t j = 0; j < in.overlays.size(); ++j) {
        const RenderOverlay& staged = in.overlays[j];
        const auto& overlay = *staged.overlay;
        const OverlayBox box = overlay_box(output, staged);
        std::string rotate;
        if (overlay.rotation != 0) {
            // Converts degrees to radians and enlarges the canvas to hold the turned picture, with
            // transparent corners.
            rotate = fill(",rotate={0}:ow=ceil(rotw({0})):oh=ceil(roth({0})):fillcolor=none",
                          {montaro::shortest(overlay.rotation * 0.017453292519943295)});
        }
        // Positions are percentages of the room left beside the unrotated box, and the second term
        // keeps the centre still when rotation enlarges the picture. With W=1920, a box of 480 and
        // x=50 the left edge is 720; turned to a width of 600 it moves to 660, and the centre
        // stays at 960. Times are made relative to the clip's start, with anything earlier
        // becoming 0, and the end time is exclusive.
        graph += fill(
            ";[{0}:v:0]scale={1}:{2}:flags=lanczos,format=rgba{3}[image{4}];[base{4}][image{4}]"
            "overlay=x='(W-{1})*{5}/100+({1}-w)/2':y='(H-{2})*{6}/100+({2}-h)/2':format={7}:"
            "enable='gte(t,{8})*lt(t,{9})'[base{10}]",
            {decimal(n + b + j), decimal(box.width), decimal(box.height), rotate, decimal(j), decimal(overlay.x),
             decimal(overlay.y), high ? "yuv420p10" : "yuv420",
             seconds(saturating_sub(overlay.start_ms, in.clip_start)),
             seconds(saturating_sub(overlay.end_ms, in.clip_start)), decimal(j + 1)});
    }
    return graph;
}

std::vector<std::string> encoder_arguments(const VideoOutput& output) {
    // A copied stream is not encoded, so no rate, range or colour options follow.
    // segment_arguments leaves out the plain filter in this case too.
    if (output.copy) return {"-c:v", "copy"};
    const std::string range = is_pc(output) ? "pc" : "tv";
    std::vector<std::string> args = {"-color_range", range};
    for (const auto& a : render_thread_arguments()) args.push_back(a);
    auto append = [&](const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
    };
    if (output.hdr()) {
        append(spelling::hevc_encoder(true));
        const auto& c = output.color;
        // Names without a case of their own fall back to 9, as does an unset tag.
        const std::string primaries = c.color_primaries && *c.color_primaries == "smpte431"   ? "11"
                                      : c.color_primaries && *c.color_primaries == "smpte432" ? "12"
                                                                                              : "9";
        // This branch runs only for an HDR output, so a transfer other than smpte2084 must be
        // arib-std-b67.
        const std::string transfer =
            c.color_transfer && *c.color_transfer == "smpte2084" ? "16" : "18";
        const std::string matrix = c.color_space && *c.color_space == "bt2020c" ? "10" : "9";
        append({"-bsf:v", fill("hevc_metadata=colour_primaries={0}:transfer_characteristics={1}:"
                               "matrix_coefficients={2}:video_full_range_flag={3}",
                               {primaries, transfer, matrix, range == "pc" ? "1" : "0"})});
    } else if (std::max(output.width, output.height) >= 4097) {
        // The longer side decides, whichever way the frame is turned: 4096 still uses H.264, 4097
        // uses HEVC.
        append(spelling::hevc_encoder(false));
    } else {
        append(spelling::h264_encoder());
        append({"-pix_fmt", "yuv420p"});
    }
    // A bitrate of 8,000,000 gives a peak rate of 8,400,000 and a buffer of 16,000,000.
    append({"-b:v", decimal(output.bitrate), "-maxrate", decimal(times_percent(output.bitrate, 105)),
            "-bufsize", decimal(times_percent(output.bitrate, 200))});
    const auto& c = output.color;
    if (usable_tag(c.color_space)) {
        append({"-colorspace", std::string(spelling::colorspace_tag(*c.color_space))});
    }
    if (usable_tag(c.color_transfer)) append({"-color_trc", *c.color_transfer});
    if (usable_tag(c.color_primaries)) append({"-color_primaries", *c.color_primaries});
    return args;
}

// Adds the inputs strictly in the order sound, background, overlays. ffmpeg numbers inputs as they
// appear, and both the sound labels and video_graph count on this order; moving one block would
// connect the wrong streams.
std::vector<std::string> segment_arguments(const SegmentInputs& in) {
    const Clip& clip = *in.clip;
    const VideoOutput& output = *in.output;
    const SoundPlan sound = choose_sound(clip, in.source.has_sound);
    std::vector<std::string> args;
    auto add = [&](std::initializer_list<std::string_view> list) {
        for (auto a : list) args.emplace_back(a);
    };
    for (const auto& a : filter_thread_arguments()) args.push_back(a);

    if (sound.input == SoundPlan::Input::attached) {
        add({"-i", in.attached_wav});
    } else if (sound.input == SoundPlan::Input::silence) {
        add({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    }
    if (in.background) {
        add({"-protocol_whitelist", "file", "-ss", in.background->seek, "-i", in.background->path});
    }
    for (const auto& overlay : in.overlays) {
        add({"-f", "image2", "-pattern_type", "none", "-i", overlay.path});
    }

    // A clip with neither background nor overlays needs a single filter chain and no labels.
    // Otherwise the graph's last picture is mapped by name: [base0] without overlays, [base2] with
    // two.
    if (!in.background && in.overlays.empty()) {
        add({"-map", "0:V:0"});
        if (!output.copy) add({"-vf", output.filters(in.source.color)});
    } else {
        add({"-filter_complex", video_graph(in), "-map",
             fill("[base{0}]", {decimal(in.overlays.size())})});
    }
    // Sets the segment's length. It is also what ends the sound, which is padded without limit.
    add({"-sn", "-dn", "-t", in.duration});

    if (sound.mixed) {
        const std::string own =
            std::string(in.source.mono ? kMonoPan : "") + std::string(kResample);
        // normalize=0 makes amix add the two sounds at their given levels instead of turning each
        // down. The clip's own sound stays at full level, and only the attached one is scaled by
        // the plan's level. Both are padded, so neither ends the mix early.
        add({"-filter_complex",
             fill("[0:a:0]{0},apad[original];[1:a:0]{1}[external];[original][external]"
                  "amix=inputs=2:normalize=0[audio]",
                  {own, sound_chain("", sound.level)}),
             "-map", "[audio]"});
    } else {
        // Only the clip's own mono sound needs the copy to both sides: the silence is generated as
        // stereo, and the attached WAV was made stereo by its pre-render.
        const bool pan = sound.label == "0:a:0" && in.source.mono;
        add({"-map", sound.label, "-af", sound_chain(pan ? kMonoPan : "", sound.level)});
    }

    for (auto& a : encoder_arguments(output)) args.push_back(std::move(a));

    // Source metadata and chapters are dropped, and -fs limits the size of the file, which can
    // therefore end before the requested duration.
    add({"-ar", "48000", "-ac", "2", "-c:a", "pcm_f32le", "-map_metadata", "-1", "-map_chapters",
         "-1", "-movflags", "+write_colr", "-fs", decimal(in.limit), "-f", "mov", in.segment_path});
    return args;
}

// The -ss stands before the input and seeks in it, while the -t behind it limits what is written.
// Audio that runs out early gives a shorter WAV, which sound_chain later pads with silence. With
// -xerror a decoding error ends the run instead of being skipped.
std::vector<std::string> attached_audio_arguments(std::string_view offset,
                                                  std::string_view duration, bool mono,
                                                  const std::string& target) {
    const auto input = spelling::stdin_input();
    return {"-nostdin",
            "-v",
            "error",
            "-xerror",
            "-protocol_whitelist",
            std::string(input.protocol_whitelist),
            "-format_whitelist",
            "wav,mp3,aac,mov,matroska,webm,ogg",
            "-max_alloc",
            "134217728",
            "-ss",
            std::string(offset),
            "-i",
            std::string(input.url),
            "-map",
            "0:a:0",
            "-t",
            std::string(duration),
            "-af",
            stereo_filter(mono),
            "-ar",
            "48000",
            "-ac",
            "2",
            "-c:a",
            "pcm_f32le",
            "-f",
            "wav",
            target};
}

}  // namespace montaro_media::timeline
