// The timeline export: the plan's arithmetic as pure functions, then whole exports of real
// projects with the real helper (and a few stand-in helpers that misbehave on purpose).

#include "montaro/media/timeline/export_plan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "montaro/media/movie_header.h"

namespace montaro_media::timeline {
namespace {

using montaro_timeline::Audio;
using montaro_timeline::AudioRange;
using montaro_timeline::AudioTrack;
using montaro_timeline::Clip;
using montaro_timeline::ExportAspect;
using montaro_timeline::Overlay;
using montaro_timeline::OverlayKind;
using montaro_timeline::Project;
using montaro_timeline::Source;
using testing_media::fresh_folder;
using testing_media::helper_output;
using testing_media::media;
using testing_media::pixel;
using testing_media::probe_flat;
using testing_media::run_ffmpeg;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Plan arithmetic -------------------------------------------------------------------------

Metadata probed(uint32_t w, uint32_t h, std::string codec = "h264", uint64_t duration = 10'000) {
    // An upright source unless the test changes it. The default duration of 10,000 ms equals the
    // out point of the clip in the copy-mode test, so that clip counts as untrimmed.
    Metadata m;
    m.video_codec = std::move(codec);
    m.width = w;
    m.height = h;
    m.duration_ms = duration;
    return m;
}

// The default bitrate is five bits for each pixel of the output frame, held between 1,000,000 and
// 10,400,000. For example 1280 x 720 x 5 = 4,608,000, while 3840 x 2160 x 5 = 41,472,000 is cut to
// the upper limit and 160 x 90 x 5 = 72,000 is raised to the lower one.
TEST(ExportPlan, OutputFrameAndDefaultBitrate) {
    struct Case {
        uint32_t w, h;
        bool rotated;
        std::optional<ExportAspect> aspect;
        uint32_t width, height;
        uint64_t bitrate;
    };
    const auto L = ExportAspect::landscape;
    const auto P = ExportAspect::portrait;
    // An aspect reshapes the frame around the source's size: 640x480 as landscape keeps its width
    // and gets 640 x 9 / 16 = 360 lines. Without an aspect the source's own size is used, with odd
    // sides raised to even ones (1079x1919 to 1080x1920) and the sides swapped for a rotated
    // source.
    const Case cases[] = {
        {1920, 1080, false, L, 1920, 1080, 10'368'000},
        {1080, 1920, false, L, 1920, 1080, 10'368'000},
        {1280, 720, false, P, 720, 1280, 4'608'000},
        {3840, 2160, false, L, 3840, 2160, 10'400'000},
        {640, 480, false, L, 640, 360, 1'152'000},
        {1000, 1000, false, P, 576, 1024, 2'949'120},
        {1079, 1919, false, std::nullopt, 1080, 1920, 10'368'000},
        {1920, 1080, true, std::nullopt, 1080, 1920, 10'368'000},
        {160, 90, false, L, 160, 90, 1'000'000},  // raised to the floor
    };
    for (const auto& c : cases) {
        Metadata m = probed(c.w, c.h);
        m.rotated = c.rotated;
        const OutputFrame frame = output_frame(m, c.aspect);
        EXPECT_EQ(frame.width, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(frame.height, c.height) << c.w << "x" << c.h;
        EXPECT_EQ(output_bitrate(std::nullopt, frame.width, frame.height), c.bitrate) << c.w;
    }
    EXPECT_EQ(output_bitrate(123, 1920, 1080), 123u);  // a chosen bitrate is kept as it is
}

// Each project is a copy of one that may be copied, changed in a single point, so a refused copy
// can be traced to that point.
TEST(ExportPlan, CopyModeOnlyForAnUntouchedClipThatFits) {
    Project base;
    base.export_aspect = ExportAspect::landscape;
    Clip clip;
    clip.out_ms = 10'000;
    base.clips.push_back(clip);
    const Metadata m = probed(1920, 1080);
    const uint64_t eight = 8'000'000;  // source bitrate below the 10,368,000 default

    // The answer the other checks lean on: if this one were false, the refusals below would prove
    // nothing.
    EXPECT_TRUE(plan_output(base, m, eight).copy);
    Project with_overlay = base;
    with_overlay.overlays.emplace_back();
    EXPECT_FALSE(plan_output(with_overlay, m, eight).copy);
    Project trimmed = base;
    // One millisecond short of the source is already a trim.
    trimmed.clips[0].out_ms = 9'999;
    EXPECT_FALSE(plan_output(trimmed, m, eight).copy);
    // 12,000,000 is above the default of 10,368,000 for this frame, so the copy would exceed the
    // wanted bitrate.
    EXPECT_FALSE(plan_output(base, m, 12'000'000).copy);
    Project two = base;
    two.clips.push_back(clip);
    EXPECT_FALSE(plan_output(two, m, eight).copy);
    // H.264, HEVC and MPEG-4 pictures can be taken over as they are; VP9 is encoded again even
    // though everything else fits.
    EXPECT_TRUE(plan_output(base, probed(1920, 1080, "hevc"), eight).copy);
    EXPECT_TRUE(plan_output(base, probed(1920, 1080, "mpeg4"), eight).copy);
    EXPECT_FALSE(plan_output(base, probed(1920, 1080, "vp9"), eight).copy);
    Metadata rotated = m;
    rotated.rotated = true;
    EXPECT_FALSE(plan_output(base, rotated, eight).copy);
    Metadata anamorphic = m;
    // Pixels that are not square would have to be scaled to fill the output frame, which a copy
    // cannot do.
    anamorphic.sample_aspect = {4, 3};
    EXPECT_FALSE(plan_output(base, anamorphic, eight).copy);
    // 1280x720 is its own landscape frame; only its lower default bitrate (4,608,000) stops it.
    EXPECT_FALSE(plan_output(base, probed(1280, 720), eight).copy);
    // The same frame with a source bitrate under 4,608,000 is copied, which shows that the size
    // was not what stopped the line before.
    EXPECT_TRUE(plan_output(base, probed(1280, 720), 4'000'000).copy);
    // Without an aspect the first clip's size is the frame, always.
    Project no_aspect = base;
    no_aspect.export_aspect.reset();
    // 1000x500 is neither 16:9 nor 9:16, yet it is copied, as no aspect asks for another shape.
    // Its default bitrate is 1000 x 500 x 5 = 2,500,000, above the source's 1,000,000.
    EXPECT_TRUE(plan_output(no_aspect, probed(1000, 500), 1'000'000).copy);
    // With first_import_aspect set, the clip's own size no longer is the frame, although
    // export_aspect is still empty.
    no_aspect.first_import_aspect = ExportAspect::portrait;
    EXPECT_FALSE(plan_output(no_aspect, probed(1000, 500), 1'000'000).copy);

    // Bytes x 8 x 1000 / milliseconds: 1,000,000 bytes in 1000 ms are 8,000,000 bits per second.
    EXPECT_EQ(source_bitrate(1'000'000, 1000), 8'000'000u);
    // A duration of 0 counts as 1 ms, which avoids a division by zero and gives a very high rate.
    EXPECT_EQ(source_bitrate(1'000'000, 0), 8'000'000'000u);
    // An unknown size answers the largest number, which is above the limit of a default bitrate,
    // so the clip is encoded and not copied by mistake.
    EXPECT_EQ(source_bitrate(std::nullopt, 1000), UINT64_MAX);
    // The smallest size for which size x 8000 no longer fits in 64 bits. It must stop at the
    // largest number, as a wrapped product would look like a low bitrate.
    EXPECT_EQ(source_bitrate(UINT64_MAX / 8000 + 1, 1000), UINT64_MAX);
}

// Both ends of a clip are moved up to the next frame of a 30 fps grid and the length is the
// difference. For 110 ms from 0 the end is frame 3.3, so 4 frames or 133,333 us. For 110 ms from
// 110 the ends are frames 4 and 7 (6.6 moved up), so 3 frames or 100,000 us. A copied clip keeps
// its exact length, as its packets are not placed on the grid.
TEST(ExportPlan, SegmentDurationsFallOnTheTimelineGrid) {
    struct Case {
        uint64_t start, length;
        bool copy;
        uint64_t us;
        const char* text;
    };
    const Case cases[] = {
        {0, 1000, false, 1'000'000, "1.000000"}, {0, 110, false, 133'333, "0.133333"},
        {0, 34, false, 66'666, "0.066666"},      {333, 333, false, 333'333, "0.333333"},
        {110, 110, false, 100'000, "0.100000"},  {0, 1234, true, 1'234'000, "1.234000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_duration_us(c.start, c.length, c.copy), c.us)
            << c.start << "+" << c.length;
        // Microseconds are written with six decimals, so the text holds the same value as the
        // number and nothing is rounded a second time.
        EXPECT_EQ(duration_text(c.us), c.text);
    }
    // Two 110 ms clips: 4 + 3 frames, 233,333 us for a 220 ms timeline.
    EXPECT_EQ(segment_duration_us(0, 110, false) + segment_duration_us(110, 110, false), 233'333u);

    // The name has no folder: the concat demuxer looks for it beside the list file. The duration
    // line sets where the next segment starts, so the joined file follows the grid and not the
    // length each file reports.
    EXPECT_EQ(segment_list_entry(0, 133'333), "file 'segment-0.mov'\nduration 0.133333\n");
    EXPECT_EQ(segment_list_entry(12, 61'000'000), "file 'segment-12.mov'\nduration 61.000000\n");
}

// A transition belongs to the clip that ends, but it is drawn at the start of the next one over
// the last frame of the segment before. next_background says which file and which moment to take
// that frame from.
TEST(ExportPlan, BackgroundAndProgressShares) {
    Clip clip;
    clip.transition_out = Transition::iris_open;
    auto background = next_background(clip, true, "/w/segment-0.mov", 1'000'000);
    ASSERT_TRUE(background);
    EXPECT_EQ(background->path, "/w/segment-0.mov");
    // The last of 30 frames starts at 29/30 s, which is 0.966666 with the rest cut off.
    EXPECT_EQ(background->seek, "0.966666");
    EXPECT_EQ(background->kind, Transition::iris_open);
    // A segment of a single frame has its last frame at the start; the seek must not go below 0.
    EXPECT_EQ(next_background(clip, true, "/w/s.mov", 33'333)->seek, "0.000000");
    EXPECT_FALSE(next_background(clip, false, "/w/s.mov", 1'000'000));  // the last clip
    // A plain cut shows nothing of the clip before it, so no background is needed even when
    // another clip follows.
    clip.transition_out = Transition::cut;
    EXPECT_FALSE(next_background(clip, true, "/w/s.mov", 1'000'000));

    // The clips share the progress from 0 to 80 by their place on the timeline: 1000 x 80 / 3000
    // is 26 after rounding down. The next span starts at the same 26, so the progress has neither
    // a gap nor a step back.
    const ProgressSpan first = clip_span(0, 1000, 3000);
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.duration_ms, 1000u);
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(first.end, 26);
    const ProgressSpan last = clip_span(1000, 3000, 3000);
    EXPECT_EQ(last.start, 26);
    EXPECT_EQ(last.end, 80);
}

// ---- Media and helpers of the export tests -----------------------------------------------------

std::string base64(const std::string& bytes) {
    // Overlays carry their PNG as base64 text, so the test image is encoded here before it is put
    // into a project.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for fewer than two bytes. The casts to
    // uint8_t keep bytes above 0x7F from being extended with one bits that would spoil their
    // neighbours.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        // Three bytes make 24 bits, taken out six at a time from the top: shifts 18, 12, 6 and 0.
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        // One byte is left: its 8 bits fill two characters, the second padded with zero bits, and
        // "==" completes the group. "M" gives "TQ==".
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left: 16 bits fill three characters and one "=" completes the group. "Ma"
        // gives "TWE=".
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string read_all(const std::string& path) {
    // Reading /proc of a process that has just ended fails mid-read; that counts as empty.
    try {
        // A path that cannot be opened also gives an empty text, so proc_state can treat a process
        // that is gone like one without a status line.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

void write_all(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before the next step, such as starting a script just written, runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct ExportMedia {
    std::string portrait;  // 180x320, 1 s, H.264 + stereo AAC
    std::string shorter;   // 320x180, 0.5 s, H.264 + AAC
    std::string red_png;   // the red 40x20 PNG as base64
};

// Made on the first call and shared by the tests after that, so these files must not be changed.
// Tests that need a source to change copy it into a folder of their own first.
const ExportMedia& export_media() {
    static const ExportMedia m = [] {
        ExportMedia e;
        const std::string folder = fresh_folder("export-media");
        e.portrait = folder + "/portrait.mov";
        e.shorter = folder + "/shorter.mov";
        // Picture and tone are generated, so no media file has to be kept with the tests. The
        // 320x180 file has the same size and codecs as av.mov and differs in its length, which
        // lets a test swap it in and be refused for the length alone.
        const auto make = [](const std::string& size, const std::string& seconds,
                             const std::string& output) {
            run_ffmpeg({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=" + size + ":r=30:d=" + seconds, "-f", "lavfi", "-i",
                        "sine=f=300:d=" + seconds, "-ac", "2", "-shortest", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", output});
        };
        make("180x320", "1", e.portrait);
        make("320x180", "0.5", e.shorter);
        e.red_png = base64(read_all(media().red_png));
        return e;
    }();
    return m;
}

Source source(const std::string& path) {
    return Source{path, fs::path(path).filename(), std::nullopt};
}

// The played stretch is out - in, so clip(path, 100, 900) adds 800 ms to the timeline. length_ms
// is set to the out point and not to that difference.
Clip clip(const std::string& path, uint64_t in, uint64_t out,
          Transition out_transition = Transition::cut) {
    Clip c;
    c.source = source(path);
    c.in_ms = in;
    c.out_ms = out;
    c.length_ms = out;
    c.transition_out = out_transition;
    return c;
}

AudioTrack track(const std::string& path, uint64_t start_ms) {
    AudioTrack t;
    t.source = source(path);
    t.start_ms = start_ms;
    return t;
}

// Width, x and y are percentages of the frame: a width of 50 on a frame 180 wide is 90 pixels, and
// 0, 50 and 100 place the overlay at the start, the middle and the end. The PNG is 40x20, so
// without a height of its own an overlay is half as high as it is wide.
Overlay overlay(OverlayKind kind, uint32_t width, uint32_t x, uint32_t y, int32_t rotation,
                uint64_t start_ms, uint64_t end_ms) {
    Overlay o;
    o.kind = kind;
    o.label = "overlay";
    o.png = export_media().red_png;
    o.width = width;
    o.x = x;
    o.y = y;
    o.rotation = rotation;
    o.start_ms = start_ms;
    o.end_ms = end_ms;
    return o;
}

// The aspect is landscape unless given, which fits the 320x180 sources and keeps their size as the
// output frame.
Project project(std::vector<Clip> clips, ExportAspect aspect = ExportAspect::landscape) {
    Project p;
    p.export_name = "Timeline";
    p.export_aspect = aspect;
    p.clips = std::move(clips);
    return p;
}

// A folder that does not exist gives an empty list. The names are sorted because a directory is
// read in no fixed order and the tests compare whole lists.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// An export's two folders, each holding one file of its own so "left as they were" shows.
struct Folders {
    // The folders are made by these initialisers, which run before the constructor's body writes
    // into them. The members can be changed, so a test may point an export at a path that does not
    // exist.
    std::string render = fresh_folder("render");
    std::string output = fresh_folder("output");
    Folders() {
        write_all(render + "/keep.txt", "render");
        write_all(output + "/keep.txt", "output");
    }
    std::string destination(const Project& p) const { return output + "/" + p.export_filename(); }
};

Result<std::optional<Export>> run_export(const Project& p, const Folders& f, proxy::Job& job,
                                         const std::string& helpers = media().helpers) {
    // The answer has three forms: an error with its message, ok without a value for a cancelled
    // job, and ok with the finished export.
    return export_timeline(helpers, p, f.render, f.output, job);
}

uint64_t probed_duration_ms(const std::string& path) {
    auto facts = probe_flat(path);
    return parse_duration(facts["format.duration"]).value_or(0);
}

// A published MP4 of the timeline's length with the expected picture and an AAC sound; the
// render workspace is gone and only the MP4 was added to the output folder.
void expect_published(const Result<std::optional<Export>>& answer, const Project& p,
                      const Folders& f, const proxy::Job& job, uint32_t w, uint32_t h,
                      const char* codec, const char* pix_fmt = "yuv420p") {
    // A failed ASSERT returns from this helper only and the calling test goes on. It is needed
    // here because the lines below read the value.
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    const Export& e = **answer;
    const std::string destination = f.destination(p);
    EXPECT_EQ(e.path, destination);
    EXPECT_EQ(e.codec, codec);
    EXPECT_EQ(e.size_bytes, fs::file_size(destination));
    auto facts = probe_flat(destination);
    EXPECT_EQ(facts["streams.stream.0.codec_type"], "video");
    EXPECT_EQ(facts["streams.stream.0.codec_name"], codec);
    EXPECT_EQ(facts["streams.stream.0.width"], std::to_string(w));
    EXPECT_EQ(facts["streams.stream.0.height"], std::to_string(h));
    EXPECT_EQ(facts["streams.stream.0.pix_fmt"], pix_fmt);
    EXPECT_EQ(facts["streams.stream.1.codec_type"], "audio");
    EXPECT_EQ(facts["streams.stream.1.codec_name"], "aac");
    EXPECT_EQ(facts["streams.stream.1.channels"], "2");
    const uint64_t duration = probed_duration_ms(destination);
    EXPECT_LT(duration, p.duration() + 35);
    // The two sums allow a difference of less than 35 ms either way, a little more than one frame
    // at 30 fps, without a subtraction that could wrap.
    EXPECT_LT(p.duration(), duration + 35);
    EXPECT_EQ(names(f.render), std::vector<std::string>{"keep.txt"});
    // The list is in byte order, so the capital T of "Timeline" sorts before "keep.txt".
    EXPECT_EQ(names(f.output), (std::vector<std::string>{p.export_filename(), "keep.txt"}));
    EXPECT_EQ(job.progress(), 100);
}

// A failed or cancelled export: nothing under the final name, no temporary output, no
// workspace.
void expect_nothing_left(const Project& p, const Folders& f) {
    EXPECT_FALSE(fs::exists(f.destination(p)));
    EXPECT_EQ(names(f.render), std::vector<std::string>{"keep.txt"});
    // Comparing the whole folder also finds a temporary file, whatever name it was given.
    EXPECT_EQ(names(f.output), std::vector<std::string>{"keep.txt"});
}

// ---- Overlay staging --------------------------------------------------------------------------

TEST(StageOverlays, WritesEveryPngAndReadsItsAspect) {
    const std::string workspace = fresh_folder("stage");
    const std::vector<Overlay> overlays = {overlay(OverlayKind::title, 20, 0, 0, 0, 0, 100),
                                           overlay(OverlayKind::logo, 30, 50, 50, 45, 0, 100)};
    auto staged = stage_overlays(overlays, workspace);
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_EQ(staged->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*staged)[i].path, workspace + "/overlay-" + std::to_string(i) + ".png");
        // The staged entry points into the caller's vector and holds no copy, so that vector must
        // stay alive and unchanged while the staged list is in use.
        EXPECT_EQ((*staged)[i].overlay, &overlays[i]);
        // 40 / 20 is exactly 2, so the floating-point value can be compared without a tolerance.
        EXPECT_EQ((*staged)[i].aspect, 2.0);
        EXPECT_EQ(read_all((*staged)[i].path), read_all(media().red_png));
    }

    std::vector<Overlay> broken = overlays;
    // The first overlay is still good: one bad image must fail the whole call and not give a
    // shorter list.
    broken[1].png = "not a png";
    auto bad = stage_overlays(broken, fresh_folder("stage"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid overlay image.");
    auto missing = stage_overlays(overlays, workspace + "/gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not stage the overlay image.");
}

// ---- Whole exports ------------------------------------------------------------------------------

TEST(TimelineExport, CutsOnlyWithProgressThatOnlyRisesAndEndsAfterPublishing) {
    // 800 + 600 + 500 ms of clips. The last source has no sound, yet expect_published still asks
    // for a stereo AAC stream.
    const Project p = project(
        {clip(media().av, 100, 900), clip(media().mono, 0, 600), clip(media().silent, 0, 500)});
    Folders f;
    proxy::Job job;
    // The export runs on a thread of its own while this one reads the same job, as a caller that
    // shows progress would.
    auto running = std::async(std::launch::async, [&] { return run_export(p, f, job); });
    std::vector<int> samples;
    bool early_hundred = false;
    while (running.wait_for(200ms) != std::future_status::ready) {
        const int progress = job.progress();
        samples.push_back(progress);
        // The progress is read before the folder is looked at. If the file appears between the two
        // steps, that is still correct; a 100 without a file means that the end was reported
        // before publication.
        if (progress == 100 && !fs::exists(f.destination(p))) early_hundred = true;
    }
    // Taken after the export has ended, so the check for rising values includes the final one even
    // if the loop never ran.
    samples.push_back(job.progress());
    const auto answer = running.get();
    expect_published(answer, p, f, job, 320, 180, "h264");
    EXPECT_FALSE(early_hundred);
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    EXPECT_EQ(samples.back(), 100);
}

// The helper runs of one export, as the runner's observer reports them.
struct SeenRuns {
    std::atomic<int> probes{0};
    std::atomic<int> renders{0};
    std::atomic<int> first_outputs{0};
    std::atomic<int> reaped{0};
};
// The observer is a plain function without state of its own, so its counts live here. Nothing sets
// them back to 0, so the exact numbers expected below hold for one counted export per process.
SeenRuns g_seen;

void count_run(RunEvent event, pid_t, const Command* command) {
    // A run is told apart by the end of its program path, since the folder in front of it depends
    // on the helpers in use. Any program other than ffprobe counts as a render.
    switch (event) {
        case RunEvent::started:
            (command->program.ends_with("ffprobe") ? g_seen.probes : g_seen.renders)++;
            break;
        case RunEvent::first_output:
            g_seen.first_outputs++;
            break;
        case RunEvent::output_closed:
            break;
        case RunEvent::reaped:
            g_seen.reaped++;
            break;
    }
}

TEST(TimelineExport, EachSourceIsProbedOncePerExport) {
    // Three clips of two sources, the first source used twice.
    Project p = project(
        {clip(media().av, 0, 400), clip(media().mono, 0, 300), clip(media().av, 400, 800)});
    Folders f;
    proxy::Job job;
    // Watches the export alone: the observer is taken away before expect_published does its own
    // probing.
    set_run_observer(count_run);
    const auto answer = run_export(p, f, job);
    set_run_observer(nullptr);
    expect_published(answer, p, f, job, 320, 180, "h264");
    // Two sources; the written segments and the MP4 are read in process. Three segment runs
    // and the mux.
    EXPECT_EQ(g_seen.probes, 2);
    EXPECT_EQ(g_seen.renders, 4);
    // Two probes and four renders make six runs, and each must be waited for, so that no finished
    // child is left behind.
    EXPECT_EQ(g_seen.reaped, 6);
    EXPECT_EQ(g_seen.first_outputs, 6);  // each probe's document, each run's progress
}

// If each clip were rounded up alone, the five would take 16 + 13 + 18 + 15 + 18 = 80 frames. With
// the boundaries at 517, 950, 1544, 2011 and 2594 ms moved up to frames 16, 29, 47, 61 and 78,
// they take 16 + 13 + 18 + 14 + 17 = 78, which is 2.6 s.
TEST(TimelineExport, ClipsOffTheGridLastTheWholeFramesOfTheirGrid) {
    // 2,594 ms of clips end on frame 78 of the 30 fps grid; each boundary is moved to the next
    // frame, so the error of one clip does not add up over the others.
    const Project p =
        project({clip(media().av, 0, 517), clip(media().av, 100, 533), clip(media().av, 0, 594),
                 clip(media().av, 300, 767), clip(media().av, 0, 583)});
    Folders f;
    proxy::Job job;
    const auto answer = run_export(p, f, job);
    expect_published(answer, p, f, job, 320, 180, "h264");
    auto facts = probe_flat(f.destination(p));
    EXPECT_EQ(facts["streams.stream.0.duration"], "2.600000");
    EXPECT_EQ(facts["streams.stream.0.nb_frames"], "78");
}

TEST(TimelineExport, TransitionsBetweenClips) {
    // Two kinds at export level, a tinted dissolve and a zoom that is opaque at once (the segment
    // tests render every kind); the joined video must still match the timeline's length.
    const Project p = project({clip(media().av, 0, 500, Transition::fade_white),
                               clip(media().black, 0, 400, Transition::zoom_spin_out),
                               clip(media().av, 200, 600)});
    Folders f;
    proxy::Job job;
    expect_published(run_export(p, f, job), p, f, job, 320, 180, "h264");
    // The second clip's first frame still shows the first clip's last frame (a bright cyan
    // spot of the test picture), not its own black picture.
    const auto first_frame = pixel(f.destination(p), "0.500", 280, 150);
    // Cyan is green and blue light, so their sum is high where the first clip shows through, while
    // the second clip's own black would leave it near 0.
    EXPECT_GT(first_frame[1] + first_frame[2], 300);
}

TEST(TimelineExport, AttachedAudioAndMixedTracks) {
    Clip with_audio = clip(media().av, 0, 800);
    with_audio.audio = Audio{source(media().mono_wav), 150, false, 500};
    Clip muted = clip(media().silent, 0, 700);
    // The source has no sound either, so what is heard between 0.8 s and 1.5 s can come from the
    // audio tracks alone.
    muted.muted = true;
    Project p = project({with_audio, muted});
    p.audio_tracks.push_back(track(media().stereo_wav, 300));  // imported, delayed
    AudioTrack looped = track(media().mono_wav, 0);            // a short stretch repeated
    looped.looped = true;
    looped.volume = 60;
    // The 400 ms from 200 ms on are repeated from the start over the whole timeline of 1500 ms.
    looped.source_range = AudioRange{200, 400};
    p.audio_tracks.push_back(looped);
    AudioTrack muted_track = track(media().stereo_wav, 0);
    muted_track.muted = true;
    p.audio_tracks.push_back(muted_track);
    Folders f;
    proxy::Job job;
    expect_published(run_export(p, f, job), p, f, job, 320, 180, "h264");

    // The muted clip's stretch still sounds: the tracks play over it.
    const std::string out = f.destination(p);
    // volumedetect writes its result to ffmpeg's log at the info level, so the usual "-v error"
    // would hide it. The 0.4 s from 1.0 s on lie inside the muted clip.
    const std::string report =
        helper_output("ffmpeg",
                      {"-nostdin", "-v", "info", "-ss", "1.0", "-t", "0.4", "-i", out, "-map",
                       "0:a:0", "-af", "volumedetect", "-f", "null", "-"},
                      true);
    const size_t found = report.find("max_volume");
    ASSERT_NE(found, std::string::npos);
    const std::string line = report.substr(found, report.find('\n', found) - found);
    // For 16-bit samples volumedetect reports about -91 dB when each sample is zero, so that
    // number would mean the tracks are missing here.
    EXPECT_EQ(std::string(line).find("-91"), std::string::npos) << line;  // not digital silence
}

TEST(TimelineExport, RotatedOverlaysOnAPortraitFrame) {
    Project p = project({clip(export_media().portrait, 0, 700), clip(media().av, 0, 500)},
                        ExportAspect::portrait);
    // 50 % of 180 = 90 x 45 at the top left, the whole timeline.
    p.overlays.push_back(overlay(OverlayKind::logo, 50, 0, 0, 0, 0, 1200));
    p.overlays.push_back(overlay(OverlayKind::title, 40, 100, 100, 30, 300, 1000));
    Overlay image = overlay(OverlayKind::image, 30, 50, 50, -90, 600, 1200);
    // The height is a percentage too and replaces the PNG's own 2:1 shape: 30 % of 180 is 54 and
    // 10 % of 320 is 32.
    image.height = 10;
    p.overlays.push_back(image);
    Folders f;
    proxy::Job job;
    const auto answer = run_export(p, f, job);
    expect_published(answer, p, f, job, 180, 320, "h264");
    // The middle of the 90 x 45 box. At 0.2 s the other two overlays have not started yet.
    const auto red = pixel(f.destination(p), "0.200", 45, 22);
    EXPECT_GT(red[0], 180);
    EXPECT_LT(red[1], 80);
    EXPECT_LT(red[2], 80);
    // The image, turned a quarter: a 54 x 32 box shown 32 wide and 54 high about (90, 160).
    const auto turned = pixel(f.destination(p), "0.900", 90, 160 - 20);
    EXPECT_GT(turned[0], 180);
    EXPECT_LT(turned[1], 80);
}

TEST(TimelineExport, UntrimmedSingleClipIsCopiedUnchanged) {
    auto facts = inspect(media().helpers, media().av);
    ASSERT_TRUE(facts.ok()) << facts.error();
    // The out point is the probed duration itself, as a difference of one millisecond would count
    // as a trim and lead to an encoded picture.
    Project p = project({clip(media().av, 0, facts->duration_ms)});
    // A copy needs a source bitrate that does not exceed the wanted one, so a high limit is set to
    // keep this condition out of the way.
    p.export_video_bitrate = 50'000'000;
    Folders f;
    proxy::Job job;
    expect_published(run_export(p, f, job), p, f, job, 320, 180, "h264");
    // The picture's packets are the source's own (the first one may carry the parameter sets
    // in front of its picture, so it is left out of the comparison).
    auto packets = [](const std::string& path) {
        // With "-c copy" the framemd5 output hashes the packets as stored, without decoding, so a
        // picture that was encoded again would differ even if it looked the same.
        const std::string listing =
            helper_output("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                                     "-c", "copy", "-f", "framemd5", "-"});
        std::vector<std::string> hashes;
        size_t start = 0;
        while (start < listing.size()) {
            size_t end = listing.find('\n', start);
            if (end == std::string::npos) end = listing.size();
            const std::string text = listing.substr(start, end - start + 1);
            // Lines starting with "#" are the header. In the others the hash is the last field;
            // the fields before it hold times and sizes, which may change when the file is written
            // anew.
            if (!text.starts_with('#')) hashes.push_back(text.substr(text.rfind(',') + 1));
            start = end + 1;
        }
        return hashes;
    };
    auto copied = packets(f.destination(p));
    auto original = packets(media().av);
    // Both counts are checked first, since std::equal reads as many elements from the second list
    // as the first one has, and begin() + 1 needs a list that is not empty.
    ASSERT_EQ(copied.size(), 30u);
    ASSERT_EQ(original.size(), 30u);
    EXPECT_TRUE(std::equal(copied.begin() + 1, copied.end(), original.begin() + 1));
}

TEST(TimelineExport, HdrClipAmongSdrClipsIsConvertedAndHdrAloneStaysHdr) {
    {
        // One SDR clip is enough to make the whole export SDR: 8-bit H.264 at the first clip's
        // size.
        const Project p = project({clip(media().av, 0, 500), clip(media().hdr, 0, 500)});
        Folders f;
        proxy::Job job;
        expect_published(run_export(p, f, job), p, f, job, 320, 180, "h264");
    }
    {
        // Without an SDR clip the depth is kept: 10-bit HEVC. The frame is 160x90, the size of the
        // HDR source.
        const Project p = project({clip(media().hdr, 0, 500), clip(media().hdr, 200, 700)});
        Folders f;
        proxy::Job job;
        expect_published(run_export(p, f, job), p, f, job, 160, 90, "hevc", "yuv420p10le");
    }
}

// The state letter of /proc/<pid>/stat and the parent pid.
struct ProcState {
    // These defaults stand for a process that is gone: they match neither a stopped state nor a
    // parent pid of ours.
    char state = '?';
    pid_t parent = 0;
    std::string comm;
};
ProcState proc_state(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('(');
    // The program name stands in brackets and may itself hold spaces or brackets, so the last ")"
    // is the one that ends it.
    const size_t close = stat.rfind(')');
    ProcState s;
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return s;
    s.comm = stat.substr(open + 1, close - open - 1);
    // In "123 (ffmpeg) T 77" the state stands two characters after the bracket and the parent pid
    // starts four after it. The length check above covers both.
    s.state = stat[close + 2];
    s.parent = std::atoi(stat.c_str() + close + 4);
    return s;
}

// Our stopped child whose command line contains `text`, waiting for it up to a minute.
pid_t stopped_child_with(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // /proc also holds entries that are not processes; those of processes are named by
            // digits alone.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::atoi(name.c_str());
            const ProcState s = proc_state(pid);
            // Only a direct child counts, so a helper of another test process running at the same
            // time is not picked up.
            if (s.parent != ::getpid() || s.state != 'T') continue;
            // The arguments in cmdline are separated by zero bytes. The search runs over the whole
            // string, so text inside one argument is found.
            if (read_all("/proc/" + name + "/cmdline").find(text) != std::string::npos) return pid;
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

TEST(TimelineExport, PauseStopsTheHelperAndResumeFinishes) {
    const Project p = project({clip(media().av, 0, 700), clip(media().mono, 0, 500)});
    Folders f;
    proxy::Job job;
    // Paused before the export starts, so the first segment's helper is stopped however fast it
    // would otherwise finish.
    job.pause();
    auto running = std::async(std::launch::async, [&] { return run_export(p, f, job); });
    const pid_t helper = stopped_child_with("segment-0.mov");
    ASSERT_GT(helper, 0);
    EXPECT_EQ(proc_state(helper).comm, "ffmpeg");
    // Still stopped a little later, and the export waits for it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(proc_state(helper).state, 'T');
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    // The clips' share ends at 80, so an export still held in its first segment must be below
    // that.
    EXPECT_LT(job.progress(), 80);
    job.resume();
    const auto answer = running.get();
    expect_published(answer, p, f, job, 320, 180, "h264");
}

// A helper folder whose ffmpeg runs `action` (shell text) when its arguments contain `when`,
// then the real ffmpeg; ffprobe is the real one.
std::string stand_in_helpers(const std::string& when, const std::string& action) {
    const std::string folder = fresh_folder("helpers");
    fs::create_symlink("/usr/bin/ffprobe", folder + "/ffprobe");
    // "$*" joins the arguments, so the text may stand anywhere in them. After the action the
    // script goes on to the real ffmpeg, unless the action ends with exit or exec. The last exec
    // keeps the pid, so the real ffmpeg is still the export's direct child and signals reach it.
    write_all(folder + "/ffmpeg", "#!/bin/sh\ncase \"$*\" in *" + when + "*) " + action +
                                      " ;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod((folder + "/ffmpeg").c_str(), 0755);
    return folder;
}

TEST(TimelineExport, CancelDuringTheSecondSegmentLeavesTheFoldersAsTheyWere) {
    const Project p = project(
        {clip(media().av, 0, 500), clip(media().av, 500, 1000), clip(media().mono, 0, 500)});
    Folders f;
    proxy::Job job;
    // The second segment's helper stops itself, so the cancel lands inside that run.
    const std::string helpers = stand_in_helpers("segment-1.mov", "kill -STOP $$");
    auto running = std::async(std::launch::async, [&] { return run_export(p, f, job, helpers); });
    const pid_t helper = stopped_child_with("segment-1.mov");
    ASSERT_GT(helper, 0);
    // Nothing can move the progress while the helper is stopped, so a cancel must leave exactly
    // this value.
    const uint8_t before = job.progress();
    job.cancel();
    const auto answer = running.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->has_value());
    expect_nothing_left(p, f);
    EXPECT_EQ(job.progress(), before);
    EXPECT_LT(job.progress(), 100);
    // A killed child that nobody waited for would stay in /proc with this process as its parent.
    // Once it is reaped the entry is gone and the parent reads as 0.
    EXPECT_NE(proc_state(helper).parent, ::getpid());  // killed and reaped
}

TEST(TimelineExport, CancelledBeforeTheStartAnswersNone) {
    const Project p = project({clip(media().av, 0, 500), clip(media().av, 0, 500)});
    Folders f;
    proxy::Job job;
    job.cancel();
    const auto answer = run_export(p, f, job);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->has_value());
    expect_nothing_left(p, f);
    // No step may report progress once the job is cancelled, so the value it started with remains.
    EXPECT_EQ(job.progress(), 0);
}

TEST(TimelineExport, CancelAfterTheMuxBeforePublishingAnswersNone) {
    const Project p = project({clip(media().av, 0, 400), clip(media().av, 400, 800)});
    Folders f;
    const std::string signals = fresh_folder("mux-hold");
    // Two files carry the signals: the helper's child creates the first when the mux helper is
    // gone, and the test creates the second to let that child end.
    const std::string exited = signals + "/mux-exited";
    const std::string release = signals + "/release";
    // The mux helper succeeds and exits, but a child of it keeps the progress pipe open until
    // the test lets it go: the export then sits between the mux and publication.
    const std::string holder = "( exec >/dev/null; n=0; while kill -0 $parent 2>/dev/null; do "
                               "sleep 0.02; done; : > '" + exited + "'; while [ ! -e '" +
                               release + "' ] && [ $n -lt 1500 ]; do n=$((n+1)); sleep 0.02; "
                               "done ) &";
    // ffmpeg is run without exec, as the shell must live on to start the child afterwards. The
    // final "exit 0" keeps the script from reaching its last line, which would run the mux a
    // second time.
    const std::string helpers = stand_in_helpers(
        "segments.txt",
        "/usr/bin/ffmpeg \"$@\" || exit $?; parent=$$; " + holder + " exit 0");
    proxy::Job job;
    auto running = std::async(std::launch::async, [&] { return run_export(p, f, job, helpers); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(exited) && std::chrono::steady_clock::now() < deadline) {
        // The wait is both the pause between two looks and a check that the export has not ended
        // before the cancel.
        ASSERT_EQ(running.wait_for(20ms), std::future_status::timeout);
    }
    ASSERT_TRUE(fs::exists(exited));
    // The cancel comes before the release: when the pipe closes and the export goes on, the job is
    // already cancelled.
    job.cancel();
    write_all(release, "");
    const auto answer = running.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer->has_value());
    expect_nothing_left(p, f);
    EXPECT_LT(job.progress(), 100);
}

TEST(TimelineExport, MessagesOfTheWholeRun) {
    const std::string scratch = fresh_folder("scratch");
    const std::string changed = scratch + "/changed.mov";
    fs::copy_file(media().av, changed);
    const std::string garbage = scratch + "/garbage.mov";
    write_all(garbage, std::string(4096, 'x'));
    write_all(scratch + "/file", "a file, not a folder");
    // The expected message is whatever inspect says of the same file, so the export must pass that
    // text on unchanged.
    auto garbage_text = inspect(media().helpers, garbage);
    ASSERT_FALSE(garbage_text.ok());

    Project overlay_broken = project({clip(media().av, 0, 500)});
    overlay_broken.overlays.push_back(overlay(OverlayKind::logo, 20, 0, 0, 0, 0, 500));
    overlay_broken.overlays[0].png = "bm90IGEgcG5n";

    struct Case {
        const char* name;
        Project project;
        std::string message;
        // Runs after the row's folders are made and before its export, so it can redirect a folder
        // or change a source that the project already names.
        std::function<void(Folders&)> prepare = nullptr;
        std::string helpers = media().helpers;
    };
    std::vector<Case> cases;
    cases.push_back({"no clips", project({}), "Add a clip before exporting."});
    cases.push_back({"source vanished", project({clip(scratch + "/gone.mov", 0, 500)}),
                     "Could not open the selected video."});
    // The first clip is good, so the check must reach every source and not stop at the first.
    cases.push_back({"later source vanished",
                     project({clip(media().av, 0, 500), clip(scratch + "/gone.mov", 0, 500)}),
                     "Could not open the selected video."});
    cases.push_back({"source is a folder",
                     project({clip(media().av, 0, 500), clip(scratch, 0, 500)}),
                     "Select a regular local video file."});
    cases.push_back(
        {"source unreadable as video", project({clip(garbage, 0, 500)}), garbage_text.error()});
    // av.mov lasts about a second, so an out point of 1500 ms lies past its end.
    cases.push_back({"trim past the source's end",
                     project({clip(media().av, 0, 500), clip(media().av, 0, 1500)}),
                     "A source is shorter than its saved trim range."});
    cases.push_back({"source replaced by a shorter one", project({clip(changed, 0, 900)}),
                     "A source is shorter than its saved trim range.", [&](Folders&) {
                         // The project was built for a source of one second; just before the
                         // export the file becomes one of 0.5 s, less than the 900 ms still asked
                         // for.
                         fs::copy_file(export_media().shorter, changed,
                                       fs::copy_options::overwrite_existing);
                     }});
    // Rewritten in place while the first segment renders: the second clip's source is the same
    // file, so only its changed size and time show that it must be probed again.
    const std::string rewritten = scratch + "/rewritten.mov";
    fs::copy_file(media().av, rewritten);
    // The first clip needs 400 ms, which even the 0.5 s replacement has. The second needs 900 ms,
    // so the error can come from the second look at the source alone.
    cases.push_back({"source rewritten during the export",
                     project({clip(rewritten, 0, 400), clip(rewritten, 0, 900)}),
                     "A source is shorter than its saved trim range.", nullptr,
                     stand_in_helpers("segment-0.mov", "cp '" + export_media().shorter + "' '" +
                                                           rewritten + "'")});
    cases.push_back({"picture data broken",
                     project({clip(media().av, 0, 300), clip(media().corrupt, 0, 1000)}),
                     "The media worker could not encode this file."});
    cases.push_back({"overlay image broken", overlay_broken, "Invalid overlay image."});
    // The path leads through a regular file, so no folder can be created there.
    cases.push_back({"render cache under a file", project({clip(media().av, 0, 500)}),
                     "Could not create the render cache.",
                     [&](Folders& f) { f.render = scratch + "/file/cache"; }});
    cases.push_back({"output folder missing", project({clip(media().av, 0, 300)}),
                     "Could not create the export file in the selected folder.",
                     [&](Folders& f) { f.output = scratch + "/no-such-folder"; }});
    cases.push_back({"helpers missing", project({clip(media().av, 0, 500)}),
                     "The Montaro app is missing its bundled media helper.", nullptr,
                     fresh_folder("no-helpers")});
    // The first segment's helper leaves a file shorter than asked for, one whose length the
    // export reads from its header without a probe.
    {
        // Makes sure that the case below takes the way it is meant to: if this header could not be
        // read in process, the export would not measure the segment without a probe.
        const Fd shorter(::open(export_media().shorter.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(read_movie_video(shorter).has_value());
    }
    // The loop finds the output path: removing the ending changes just the argument that has it.
    // The real ffmpeg runs and succeeds, then its result is replaced by the 0.5 s file. So the
    // exit code is good and only the measured length, against 900 ms, shows the problem.
    cases.push_back({"segment shorter than asked", project({clip(media().av, 0, 900)}),
                     "A clip rendered shorter than its requested timeline range.", nullptr,
                     stand_in_helpers("segment-0.mov",
                                      "for a; do [ \"${a%segment-0.mov}\" = \"$a\" ] || out=$a; "
                                      "done; /usr/bin/ffmpeg \"$@\" || exit 1; cp '" +
                                          export_media().shorter + "' \"$out\"; exit 0")});
    cases.push_back({"mux fails", project({clip(media().av, 0, 300)}),
                     "The media worker could not encode this file.", nullptr,
                     stand_in_helpers("segments.txt", "exit 1")});
    // Put in front of the other arguments, "-t 0.3" belongs to the first input, the segment list.
    // The mux then succeeds with 0.3 s of a timeline of 0.9 s.
    cases.push_back({"mux writes too little", project({clip(media().av, 0, 900)}),
                     "The MP4 duration differs from the timeline.", nullptr,
                     stand_in_helpers("segments.txt", "exec /usr/bin/ffmpeg -t 0.3 \"$@\"")});

    for (auto& c : cases) {
        Folders f;
        // Before the export, as it may change the folders in f that are used from here on.
        if (c.prepare) c.prepare(f);
        proxy::Job job;
        const auto answer = run_export(c.project, f, job, c.helpers);
        ASSERT_FALSE(answer.ok()) << c.name;
        EXPECT_EQ(answer.error(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(f.destination(c.project))) << c.name;
        // Two rows point a folder at a path that does not exist, so there is nothing to list in
        // it.
        if (fs::exists(f.render)) {
            EXPECT_EQ(names(f.render), std::vector<std::string>{"keep.txt"}) << c.name;
        }
        if (fs::exists(f.output)) {
            EXPECT_EQ(names(f.output), std::vector<std::string>{"keep.txt"}) << c.name;
        }
        EXPECT_LT(job.progress(), 100) << c.name;
    }
}

TEST(TimelineExport, RefusedBeforeTouchingTheDisk) {
    const Project p = project({clip(media().av, 0, 500)});
    {
        Folders f;
        // A render folder that does not exist yet: if it is still missing afterwards, the refusal
        // came before the workspace was created.
        f.render += "/not-yet";
        proxy::Job job;
        const auto answer = run_export(project({}), f, job);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Add a clip before exporting.");
        EXPECT_FALSE(fs::exists(f.render));
    }
    {
        Folders f;
        f.render += "/not-yet";
        // The user's own file under the final name. The export must be refused before any work and
        // leave the content alone.
        write_all(f.destination(p), "mine");
        proxy::Job job;
        const auto answer = run_export(p, f, job);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(),
                  "That video already exists. Rename the video or choose another folder.");
        EXPECT_FALSE(fs::exists(f.render));
        EXPECT_EQ(read_all(f.destination(p)), "mine");
    }
    {
        Folders f;
        // Holds the place of a running media operation until the end of this block, so the export
        // finds it taken and must answer at once instead of waiting.
        auto held = worker();
        ASSERT_TRUE(held.ok());
        proxy::Job job;
        const auto answer = run_export(p, f, job);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Another media operation is running.");
    }
}

TEST(TimelineExport, DestinationAppearingMeanwhileIsNeverReplaced) {
    const Project p = project({clip(media().av, 0, 400)});
    Folders f;
    const std::string destination = f.destination(p);
    // The file is created when the mux starts, after the early check for an existing destination
    // has passed. The script then runs the real ffmpeg, so the mux itself succeeds and the clash
    // is left for the publishing step.
    const std::string helpers =
        stand_in_helpers("segments.txt", "echo theirs > '" + destination + "'");
    proxy::Job job;
    const auto answer = run_export(p, f, job, helpers);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "Could not publish the export. Check whether the file already exists.");
    EXPECT_EQ(read_all(destination), "theirs\n");
    // The foreign file is the only addition: the finished but unpublished output was removed.
    EXPECT_EQ(names(f.output), (std::vector<std::string>{p.export_filename(), "keep.txt"}));
    EXPECT_EQ(names(f.render), std::vector<std::string>{"keep.txt"});
}

TEST(TimelineExport, TemporaryDiskBudget) {
    struct Reset {
        // The budget override lasts beyond this test, so it is put back by a destructor, which
        // also runs when an ASSERT returns early.
        ~Reset() { testing::set_render_budget(0); }
    } reset;
    // Room for the first segment only: before the second, less than 1 MiB is left.
    testing::set_render_budget(1'048'576 + 1000);
    const Project segments = project({clip(media().av, 0, 300), clip(media().av, 300, 600)});
    {
        Folders f;
        proxy::Job job;
        const auto answer = run_export(segments, f, job);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "The timeline render exceeded its temporary disk budget.");
        expect_nothing_left(segments, f);
    }
    // The segment fits, the audio track after it does not.
    Project tracks = project({clip(media().av, 0, 300)});
    // An audible track from the start of the timeline, so the 1 MiB check of the track stage
    // applies to it, as in the budget test of the audio mix.
    tracks.audio_tracks.push_back(track(media().stereo_wav, 0));
    {
        Folders f;
        proxy::Job job;
        const auto answer = run_export(tracks, f, job);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "The timeline render exceeded its temporary disk budget.");
        expect_nothing_left(tracks, f);
    }
}

}  // namespace
}  // namespace montaro_media::timeline
