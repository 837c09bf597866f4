// Segments rendered by the real helper and checked with ffprobe and sampled pixels.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "media_fixture.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using montaro_timeline::Audio;
using montaro_timeline::Overlay;
using montaro_timeline::Source;
using testing_media::frames;
using testing_media::fresh_folder;
using testing_media::media;
using testing_media::probe_flat;

namespace fs = std::filesystem;

// The width, height and four colour tags are all a test has to vary; the HDR, conversion and copy
// tests start from this output and change one thing on it.
VideoOutput sdr(uint32_t w, uint32_t h) {
    VideoOutput out;
    out.width = w;
    out.height = h;
    out.bitrate = 400'000;
    out.color = {"tv", "bt709", "bt709", "bt709"};
    return out;
}

// `length_ms` is set to the trim end, so the clip always claims that its source is just long
// enough. A trim past the real end, such as 500 to 1500 on a one-second file, therefore looks
// consistent here and has to be caught while rendering.
Clip clip(const std::string& path, uint64_t in, uint64_t out) {
    Clip c;
    c.source = Source{path, fs::path(path).filename(), std::nullopt};
    c.in_ms = in;
    c.out_ms = out;
    c.length_ms = out;
    return c;
}

Audio attached(const std::string& path, uint16_t volume) {
    Audio a;
    a.source = Source{path, fs::path(path).filename(), std::nullopt};
    a.volume = volume;
    return a;
}

// Microseconds of a clip on the 30 fps grid of a timeline starting at `start` ms.
uint64_t grid_us(uint64_t start, uint64_t length) {
    // Rounds up to the next whole frame: 33 ms gives 1989 / 1000 = 1 frame, 34 ms gives 2019 /
    // 1000 = 2.
    auto frame = [](uint64_t ms) { return (ms * 30 + 999) / 1000; };
    // Both ends are rounded on the timeline and then subtracted, so neighbouring clips share an
    // edge without a gap or an overlap. Start 300 and length 100 give frames 12 - 9 = 3, or
    // 100,000 µs; a 34 ms clip at 0 gives 2 frames, or 66,666 µs.
    return (frame(start + length) - frame(start)) * 1'000'000 / 30;
}

// One render with its own output folder and job. `path` is initialised from `folder`, so `folder`
// must stay declared before it. The object has to outlive any later render that uses its file as a
// transition background.
struct Render {
    std::string folder = fresh_folder("segment");
    std::string path = folder + "/segment-1.mov";
    proxy::Job job;

    // The result has three outcomes: an error with a message, true for a finished segment, and
    // false for a cancelled job. The job is the member, so a test can pause or cancel it from
    // outside the call and read its progress afterwards.
    Result<bool> operator()(const Clip& c, const VideoOutput& out, uint64_t duration_us,
                            const std::optional<TransitionBackground>& background = std::nullopt,
                            std::span<const RenderOverlay> overlays = {}) {
        // The progress span takes the trimmed length and the range 10 to 30, which is why a
        // finished render is expected to leave the job at 30 and not at 100.
        return render_clip(media().helpers, c, out, path, duration_text(duration_us), 1ull << 30,
                           background, 0, overlays, ProgressSpan{true, c.out_ms - c.in_ms, 10, 30},
                           job);
    }
};

