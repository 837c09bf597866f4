/*
 * Checks the ffmpeg arguments and filter graphs built for one segment of a timeline, by comparing
 * text without running ffmpeg. Small builders supply outputs, clips and attached sounds, while
 * shared constants and functions spell the parts that recur in the expected lists. The first tests
 * pin each choice alone: sound source, transition window, overlay box, colour handling and
 * encoder. The later ones check how these are joined into full lists, where the order of the
 * inputs decides the stream numbers used in the graphs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using montaro_timeline::Audio;
using montaro_timeline::Overlay;
using montaro_timeline::Source;
using Strings = std::vector<std::string>;

// Own and attached sound both pass through this, so they meet in the mix as 48 kHz stereo starting
// at time 0.
const std::string kResample = "aresample=48000:async=1:first_pts=0:out_chlayout=stereo";

// The transfer alone makes an output HDR, so passing "smpte2084" or "arib-std-b67" here switches
// the pixel format and the encoder. The other tags stay BT.709 until a test replaces them.
VideoOutput output(uint32_t w, uint32_t h, std::optional<std::string> transfer = "bt709") {
    VideoOutput out;
    out.width = w;
    out.height = h;
    out.bitrate = 10'368'000;
    out.color.color_range = "tv";
    out.color.color_space = "bt709";
    out.color.color_transfer = std::move(transfer);
    out.color.color_primaries = "bt709";
    return out;
}

Clip clip(uint64_t in, uint64_t out) {
    Clip c;
    c.source.path = "/clips/a.mov";
    c.in_ms = in;
    c.out_ms = out;
    c.length_ms = out;
    return c;
}

// Without a source, the volume and mute act on the clip's own sound instead of on an attached
// file.
Audio attached(uint16_t volume, bool muted = false, bool with_source = true) {
    Audio a;
    if (with_source) a.source = Source{"/audio/a.wav", "a.wav", std::nullopt};
    a.volume = volume;
    a.muted = muted;
    return a;
}

// The order matters: pixels are made square first, so that the fit that keeps the aspect works on
// the true shape, and the bars are added after it. The last frame is then repeated for up to a
// second, which covers a picture that ends a little early; the -t of the full list sets the real
// end.
std::string sdr_chain(uint32_t w, uint32_t h) {
    const std::string size = std::to_string(w) + ":" + std::to_string(h);
    return "scale=w='iw*sar':h=ih,setsar=1,scale=" + size +
           ":force_original_aspect_ratio=decrease:force_divisible_by=2:out_range=limited,pad=" +
           size +
           ":(ow-iw)/2:(oh-ih)/2,fps=30:start_time=0,tpad=stop_mode=clone:stop_duration=1,"
           "format=yuv420p";
}

// The rates follow from the bitrate in output(): 10368000 x 1.05 = 10886400 for the peak, and
// twice the bitrate, 20736000, for the buffer.
const Strings kSdrEncoder1080 = {"-color_range", "tv",       "-threads",         "0",
                                 "-c:v",         "libx264",  "-preset",          "veryfast",
                                 "-bf",          "0",        "-pix_fmt",         "yuv420p",
                                 "-b:v",         "10368000", "-maxrate",         "10886400",
                                 "-bufsize",     "20736000", "-colorspace",      "bt709",
                                 "-color_trc",   "bt709",    "-color_primaries", "bt709"};

TEST(SoundChoice, EveryRowOfTheSoundTable) {
    using Input = SoundPlan::Input;
    // `input` is the extra input opened after the clip's own: none, generated silence or the
    // attached file. `label` is the stream to map, left empty for a mix because the sound graph
    // then names its own output.
    struct Row {
        const char* name;
        std::optional<Audio> audio;
        bool clip_muted;
        bool has_sound;
        Input input;
        bool mixed;
        std::string label;
        uint32_t level;
    };
    // Attached sound plays when it has a source, a volume above 0 and no mute; muting the clip
    // then removes just the clip's own sound. When the attached sound is silent, a silence input
    // is still opened although "0:a:0" is what gets mapped, so later inputs are numbered as if it
    // were used.
    const Row rows[] = {
        {"own sound", std::nullopt, false, true, Input::none, false, "0:a:0", 100},
        {"source without sound", std::nullopt, false, false, Input::silence, false, "1:a:0", 100},
        {"muted clip", std::nullopt, true, true, Input::silence, false, "1:a:0", 0},
        {"attached plays, own sound", attached(80), false, true, Input::attached, true, "", 80},
        {"attached plays, clip muted", attached(80), true, true, Input::attached, false, "1:a:0",
         80},
        {"attached plays, no own sound", attached(80), false, false, Input::attached, false,
         "1:a:0", 80},
        {"attached at volume 0", attached(0), false, true, Input::silence, false, "0:a:0", 100},
        {"attached muted", attached(80, true), false, true, Input::silence, false, "0:a:0", 100},
        {"attached silent, clip muted", attached(0), true, true, Input::silence, false, "1:a:0", 0},
        {"no attached source: own level", attached(70, false, false), true, true, Input::none,
         false, "0:a:0", 70},
        {"no attached source, muted", attached(70, true, false), false, true, Input::silence, false,
         "1:a:0", 0},
        {"no attached source, no own sound", attached(70, false, false), false, false,
         Input::silence, false, "1:a:0", 70},
    };
    for (const auto& row : rows) {
        Clip c = clip(0, 1000);
        c.audio = row.audio;
        c.muted = row.clip_muted;
        // The second argument tells whether the source has a sound stream. Without one, "0:a:0"
        // would name a stream that does not exist, so the label must move to input 1.
        const SoundPlan plan = choose_sound(c, row.has_sound);
        EXPECT_EQ(plan.input, row.input) << row.name;
        EXPECT_EQ(plan.mixed, row.mixed) << row.name;
        EXPECT_EQ(plan.label, row.label) << row.name;
        EXPECT_EQ(plan.level, row.level) << row.name;
    }
}

TEST(SegmentWindow, HalfTheClipCappedByKind) {
    EXPECT_EQ(window_text(clip(0, 60), Transition::fade_black), "0.030");
    // Half of 2000 ms is 1000 ms, cut to this transition's cap of 250 ms. The flash below has a
    // lower cap of 100 ms.
    EXPECT_EQ(window_text(clip(500, 2500), Transition::spin_left), "0.250");
    EXPECT_EQ(window_text(clip(0, 2000), Transition::flash_white), "0.100");
    // Half of 1 ms would be 0 in whole milliseconds, so the window is raised to 1 ms and does not
    // become empty.
    EXPECT_EQ(window_text(clip(0, 1), Transition::iris_open), "0.001");
    EXPECT_EQ(window_text(clip(0, 34), Transition::page_turn), "0.017");
}

TEST(OverlayPlacement, BoxFromWidthHeightAndAspect) {
    // Width and height are percentages of the output. Without a height it follows from the aspect:
    // 22 percent of 1920 is 422.4, and 422.4 / 2 = 211.2. With one, as in 50 by 10, the aspect is
    // not used: 960 x 108.
    struct Case {
        uint32_t w, h;
        uint32_t width;
        std::optional<uint32_t> height;
        double aspect;
        uint64_t box_w, box_h;
    };
    const Case cases[] = {
        {1920, 1080, 22, std::nullopt, 2.0, 422, 211},    // 422.4 x 211.2
        {1080, 1920, 100, std::nullopt, 0.5, 960, 1920},  // width capped by aspect x height
        {1920, 1080, 50, 10, 2.0, 960, 108},
        {320, 180, 5, std::nullopt, 1000.0, 16, 1},  // raised to one pixel
        {100, 100, 5, 1, 1.0, 5, 1},
        {330, 180, 5, std::nullopt, 1.0, 17, 17},  // 16.5 rounds away from zero
    };
    for (const auto& c : cases) {
        // The RenderOverlay below holds a pointer to this, so it must live until overlay_box
        // returns.
        Overlay overlay;
        overlay.width = c.width;
        overlay.height = c.height;
        const OverlayBox box =
            overlay_box(output(c.w, c.h), RenderOverlay{"o.png", &overlay, c.aspect});
        EXPECT_EQ(box.width, c.box_w) << c.w << "x" << c.h << " " << c.width;
        EXPECT_EQ(box.height, c.box_h) << c.w << "x" << c.h << " " << c.width;
    }
}

TEST(VideoChain, SdrHdrFullRangeAndConversion) {
    VideoColor untagged;
    EXPECT_EQ(output(1920, 1080).filters(untagged), sdr_chain(1920, 1080));

    // An HDR output takes a 10-bit pixel format, and the "pc" range tag turns out_range from
    // limited to full.
    VideoOutput hdr = output(3840, 2160, "smpte2084");
    hdr.color.color_range = "pc";
    EXPECT_EQ(hdr.filters(untagged),
              "scale=w='iw*sar':h=ih,setsar=1,scale=3840:2160:force_original_aspect_ratio="
              "decrease:force_divisible_by=2:out_range=full,pad=3840:2160:(ow-iw)/2:(oh-ih)/2,"
              "fps=30:start_time=0,tpad=stop_mode=clone:stop_duration=1,format=yuv420p10le");

    // An HDR source going to an SDR output is turned into linear light first, in a float format
    // that can hold values above 1.0 until tonemap brings them down. After that it becomes BT.709,
    // 8-bit and limited range, before the usual fit and padding.
    VideoOutput converting = output(1280, 720);
    converting.convert = true;
    VideoColor pq;
    pq.color_transfer = "smpte2084";
    pq.color_primaries = "unknown";  // falls back to the HDR default
    EXPECT_EQ(converting.filters(pq),
              "scale=w='iw*sar':h=ih,setsar=1,zscale=pin=bt2020:tin=smpte2084:min=bt2020nc:"
              "t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
              "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,scale=1280:720:force_original_aspect_"
              "ratio=decrease:force_divisible_by=2:out_range=limited,pad=1280:720:(ow-iw)/2:"
              "(oh-ih)/2,fps=30:start_time=0,tpad=stop_mode=clone:stop_duration=1,format=yuv420p");
    // An SDR source skips the tone mapping but still gets the colour conversion, with BT.709
    // standing in for its missing tags. The conversion sits between setsar and the fit, so the
    // expected text cuts that shared start off sdr_chain and puts its own in front.
    EXPECT_EQ(
        converting.filters(untagged),
        "scale=w='iw*sar':h=ih,setsar=1,zscale=pin=bt709:tin=bt709:min=bt709:t=bt709:"
        "p=bt709:m=bt709," +
            sdr_chain(1280, 720).substr(std::string("scale=w='iw*sar':h=ih,setsar=1,").size()));
}

TEST(ColorTag, KeepsRealTagsAndDefaultsByTransferClass) {
    VideoColor hlg;
    hlg.color_transfer = "arib-std-b67";
    VideoColor sdr;
    sdr.color_transfer = "bt709";
    // A real tag is kept even where it does not match the transfer. The placeholders "unknown",
    // "reserved" and "unspecified", like a missing tag, give the caller's default for an HDR
    // transfer and "bt709" otherwise.
    EXPECT_EQ(color_tag("smpte432", sdr, "bt2020"), "smpte432");
    EXPECT_EQ(color_tag("unknown", hlg, "bt2020"), "bt2020");
    EXPECT_EQ(color_tag("reserved", hlg, "bt2020nc"), "bt2020nc");
    EXPECT_EQ(color_tag("unspecified", sdr, "bt2020"), "bt709");
    EXPECT_EQ(color_tag(std::nullopt, VideoColor{}, "bt2020"), "bt709");
}

TEST(StereoFilter, PanOnlyForMono) {
    // pan copies the single channel to both sides at full level, and it must run before the
    // resampling that declares the layout stereo.
    EXPECT_EQ(stereo_filter(true), "pan=stereo|c0=c0|c1=c0," + kResample);
    EXPECT_EQ(stereo_filter(false), kResample);
}

TEST(SegmentEncoder, ByOutputRangeSizeAndTags) {
    EXPECT_EQ(encoder_arguments(output(1920, 1080)), kSdrEncoder1080);
    // Both sizes stay with H.264. The slightly larger 4128x2322 below moves to H.265 although it
    // is SDR, so size and range each can force the change.
    for (auto [w, h] : {std::pair{3840u, 2160u}, std::pair{4096u, 2304u}}) {
        EXPECT_THAT(encoder_arguments(output(w, h)), testing::Contains("libx264")) << w;
    }

    // The "gbr" matrix is passed on as "rgb", the name the -colorspace option knows. The
    // "reserved" transfer and the missing primaries leave out their options altogether. The peak
    // rate is rounded down: 1000001 x 1.05 = 1050001.05 becomes 1050001.
    VideoOutput large = output(4128, 2322);
    large.color = {"pc", "gbr", "reserved", std::nullopt};
    large.bitrate = 1'000'001;
    EXPECT_EQ(
        encoder_arguments(large),
        (Strings{
            "-color_range", "pc",      "-threads", "0",       "-c:v",         "libx265",
            "-preset",      "fast",    "-bf",      "0",       "-x265-params", "log-level=error",
            "-tag:v",       "hvc1",    "-pix_fmt", "yuv420p", "-b:v",         "1000001",
            "-maxrate",     "1050001", "-bufsize", "2000002", "-colorspace",  "rgb"}));

    // HDR adds the main10 profile and a bitstream filter that writes the colour tags as numbers
    // into the H.265 stream: 9 for BT.2020 primaries, 16 for PQ and 9 for the non-constant matrix.
    // These must agree with the -color options that end the list.
    VideoOutput pq = output(1920, 1080, "smpte2084");
    pq.color.color_space = "bt2020nc";
    pq.color.color_primaries = "bt2020";
    EXPECT_EQ(encoder_arguments(pq),
              (Strings{"-color_range",
                       "tv",
                       "-threads",
                       "0",
                       "-c:v",
                       "libx265",
                       "-preset",
                       "fast",
                       "-bf",
                       "0",
                       "-x265-params",
                       "log-level=error",
                       "-tag:v",
                       "hvc1",
                       "-pix_fmt",
                       "yuv420p10le",
                       "-profile:v",
                       "main10",
                       "-bsf:v",
                       "hevc_metadata=colour_primaries=9:transfer_characteristics=16:"
                       "matrix_coefficients=9:video_full_range_flag=0",
                       "-b:v",
                       "10368000",
                       "-maxrate",
                       "10886400",
                       "-bufsize",
                       "20736000",
                       "-colorspace",
                       "bt2020nc",
                       "-color_trc",
                       "smpte2084",
                       "-color_primaries",
                       "bt2020"}));

    // The numbers follow the tags: 12 for smpte432, 18 for HLG, 10 for the constant-luminance
    // matrix, and the range flag becomes 1 for "pc".
    VideoOutput hlg = output(1920, 1080, "arib-std-b67");
    hlg.color = {"pc", "bt2020c", "arib-std-b67", "smpte432"};
    EXPECT_THAT(encoder_arguments(hlg),
                testing::Contains("hevc_metadata=colour_primaries=12:transfer_characteristics=18:"
                                  "matrix_coefficients=10:video_full_range_flag=1"));
    VideoOutput p3 = hlg;
    p3.color.color_primaries = "smpte431";
    EXPECT_THAT(encoder_arguments(p3),
                testing::Contains(testing::HasSubstr("colour_primaries=11:")));

    // A copied stream is not encoded, so the rate, pixel format and colour options must all be
    // gone, not just the encoder name.
    VideoOutput copy = output(1920, 1080);
    copy.copy = true;
    EXPECT_EQ(encoder_arguments(copy), (Strings{"-c:v", "copy"}));
}

// The end of each full list: float sound at 48 kHz, no metadata or chapters carried over, and -fs,
// which caps the size of the file in bytes. The path comes last, because ffmpeg applies output
// options to the output named after them.
Strings tail(const std::string& limit, const std::string& path) {
    return {"-ar", "48000",         "-ac", "2",         "-c:a",        "pcm_f32le", "-map_metadata",
            "-1",  "-map_chapters", "-1",  "-movflags", "+write_colr", "-fs",       limit,
            "-f",  "mov",           path};
}

Strings join(std::initializer_list<Strings> parts) {
    Strings all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The clip's own file is not in the list, yet "0:V:0" and "0:a:0" refer to it, so the caller must
// open it as input 0 ahead of these arguments. The capital V passes over cover pictures.
TEST(SegmentArguments, PlainClipWithItsOwnSound) {
    const Clip c = clip(1000, 3000);
    const VideoOutput out = output(1920, 1080);
    SegmentInputs in;
    in.clip = &c;
    in.output = &out;
    in.source.has_sound = true;
    in.segment_path = "/w/segment-0.mov";
    in.duration = "2.000000";
    in.limit = 1'000'000;
    // apad makes the sound endless, so a short sound track cannot end the segment early; -t then
    // cuts both streams at 2 seconds. A list without -t would not finish.
    EXPECT_EQ(segment_arguments(in),
              join({{"-filter_threads", "0", "-filter_complex_threads", "0", "-map", "0:V:0", "-vf",
                     sdr_chain(1920, 1080), "-sn", "-dn", "-t", "2.000000", "-map", "0:a:0", "-af",
                     kResample + ",volume=100/100,apad"},
                    kSdrEncoder1080,
                    tail("1000000", "/w/segment-0.mov")}));
}

TEST(SegmentArguments, MonoSourceWithoutAudioAndMutedClip) {
    const VideoOutput out = output(1920, 1080);
    Clip c = clip(0, 500);
    SegmentInputs in;
    in.clip = &c;
    in.output = &out;
    in.source = {true, true, {}};
    in.duration = "0.500000";
    in.segment_path = "/w/segment-2.mov";
    EXPECT_THAT(segment_arguments(in),
                testing::Contains("pan=stereo|c0=c0|c1=c0," + kResample + ",volume=100/100,apad"));

    // `in` holds a pointer to the clip, so this change shows in the next call without filling the
    // inputs again.
    c.muted = true;  // silence as input 1; a mono own sound is not mapped, so no pan
    const Strings muted = segment_arguments(in);
    const Strings expected_start = {
        "-filter_threads", "0",  "-filter_complex_threads",    "0",    "-f",
        "lavfi",           "-i", "anullsrc=r=48000:cl=stereo", "-map", "0:V:0"};
    // std::equal reads as many entries from `muted` as the expected start has, so the list must be
    // at least ten long. The silence has to be opened before the first -map.
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), muted.begin()));
    EXPECT_THAT(muted, testing::Contains(kResample + ",volume=0/100,apad"));
}

TEST(SegmentArguments, CopyModeMapsTheStreamWithoutFilters) {
    const Clip c = clip(0, 4000);
    VideoOutput out = output(1920, 1080);
    out.copy = true;
    SegmentInputs in;
    in.clip = &c;
    in.output = &out;
    in.source.has_sound = true;
    in.duration = "4.000000";
    in.limit = 42;
    in.segment_path = "/w/segment-0.mov";
    // Copying the picture drops -vf, since ffmpeg cannot filter a stream it does not decode. The
    // sound is still filtered and encoded as usual.
    EXPECT_EQ(segment_arguments(in),
              join({{"-filter_threads", "0", "-filter_complex_threads", "0", "-map", "0:V:0", "-sn",
                     "-dn", "-t", "4.000000", "-map", "0:a:0", "-af",
                     kResample + ",volume=100/100,apad", "-c:v", "copy"},
                    tail("42", "/w/segment-0.mov")}));
}

TEST(SegmentArguments, TransitionOverlaysAndMixedSound) {
    // This case uses every kind of input at once, and their order gives the numbers in the graphs:
    // 0 the clip, 1 the attached sound, 2 the previous segment, then 3 and 4 the overlays.
    Clip c = clip(0, 2000);
    c.audio = attached(80);
    const VideoOutput out = output(1920, 1080);
    Overlay logo;
    logo.x = 10;
    logo.y = 20;
    logo.width = 22;
    logo.start_ms = 2000;
    logo.end_ms = 9000;
    Overlay banner;
    banner.x = 100;
    banner.y = 0;
    banner.width = 50;
    banner.height = 10;
    banner.rotation = 90;
    banner.start_ms = 6000;
    banner.end_ms = 20000;
    const RenderOverlay overlays[] = {{"/w/overlay-0.png", &logo, 2.0},
                                      {"/w/overlay-3.png", &banner, 4.0}};
    // 0.966666 is 29/30 of a second. Seeking there gives the picture the new clip comes in over.
    const TransitionBackground background{"/w/segment-0.mov", "0.966666", Transition::flash_white};
    SegmentInputs in;
    in.clip = &c;
    in.output = &out;
    in.source = {true, true, {}};
    in.segment_path = "/w/segment-1.mov";
    in.duration = "2.000000";
    in.limit = 7;
    in.background = &background;
    // Overlay times are on the timeline and are shifted by this start. The logo's 2000 to 9000
    // becomes 0 to 4 seconds, as a start before the segment is held at 0. The banner's 6000 to
    // 20000 becomes 1 to 15, and its end is not cut to the 2-second segment.
    in.clip_start = 5000;
    in.overlays = overlays;
    in.attached_wav = "/w/segment-1.wav";

    // 90 degrees in radians, with enough digits to give back the same double; the comparison is of
    // text, so each digit counts.
    const std::string rotation = "1.5707963267948966";
    // One frame of the previous segment is kept and repeated without end, so shortest=1 is needed
    // to stop with the incoming clip. Each overlay sits at its percentage of the free space, and
    // the part with w and h centres it on its box: 0 for the logo, but a shift for the banner,
    // whose picture changes size when rotated. Each step takes the base of the one before, so
    // later overlays lie on top.
    const std::string graph =
        "[0:V:0]" + sdr_chain(1920, 1080) + "," + out.transition(Transition::flash_white, "0.100") +
        "[incoming];[2:V:0]trim=end_frame=1,tpad=stop_mode=clone:stop=-1[previous];[previous]"
        "[incoming]overlay=shortest=1:format=yuv420[base0]"
        ";[3:v:0]scale=422:211:flags=lanczos,format=rgba[image0];[base0][image0]overlay="
        "x='(W-422)*10/100+(422-w)/2':y='(H-211)*20/100+(211-h)/2':format=yuv420:"
        "enable='gte(t,0.000)*lt(t,4.000)'[base1]"
        ";[4:v:0]scale=960:108:flags=lanczos,format=rgba,rotate=" +
        rotation + ":ow=ceil(rotw(" + rotation + ")):oh=ceil(roth(" + rotation +
        ")):fillcolor=none[image1];[base1][image1]overlay=x='(W-960)*100/100+(960-w)/2':"
        "y='(H-108)*0/100+(108-h)/2':format=yuv420:enable='gte(t,1.000)*lt(t,15.000)'[base2]";
    // normalize=0 keeps amix from scaling its inputs down, so the own sound stays at full level
    // and the attached one at 80 percent. The attached file needs no pan here, because its
    // pre-render already wrote stereo.
    const std::string sound = "[0:a:0]pan=stereo|c0=c0|c1=c0," + kResample +
                              ",apad[original];[1:a:0]" + kResample +
                              ",volume=80/100,apad[external];[original][external]amix=inputs=2:"
                              "normalize=0[audio]";
    // Input options apply to the next -i alone, so each file repeats its own. Putting -ss before
    // -i seeks in the previous segment instead of decoding up to that point, and pattern_type none
    // takes the overlay path literally, not as a numbered sequence.
    EXPECT_EQ(segment_arguments(in), join({{"-filter_threads",
                                            "0",
                                            "-filter_complex_threads",
                                            "0",
                                            "-i",
                                            "/w/segment-1.wav",
                                            "-protocol_whitelist",
                                            "file",
                                            "-ss",
                                            "0.966666",
                                            "-i",
                                            "/w/segment-0.mov",
                                            "-f",
                                            "image2",
                                            "-pattern_type",
                                            "none",
                                            "-i",
                                            "/w/overlay-0.png",
                                            "-f",
                                            "image2",
                                            "-pattern_type",
                                            "none",
                                            "-i",
                                            "/w/overlay-3.png",
                                            "-filter_complex",
                                            graph,
                                            "-map",
                                            "[base2]",
                                            "-sn",
                                            "-dn",
                                            "-t",
                                            "2.000000",
                                            "-filter_complex",
                                            sound,
                                            "-map",
                                            "[audio]"},
                                           kSdrEncoder1080,
                                           tail("7", "/w/segment-1.mov")}));
}

TEST(SegmentArguments, BackgroundIndexFollowsTheSoundInputAndHdrOverlayFormat) {
    const Clip c = clip(0, 1000);
    const VideoOutput out = output(1920, 1080, "smpte2084");
    // With no start set, the window begins at 0.000, as the enable text below shows.
    Overlay logo;
    logo.width = 10;
    logo.end_ms = 500;
    const RenderOverlay overlays[] = {{"/w/overlay-0.png", &logo, 1.0}};
    const TransitionBackground background{"/w/segment-0.mov", "0.000000", Transition::fade_black};
    SegmentInputs in;
    in.clip = &c;
    in.output = &out;
    in.source.has_sound = true;  // own sound: no input 1
    in.background = &background;
    in.overlays = overlays;
    const std::string graph = video_graph(in);
    // With no sound input the previous segment moves up to input 1 and the overlay to 2. A fixed
    // number would pick the wrong file.
    EXPECT_THAT(graph, testing::HasSubstr("[1:V:0]trim=end_frame=1"));
    // The overlay filter calls its 10-bit mode yuv420p10, while the format filter takes
    // yuv420p10le, so the two names must not be swapped.
    EXPECT_THAT(graph, testing::HasSubstr("overlay=shortest=1:format=yuv420p10[base0]"));
    // 10 percent of 1920 is 192, and an aspect of 1 gives the same height.
    EXPECT_THAT(graph, testing::HasSubstr(";[2:v:0]scale=192:192:flags=lanczos"));
    EXPECT_THAT(graph, testing::HasSubstr(":format=yuv420p10:enable='gte(t,0.000)*lt(t,0.500)'"));
    EXPECT_THAT(graph, testing::HasSubstr("format=yuv420p10le,"));
}

TEST(AttachedAudio, PreRenderArguments) {
    // The file arrives on standard input, so -nostdin is needed to keep ffmpeg from reading it as
    // key presses. The protocol and format lists limit what ffmpeg may open and must stand before
    // -i to act on the input. `true` marks a mono file and adds the pan, so the result is the 48
    // kHz stereo WAV that a segment opens as its input 1.
    EXPECT_EQ(attached_audio_arguments("1.500", "0.133333", true, "/w/segment-4.wav"),
              (Strings{"-nostdin",
                       "-v",
                       "error",
                       "-xerror",
                       "-protocol_whitelist",
                       "file",
                       "-format_whitelist",
                       "wav,mp3,aac,mov,matroska,webm,ogg",
                       "-max_alloc",
                       "134217728",
                       "-ss",
                       "1.500",
                       "-i",
                       "file:/dev/stdin",
                       "-map",
                       "0:a:0",
                       "-t",
                       "0.133333",
                       "-af",
                       "pan=stereo|c0=c0|c1=c0," + kResample,
                       "-ar",
                       "48000",
                       "-ac",
                       "2",
                       "-c:a",
                       "pcm_f32le",
                       "-f",
                       "wav",
                       "/w/segment-4.wav"}));
}

}  // namespace
}  // namespace montaro_media::timeline
