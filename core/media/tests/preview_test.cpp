/*
 * Checks the still pictures that preview() returns, against real clips and against shell scripts
 * standing in for ffmpeg. The clips and the folder of working helpers come from
 * media_test::media(), while each failing helper lives in a temporary folder passed in its place.
 * Errors are compared as whole strings, so a changed message has to be changed here too.
 */
#include "montaro/media/preview.h"

#include <gtest/gtest.h>

#include "montaro/media/probe.h"
#include "test_media.h"

namespace {

using namespace montaro_media;
using media_test::TempDir;

struct PngSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Width and height from the IHDR chunk; zeros when the bytes are no PNG.
PngSize png_size(const std::vector<uint8_t>& png) {
    static constexpr uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature takes 8 bytes and the chunk's length and type 4 each, so width starts at 16
    // and height at 20. Testing the size first keeps those reads in bounds.
    if (png.size() < 24 || !std::equal(std::begin(sig), std::end(sig), png.begin())) return {};
    auto be = [&](size_t at) {
        return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
               (uint32_t{png[at + 2]} << 8) | png[at + 3];
    };
    return {be(16), be(20)};
}

// A 9:16 picture 540 high would be 303.75 wide, hence the 304 in the last case.
TEST(Preview, FramesFitTheBoxWithoutEnlarging) {
    const auto& m = media_test::media();
    struct Case {
        std::string path;
        uint64_t at;
        uint32_t width, height;
    };
    const Case cases[] = {
        {m.landscape, 0, 320, 180}, {m.landscape, 1000, 320, 180}, {m.portrait, 500, 180, 320},
        {m.uhd, 500, 960, 540},     {m.uhd_portrait, 0, 304, 540},
    };
    for (const auto& c : cases) {
        auto png = preview(m.helpers, c.path, c.at);
        ASSERT_TRUE(png.ok()) << c.path << ": " << png.error();
        const auto size = png_size(*png);
        EXPECT_EQ(size.width, c.width) << c.path;
        EXPECT_EQ(size.height, c.height) << c.path;
        EXPECT_LE(png->size(), 3145728u);
    }
}

TEST(Preview, PositionsAtAndPastTheEnd) {
    const auto& m = media_test::media();
    auto meta = inspect(m.helpers, m.landscape);
    ASSERT_TRUE(meta.ok());
    const std::string inside = "Choose a timestamp inside the video.";
    // The duration itself is already outside: positions run from 0 to duration_ms - 1.
    EXPECT_EQ(preview(m.helpers, m.landscape, meta->duration_ms).error(), inside);
    EXPECT_EQ(preview(m.helpers, m.landscape, UINT64_MAX).error(), inside);
    auto last = preview(m.helpers, m.landscape, meta->duration_ms - 1);
    // The final frame may begin before the last millisecond, so either a picture or this one error
    // is right.
    if (!last.ok()) {
        EXPECT_EQ(last.error(), "No video frame exists at or after this timestamp.");
    }
    // The container runs on with sound after the last picture.
    EXPECT_EQ(preview(m.helpers, m.late, 1500).error(),
              "No video frame exists at or after this timestamp.");
}

TEST(Preview, BadInputsAndHelpers) {
    const auto& m = media_test::media();
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {m.text_mp4, "Could not read metadata from the selected video."},
        {m.truncated, "Could not read metadata from the selected video."},
        {m.garbage, "Could not read metadata from the selected video."},
        {m.audio_only, "No video stream was found."},
        {m.dir, "Select a regular local video file."},
        {dir / "missing.mp4", "Could not open the selected video."},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(preview(m.helpers, path, 0).error(), want) << path;
    }
    EXPECT_EQ(preview(m.no_helpers, m.landscape, 0).error(),
              "The Montaro app is missing its bundled media helper.");

    // ffprobe present, ffmpeg missing or misbehaving.
    TempDir helpers;
    media_test::fs::create_symlink("/usr/bin/ffprobe", helpers / "ffprobe");
    EXPECT_EQ(preview(helpers.path(), m.landscape, 0).error(),
              "The Montaro app is missing its bundled media helper.");
    // ffprobe stays the real one, so each run gets past probing and the answer depends on the
    // ffmpeg script alone.
    auto with = [&](std::string_view body) {
        std::error_code ec;
        media_test::fs::remove(helpers / "ffmpeg", ec);
        media_test::write_script(helpers / "ffmpeg", body);
        return preview(helpers.path(), m.landscape, 0);
    };
    EXPECT_EQ(with("exit 1").error(), "Could not decode a frame at this timestamp.");
    // The limit is 3 x 1048576 = 3145728 bytes. One byte more is refused, while exactly that many
    // pass below, even though zeros are no PNG.
    EXPECT_EQ(with("exec head -c 3145729 /dev/zero").error(),
              "The media operation exceeded its output limit.");
    EXPECT_EQ(with("exit 0").error(), "No video frame exists at or after this timestamp.");
    auto exact = with("exec head -c 3145728 /dev/zero");
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), 3145728u);
}

}  // namespace
