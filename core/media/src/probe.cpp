// ffprobe runs and the checked reading of their JSON document.

#include "montaro/media/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <vector>

#include <simdjson.h>

#include "montaro/media/helper_spelling.h"

namespace montaro_media {

namespace {

// The readers below report failure as a bare false, and read_probe turns each of those into this
// one message.
constexpr std::string_view kInvalid = "Invalid video metadata.";

using simdjson::dom::element;
using simdjson::dom::element_type;

// One stream of the document, only the keys the engine reads.
struct Stream {
    // A missing key and a null value both leave an optional empty. Whether that matters is decided
    // later, in read_probe.
    std::optional<std::string> codec_type;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<std::string> codec_name;
    std::optional<uint32_t> channels;
    std::optional<std::string> sample_aspect_ratio;
    std::optional<uint8_t> attached_pic;  // set when a disposition object is present
    std::optional<std::string> duration;
    VideoColor color;
    // Holds one slot per side data entry, empty when the entry carries no rotation.
    std::vector<std::optional<int32_t>> rotations;
};

struct Document {
    std::vector<Stream> streams;
    std::optional<std::string> format_duration;
};

// Marks each listed key once; a second sighting fails the read.
class SeenKeys {
  public:
    // Returns false on a repeat, which callers treat as a broken document. The stored views point
    // into the parser's memory, so a SeenKeys must not outlive the parsed document. The linear
    // search stays short because callers pass only the few keys they read.
    bool first(std::string_view key) {
        for (auto k : seen_) {
            if (k == key) return false;
        }
        seen_.push_back(key);
        return true;
    }

