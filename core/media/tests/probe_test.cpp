/*
 * Checks how ffprobe's JSON becomes facts about a video, from the text parser up to the whole
 * operation. parse_duration and read_probe are fed literal text, inspect and probe run on real
 * clips or with scripts in place of ffprobe, and ProbeMemo is judged by how often its script ran.
 * The closing tests look at the environment the helpers receive and at the lock that refuses a
 * second media operation, with a thread and marker files to fix the order of events.
 */
#include "montaro/media/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "montaro/media/preview.h"
#include "montaro/media/proxy.h"
#include "test_media.h"

namespace {

using namespace montaro_media;
using media_test::TempDir;

// Seconds become whole milliseconds, cut off and not rounded: "12.345678" gives 12345. A result of
// zero counts as no duration, so "0.0009" is refused. Digits are required before the point but not
// after it, and a leading plus is allowed. The largest result is 2^64 - 1 ms; one millisecond more
// gives nullopt instead of wrapping round.
TEST(ParseDuration, Examples) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"12.345678", 12345},
        {"7", 7000},
        {"7.", 7000},
        {"+3.2", 3200},
        {"0.0009", std::nullopt},
        {"0.000", std::nullopt},
        {".5", std::nullopt},
        {"-1.5", std::nullopt},
        {"N/A", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1.5x", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"18446744073709551.615", 18446744073709551615ull},
        {"18446744073709551.616", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_duration(text), want) << text;
}

// A document with one video stream whose fields are `video` (JSON members), and `extra` streams.
std::string doc(std::string_view video, std::string_view format = R"("format":{"duration":"2.0"})",
                std::string_view before = "", std::string_view after = "") {
    // The pieces are joined as they are, so `before` must end with a comma and `after` must start
    // with one.
    std::string s = R"({"programs":[],"streams":[)";
    s += before;
    s += "{";
    s += video;
    s += "}";
    s += after;
    s += "],";
    s += format;
    s += "}";
    return s;
}

// Has no braces and no trailing comma, so that doc() can wrap it and video_with() can add members
// to it.
constexpr std::string_view kVideo =
    R"("codec_type":"video","codec_name":"h264","width":1920,"height":1080)";

std::string video_with(std::string_view more) {
    return std::string(kVideo) + "," + std::string(more);
}

// The cover art stands first in the list, so a reader that took the first video stream would
// report mjpeg at 600x600. Of the two audio streams the first one counts: aac with 2 channels, not
// flac with 6.
TEST(ReadProbe, ChoosesStreamsAndReadsFacts) {
    const std::string cover =
        R"({"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}},)";
    auto m = read_probe(doc(video_with(R"("duration":"3.5","disposition":{"attached_pic":0},)"
                                       R"("color_range":"tv","color_space":"bt709",)"
                                       R"("color_transfer":"bt709","color_primaries":"bt709",)"
                                       R"("tags":{"rotate":"x"},"sample_aspect_ratio":"4:3")"),
                            R"("format":{"duration":"10.5"})", cover,
                            R"(,{"codec_type":"audio","codec_name":"aac","channels":2},)"
                            R"({"codec_type":"audio","codec_name":"flac","channels":6})"));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->video_codec, "h264");
    EXPECT_EQ(m->width, 1920u);
    EXPECT_EQ(m->height, 1080u);
    // The stream's own 3.5 s wins over the container's 10.5 s.
    EXPECT_EQ(m->duration_ms, 3500u);
    EXPECT_EQ(m->sample_aspect.num, 4u);
    EXPECT_EQ(m->sample_aspect.den, 3u);
    EXPECT_EQ(m->audio_codec, "aac");
    EXPECT_EQ(m->audio_channels, 2u);
    EXPECT_EQ(m->color.color_range, "tv");
    EXPECT_EQ(m->color.color_primaries, "bt709");
    // A rotate tag that is no number neither sets the flag nor spoils the document.
    EXPECT_FALSE(m->rotated);

    // No stream duration: the container's; an unusable stream duration falls back as well.
    EXPECT_EQ(read_probe(doc(kVideo, R"("format":{"duration":"10.5"})"))->duration_ms, 10500u);
    EXPECT_EQ(read_probe(doc(video_with(R"("duration":"0.000")"), R"("format":{"duration":"4.2"})"))
                  ->duration_ms,
              4200u);
    EXPECT_EQ(read_probe(doc(video_with(R"("duration":null)"), R"("format":{"duration":"1"})"))
                  ->duration_ms,
              1000u);
    // Audio facts are optional, and absent without sound.
    auto silent =
        read_probe(doc(kVideo, R"("format":{"duration":"1"})", "", R"(,{"codec_type":"audio"})"));
    // An audio stream without a codec name or channel count is accepted; both facts just stay
    // empty.
    ASSERT_TRUE(silent.ok());
    EXPECT_FALSE(silent->audio_codec);
    EXPECT_FALSE(silent->audio_channels);
    EXPECT_FALSE(read_probe(doc(kVideo))->audio_codec);
    // A null disposition is no cover art.
    EXPECT_TRUE(read_probe(doc(video_with(R"("disposition":null)"))).ok());
}

