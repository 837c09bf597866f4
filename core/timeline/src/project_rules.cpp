// The limits every accepted project obeys, and the overlay image check.

#include <array>
#include <cstring>

#include "montaro/timeline/project.h"
#include "montaro/timeline/text.h"

namespace montaro_timeline {
namespace {

// 24 hours in milliseconds: 24 * 60 * 60 * 1000.
constexpr uint64_t kDayMs = 86'400'000;
// Counts base64 characters, not image bytes: 524,288 characters decode to at most 393,216 bytes.
constexpr size_t kMaxPngText = 524'288;
constexpr uint32_t kMaxPngSide = 2'048;

constexpr const char* kImageMessage = "Invalid overlay image.";
constexpr const char* kMediaMessage = "The project contains an invalid media reference.";
constexpr const char* kVolumeMessage = "Audio volume must be between 0 and 500%.";

// ---- Base64 --------------------------------------------------------------------------------

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    // 0xFF marks a character outside the alphabet, including the padding sign. Valid entries are 0
    // to 63.
    for (auto& v : t) v = 0xFF;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// 1 for a character of the alphabet, else 0. Written without branches on bytes so that the
// compiler checks many characters per instruction: overlay images are scanned on every read.
inline uint8_t in_alphabet(uint8_t c) {
    // The subtraction wraps in eight bits, so one comparison covers both ends of a range: Z gives
    // 25 and passes, while @, just before A, gives 255 and fails.
    return static_cast<uint8_t>(static_cast<uint8_t>(c - 'A') < 26) |
           static_cast<uint8_t>(static_cast<uint8_t>(c - 'a') < 26) |
           static_cast<uint8_t>(static_cast<uint8_t>(c - '0') < 10) |
           static_cast<uint8_t>(c == '+') | static_cast<uint8_t>(c == '/');
}

// Wider vectors where the processor has them; the check runs over every image on every read.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
bool all_in_alphabet(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint8_t bad = 0;
        // The XOR turns 1 for a good character into 0, so bad stays 0 until some character is
        // outside the alphabet. Testing it once per block keeps the inner loop free of exits.
        for (size_t j = 0; j < 64; ++j) bad |= in_alphabet(p[i + j]) ^ 1;
        if (bad) return false;
    }
    for (; i < n; ++i) {
        if (!in_alphabet(p[i])) return false;
    }
    return true;
}

// Checks that the text is base64 exactly as a standard encoder writes it and gives the size of
// the decoded bytes.
bool canonical_base64(std::string_view s, size_t& decoded_size) {
    const size_t n = s.size();
    // Empty text passes with a decoded size of 0; both callers then reject it for being shorter
    // than a PNG header.
    if (n % 4 != 0) return false;
    size_t pads = 0;
    // A nonempty length divisible by four is at least 4, so reading s[n - 2] is within the text.
    // At most two signs count as padding; a third stays in the data part and fails the alphabet
    // test.
    if (n > 0 && s[n - 1] == '=') pads = (s[n - 2] == '=') ? 2 : 1;
    const size_t data = n - pads;
    if (!all_in_alphabet(reinterpret_cast<const unsigned char*>(s.data()), data)) return false;
    // The bits of the last character that fall beyond the final byte must be zero.
    if (pads == 2 && (kDecode[static_cast<unsigned char>(s[data - 1])] & 0x0F) != 0) return false;
    // One pad means 18 bits for two bytes, leaving two spare bits; two pads mean 12 bits for one
    // byte, leaving four. "QQ==" passes since Q is 16, with its low four bits zero, but "QR=="
    // fails since R is 17.
    if (pads == 1 && (kDecode[static_cast<unsigned char>(s[data - 1])] & 0x03) != 0) return false;
    // Each four characters give three bytes, less one per pad: "QQ==" gives 4 / 4 * 3 - 2 = 1.
    decoded_size = n / 4 * 3 - pads;
    return true;
}

// Decodes the first `decoded_size` bytes of a text that canonical_base64 accepted.
void decode_base64(std::string_view s, size_t decoded_size, uint8_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // The requested size controls how much is read, so asking for 24 bytes uses eight groups, or
    // 32 characters, however long the image is.
    const size_t full = decoded_size / 3;
    for (size_t g = 0; g < full; ++g, p += 4, out += 3) {
        // Joins four 6-bit values into 24 bits. "TWFu" has the values 19, 22, 5 and 46, which make
        // 0x4D616E, the bytes of "Man".
        const uint32_t v = (uint32_t{kDecode[p[0]]} << 18) | (uint32_t{kDecode[p[1]]} << 12) |
                           (uint32_t{kDecode[p[2]]} << 6) | uint32_t{kDecode[p[3]]};
        out[0] = static_cast<uint8_t>(v >> 16);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
    }
    const size_t rest = decoded_size % 3;
    if (rest > 0) {
        uint32_t v = (uint32_t{kDecode[p[0]]} << 18) | (uint32_t{kDecode[p[1]]} << 12);
        // With one byte left the third character of a fully decoded text is padding, whose table
        // value 0xFF is not a digit, so it is used only when two bytes remain.
        if (rest == 2) v |= uint32_t{kDecode[p[2]]} << 6;
        out[0] = static_cast<uint8_t>(v >> 16);
        if (rest == 2) out[1] = static_cast<uint8_t>(v >> 8);
    }
}

// Covers the 8-byte signature, the chunk length and type of 4 bytes each, and the 4-byte width and
// height.
constexpr size_t kPngHeaderBytes = 24;

// Needs kPngHeaderBytes readable bytes at h. It looks at the signature, the IHDR name and the
// dimensions; the image data and checksums are not examined.
bool png_header_ok(const uint8_t* h) {
    static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(h, kSignature, 8) != 0) return false;
    if (std::memcmp(h + 12, "IHDR", 4) != 0) return false;
    auto be32 = [](const uint8_t* b) {
        // PNG stores numbers with the highest byte first: 00 00 08 00 is 2,048, the largest side
        // allowed. Widening before the shift keeps a high first byte out of the sign bit of an
        // int.
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
               uint32_t{b[3]};
    };
    const uint32_t width = be32(h + 16);
    const uint32_t height = be32(h + 20);
    return width >= 1 && width <= kMaxPngSide && height >= 1 && height <= kMaxPngSide;
}