  private:
    std::vector<std::string_view> seen_;
};

// Null clears the target and counts as success. Strings, booleans and floating-point numbers such
// as 1920.0 are refused, and so is a value outside the range of T, instead of being cut down to
// fit.
template <typename T>
bool read_integer(element value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    int64_t v;
    if (value.type() == element_type::INT64) {
        v = value.get_int64().value_unsafe();
    } else if (value.type() == element_type::UINT64) {
        // simdjson uses UINT64 only for numbers too large for int64_t, so the negative check is
        // not needed on this branch.
        uint64_t u = value.get_uint64().value_unsafe();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(u);
        return true;
    } else {
        return false;
    }
    // Comparing as int64_t before the cast keeps out-of-range values from wrapping: -1 for a
    // uint32_t width and 256 for the uint8_t attached_pic both fail here. The limits of T must
    // themselves fit int64_t, as they do for the 8-bit and 32-bit types used here.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

bool read_text(element value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    std::string_view s;
    if (value.get_string().get(s) != simdjson::SUCCESS) return false;
    // The text is copied because the view points into parser memory that the next parse on this
    // thread reuses.
    out = std::string(s);
    return true;
}

// A null disposition clears the flag, but an object must hold attached_pic exactly once and as an
// integer. An object without it fails the whole document, so the flag is empty only when the
// disposition was absent or null.
bool read_disposition(element value, Stream& stream) {
    if (value.is_null()) {
        stream.attached_pic.reset();
        return true;
    }
    simdjson::dom::object obj;
    if (value.get_object().get(obj) != simdjson::SUCCESS) return false;
    SeenKeys seen;
    std::optional<uint8_t> pic;
    bool present = false;
    for (auto field : obj) {
        if (field.key != "attached_pic") continue;
        if (!seen.first(field.key)) return false;
        // read_integer would accept null and leave pic empty, so null has to be turned away before
        // it.
        if (field.value.is_null()) return false;
        if (!read_integer(field.value, pic)) return false;
        present = true;
    }
    if (!present) return false;
    stream.attached_pic = pic;
    return true;
}

// Unlike the text and number readers this one refuses null, since get_array fails on it. An empty
// list is fine and gives no rotations.
bool read_side_data(element value, Stream& stream) {
    simdjson::dom::array list;
    if (value.get_array().get(list) != simdjson::SUCCESS) return false;
    stream.rotations.clear();
    for (element entry : list) {
        simdjson::dom::object obj;
        if (entry.get_object().get(obj) != simdjson::SUCCESS) return false;
        SeenKeys seen;
        std::optional<int32_t> rotation;
        for (auto field : obj) {
            if (field.key != "rotation") continue;
            if (!seen.first(field.key)) return false;
            if (!read_integer(field.value, rotation)) return false;
        }
        // Pushed even when empty, because side data of other kinds has no rotation key. read_probe
        // skips the empty slots.
        stream.rotations.push_back(rotation);
    }
    return true;
}

// Keys outside the list are ignored, so extra ffprobe output does no harm. A listed key with the
// wrong type, or one that appears twice, fails the stream and with it the document.
bool read_stream(element value, Stream& stream) {
    simdjson::dom::object obj;
    if (value.get_object().get(obj) != simdjson::SUCCESS) return false;
    SeenKeys seen;
    for (auto field : obj) {
        const std::string_view key = field.key;
        bool ok = true;
        bool listed = true;
        if (key == "codec_type") {
            ok = read_text(field.value, stream.codec_type);
        } else if (key == "width") {
            ok = read_integer(field.value, stream.width);
        } else if (key == "height") {
            ok = read_integer(field.value, stream.height);
        } else if (key == "codec_name") {
            ok = read_text(field.value, stream.codec_name);
        } else if (key == "channels") {
            ok = read_integer(field.value, stream.channels);
        } else if (key == "sample_aspect_ratio") {
            ok = read_text(field.value, stream.sample_aspect_ratio);
        } else if (key == "disposition") {
            ok = read_disposition(field.value, stream);
        } else if (key == "duration") {
            ok = read_text(field.value, stream.duration);
        } else if (key == "color_range") {
            ok = read_text(field.value, stream.color.color_range);
        } else if (key == "color_space") {
            ok = read_text(field.value, stream.color.color_space);
        } else if (key == "color_transfer") {
            ok = read_text(field.value, stream.color.color_transfer);
        } else if (key == "color_primaries") {
            ok = read_text(field.value, stream.color.color_primaries);
        } else if (key == "side_data_list") {
            ok = read_side_data(field.value, stream);
        } else {
            listed = false;
        }
        if (!ok) return false;
        // The check runs after the value was read, so a repeat has already overwritten the first
        // one. That does not matter, because false makes read_probe drop the whole document.
        if (listed && !seen.first(key)) return false;
    }
    return true;
}

// The parser is kept per thread to reuse its buffers. Elements and string views refer to those
// buffers, so everything that must survive the return is copied into doc. On false, doc may be
// partly filled and must not be used.
bool read_document(std::string_view json, Document& doc) {
    thread_local simdjson::dom::parser parser;
    element root;
    if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return false;
    simdjson::dom::object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS) return false;
    SeenKeys seen;
    bool have_streams = false;
    bool have_format = false;
    for (auto field : obj) {
        if (field.key == "streams") {
            if (!seen.first(field.key)) return false;
            simdjson::dom::array list;
            if (field.value.get_array().get(list) != simdjson::SUCCESS) return false;
            for (element s : list) {
                Stream stream;
                if (!read_stream(s, stream)) return false;
                doc.streams.push_back(std::move(stream));
            }
            have_streams = true;
        } else if (field.key == "format") {
            if (!seen.first(field.key)) return false;
            simdjson::dom::object format;
            if (field.value.get_object().get(format) != simdjson::SUCCESS) return false;
            SeenKeys format_seen;
            for (auto f : format) {
                if (f.key != "duration") continue;
                if (!format_seen.first(f.key)) return false;
                if (!read_text(f.value, doc.format_duration)) return false;
            }
            have_format = true;
        }
    }
    // Both keys are required, but "streams" may be an empty array. That case passes here and ends
    // in read_probe as a missing video stream.
    return have_streams && have_format;
}

// An optional "+", then decimal digits only, fitting 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
    // Only one sign is dropped: "+5" gives 5, while "++5" and "-5" fail in the digit loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Overflow shows up in r.ec: "4294967295" is accepted and "4294967296" is not.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// "4:3" gives {4, 3}. Missing text, text without a colon, a zero on either side as in "0:1", or a
// second colon all fall back to the default SampleAspect rather than failing the probe.
SampleAspect parse_sample_aspect(const std::optional<std::string>& text) {
    if (!text) return {};
    const auto colon = text->find(':');
    if (colon == std::string::npos) return {};
    auto num = parse_u32(std::string_view(*text).substr(0, colon));
    auto den = parse_u32(std::string_view(*text).substr(colon + 1));
    if (!num || !den || *num == 0 || *den == 0) return {};
    return {*num, *den};
}

}  // namespace

// Converts decimal seconds to milliseconds with integers only, so there is no rounding error.
// "12.3456" splits into 12 and "3456", keeps the digits 345 and gives 12345; further digits are
// dropped, not rounded. "5" and "5." give 5000, while ".5", "-1" and "N/A" give nothing.
std::optional<uint64_t> parse_duration(std::string_view text) {
    std::string_view whole = text;
    std::string_view fraction;
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        whole = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    for (char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t frac_ms = 0;
    // Short fractions are padded with zeros: for ".2" the value goes 2, 20, 200.
    for (size_t i = 0; i < 3; ++i) {
        frac_ms =
            frac_ms * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);
    }
    if (!whole.empty() && whole.front() == '+') whole.remove_prefix(1);
    if (whole.empty()) return std::nullopt;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t secs = 0;
    auto r = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
    if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return std::nullopt;
    // The limit is rearranged into a division so that the multiplication and addition below cannot
    // overflow.
    if (secs > (std::numeric_limits<uint64_t>::max() - frac_ms) / 1000) return std::nullopt;
    const uint64_t ms = secs * 1000 + frac_ms;
    // Zero counts as no duration, which lets read_probe try the container's value next. "0.0004"
    // also ends here.
    if (ms == 0) return std::nullopt;
    return ms;
}

// Picks the first real video stream and the first audio stream, then checks what the engine needs.
// Missing audio is allowed, but a missing duration, picture size or video codec name is an error.
// The two pointers refer into doc.streams, which must not change while they are in use.
Result<Metadata> read_probe(std::string_view json) {
    Document doc;
    if (!read_document(json, doc)) return montaro::fail(std::string(kInvalid));

    const Stream* video = nullptr;
    const Stream* audio = nullptr;
    for (const auto& s : doc.streams) {
        // Cover art is listed as a video stream with attached_pic set to 1, so it is passed over.
        // An empty codec_type equals neither name.
        if (!video && s.codec_type == "video" && (!s.attached_pic || *s.attached_pic == 0)) {
            video = &s;
        }
        if (!audio && s.codec_type == "audio") audio = &s;
    }
    if (!video) return montaro::fail("No video stream was found.");

    Metadata meta;
    if (audio) {
        meta.audio_codec = audio->codec_name;
        meta.audio_channels = audio->channels;
    }
    std::optional<uint64_t> duration;
    if (video->duration) duration = parse_duration(*video->duration);
    // The container's duration is the fallback both when the stream has none and when its text
    // could not be parsed.
    if (!duration && doc.format_duration) duration = parse_duration(*doc.format_duration);
    if (!duration) return montaro::fail("The video has no usable duration.");
    meta.duration_ms = *duration;

    // An empty value fails as well, so the dereferences below are valid.
    auto in_range = [](const std::optional<uint32_t>& v) { return v && *v >= 1 && *v <= 8192; };
    if (!in_range(video->width) || !in_range(video->height)) {
        return montaro::fail("The video dimensions exceed this build's decoder limits.");
    }
    meta.width = *video->width;
    meta.height = *video->height;
    if (!video->codec_name) return montaro::fail("Could not identify the video codec.");
    meta.video_codec = *video->codec_name;
    meta.color = video->color;
    meta.sample_aspect = parse_sample_aspect(video->sample_aspect_ratio);
    for (const auto& r : video->rotations) {
        // Finds quarter turns in either direction. In C++ -90 % 180 is -90, so 180 is added before
        // the second remainder: -90, 90 and 270 all give 90, while 0 and 180 give 0. Width and
        // height stay as stored; only the flag records the turn.
        if (r && ((*r % 180) + 180) % 180 == 90) meta.rotated = true;
    }
    return meta;
}

Result<Metadata> probe(const std::string& helpers, const Fd& file) {
    // The seek both proves that the input can seek and rewinds it, since an earlier reader may
    // have left the offset elsewhere.
    if (!file.valid() || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return montaro::fail("The input video must support seeking.");
    }
    MONTARO_TRY_ASSIGN(Command command, tool(helpers, "ffprobe"));
    const auto in = spelling::stdin_input();
    // The entries requested here must match the keys that read_stream and read_document look for;
    // a new field has to be added in both places. The format whitelist keeps ffprobe to the
    // MOV/MP4 and Matroska/WebM demuxers.
    command.add({"-v", "error", "-protocol_whitelist", in.protocol_whitelist, "-format_whitelist",
                 "mov,matroska,webm", "-max_alloc", "134217728", "-probesize", "5000000",
                 "-analyzeduration", "5000000", "-show_entries",
                 "stream=codec_type,width,height,codec_name,channels,sample_aspect_ratio,"
                 "duration,color_range,color_space,color_transfer,color_primaries:"
                 "stream_side_data=rotation:stream_disposition=attached_pic:format=duration",
                 "-of", "json", in.url});
    // The command takes over the descriptor it is given, so it gets a duplicate and the caller's
    // file stays open for later use.
    Fd dup = duplicate(file.get());
    if (!dup.valid()) return montaro::fail("Could not read the selected file.");
    command.input = std::move(dup);
    MONTARO_TRY_ASSIGN(const std::string bytes,
                       capture(std::move(command), kProbeOutputLimit,
                               "Could not read metadata from the selected video."));
    return read_probe(bytes);
}

// Device and inode tell files apart, while size and modification time reveal a file edited in
// place. Without a readable stat there is no identity.
std::optional<ProbeMemo::Identity> ProbeMemo::identity(const Fd& file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Returns the stored result when the same unchanged file was probed before. Without an identity
// the probe still runs, but its result is not kept.
Result<Metadata> ProbeMemo::probe(const std::string& helpers, const Fd& file) {
    const auto key = identity(file);
    if (key) {
        for (const auto& [known, metadata] : probed_) {
            if (known == *key) return metadata;
        }
    }
    // The qualified name is needed: a plain probe(...) here would call this method again.
    auto metadata = montaro_media::probe(helpers, file);
    // Only successes are stored, so a failed probe is tried again on the next call.
    if (metadata.ok() && key) probed_.emplace_back(*key, *metadata);
    return metadata;
}

Result<Metadata> inspect(const std::string& helpers, const std::string& path) {
    MONTARO_TRY_ASSIGN(const auto guard, worker());
    MONTARO_TRY_ASSIGN(const Fd file, open_source(path));
    return probe(helpers, file);
}

}  // namespace montaro_media