TEST(ReadProbe, SampleAspectAndRotation) {
    // An unusable ratio falls back to 1:1 and never fails the document. That covers a zero on
    // either side, a third part, letters, a missing part and a number over 32 bits: 4294967295
    // still fits, 4294967296 does not. Signs of plus are accepted, so "+8:+9" is 8:9.
    const std::pair<const char*, std::pair<uint32_t, uint32_t>> sar[] = {
        {"4:3", {4, 3}},          {"0:1", {1, 1}},
        {"16:9:1", {1, 1}},       {"+8:+9", {8, 9}},
        {"1:0", {1, 1}},          {"4294967295:1", {4294967295u, 1}},
        {"4294967296:1", {1, 1}}, {"a:b", {1, 1}},
        {"43", {1, 1}},           {":3", {1, 1}}};
    for (auto [text, want] : sar) {
        auto m =
            read_probe(doc(video_with(std::string(R"("sample_aspect_ratio":")") + text + "\"")));
        ASSERT_TRUE(m.ok()) << text;
        EXPECT_EQ(m->sample_aspect.num, want.first) << text;
        EXPECT_EQ(m->sample_aspect.den, want.second) << text;
    }
    // The flag is set for odd quarter turns in either direction, where the shown picture has its
    // sides swapped. A half turn leaves them alone, and 450 counts because it is a full turn plus
    // 90. An entry with 0 or without an angle does not end the search through the list.
    const std::pair<const char*, bool> rotation[] = {{R"([{"rotation":-90}])", true},
                                                     {R"([{"rotation":90}])", true},
                                                     {R"([{"rotation":270}])", true},
                                                     {R"([{"rotation":-270}])", true},
                                                     {R"([{"rotation":180}])", false},
                                                     {R"([{"rotation":-180}])", false},
                                                     {R"([{"rotation":0},{"rotation":270}])", true},
                                                     {R"([{},{"rotation":450}])", true},
                                                     {R"([])", false},
                                                     {R"([{"rotation":null}])", false}};
    for (auto [list, want] : rotation) {
        auto m = read_probe(doc(video_with(std::string(R"("side_data_list":)") + list)));
        ASSERT_TRUE(m.ok()) << list;
        EXPECT_EQ(m->rotated, want) << list;
    }
}

