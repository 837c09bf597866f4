/*
 * Exports short MP4 samples from a generated clip and checks the published file, its name and what
 * is left in the folder afterwards. The source is encoded once and shared, while the tests that
 * export use fresh output folders, so a directory listing shows exactly what an export left.
 * Successful exports are opened and probed again, so duration and sound are read from the file
 * itself. Failures are provoked with a scripted ffmpeg beside the real ffprobe, a bad position or
 * folder, or a media lock that is already held.
 */
#include "montaro/media/sample.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "montaro/media/probe.h"
#include "test_media.h"

namespace montaro_media {
namespace {

using media_test::list_dir;
using media_test::TempDir;
using media_test::write_script;

// Only the last extension is dropped, a leading dot does not start one, and a trailing slash is
// ignored. When no usable stem remains, as for "/", ".." or bytes that are not valid UTF-8, the
// name falls back to "video".
TEST(SampleName, StemPositionAndSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"/clips/beach.mov", "beach-sample-12500ms.mp4"},
        {"/clips/clip.final.mov", "clip.final-sample-12500ms.mp4"},
        {"/clips/.hidden", ".hidden-sample-12500ms.mp4"},
        {"/clips/noext", "noext-sample-12500ms.mp4"},
        {"relative/a.b/c", "c-sample-12500ms.mp4"},
        {"/clips/trailing.mov/", "trailing-sample-12500ms.mp4"},
        {"/", "video-sample-12500ms.mp4"},
        {"", "video-sample-12500ms.mp4"},
        {"/clips/..", "video-sample-12500ms.mp4"},
        {"/clips/\xff\xfe.mov", "video-sample-12500ms.mp4"},
        {"/clips/b\xc3\xa3i bi\xe1\xbb\x83n.mov", "b\xc3\xa3i bi\xe1\xbb\x83n-sample-12500ms.mp4"},
    };
    for (const auto& [source, name] : cases)
        EXPECT_EQ(sample_file_name(source, 12500), name) << source;
    // Position 0 is still written out, so a sample from the start follows the same pattern.
    EXPECT_EQ(sample_file_name("/a/clip.mov", 0), "clip-sample-0ms.mp4");
}

// A six-second source with sound, small enough to encode quickly.
const std::string& six_seconds() {
    // Both statics are set up on the first call and last until the process ends, so the clip is
    // encoded once. The folder is declared first because the path is built inside it. Tests share
    // the file and must not change it.
    static TempDir dir;
    static const std::string path = [] {
        const std::string p = dir / "clip.mov";
        // Picture and tone are generated by ffmpeg's lavfi sources, both 6 seconds long, so no
        // media file has to be supplied. The name clip.mov is what makes the samples start with
        // "clip".
        const bool made = media_test::run(
            "/usr/bin/ffmpeg", {"-v",      "error",     "-nostdin",  "-y",
                                "-f",      "lavfi",     "-i",        "testsrc2=s=160x90:r=30:d=6",
                                "-f",      "lavfi",     "-i",        "sine=f=440:d=6",
                                "-ac",     "2",         "-c:v",      "libx264",
                                "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
                                "-c:a",    "aac",       "-shortest", p});
        EXPECT_TRUE(made);
        return p;
    }();
    return path;
}

// A helper folder with the real ffprobe and a stand-in ffmpeg script.
std::string helpers_with_ffmpeg(const TempDir& dir, std::string_view body) {
    const std::string helpers = dir / "helpers";
    media_test::fs::create_directories(helpers);
    media_test::fs::create_symlink("/usr/bin/ffprobe", helpers + "/ffprobe");
    // An empty body leaves ffmpeg out of the folder, which gives the missing helper case while
    // ffprobe still works.
    if (!body.empty()) write_script(helpers + "/ffmpeg", body);
    return helpers;
}

Result<Metadata> probe_path(const std::string& path) {
    auto file = open_source(path);
    // An open failure is passed on with its own message, so a failed check prints the real reason.
    if (!file.ok()) return montaro::fail(file.error());
    return probe(media_test::media().helpers, *file);
}

TEST(SampleExport, FiveSecondsPublishedOnceWithoutReplacing) {
    TempDir out;
    // Starting at 500 ms, five seconds end at 5500 ms, inside the 6000 ms source, so the sample
    // has its full length.
    auto sample = export_sample(media_test::media().helpers, six_seconds(), out.path(), 500);
    ASSERT_TRUE(sample.ok()) << sample.error();
    EXPECT_EQ(sample->path, out / "clip-sample-500ms.mp4");
    EXPECT_EQ(sample->codec, "h264");
    struct stat st;
    ASSERT_EQ(::stat(sample->path.c_str(), &st), 0);
    EXPECT_EQ(sample->size_bytes, static_cast<uint64_t>(st.st_size));
    // Only the owner may read or write the published file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The exact listing also proves that no temporary file remains beside the sample.
    EXPECT_EQ(list_dir(out.path()), std::vector<std::string>{"clip-sample-500ms.mp4"});

    auto written = probe_path(sample->path);
    ASSERT_TRUE(written.ok()) << written.error();
    // Encoded frames and audio packets rarely end exactly on the requested time, hence the
    // tolerance of 100 ms.
    EXPECT_NEAR(static_cast<double>(written->duration_ms), 5000.0, 100.0);
    EXPECT_EQ(written->audio_codec, "aac");
    EXPECT_EQ(written->width, 160u);

    // The same sample again: refused after encoding, the first file untouched, no leftovers.
    const std::string before = media_test::read_file(sample->path);
    // Source and position are unchanged, so the derived name is the same and collides with the
    // first sample.
    auto again = export_sample(media_test::media().helpers, six_seconds(), out.path(), 500);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(),
              "A sample with this name already exists. Choose another folder or timestamp.");
    EXPECT_EQ(media_test::read_file(sample->path), before);
    EXPECT_EQ(list_dir(out.path()), std::vector<std::string>{"clip-sample-500ms.mp4"});
}

