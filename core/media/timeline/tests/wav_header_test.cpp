// The channel count read from a WAVE file's header against ffprobe's answer for the same file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "media_fixture.h"
#include "montaro/media/runner.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

using testing_media::fresh_folder;
using testing_media::media;
using testing_media::probe_flat;

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void put_le32(std::string& bytes, size_t at, uint32_t value) {
    // Lowest byte first, as RIFF sizes are stored. The four bytes must already exist; the string
    // is not extended.
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The offset of the first "fmt " chunk's body.
size_t fmt_body(const std::string& bytes) {
    const size_t at = bytes.find("fmt ");
    EXPECT_NE(at, std::string::npos);
    // Skips the four-byte name and four-byte size. The size is therefore at the result minus 4,
    // the channel count at plus 2 and, in the extensible form, the channel mask at plus 20.
    return at + 8;
}

// An ffmpeg argument list that writes `path` from `made`.
std::vector<std::string> with_output(const std::vector<std::string>& made,
                                     const std::string& path) {
    // ffmpeg applies options to the file that follows them, so the output path has to be added
    // last, after the case's own arguments.
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
    args.insert(args.end(), made.begin(), made.end());
    args.push_back(path);
    return args;
}

// `answered` decides which half of the checks a case goes through. `damage` is a plain function
// pointer, so its lambdas can't capture anything.
struct WavCase {
    std::string name;
    std::vector<std::string> made;  // ffmpeg arguments before the output path
    bool answered;                  // read from the header, without ffprobe
    void (*damage)(std::string&);   // applied to the written bytes, or nullptr
};

TEST(WavHeaderChannels, SameCountAsFfprobeOrLeftToIt) {
    const std::string folder = fresh_folder("wav");
    // An empty folder used in place of the helpers: a count obtained with it can only come from
    // the header, because falling back to ffprobe must fail.
    const std::string no_helpers = folder + "/no-helpers";
    std::filesystem::create_directory(no_helpers);
    // Six-channel AC-3 in S/PDIF bursts, stored as 16-bit stereo PCM samples: ffprobe finds the
    // AC-3 stream and its six channels, the header says two.
    const std::string spdif = folder + "/ac3.spdif";
    const auto sine = [](std::vector<std::string> rest) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=440:d=1:r=48000"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    // This file has to exist before the loop, since the case that copies it into a WAVE file reads
    // it as input.
    testing_media::run_ffmpeg(with_output(sine({"-ac", "6", "-c:a", "ac3", "-f", "spdif"}), spdif));
    // Undamaged PCM and float files must be answered. Most of the others break one rule each:
    // cutting at byte 30 ends inside the format chunk, a count of 3 does not divide the 4-byte
    // blocks of 16-bit stereo, and mask 0x3 names two channels where the header says six.
    const WavCase cases[] = {
        {"mono", sine({"-ac", "1"}), true, nullptr},
        {"stereo", sine({"-ac", "2"}), true, nullptr},
        {"six", sine({"-ac", "6"}), true, nullptr},  // WAVE_FORMAT_EXTENSIBLE with a channel mask
        {"unsigned 8-bit", sine({"-ac", "1", "-c:a", "pcm_u8"}), true, nullptr},
        {"24-bit", sine({"-ac", "2", "-c:a", "pcm_s24le"}), true, nullptr},
        {"float, eight", sine({"-ac", "8", "-c:a", "pcm_f32le"}), true, nullptr},
        {"rf64", sine({"-ac", "2", "-rf64", "always"}), true, nullptr},
        {"rf64 float, six", sine({"-ac", "6", "-c:a", "pcm_f64le", "-rf64", "always"}), true,
         nullptr},
        {"a-law is another codec", sine({"-ac", "1", "-c:a", "pcm_alaw"}), false, nullptr},
        {"adpcm is another codec", sine({"-ac", "2", "-c:a", "adpcm_ms"}), false, nullptr},
        {"not a wave file", sine({"-ac", "2", "-c:a", "aac", "-f", "adts"}), false, nullptr},
        {"truncated in the header", sine({"-ac", "2"}), false,
         [](std::string& b) { b.resize(30); }},
        {"truncated samples", sine({"-ac", "2"}), false,
         [](std::string& b) { b.resize(b.size() / 2); }},
        {"fmt chunk past the end", sine({"-ac", "2"}), false,
         [](std::string& b) { put_le32(b, fmt_body(b) - 4, 0x7FFFFFF0); }},
        {"zero channels", sine({"-ac", "2"}), false,
         [](std::string& b) { b[fmt_body(b) + 2] = 0; }},
        {"block size not of the channels", sine({"-ac", "2"}), false,
         [](std::string& b) { b[fmt_body(b) + 2] = 3; }},
        {"mask of other channels", sine({"-ac", "6"}), false,
         [](std::string& b) { put_le32(b, fmt_body(b) + 20, 0x3); }},
        {"no data chunk", sine({"-ac", "2"}), false,
         [](std::string& b) {
             const size_t at = b.rfind("data");
             // The replacement has the same length, so every other size and offset in the file
             // remains right and only the chunk's name is wrong.
             b.replace(at, 4, "junk");
         }},
        {"one dts sync word is sound", sine({"-ac", "2"}), true,
         [](std::string& b) {
             // Eight of the 1008 bytes are the chunk's name and size, so the word lands 1000 bytes
             // into the samples. Alone it may be chance, and the header still counts.
             b.replace(b.rfind("data") + 1008, 4, std::string("\x7F\xFE\x80\x01", 4));
         }},
        {"dts in disguise", sine({"-ac", "2"}), false,
         [](std::string& b) {
             // Two marks 2048 bytes apart are enough to refuse. The explicit length 4 is needed
             // because the text contains a zero byte, where a C string would end.
             for (size_t at : {1008, 3056}) {
                 b.replace(b.rfind("data") + at, 4, std::string("\xFF\x1F\x00\xE8", 4));
             }
         }},
        {"ac-3 in s/pdif",
         {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", spdif, "-c:a", "copy", "-f", "wav"},
         false,
         nullptr},
        {"taken for an act recording", sine({"-ac", "1", "-fflags", "+bitexact"}), false,
         [](std::string& b) {
             // The bit-exact flag keeps ffmpeg from adding a metadata chunk, so the samples begin
             // at byte 44 and the header before them stays intact.
             std::fill(b.begin() + 44, b.begin() + 512, '\0');
             b[256] = '\x84';
         }},
        {"s/pdif in disguise", sine({"-ac", "2"}), false,
         [](std::string& b) {
             // The marks are 6144 bytes apart here, the size of 1536 stereo samples of 16 bits.
             for (size_t at : {1008, 7152}) {
                 b.replace(b.rfind("data") + at, 4, std::string("\x72\xF8\x1F\x4E", 4));
             }
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + std::to_string(index++) + ".wav";
        testing_media::run_ffmpeg(with_output(c.made, path));
        if (c.damage) {
            std::string bytes = bytes_of(path);
            c.damage(bytes);
            write_bytes(path, bytes);
        }
        auto file = open_source(path);
        ASSERT_TRUE(file.ok()) << file.error();
        // An odd starting position shows what each reader does with it: the header reader must
        // leave it at 7, while `source_audio_channels` must end at 0. The check for 7 therefore
        // has to come before the calls to the latter.
        ASSERT_EQ(::lseek(file->get(), 7, SEEK_SET), 7);

        const std::optional<uint32_t> header = wav_header_channels(file->get());
        EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 7) << "the position is left alone";
        auto probed = source_audio_channels(media().helpers, file->get());
        auto without_ffprobe = source_audio_channels(no_helpers, file->get());
        if (c.answered) {
            ASSERT_TRUE(header.has_value());
            // ffprobe's own answer is the reference, so the expected counts are not repeated in
            // the table.
            const std::string channels = probe_flat(path)["streams.stream.0.channels"];
            EXPECT_EQ(std::to_string(*header), channels);
            ASSERT_TRUE(probed.ok()) << probed.error();
            EXPECT_EQ(*probed, header);
            ASSERT_TRUE(without_ffprobe.ok()) << without_ffprobe.error();
            EXPECT_EQ(*without_ffprobe, header);
        } else {
            // Selected by its name, so renaming the case would silently drop this check. It shows
            // why refusing matters: the header says 2, while the stream inside has 6 channels.
            if (c.name == "ac-3 in s/pdif") {
                ASSERT_TRUE(probed.ok()) << probed.error();
                EXPECT_EQ(*probed, 6u) << "ffprobe's count of the AC-3 stream";
            }
            EXPECT_EQ(header, std::nullopt);
            // Without a helper the call has to fail; returning the doubtful header count instead
            // would be caught here.
            EXPECT_FALSE(without_ffprobe.ok()) << "ffprobe was asked";
        }
        EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
    }
}

}  // namespace
}  // namespace montaro_media::timeline