// A document with several faults gets the first message in this order: broken structure, no video
// stream, no duration, bad dimensions, no codec. So a width of 0 without a duration reports the
// duration, and 8192x8192 without a codec name gets through the size check to the last message.
TEST(ReadProbe, MessagesInCheckOrder) {
    const std::string invalid = "Invalid video metadata.";
    const std::string none = "No video stream was found.";
    const std::string duration = "The video has no usable duration.";
    const std::string size = "The video dimensions exceed this build's decoder limits.";
    const std::string codec = "Could not identify the video codec.";
    // Shape is checked strictly: wrong types, text after the document and numbers out of range are
    // invalid, such as 256 for attached_pic or 4294967296 for a width. The added "width":1920 is
    // refused although the value is the same, because kVideo already has that key. A disposition
    // object must hold attached_pic, whereas a null disposition is accepted in the test above.
    const std::pair<std::string, std::string> cases[] = {
        {"", invalid},
        {"[]", invalid},
        {R"({"streams":[]})", invalid},
        {R"({"format":{}})", invalid},
        {R"({"streams":null,"format":{}})", invalid},
        {R"({"streams":[],"format":null})", invalid},
        {R"({"streams":[],"format":{}} x)", invalid},
        {R"({"streams":[],"streams":[],"format":{}})", invalid},
        {doc(video_with(R"("width":1920)")), invalid},
        {doc(video_with(R"("disposition":{"default":1})")), invalid},
        {doc(video_with(R"("disposition":{"attached_pic":256})")), invalid},
        {doc(video_with(R"("side_data_list":null)")), invalid},
        {doc(video_with(R"("side_data_list":[{"rotation":"90"}])")), invalid},
        {doc(R"("codec_type":"video","width":-1,"height":2)"), invalid},
        {doc(R"("codec_type":"video","width":1.5,"height":2)"), invalid},
        {doc(R"("codec_type":"video","width":4294967296,"height":2)"), invalid},
        {doc(R"("codec_type":"video","codec_name":7)"), invalid},
        {doc(kVideo, R"("format":{"duration":"1","duration":"2"})"), invalid},
        {R"({"streams":[],"format":{"duration":"1"}})", none},
        {doc(R"("codec_type":"audio","codec_name":"aac")"), none},
        {doc(R"("codec_type":"Video","codec_name":"h264","width":2,"height":2)"), none},
        {doc(video_with(R"("disposition":{"attached_pic":1})")), none},
        {doc(kVideo, R"("format":{})"), duration},
        {doc(kVideo, R"("format":{"duration":"N/A"})"), duration},
        {doc(R"("codec_type":"video","width":0,"height":2)", R"("format":{})"), duration},
        {doc(R"("codec_type":"video","width":8193,"height":2)"), size},
        {doc(R"("codec_type":"video","width":2)"), size},
        {doc(R"("codec_type":"video","width":2,"height":0)"), size},
        {doc(R"("codec_type":"video","width":8192,"height":8192)"), codec},
        {doc(R"("codec_type":"video","codec_name":null,"width":8,"height":8)"), codec},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(read_probe(json).error(), want) << json;
    // One pixel is enough for a side and 8192 is still allowed, so this size sits on both ends of
    // the range at once.
    EXPECT_TRUE(
        read_probe(doc(R"("codec_type":"video","codec_name":"v","width":8192,"height":1)")).ok());
}

TEST(Inspect, RealMediaFacts) {
    const auto& m = media_test::media();
    auto land = inspect(m.helpers, m.landscape);
    ASSERT_TRUE(land.ok()) << land.error();
    EXPECT_EQ(land->video_codec, "h264");
    EXPECT_EQ(land->width, 320u);
    EXPECT_EQ(land->height, 180u);
    // A clip's length need not be an exact two seconds, so 100 ms either way is allowed.
    EXPECT_NEAR(static_cast<double>(land->duration_ms), 2000, 100);
    EXPECT_EQ(land->audio_codec, "aac");
    EXPECT_EQ(land->audio_channels, 2u);
    EXPECT_FALSE(land->rotated);

    auto portrait = inspect(m.helpers, m.portrait);
    ASSERT_TRUE(portrait.ok());
    EXPECT_EQ(portrait->width, 180u);
    EXPECT_EQ(portrait->height, 320u);
    EXPECT_FALSE(portrait->audio_codec);
    EXPECT_FALSE(portrait->audio_channels);

    auto rotated = inspect(m.helpers, m.rotated);
    ASSERT_TRUE(rotated.ok());
    EXPECT_TRUE(rotated->rotated);
    // The width is given as stored, before the quarter turn is applied.
    EXPECT_EQ(rotated->width, 320u);

    auto wide_pixels = inspect(m.helpers, m.anamorphic);
    ASSERT_TRUE(wide_pixels.ok());
    EXPECT_EQ(wide_pixels->sample_aspect.num, 4u);
    EXPECT_EQ(wide_pixels->sample_aspect.den, 3u);

    auto mono = inspect(m.helpers, m.mono);
    ASSERT_TRUE(mono.ok());
    EXPECT_EQ(mono->audio_channels, 1u);

    // Matroska gives no stream duration: the container's is used.
    auto mkv = inspect(m.helpers, m.late);
    ASSERT_TRUE(mkv.ok()) << mkv.error();
    // This clip's sound outlasts its picture, and the container's length includes that tail.
    EXPECT_GE(mkv->duration_ms, 2000u);

    // A link to a video is accepted.
    TempDir dir;
    media_test::fs::create_symlink(m.landscape, dir / "link.mp4");
    EXPECT_TRUE(inspect(m.helpers, dir / "link.mp4").ok());
}

TEST(Inspect, BadInputsGetTheirMessage) {
    const auto& m = media_test::media();
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {m.text_mp4, "Could not read metadata from the selected video."},
        {m.truncated, "Could not read metadata from the selected video."},
        {m.garbage, "Could not read metadata from the selected video."},
        {m.audio_only, "No video stream was found."},
        {m.wide, "The video dimensions exceed this build's decoder limits."},
        {m.dir, "Select a regular local video file."},
        {dir / "missing.mp4", "Could not open the selected video."},
    };
    // A failed call must also give up the media lock, or the next one would answer that another
    // operation is running.
    for (const auto& [path, want] : cases)
        EXPECT_EQ(inspect(m.helpers, path).error(), want) << path;
    // An empty file, and a huge one (sparse, 64 GiB of zeros): probing reads only its start.
    media_test::write_file(dir / "empty.mp4", "");
    EXPECT_EQ(inspect(m.helpers, dir / "empty.mp4").error(),
              "Could not read metadata from the selected video.");
    {
        Fd huge(::open((dir / "huge.mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        // The suffix makes the shift 64 bits wide; 64 << 30 is 2^36 and would overflow a 32-bit
        // int.
        ASSERT_EQ(::ftruncate(huge.get(), 64ll << 30), 0);
    }
    EXPECT_EQ(inspect(m.helpers, dir / "huge.mp4").error(),
              "Could not read metadata from the selected video.");
    EXPECT_EQ(inspect(m.no_helpers, m.landscape).error(),
              "The Montaro app is missing its bundled media helper.");
    EXPECT_EQ(inspect(m.helpers, m.text_mp4).error(),
              "Could not read metadata from the selected video.");
}

TEST(Probe, UnseekableInputAndRepeatedRuns) {
    const auto& m = media_test::media();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd r(p[0]), w(p[1]);
    // A pipe has no position to go back to. Probing depends on one, since the same handle is
    // probed again below after being left at offset 12345.
    EXPECT_EQ(probe(m.helpers, r).error(), "The input video must support seeking.");
    // The caller's file stays open and its position does not matter.
    auto file = open_source(m.landscape);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(probe(m.helpers, *file).ok());
    ::lseek(file->get(), 12345, SEEK_SET);
    EXPECT_TRUE(probe(m.helpers, *file).ok());
}

TEST(Probe, StandInHelperOutputs) {
    const auto& m = media_test::media();
    TempDir helpers;
    // Replaces the ffprobe script and inspects a good clip, so that differences in the answer come
    // from the script. The old file is removed first, with the error_code form so that a failure
    // to remove does not throw.
    auto with = [&](std::string_view body) {
        std::error_code ec;
        media_test::fs::remove(helpers / "ffprobe", ec);
        media_test::write_script(helpers / "ffprobe", body);
        return inspect(helpers.path(), m.landscape);
    };
    // ffprobe's output may be 1 MiB, which is 1048576 bytes; this is one more.
    EXPECT_EQ(with("exec head -c 1048577 /dev/zero").error(),
              "The media operation exceeded its output limit.");
    // Well-formed but empty JSON gets as far as choosing a stream, so its message differs from
    // that for text that does not parse.
    EXPECT_EQ(with("echo '{\"streams\":[],\"format\":{}}'").error(), "No video stream was found.");
    EXPECT_EQ(with("echo 'not json'").error(), "Invalid video metadata.");
    EXPECT_EQ(with("exit 1").error(), "Could not read metadata from the selected video.");
    // The stand-in is handed the source itself on standard input.
    auto passed = with("exec /usr/bin/ffprobe \"$@\"");
    ASSERT_TRUE(passed.ok()) << passed.error();
    EXPECT_EQ(passed->width, 320u);
}

// The memo goes by the file's identity, not by its name or the handle it was opened with. Each run
// of the script adds a line to `runs`, so count() tells how many probes were not answered from
// memory. It goes to 1 and 2 for the first look at a and b, to 3, 4 and 5 as a is rewritten,
// touched and replaced, and to 7 after two failures.
TEST(ProbeMemo, ProbesAFileOnceWhileItKeepsItsIdentity) {
    const auto& m = media_test::media();
    TempDir dir;
    const std::string runs = dir / "runs";
    // The line is written before exec turns the script into the real ffprobe, so failed probes are
    // counted too.
    media_test::write_script(dir / "ffprobe",
                             "echo run >> \"" + runs + "\"; exec /usr/bin/ffprobe \"$@\"");
    auto count = [&] {
        const std::string text = media_test::read_file(runs);
        return std::count(text.begin(), text.end(), '\n');
    };
    ProbeMemo memo;
    // Opens the file afresh on each call, so a hit has to come from the file's identity. A width
    // of 0 stands for failure at either step.
    auto width = [&](const std::string& path) -> uint32_t {
        auto file = open_source(path);
        if (!file.ok()) return 0;
        auto facts = memo.probe(dir.path(), *file);
        return facts.ok() ? facts->width : 0;
    };
    const std::string a = dir / "a.mp4";
    const std::string b = dir / "b.mp4";
    media_test::fs::copy_file(m.landscape, a);
    media_test::fs::copy_file(m.portrait, b);

    EXPECT_EQ(width(a), 320u);
    EXPECT_EQ(width(a), 320u);  // another handle of the same file
    // Two calls but one run: the second answer came from the memo.
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(width(b), 180u);
    EXPECT_EQ(count(), 2);
    // Rewritten in place: the same inode with other contents.
    media_test::fs::copy_file(m.portrait, a, media_test::fs::copy_options::overwrite_existing);
    EXPECT_EQ(width(a), 180u);
    EXPECT_EQ(count(), 3);
    // Only its modification time changed.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    EXPECT_EQ(width(a), 180u);
    EXPECT_EQ(count(), 4);
    // Replaced by another file under the same name.
    media_test::fs::copy_file(m.landscape, dir / "c.mp4");
    // The rename puts a different inode under the old name. A memo that went by path would still
    // answer 180 here.
    media_test::fs::rename(dir / "c.mp4", a);
    EXPECT_EQ(width(a), 320u);
    EXPECT_EQ(count(), 5);
    // The entry for b outlives all the changes to a, so the memo holds more than one file at a
    // time.
    EXPECT_EQ(width(b), 180u);
    EXPECT_EQ(count(), 5);
    // A failed probe is not kept.
    media_test::write_file(dir / "bad.mp4", "not a video");
    EXPECT_EQ(width(dir / "bad.mp4"), 0u);
    EXPECT_EQ(width(dir / "bad.mp4"), 0u);
    // Both attempts reached the script: 5 + 2. A remembered failure would have stopped at 6.
    EXPECT_EQ(count(), 7);
}

// The ffmpeg tools write a log file when FFREPORT is set, so it must not pass from this process to
// its children. Both scripts append the environment they were given to one file, which then covers
// the inspect, preview and generate runs together.
TEST(Probe, HelpersNeverSeeTheReportVariable) {
    const auto& m = media_test::media();
    TempDir helpers;
    TempDir out;
    const std::string record = "env >> \"" + (helpers / "env.txt") + "\"; ";
    media_test::write_script(helpers / "ffprobe", record + "exec /usr/bin/ffprobe \"$@\"");
    media_test::write_script(helpers / "ffmpeg", record + "exec /usr/bin/ffmpeg \"$@\"");
    ::setenv("FFREPORT", ("file=" + (out / "report.log") + ":level=32").c_str(), 1);
    EXPECT_TRUE(inspect(helpers.path(), m.landscape).ok());
    EXPECT_TRUE(preview(helpers.path(), m.landscape, 500).ok());
    montaro_media::proxy::Job job;
    auto made = montaro_media::proxy::generate(helpers.path(), out / "proxies", m.uhd, job);
    ::unsetenv("FFREPORT");
    // Stands after unsetenv because a failed ASSERT leaves the test at once, and the variable
    // would stay set for the tests that follow.
    ASSERT_TRUE(made.ok()) << made.error();
    const std::string env = media_test::read_file(helpers / "env.txt");
    // Shows that the dump was really written; on an empty file the FFREPORT check below would pass
    // without proving anything.
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find("FFREPORT"), std::string::npos);
    EXPECT_FALSE(media_test::fs::exists(out / "report.log"));
}

// Media operations under real concurrency: a stand-in ffprobe holds its run open until told.
TEST(Locks, MediaWorkerBusyWhileAnOperationRuns) {
    const auto& m = media_test::media();
    TempDir helpers;
    // Two marker files put the threads in order: the script creates `started` once it is running,
    // then waits in a loop until the test creates `go`.
    const std::string started = helpers / "started";
    const std::string go = helpers / "go";
    media_test::write_script(helpers / "ffprobe",
                             "touch \"" + started + "\"; while [ ! -e \"" + go +
                                 "\" ]; do sleep 0.01; done; exec /usr/bin/ffprobe \"$@\"");
    // Used after the script is let go: preview then decodes its frame with the ffmpeg from this
    // same folder.
    media_test::fs::create_symlink("/usr/bin/ffmpeg", helpers / "ffmpeg");
    // Starts out as a failure, so a thread that never assigned it would be noticed. The thread
    // writes it, and the test reads it only after join().
    Result<std::vector<uint8_t>> first = montaro::fail("not run");
    std::thread running([&] { first = preview(helpers.path(), m.landscape, 100); });
    // Before `started` exists the thread may not hold the lock yet, and the calls below could run
    // through instead of being refused.
    ASSERT_TRUE(media_test::eventually([&] { return media_test::fs::exists(started); }));

    const std::string busy = "Another media operation is running.";
    // These calls use the working helpers, so the lock is shared across helper folders and not
    // tied to one of them.
    EXPECT_EQ(inspect(m.helpers, m.landscape).error(), busy);
    EXPECT_EQ(preview(m.helpers, m.landscape, 0).error(), busy);
    EXPECT_EQ(worker().error(), busy);
    // The proxy lock is separate: a proxy run is not refused meanwhile.
    montaro_media::proxy::Job job;
    TempDir cache;
    auto proxy = montaro_media::proxy::generate(m.helpers, cache.path(), m.uhd, job);
    EXPECT_TRUE(proxy.ok() && *proxy) << (proxy.ok() ? "none" : proxy.error());

    // Must come before join(), since the script, and with it the thread, waits for this file.
    media_test::write_file(go, "");
    running.join();
    EXPECT_TRUE(first.ok()) << first.error();
    // The lock is free again once the first operation has ended.
    EXPECT_TRUE(inspect(m.helpers, m.landscape).ok());
}

}  // namespace