// The image checks without decoding more than the header.
bool png_text_ok(std::string_view png) {
    // Testing the size first bounds the scan over the characters that follows.
    if (png.size() > kMaxPngText) return false;
    size_t decoded_size = 0;
    if (!canonical_base64(png, decoded_size) || decoded_size < kPngHeaderBytes) return false;
    uint8_t header[kPngHeaderBytes];
    // 24 bytes are exactly the first 32 characters, none of them padding.
    decode_base64(png.substr(0, 32), kPngHeaderBytes, header);
    return png_header_ok(header);
}

// ---- Rules ---------------------------------------------------------------------------------

bool export_name_ok(std::string_view name) {
    // The limit is in bytes, so a name with accented letters holds fewer than 150 characters. The
    // .mp4 ending is added later and is not counted.
    if (name.empty() || name.size() > 150) return false;
    if (text::trim_white_space(name).size() != name.size()) return false;
    if (name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // Plain char may be signed; without the cast, UTF-8 bytes would be negative and fail the c
        // < 0x20 test below.
        const auto c = static_cast<unsigned char>(name[i]);
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
            case 0x7F:
                return false;
            default:
                break;
        }
        if (c < 0x20) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < name.size()) {
            // The second byte is judged together with C2, since 80 to 9F also occur inside
            // ordinary characters: C3 80 is À and stays allowed.
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Requires an absolute path and a name; whether the file exists is not checked here.
bool media_ok(const Source& s) {
    return !s.path.empty() && s.path.front() == '/' && !s.name.empty();
}

bool overlay_placement_ok(const Overlay& o) {
    if (text::is_blank(o.label) || o.label.size() > 800) return false;
    // An overlay lasts at least 1 ms and may end exactly at 24 hours. Its end is not compared with
    // the length of the clips.
    if (o.start_ms >= o.end_ms || o.end_ms > kDayMs) return false;
    if (o.x > 100 || o.y > 100) return false;
    // Position and size are limited separately, so x = 100 with width = 100 passes. A missing
    // height is also accepted.
    if (o.width < 5 || o.width > 100) return false;
    if (o.height && (*o.height < 1 || *o.height > 100)) return false;
    return o.rotation >= -180 && o.rotation <= 180;
}

}  // namespace

