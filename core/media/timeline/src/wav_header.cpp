// The channel count of a plain PCM WAVE file read from its chunks, so that the usual audio file
// of a track costs no ffprobe run. Every rule below keeps to the files whose count ffprobe reports
// straight from the "fmt " chunk; anything else is left to ffprobe.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "montaro/base/fd.h"
#include "montaro/media/timeline/segment.h"

namespace montaro_media::timeline {
namespace {

constexpr size_t kMostChunks = 256;
constexpr uint32_t kMostChannels = 64;
// ffmpeg looks at the start of a 16-bit PCM stream for a compressed stream in disguise (S/PDIF
// bursts, DTS as on DTS audio CDs) and then reports that codec's channels: its first packets.
constexpr uint64_t kLookedAtSamples = 128 * 1024;
constexpr uint64_t kBroadcastExtension = 602;  // the bytes ffmpeg reads of a "bext" chunk

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}

uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool is(const unsigned char* p, std::string_view id) {
    return std::memcmp(p, id.data(), 4) == 0;
}

// Reads that never go past the end of the file as it was when opened.
class FileBytes {
  public:
    FileBytes(int file, uint64_t size) : file_(file), size_(size) {}

    uint64_t size() const { return size_; }

    bool read(uint64_t at, std::span<unsigned char> out) const {
        if (at > size_ || out.size() > size_ - at) return false;
        return montaro::read_exact_at(file_, at, out);
    }

  private:
    int file_;
    uint64_t size_;
};

struct PcmFormat {
    uint32_t channels = 0;
    bool s16 = false;  // 16-bit integers: the samples ffmpeg looks into
};

// The tail of the KSDATAFORMAT_SUBTYPE GUIDs after their 32-bit format tag.
constexpr std::array<unsigned char, 12> kSubtypeTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A "fmt " chunk of integer or float PCM with consistent fields; nullopt for any other codec.
std::optional<PcmFormat> pcm_format(std::span<const unsigned char> fmt) {
    if (fmt.size() < 16) return std::nullopt;
    const unsigned char* p = fmt.data();
    uint32_t tag = le16(p);
    const uint32_t channels = le16(p + 2);
    const uint32_t rate = le32(p + 4);
    const uint32_t block_align = le16(p + 12);
    const uint32_t bits = le16(p + 14);
    if (channels == 0 || channels > kMostChannels || rate == 0) return std::nullopt;
    if (tag == 0xFFFE) {
        if (fmt.size() < 40 || le16(p + 16) < 22) return std::nullopt;
        const uint32_t valid_bits = le16(p + 18);
        const uint32_t mask = le32(p + 20);
        if (valid_bits != 0 && valid_bits != bits) return std::nullopt;
        if (mask != 0 && static_cast<uint32_t>(std::popcount(mask)) != channels) {
            return std::nullopt;
        }
        if (!std::equal(kSubtypeTail.begin(), kSubtypeTail.end(), p + 28)) return std::nullopt;
        tag = le32(p + 24);
    }
    const bool integer = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = tag == 3 && (bits == 32 || bits == 64);
    if (!integer && !floating) return std::nullopt;
    if (block_align != channels * bits / 8) return std::nullopt;
    return PcmFormat{channels, tag == 1 && bits == 16};
}

// Whether the samples hold a sync word by which ffmpeg may take them for S/PDIF or DTS: twice,
// as ffmpeg takes neither for a single one.
bool looks_compressed(std::span<const unsigned char> samples) {
    static constexpr std::array<std::array<unsigned char, 4>, 5> kSyncWords = {{
        {0x72, 0xF8, 0x1F, 0x4E},  // S/PDIF burst preamble
        {0x7F, 0xFE, 0x80, 0x01},  // DTS, and its byte-swapped and 14-bit forms
        {0xFE, 0x7F, 0x01, 0x80},
        {0x1F, 0xFF, 0xE8, 0x00},
        {0xFF, 0x1F, 0x00, 0xE8},
    }};
    for (const auto& word : kSyncWords) {
        auto found = std::search(samples.begin(), samples.end(), word.begin(), word.end());
        if (found == samples.end()) continue;
        if (std::search(found + 1, samples.end(), word.begin(), word.end()) != samples.end()) {
            return true;
        }
    }
    return false;
}

// Whether ffmpeg's probe takes the file for an ACT recording, a WAVE header over other data.
bool looks_like_act(const FileBytes& bytes) {
    std::array<unsigned char, 512> start;
    if (!bytes.read(0, start) || le32(start.data() + 16) != 16 || start[256] != 0x84) return false;
    auto zero = [&](size_t from, size_t to) {
        return std::all_of(start.begin() + from, start.begin() + to, [](auto b) { return b == 0; });
    };
    return zero(44, 256) && zero(264, 512);
}

}  // namespace

std::optional<uint32_t> wav_header_channels(int file) {
    struct stat st;
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    const FileBytes bytes(file, static_cast<uint64_t>(st.st_size));

    unsigned char head[12];
    if (!bytes.read(0, head) || !is(head + 8, "WAVE")) return std::nullopt;
    const bool rf64 = is(head, "RF64");
    if (!rf64 && !is(head, "RIFF")) return std::nullopt;
    if (looks_like_act(bytes)) return std::nullopt;

    uint64_t at = 12;
    uint64_t rf64_data = 0;
    if (rf64) {
        // The 64-bit sizes come first, in a "ds64" chunk of at least 24 bytes.
        unsigned char ds64[8 + 24];
        if (!bytes.read(at, ds64) || !is(ds64, "ds64")) return std::nullopt;
        const uint64_t length = le32(ds64 + 4);
        rf64_data = le64(ds64 + 16);
        if (length < 24 || rf64_data > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        if (length > bytes.size() - at - 8) return std::nullopt;
        at += 8 + length + (length & 1);
    }

    std::optional<PcmFormat> format;
    uint64_t data_at = 0;
    uint64_t data_length = 0;
    bool data = false;
    size_t chunks = 0;
    // Every chunk lies inside the file: ffmpeg also reads those after the samples.
    for (; at < bytes.size() && bytes.size() - at >= 8; ++chunks) {
        if (chunks == kMostChunks) return std::nullopt;
        unsigned char header[8];
        if (!bytes.read(at, header)) return std::nullopt;
        const uint64_t body = at + 8;
        const bool samples = is(header, "data");
        const uint64_t length = rf64 && samples ? rf64_data : le32(header + 4);
        if (length > bytes.size() - body) return std::nullopt;
        if (is(header, "fmt ")) {
            if (!format) {  // ffmpeg reads the first one only
                std::vector<unsigned char> fmt(static_cast<size_t>(std::min<uint64_t>(length, 64)));
                if (!bytes.read(body, fmt)) return std::nullopt;
                format = pcm_format(fmt);
                if (!format) return std::nullopt;
            }
        } else if (samples) {
            if (!format || data || length == 0) return std::nullopt;
            data = true;
            data_at = body;
            data_length = length;
        } else if (is(header, "XMA2") || is(header, "SMV0")) {
            return std::nullopt;
        } else if (is(header, "bext") && length < kBroadcastExtension) {
            return std::nullopt;
        } else if (is(header, "LIST") && length < 4) {
            return std::nullopt;
        }
        at = body + length + (length & 1);
    }
    if (!format || !data) return std::nullopt;

    if (format->s16) {
        std::vector<unsigned char> start(
            static_cast<size_t>(std::min(data_length, kLookedAtSamples)));
        if (!bytes.read(data_at, start) || looks_compressed(start)) return std::nullopt;
    }
    return format->channels;
}

}  // namespace montaro_media::timeline