TEST(SampleExport, NearTheEndAndWithoutSound) {
    TempDir out;
    auto tail = export_sample(media_test::media().helpers, six_seconds(), out.path(), 4000);
    ASSERT_TRUE(tail.ok()) << tail.error();
    auto tail_facts = probe_path(tail->path);
    ASSERT_TRUE(tail_facts.ok());
    // Only 6000 - 4000 = 2000 ms remain after this position, so the sample is shorter than five
    // seconds instead of being refused.
    EXPECT_NEAR(static_cast<double>(tail_facts->duration_ms), 2000.0, 100.0);

    auto silent =
        export_sample(media_test::media().helpers, media_test::media().portrait, out.path(), 0);
    ASSERT_TRUE(silent.ok()) << silent.error();
    auto silent_facts = probe_path(silent->path);
    ASSERT_TRUE(silent_facts.ok());
    // The portrait clip stands for a source without sound: the export must succeed and must not
    // add an audio track.
    EXPECT_FALSE(silent_facts->audio_codec.has_value());
    EXPECT_EQ(list_dir(out.path()),
              (std::vector<std::string>{"clip-sample-4000ms.mp4", "portrait-sample-0ms.mp4"}));
}

TEST(SampleExport, FallsBackToTheSecondEncoder) {
    TempDir dir;
    // The script fails as soon as one argument is exactly libx264 and otherwise hands all
    // arguments to the real ffmpeg. The first encoder therefore fails and the mpeg4 attempt really
    // encodes.
    const std::string helpers = helpers_with_ffmpeg(
        dir,
        "for a in \"$@\"; do [ \"$a\" = libx264 ] && exit 1; done\nexec /usr/bin/ffmpeg \"$@\"");
    TempDir out;
    auto sample = export_sample(helpers, six_seconds(), out.path(), 0);
    ASSERT_TRUE(sample.ok()) << sample.error();
    EXPECT_EQ(sample->codec, "mpeg4");
    EXPECT_EQ(list_dir(out.path()), std::vector<std::string>{"clip-sample-0ms.mp4"});
}

TEST(SampleExport, FailuresLeaveNoTemporaryFile) {
    struct Case {
        const char* ffmpeg;  // stand-in script body; empty: no ffmpeg at all
        uint64_t position;
        const char* message;
    };
    // In order: every encoder fails; ffmpeg reports success but writes bytes that are no video;
    // ffmpeg is absent; the position equals the 6000 ms duration. The last row shows that the end
    // itself is already outside the video.
    const Case cases[] = {
        {"exit 1", 0, "FFmpeg could not encode the MP4 sample."},
        {"printf 'not an mp4 at all' ; exit 0", 0,
         "The exported MP4 does not contain a readable video."},
        {"", 0, "The Montaro app is missing its bundled media helper."},
        {"exit 0", 6000, "Choose a timestamp inside the video."},
    };
    for (const auto& c : cases) {
        // Folders are made anew for each row, so a leftover from one case cannot hide or cause a
        // failure in the next.
        TempDir dir;
        const std::string helpers = helpers_with_ffmpeg(dir, c.ffmpeg);
        TempDir out;
        auto sample = export_sample(helpers, six_seconds(), out.path(), c.position);
        ASSERT_FALSE(sample.ok()) << c.message;
        EXPECT_EQ(sample.error(), c.message);
        EXPECT_TRUE(list_dir(out.path()).empty()) << c.message;
    }
}

TEST(SampleExport, FolderAndLockFailures) {
    TempDir out;
    // The export folder has to exist already. The empty listing at the end of the test also shows
    // that it was not created on the way.
    auto missing = export_sample(media_test::media().helpers, six_seconds(), out / "missing", 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not create a temporary file in the export folder.");

    auto no_source = export_sample(media_test::media().helpers, out / "none.mov", out.path(), 0);
    ASSERT_FALSE(no_source.ok());
    EXPECT_EQ(no_source.error(), "Could not open the selected video.");

    {
        // The guard holds the same lock that export_sample needs. The export gives up at once with
        // the busy message instead of waiting, which would never end here because this thread
        // holds the lock.
        auto held = worker();
        ASSERT_TRUE(held.ok());
        auto busy = export_sample(media_test::media().helpers, six_seconds(), out.path(), 0);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error(), "Another media operation is running.");
    }
    EXPECT_TRUE(list_dir(out.path()).empty());
}

}  // namespace
}  // namespace montaro_media