// Returns the message for the first broken rule, or nullopt when the project is accepted. The
// counts are tested before the loops, so the image scans run over at most 16 overlays. The
// playhead is not covered; parse_project checks it separately.
std::optional<std::string> Project::validate_project() const {
    if (export_video_bitrate &&
        (*export_video_bitrate < 100'000 || *export_video_bitrate > 80'000'000)) {
        return "Invalid export bitrate.";
    }
    if (export_name && !export_name_ok(*export_name)) return "Enter a valid export filename.";
    if (version != 1 || clips.size() > 128) {
        return "Unsupported project version or too many clips.";
    }
    if (overlays.size() > 16 || markers.size() > 100) {
        return "A project supports up to 16 overlays and 100 markers.";
    }
    for (const Overlay& o : overlays) {
        if (!overlay_placement_ok(o)) return "Invalid overlay image, position or duration.";
        if (!png_text_ok(o.png)) return kImageMessage;
    }
    for (const Marker& m : markers) {
        // The last valid position is 86,399,999, one millisecond before the 24-hour mark.
        if (text::is_blank(m.label) || m.label.size() > 200 || m.position_ms >= kDayMs) {
            return "Invalid timeline marker.";
        }
    }
    size_t imported = 0;
    // Tracks with a source range are not counted as imported. Converting clip sound adds up to one
    // such track per clip, so 128 clips plus 8 imported tracks give the total limit of 136.
    for (const AudioTrack& t : audio_tracks) imported += t.source_range ? 0 : 1;
    if (audio_tracks.size() > 136 || imported > 8) {
        return "A project supports up to eight audio tracks.";
    }
    for (const AudioTrack& t : audio_tracks) {
        if (!media_ok(t.source)) return kMediaMessage;
        if (t.source_range &&
            (t.source_range->duration_ms == 0 || t.source_range->duration_ms > kDayMs)) {
            return "Invalid audio source range.";
        }
        if (t.start_ms > kDayMs - 1) return "Audio start is outside the supported timeline.";
        if (t.volume > 500) return kVolumeMessage;
    }
    uint64_t total = 0;
    for (const Clip& c : clips) {
        // Clamping to 0 prevents unsigned wrap: in = 200 and out = 100 give 0 instead of a huge
        // length, and the 34 ms minimum then rejects the clip.
        const uint64_t length = c.out_ms > c.in_ms ? c.out_ms - c.in_ms : 0;
        if (c.out_ms > c.length_ms || length < 34) {
            return "Trim must keep at least 34 ms within the source.";
        }
        // Unsigned addition that overflows gives a smaller sum, so this must come before the
        // 24-hour test, which a wrapped total could pass.
        if (total + length < total) return "The timeline is too long.";
        total += length;
        if (total > kDayMs) return "The timeline is longer than 24 hours.";
        if (!media_ok(c.source)) return kMediaMessage;
        if (c.audio) {
            if (c.audio->volume > 500) return kVolumeMessage;
            // A record without a source passes here, since parse_project validates once before the
            // conversion removes such records.
            if (c.audio->source && !media_ok(*c.audio->source)) return kMediaMessage;
        }
    }
    return std::nullopt;
}

// Repeats the checks instead of relying on an earlier validate_project, so it also handles an
// overlay changed since then. Unlike png_text_ok it decodes the whole image.
Result<std::vector<uint8_t>> Overlay::png_bytes() const {
    if (png.size() > kMaxPngText) return montaro::fail(kImageMessage);
    size_t decoded_size = 0;
    // The minimum size is what allows png_header_ok to read 24 bytes from the vector below.
    if (!canonical_base64(png, decoded_size) || decoded_size < kPngHeaderBytes) {
        return montaro::fail(kImageMessage);
    }
    std::vector<uint8_t> bytes(decoded_size);
    decode_base64(png, decoded_size, bytes.data());
    if (!png_header_ok(bytes.data())) return montaro::fail(kImageMessage);
    return bytes;
}

}  // namespace montaro_timeline
