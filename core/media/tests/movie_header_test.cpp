/*
 * Tests the direct reader of movie headers against the full probe. The first test generates small
 * files with ffmpeg and demands the same duration and codec from both. The second damages a good
 * file byte by byte, or builds boxes by hand, and demands no answer at all, which leaves such
 * files to the probe. The last checks that reading does not move the file offset.
 */
#include "montaro/media/movie_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "montaro/media/probe.h"
#include "test_media.h"

namespace {

using namespace montaro_media;
using media_test::media;
using media_test::TempDir;

Fd open_read(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool make(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    return media_test::run("/usr/bin/ffmpeg", all);
}

// Finds out by encoding a fifth of a second of test picture, since an ffmpeg build may lack the
// encoder.
bool have_encoder(const std::string& name) {
    TempDir dir;
    return make({"-f", "lavfi", "-i", "testsrc2=s=64x64:r=5:d=0.2", "-c:v", name, dir / "x.mp4"});
}

// Files as our helpers write them: the reader must answer exactly what the probe answers.
TEST(MovieHeader, AnswersWhatTheProbeAnswers) {
    TempDir dir;
    const std::string video = "testsrc2=s=320x180:r=";
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset",  "ultrafast",
                                           "-bf",  "0",       "-pix_fmt", "yuv420p"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A case with needs_x265 set is skipped where the local ffmpeg cannot encode with libx265.
    struct Case {
        std::string name;
        std::vector<std::string> args;  // the output file is added
        std::string codec;
        bool needs_x265 = false;
    };
    const std::vector<std::string> pcm = {"-c:a", "pcm_s16le", "-f", "mov"};
    // The lengths are chosen to disagree with the frame grid in places: 0.517 s at 30 fps is 15.51
    // frames, and 1.234 s at 30000/1001 fps is about 36.98, so rounding differences between reader
    // and probe would show.
    const std::vector<Case> cases = {
        {"mov h264 pcm 30 fps",
         with({"-f", "lavfi", "-i", video + "30:d=1.3", "-f", "lavfi", "-i", "sine=d=1.3"},
              with(x264, pcm)),
         "h264"},
        {"mov h264 pcm 25 fps",
         with({"-f", "lavfi", "-i", video + "25:d=2", "-f", "lavfi", "-i", "sine=d=2"},
              with(x264, pcm)),
         "h264"},
        {"mov h264 pcm 29.97 fps, off-grid length",
         with({"-f", "lavfi", "-i", video + "30000/1001:d=1.234", "-f", "lavfi", "-i",
               "sine=d=1.234", "-t", "1.234"},
              with(x264, pcm)),
         "h264"},
        {"mov h264 cut with -t",
         with({"-f", "lavfi", "-i", video + "30:d=3", "-t", "0.517"},
              with(x264, {"-an", "-f", "mov"})),
         "h264"},
        {"mp4 h264 aac, index at the end",
         with({"-f", "lavfi", "-i", video + "30:d=1.5", "-f", "lavfi", "-i", "sine=d=1.5"},
              with(x264, {"-c:a", "aac", "-f", "mp4"})),
         "h264"},
        {"mp4 h264 aac, index first",
         with({"-f", "lavfi", "-i", video + "30:d=1.5", "-f", "lavfi", "-i", "sine=d=1.5"},
              with(x264, {"-c:a", "aac", "-movflags", "+faststart", "-f", "mp4"})),
         "h264"},
        {"mp4 h264 with reordered frames",
         {"-f", "lavfi", "-i", video + "30:d=1", "-c:v", "libx264", "-preset", "medium", "-pix_fmt",
          "yuv420p", "-f", "mp4"},
         "h264"},
        {"mp4 sound track before the picture",
         {"-f",   "lavfi",   "-i",      video + "30:d=1",
          "-f",   "lavfi",   "-i",      "sine=d=1",
          "-map", "1:a",     "-map",    "0:v",
          "-c:v", "libx264", "-preset", "ultrafast",
          "-c:a", "aac",     "-f",      "mp4"},
         "h264"},
        {"mov hevc",
         with({"-f", "lavfi", "-i", video + "30:d=1"},
              {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-tag:v", "hvc1", "-f", "mov"}),
         "hevc", true},
        {"mp4 hevc",
         with({"-f", "lavfi", "-i", video + "24:d=1"},
              {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-tag:v", "hvc1", "-f", "mp4"}),
         "hevc", true},
    };
    const bool x265 = have_encoder("libx265");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.needs_x265 && !x265) continue;
        // The name has no extension, so ffmpeg cannot guess the container from it; that is why
        // each case passes "-f".
        const std::string path = dir / ("case" + std::to_string(i));
        ASSERT_TRUE(make(with(c.args, {path}))) << c.name;
        const Fd file = open_read(path);
        // Probe and reader get the same descriptor, one after the other.
        const auto probed = probe(media().helpers, file);
        ASSERT_TRUE(probed.ok()) << c.name << ": " << probed.error();
        const auto read = read_movie_video(file);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(read->duration_ms, probed->duration_ms) << c.name;
        EXPECT_EQ(read->codec, probed->video_codec) << c.name;
        // Comparing with the expected codec as well catches reader and probe agreeing on a wrong
        // answer.
        EXPECT_EQ(read->codec, c.codec) << c.name;
    }
}

// ---- Damaged and unfamiliar files ------------------------------------------------------------

void put32(std::string& bytes, size_t at, uint32_t v) {
    // Box fields are big-endian: 1000 is stored as 00 00 03 e8. The four bytes must already exist,
    // as nothing is appended.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void put64(std::string& bytes, size_t at, uint64_t v) {
    put32(bytes, at, static_cast<uint32_t>(v >> 32));
    put32(bytes, at + 4, static_cast<uint32_t>(v));
}

std::string box(std::string_view type, const std::string& body) {
    std::string b(4, '\0');
    // The size counts its own four bytes and the type, so an empty box has size 8.
    put32(b, 0, static_cast<uint32_t>(8 + body.size()));
    return b + std::string(type) + body;
}

// The position of a box's type (its size lies four bytes before); fails the test when absent.
size_t type_at(const std::string& bytes, std::string_view type) {
    // Finds the first occurrence of the four letters without walking the boxes, so the letters
    // must not turn up earlier in other data.
    const size_t at = bytes.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at == std::string::npos ? 0 : at;
}

TEST(MovieHeader, DamagedOrUnfamiliarFilesAreLeftToTheProbe) {
    TempDir dir;
    // One small file with its index first, so every box named below is found in the index.
    const std::string good = dir / "good.mp4";
    ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-f", "lavfi", "-i",
                      "sine=d=1", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-c:a",
                      "aac", "-movflags", "+faststart", good}));
    const std::string bytes = media_test::read_file(good);
    // The undamaged file must be accepted, or the refusals below would prove nothing.
    ASSERT_TRUE(read_movie_video(open_read(good)).has_value());
    // Without faststart the index is written last, so cutting bytes off the end removes or
    // shortens it.
    const std::string tail_index = dir / "tail.mov";
    ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-c:v", "libx264",
                      "-preset", "ultrafast", "-f", "mov", tail_index}));
    const std::string tail_bytes = media_test::read_file(tail_index);
    const std::string mpeg4 = dir / "mpeg4.mov";
    ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=1", "-c:v", "mpeg4", mpeg4}));
    // Four bytes of version and flags and eight of dates come before the time scale, here 1000.
    // The explicit length of 4 is needed because the literal starts with zero bytes, where a plain
    // C string would end.
    const std::string mvhd = box(
        "mvhd", std::string(4 + 8, '\0') + std::string("\0\0\x03\xe8", 4) + std::string(80, '\0'));

    struct Case {
        const char* name;
        std::function<std::string()> make;
    };
    // `bytes` with the 32-bit value `offset` bytes from the type of the box `type` replaced.
    const auto patched = [&bytes](std::string_view type, long offset, uint32_t value) {
        return [&bytes, type, offset, value] {
            std::string b = bytes;
            // Offset -4 is the box's size. Offset 16 in mdhd and mvhd is the time scale: four
            // bytes of type, four of version and flags, and eight of dates come before it.
            put32(b, static_cast<size_t>(static_cast<long>(type_at(b, type)) + offset), value);
            return b;
        };
    };
    // Two sizes have a special meaning in this format: 0 runs to the end of the file, and 1 says
    // that a 64-bit size follows the type. Patching 1 into moov therefore makes the first eight
    // bytes of its content count as the size, a huge number.
    const std::vector<Case> cases = {
        {"empty file", [] { return std::string(); }},
        {"truncated before its index", [&] { return tail_bytes.substr(0, tail_bytes.size() / 2); }},
        {"index cut short", [&] { return tail_bytes.substr(0, tail_bytes.size() - 40); }},
        {"index box past the end", patched("moov", -4, static_cast<uint32_t>(bytes.size()))},
        {"child box past its parent", patched("mdhd", -4, 0x10000)},
        {"child box shorter than its header", patched("hdlr", -4, 3)},
        {"type box up to the end of the file", patched("ftyp", -4, 0)},
        {"media header up to the end of its parent", patched("mdhd", -4, 0)},
        {"64-bit size smaller than its header",
         [&] {
             // Widens the moov header from 8 to 16 bytes. The eight new bytes become the size mark
             // 1 and the type, and the old size and type are overwritten by the 64-bit size. That
             // size is 8, less than the 16 bytes of the header itself.
             const size_t at = type_at(bytes, "moov") - 4;
             std::string b = bytes.substr(0, at) + std::string(8, '\0') + bytes.substr(at);
             put32(b, at, 1);
             std::copy_n("moov", 4, b.begin() + static_cast<long>(at) + 4);
             put64(b, at + 8, 8);
             return b;
         }},
        {"64-bit size far past the end", patched("moov", -4, 1)},
        {"zero media time scale", patched("mdhd", 16, 0)},
        {"zero movie time scale", patched("mvhd", 16, 0)},
        {"unknown header version",
         [&] {
             std::string b = bytes;
             // The byte right after the type is the version; the format defines 0 and 1 for this
             // box.
             b[type_at(b, "mdhd") + 4] = 2;
             return b;
         }},
        {"no index",
         [&] {
             std::string b = bytes;
             // Only the type changes, so the box sizes still add up and the index merely counts as
             // free space.
             std::copy_n("free", 4, b.begin() + static_cast<long>(type_at(b, "moov")));
             return b;
         }},
        {"two indexes", [&] { return bytes + box("moov", mvhd); }},
        {"fragments", [&] { return bytes + box("moof", ""); }},
        {"no type box first", [&] { return box("free", "") + bytes; }},
        {"sound only", [&] { return media_test::read_file(media().audio_only); }},
        {"another codec", [&] { return media_test::read_file(mpeg4); }},
        {"Matroska", [&] { return media_test::read_file(media().late); }},
        {"garbage", [&] { return media_test::read_file(media().garbage); }},
        {"deep nesting",
         [&] {
             // Each round wraps the previous box in another trak, 2000 levels at eight bytes each.
             // The innermost one holds a video handler, so a reader that followed every level
             // would find something.
             std::string nested = box("mdia", box("hdlr", std::string(8, '\0') + "vide"));
             for (int i = 0; i < 2000; ++i) nested = box("trak", nested);
             return box("ftyp", "isom") + box("moov", mvhd + nested);
         }},
        {"many top-level boxes",
         [&] {
             std::string b = box("ftyp", "isom");
             for (int i = 0; i < 5000; ++i) b += box("free", "");
             // The real index follows unchanged after the 5000 empty boxes.
             return b + bytes.substr(type_at(bytes, "moov") - 4);
         }},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "damaged";
        media_test::write_file(path, c.make());
        // EXPECT rather than ASSERT, so one accepted file does not hide the cases after it.
        EXPECT_FALSE(read_movie_video(open_read(path)).has_value()) << c.name;
    }

    // An index larger than any header of ours is not read, even where the file holds it.
    const std::string huge = dir / "huge.mp4";
    {
        std::string head = box("ftyp", "isom");
        const size_t at = head.size();
        head += std::string(16, '\0');
        put32(head, at, 1);
        std::copy_n("moov", 4, head.begin() + static_cast<long>(at) + 4);
        // The size is 65 MiB of content plus the 16-byte header. The truncate below extends the
        // file to exactly that length with a hole, so the box does not run past the end and the
        // refusal must come from its size.
        put64(head, at + 8, (65ull << 20) + 16);
        media_test::write_file(huge, head);
        ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(head.size() + (65ull << 20))), 0);
    }
    EXPECT_FALSE(read_movie_video(open_read(huge)).has_value());
    EXPECT_FALSE(read_movie_video(Fd()).has_value());
    // A directory can be opened read-only, so this passes a valid descriptor that is not a regular
    // file.
    EXPECT_FALSE(read_movie_video(open_read(dir.path())).has_value());
}

// The reader leaves the descriptor's offset where it was: the probe after it reads from the
// start.
TEST(MovieHeader, LeavesTheFileOffsetAlone) {
    const Fd file = open_read(media().landscape);
    // An offset other than 0 is needed, or a reader that rewinds to the start would pass
    // unnoticed.
    ASSERT_EQ(::lseek(file.get(), 100, SEEK_SET), 100);
    ASSERT_TRUE(read_movie_video(file).has_value());
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 100);
}

}  // namespace