// The stream order is part of the check: picture first, then 48 kHz stereo float sound, and
// nothing after that. Clips without any sound are held to the same layout, so a silent source must
// still produce an audio stream.
void expect_segment(const std::string& path, const char* codec, uint32_t w, uint32_t h,
                    const char* pix_fmt, uint64_t duration_us) {
    auto facts = probe_flat(path);
    EXPECT_EQ(facts["streams.stream.0.codec_type"], "video") << path;
    EXPECT_EQ(facts["streams.stream.0.codec_name"], codec) << path;
    EXPECT_EQ(facts["streams.stream.0.width"], std::to_string(w)) << path;
    EXPECT_EQ(facts["streams.stream.0.height"], std::to_string(h)) << path;
    EXPECT_EQ(facts["streams.stream.0.pix_fmt"], pix_fmt) << path;
    EXPECT_EQ(facts["streams.stream.0.r_frame_rate"], "30/1") << path;
    EXPECT_EQ(facts["streams.stream.1.codec_type"], "audio") << path;
    EXPECT_EQ(facts["streams.stream.1.codec_name"], "pcm_f32le") << path;
    EXPECT_EQ(facts["streams.stream.1.sample_rate"], "48000") << path;
    EXPECT_EQ(facts["streams.stream.1.channels"], "2") << path;
    EXPECT_EQ(facts.count("streams.stream.2.codec_type"), 0u) << path;
    // The export accepts a segment whose picture is within 34 ms of the requested length.
    auto parsed = parse_duration(facts["streams.stream.0.duration"]);
    // The assertion leaves only this helper when the duration can't be parsed; the calling test
    // goes on.
    ASSERT_TRUE(parsed) << path;
    EXPECT_LE(*parsed, duration_us / 1000 + 34) << path;
    // The 34 ms is added on the left because subtracting it from an unsigned duration below 34 ms
    // would wrap round. For the two-frame clip, 66,666 µs becomes 66 ms, and 32 to 100 ms is
    // accepted.
    EXPECT_GE(*parsed + 34, duration_us / 1000) << path;
}

// An empty folder gives false as well, since the count must be exactly one. Any other name, such
// as a leftover intermediate file, ends the search at once.
bool only_file_is(const std::string& folder, const std::string& name) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != name) return false;
        ++count;
    }
    return count == 1;
}

bool empty_folder(const std::string& folder) {
    return fs::is_empty(folder);
}

TEST(SegmentRender, SoundAndSizeForEveryKindOfSource) {
    struct Case {
        const char* name;
        Clip clip;
    };
    // Muting and attaching are combined here, so the only sound that can reach the segment is the
    // mono file, which must still come out as stereo.
    Clip attached_only = clip(media().silent, 0, 600);
    attached_only.muted = true;
    attached_only.audio = attached(media().mono_wav, 80);
    Clip mixed = clip(media().av, 100, 900);
    mixed.audio = attached(media().stereo_wav, 150);
    mixed.audio->offset_ms = 500;
    const Case cases[] = {
        {"trimmed with own stereo sound", clip(media().av, 200, 700)},
        {"shortest clip", clip(media().av, 0, 34)},
        {"mono own sound", clip(media().mono, 0, 1000)},
        {"no sound at all", clip(media().silent, 0, 600)},
        {"muted clip with mono attached audio", attached_only},
        {"own sound mixed with attached audio", mixed},
    };
    for (const auto& c : cases) {
        Render render;
        // Every clip is placed at timeline position 0, so only its trimmed length counts: 100 to
        // 900 is 800 ms, 24 frames.
        const uint64_t duration = grid_us(0, c.clip.out_ms - c.clip.in_ms);
        auto answer = render(c.clip, sdr(320, 180), duration);
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
        EXPECT_TRUE(*answer) << c.name;
        expect_segment(render.path, "h264", 320, 180, "yuv420p", duration);
        EXPECT_TRUE(only_file_is(render.folder, "segment-1.mov")) << c.name;  // no WAV left
        EXPECT_EQ(render.job.progress(), 30) << c.name;
    }
}

TEST(SegmentRender, OverlaysLandWhereThePlacementPutsThem) {
    // The position is a share of the free space: (320 - 80) * 50 % = 120 for the left edge. The
    // end time lies far beyond the 500 ms clip, so the overlay stays until the last frame.
    Overlay top;  // 25 % of 320 = 80 wide, 40 high by the PNG's aspect; centred at the top
    top.width = 25;
    top.x = 50;
    top.y = 0;
    top.end_ms = 10'000;
    Overlay turned = top;  // the same box at the bottom left, turned a quarter, from 200 ms
    turned.x = 0;
    turned.y = 100;
    turned.rotation = 90;
    turned.start_ms = 200;
    // The entries hold pointers to `top` and `turned`, so both must live until the render returns.
    const RenderOverlay overlays[] = {{media().red_png, &top, 2.0},
                                      {media().red_png, &turned, 2.0}};
    Render render;
    auto answer =
        render(clip(media().black, 0, 500), sdr(320, 180), grid_us(0, 500), std::nullopt, overlays);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(*answer);
    expect_segment(render.path, "h264", 320, 180, "yuv420p", grid_us(0, 500));

    // The limits are wide because the colours went through a lossy encode with reduced chroma
    // resolution and back to RGB; pure values can't be expected.
    auto red = [](std::array<int, 3> p) { return p[0] > 180 && p[1] < 80 && p[2] < 80; };
    auto black = [](std::array<int, 3> p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; };
    // The clip has 15 frames; 13 are read because index 12, at 12 / 30 = 0.4 s, is the last one
    // sampled.
    const auto picture = frames(render.path, 320, 180, 13);
    ASSERT_EQ(picture.rgb.size(), 13u);
    const size_t late = 12;  // the frame at 0.4 s, once every overlay is shown
    // The top box spans x 120..200, y 0..40.
    EXPECT_TRUE(red(picture.at(late, 160, 20)));
    EXPECT_TRUE(red(picture.at(late, 125, 5)));
    EXPECT_TRUE(black(picture.at(late, 110, 20)));
    EXPECT_TRUE(black(picture.at(late, 160, 60)));
    // The turned box: 80x40 at x 0..80, y 140..180, shown as 40x80 about its centre (40, 160).
    EXPECT_TRUE(red(picture.at(late, 40, 128)));
    // Turned, the box covers x 20..60 and y 120..180, cut off by the frame's lower edge. Points at
    // x 8 and 72 lie inside the unturned box and must be black, while (40, 128) lies above it and
    // must be red, so an ignored rotation fails all three.
    EXPECT_TRUE(black(picture.at(late, 8, 160)));
    EXPECT_TRUE(black(picture.at(late, 72, 160)));
    // Before its start only the top overlay shows.
    EXPECT_TRUE(black(picture.at(0, 40, 128)));
    EXPECT_TRUE(red(picture.at(0, 160, 20)));
}

TEST(SegmentRender, EveryTransitionBlendsOverThePreviousLastFrame) {
    Render base;
    const uint64_t base_us = grid_us(0, 300);
    auto first = base(clip(media().av, 0, 300), sdr(160, 90), base_us);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto base_frames = frames(base.path, 160, 90, 9);
    ASSERT_EQ(base_frames.rgb.size(), 9u);
    const auto previous = base_frames.at(8, 40, 20);
    // A sum above 150 means at least one channel is above 50. A black first frame would then miss
    // the tolerance of 40 used below, so the comparison really tells the previous clip from the
    // new one.
    ASSERT_GT(previous[0] + previous[1] + previous[2], 150);  // a bright spot of the test picture

    // The list is written by hand, so a kind added to `Transition` is not rendered here until it
    // is entered.
    const Transition kinds[] = {Transition::fade_black,    Transition::fade_white,
                                Transition::fade_amber,    Transition::flash_white,
                                Transition::spin_left,     Transition::spin_right,
                                Transition::page_turn,     Transition::zoom_spin_in,
                                Transition::zoom_spin_out, Transition::iris_open};
    for (Transition kind : kinds) {
        const auto name = montaro_timeline::to_string(kind);
        // The background time is one frame before the end: 300,000 - 33,334 = 266,666 µs, where
        // frame 8 of the nine begins. `base` stays alive through the loop because each pass reads
        // its file again.
        const TransitionBackground background{base.path, duration_text(base_us - 33'334), kind};
        Render render;
        // Starting at 300 ms, right after the base clip, 100 ms covers frames 9 to 12, so three
        // frames are expected.
        const uint64_t duration = grid_us(300, 100);
        auto answer = render(clip(media().black, 0, 100), sdr(160, 90), duration, background);
        ASSERT_TRUE(answer.ok()) << name << ": " << answer.error();
        EXPECT_TRUE(*answer) << name;
        expect_segment(render.path, "h264", 160, 90, "yuv420p", duration);
        // The first frame still shows the previous clip; after the 50 ms window, the black clip.
        const auto picture = frames(render.path, 160, 90, 3);
        ASSERT_EQ(picture.rgb.size(), 3u) << name;
        const auto start = picture.at(0, 40, 20);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(start[i], previous[i], 40) << name;
        // Frame 2 is shown at about 67 ms, past the 50 ms window, so nothing of the bright spot
        // may remain.
        const auto after = picture.at(2, 40, 20);
        EXPECT_LT(after[0] + after[1] + after[2], 60) << name;
    }
}

TEST(SegmentRender, HdrOutputConversionAndCopyMode) {
    {
        VideoOutput hdr = sdr(160, 90);
        // Only the colour tags differ from the SDR output, yet the segment must become ten-bit
        // HEVC instead of H.264.
        hdr.color = {"tv", "bt2020nc", "smpte2084", "bt2020"};
        Render render;
        auto answer = render(clip(media().hdr, 0, 300), hdr, grid_us(0, 300));
        ASSERT_TRUE(answer.ok()) << answer.error();
        expect_segment(render.path, "hevc", 160, 90, "yuv420p10le", grid_us(0, 300));

        // A transition and an overlay on the ten-bit picture.
        Overlay logo;
        logo.width = 20;
        logo.end_ms = 1000;
        const RenderOverlay overlays[] = {{media().red_png, &logo, 2.0}};
        // The first segment serves as the background, so this also shows that a rendered ten-bit
        // file can be read back as the input of the next one.
        const TransitionBackground background{render.path, duration_text(300'000 - 33'334),
                                              Transition::fade_white};
        Render next;
        auto second = next(clip(media().hdr, 0, 100), hdr, grid_us(300, 100), background, overlays);
        ASSERT_TRUE(second.ok()) << second.error();
        expect_segment(next.path, "hevc", 160, 90, "yuv420p10le", grid_us(300, 100));
    }
    {
        VideoOutput converting = sdr(160, 90);
        // The source is the same HDR clip as above, but the output keeps its SDR tags and asks for
        // conversion, so an eight-bit H.264 picture must come out.
        converting.convert = true;
        Render render;
        auto answer = render(clip(media().hdr, 0, 300), converting, grid_us(0, 300));
        ASSERT_TRUE(answer.ok()) << answer.error();
        expect_segment(render.path, "h264", 160, 90, "yuv420p", grid_us(0, 300));
    }
    {
        VideoOutput copy = sdr(320, 180);
        copy.copy = true;
        Render render;
        auto answer = render(clip(media().av, 0, 1000), copy, 1'000'000);
        ASSERT_TRUE(answer.ok()) << answer.error();
        expect_segment(render.path, "h264", 320, 180, "yuv420p", 1'000'000);
    }
}

TEST(SegmentRender, BadSourcesGiveTheirMessagesAndLeaveNothing) {
    Clip no_audio_attached = clip(media().av, 0, 500);
    no_audio_attached.audio = attached(media().silent, 100);
    Clip missing_attached = clip(media().av, 0, 500);
    missing_attached.audio = attached(media().root + "/missing.wav", 100);
    // Failures of the attached audio share the messages of the clip itself: a file without sound
    // reads like a corrupt picture, and a missing WAV like a missing video. A change to either
    // wording shows up here.
    const std::pair<Clip, std::string> cases[] = {
        {clip(media().av, 500, 1500), "A source is shorter than its saved trim range."},
        {clip(media().corrupt, 0, 1000), "The media worker could not encode this file."},
        {no_audio_attached, "The media worker could not encode this file."},
        {missing_attached, "Could not open the selected video."},
        {clip(media().root + "/missing.mov", 0, 500), "Could not open the selected video."},
    };
    for (const auto& [c, message] : cases) {
        Render render;
        auto answer = render(c, sdr(160, 90), grid_us(0, c.out_ms - c.in_ms));
        ASSERT_FALSE(answer.ok()) << message;
        EXPECT_EQ(answer.error(), message);
        // Failing halfway must not leave a partial segment or WAV behind, whichever input was at
        // fault.
        EXPECT_TRUE(empty_folder(render.folder)) << message;
    }
}

// Holds the job paused so the helper is stopped as soon as it starts, finds it, then cancels.
void cancel_while_running(const Clip& c, const std::string& running_file) {
    Render render;
    // Pausing comes before the thread starts; otherwise a short render could finish before the
    // loop below ever saw its helper.
    render.job.pause();
    // The placeholder is a failure, so an answer that was never assigned can't pass for a
    // cancelled render.
    Result<bool> answer = montaro::fail("not run");
    std::thread worker([&] { answer = render(c, sdr(160, 90), grid_us(0, c.out_ms - c.in_ms)); });
    const std::string watched = render.folder + "/" + running_file;
    // The deadline keeps a helper that never starts from hanging the test; the code below still
    // cancels and joins.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!testing_media::process_running_with(watched) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This must not be an ASSERT: returning here would destroy a joinable thread and end the whole
    // test program.
    EXPECT_TRUE(testing_media::process_running_with(watched)) << "the helper never started";
    // The job is still paused, so cancelling has to work on a stopped helper too, or the join
    // would never return.
    render.job.cancel();
    worker.join();
    // `answer` is written by the worker, so it may be read only after the join.
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(testing_media::process_running_with(watched));
    EXPECT_TRUE(empty_folder(render.folder));
}

TEST(SegmentRender, CancelKillsTheHelperAndLeavesNothing) {
    // The two calls stop the render at different stages: without attached audio the helper writing
    // the segment is watched, with it the one working on the intermediate WAV.
    cancel_while_running(clip(media().av, 0, 1000), "segment-1.mov");
    Clip with_audio = clip(media().av, 0, 1000);
    with_audio.audio = attached(media().stereo_wav, 100);
    cancel_while_running(with_audio, "segment-1.wav");
}

TEST(SegmentRender, CancelledJobRendersNothing) {
    Render render;
    // Cancelled before the call, the render must answer false without an error and without
    // creating a file.
    render.job.cancel();
    auto answer = render(clip(media().av, 0, 500), sdr(160, 90), grid_us(0, 500));
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(empty_folder(render.folder));
}

TEST(SourceAudioChannels, CountOrNoneAndTheFileIsRewound) {
    // A file without sound is a successful answer holding no count, which is different from the
    // failure tested at the end.
    const std::pair<std::string, std::optional<uint32_t>> cases[] = {{media().stereo_wav, 2},
                                                                     {media().mono_wav, 1},
                                                                     {media().silent, std::nullopt},
                                                                     {media().av, 2}};
    for (const auto& [path, channels] : cases) {
        auto file = open_source(path);
        ASSERT_TRUE(file.ok());
        // Moving to byte 100 first makes the later check for position 0 meaningful, as a freshly
        // opened file would be there anyway.
        ASSERT_EQ(::lseek(file->get(), 100, SEEK_SET), 100);
        auto answer = source_audio_channels(media().helpers, file->get());
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, channels) << path;
        EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
    }
    auto file = open_source(media().av);  // a WAVE file would be answered from its header
    ASSERT_TRUE(file.ok());
    // The media folder stands in for the helper folder and holds no helper, so asking for the
    // count must fail with the message for a missing one.
    auto missing = source_audio_channels(media().root, file->get());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "The Montaro app is missing its bundled media helper.");
}

}  // namespace
}  // namespace montaro_media::timeline
