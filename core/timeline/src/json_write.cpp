/*
 * Serialises a project as compact JSON straight into the string held by JsonWriter. The write
 * overloads descend from Project to its parts, and each key call is followed by exactly one value.
 * Several keys are left out when they hold the value the reader assumes for a missing key, so the
 * two sides must change together. Strings are copied in long runs between escapes. UTF-8 validity
 * is not checked here; Project::encode_into checks the finished text.
 */
#include "montaro/timeline/json_write.h"

#include <cstdint>
#include <cstring>

namespace montaro_timeline::json {
namespace {

// Gives 1 or 0, joined with | instead of || so the block loop below has no branches. Bytes from
// 0x80 up give 0, so UTF-8 sequences are copied unchanged.
inline uint8_t needs_escape(uint8_t c) {
    return static_cast<uint8_t>(c < 0x20) | static_cast<uint8_t>(c == '"') |
           static_cast<uint8_t>(c == '\\');
}

// The position of the first byte at or after `from` that must be escaped, or n. Overlay images
// are long base64 texts without any such byte, so whole blocks are tested at once in a form the
// compiler turns into vector instructions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
size_t
next_escape(const uint8_t* p, size_t from, size_t n) {
    constexpr size_t kBlock = 64;
    size_t i = from;
    // Only whole blocks are tested here. With n = 150 and from = 0 the blocks start at 0 and 64,
    // and the last 22 bytes go to the loop below.
    while (i + kBlock <= n) {
        uint8_t any = 0;
        for (size_t j = 0; j < kBlock; ++j) any |= needs_escape(p[i + j]);
        // The block result says that an escape exists, not where. Leaving i at the block's start
        // lets the byte loop find the exact position.
        if (any) break;
        i += kBlock;
    }
    for (; i < n; ++i) {
        if (needs_escape(p[i])) return i;
    }
    return n;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case 0x08:
            out.append("\\b");
            return;
        case 0x09:
            out.append("\\t");
            return;
        case 0x0A:
            out.append("\\n");
            return;
        case 0x0C:
            out.append("\\f");
            return;
        case 0x0D:
            out.append("\\r");
            return;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            // The two leading zeros are enough because the bytes arriving here are below 0x20. For
            // 0x1B the last two digits are 1 and b.
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 6);
        }
    }
}

}  // namespace

void JsonWriter::append_string(std::string_view s) {
    out_.push_back('"');
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet copied
    // Each search resumes after the byte just escaped. For the three bytes a"b the first hit is i
    // = 1: a is copied, the quote is escaped and run becomes 2; the next search returns 3 and ends
    // the loop.
    for (size_t i = next_escape(p, 0, n); i < n; i = next_escape(p, i + 1, n)) {
        out_.append(s.data() + run, i - run);
        append_escape(out_, p[i]);
        run = i + 1;
    }
    // Copies the tail after the last escape. Text without escapes still has run = 0 here, so it is
    // copied by this single append.
    out_.append(s.data() + run, n - run);
    out_.push_back('"');
}

void write(JsonWriter& w, Transition v) {
    w.string(to_string(v));
}
void write(JsonWriter& w, ExportAspect v) {
    w.string(to_string(v));
}
void write(JsonWriter& w, OverlayKind v) {
    w.string(to_string(v));
}

void write(JsonWriter& w, const Source& v) {
    w.begin_object();
    w.key("path");
    w.string(v.path);
    w.key("name");
    w.string(v.name);
    // An absent bookmark is written as an explicit null, unlike the optional Project fields, whose
    // keys are dropped.
    w.key("bookmark");
    if (v.bookmark) {
        w.string(*v.bookmark);
    } else {
        w.null();
    }
    w.end_object();
}

void write(JsonWriter& w, const Audio& v) {
    w.begin_object();
    w.key("source");
    // The null stands for a record without its own source, a form that Project::parse converts
    // into an audio track.
    if (v.source) {
        write(w, *v.source);
    } else {
        w.null();
    }
    w.key("volume");
    w.integer(v.volume);
    w.key("muted");
    w.boolean(v.muted);
    w.key("offset_ms");
    w.integer(v.offset_ms);
    w.end_object();
}

void write(JsonWriter& w, const Clip& v) {
    w.begin_object();
    w.key("source");
    write(w, v.source);
    w.key("length_ms");
    w.integer(v.length_ms);
    w.key("in_ms");
    w.integer(v.in_ms);
    w.key("out_ms");
    w.integer(v.out_ms);
    w.key("proxy_required");
    w.boolean(v.proxy_required);
    w.key("muted");
    w.boolean(v.muted);
    w.key("audio");
    if (v.audio) {
        write(w, *v.audio);
    } else {
        w.null();
    }
    // A missing transition_out reads back as cut, so leaving it out loses nothing.
    if (v.transition_out != Transition::cut) {
        w.key("transition_out");
        write(w, v.transition_out);
    }
    w.end_object();
}

void write(JsonWriter& w, const AudioRange& v) {
    w.begin_object();
    w.key("start_ms");
    w.integer(v.start_ms);
    w.key("duration_ms");
    w.integer(v.duration_ms);
    w.end_object();
}

// Writes the zeros too, because the caller already drops the whole record when it equals the
// defaults.
void write(JsonWriter& w, const AudioEffects& v) {
    w.begin_object();
    w.key("low_db");
    w.integer(v.low_db);
    w.key("mid_db");
    w.integer(v.mid_db);
    w.key("high_db");
    w.integer(v.high_db);
    w.key("noise_reduction");
    w.integer(v.noise_reduction);
    w.key("duck_db");
    w.integer(v.duck_db);
    w.key("foreground");
    w.boolean(v.foreground);
    w.end_object();
}

void write(JsonWriter& w, const AudioTrack& v) {
    w.begin_object();
    w.key("source");
    write(w, v.source);
    w.key("volume");
    w.integer(v.volume);
    w.key("muted");
    w.boolean(v.muted);
    w.key("looped");
    w.boolean(v.looped);
    w.key("start_ms");
    w.integer(v.start_ms);
    // From here on, keys appear when they differ from what the reader fills in: no range, zero
    // fades and default effects. start_ms above is written even when it is 0.
    if (v.source_range) {
        w.key("source_range");
        write(w, *v.source_range);
    }
    if (v.fade_in_ms != 0) {
        w.key("fade_in_ms");
        w.integer(v.fade_in_ms);
    }
    if (v.fade_out_ms != 0) {
        w.key("fade_out_ms");
        w.integer(v.fade_out_ms);
    }
    if (!v.effects.is_default()) {
        w.key("effects");
        write(w, v.effects);
    }
    w.end_object();
}

void write(JsonWriter& w, const Overlay& v) {
    w.begin_object();
    w.key("kind");
    write(w, v.kind);
    w.key("label");
    w.string(v.label);
    w.key("png");
    w.string(v.png);
    w.key("start_ms");
    w.integer(v.start_ms);
    w.key("end_ms");
    w.integer(v.end_ms);
    w.key("x");
    w.integer(v.x);
    w.key("y");
    w.integer(v.y);
    w.key("width");
    w.integer(v.width);
    // Without a height the key is omitted and reads back as empty, whereas rotation is written
    // even when it is 0.
    if (v.height) {
        w.key("height");
        w.integer(*v.height);
    }
    w.key("rotation");
    w.integer(v.rotation);
    w.end_object();
}

void write(JsonWriter& w, const Marker& v) {
    w.begin_object();
    w.key("label");
    w.string(v.label);
    w.key("position_ms");
    w.integer(v.position_ms);
    w.end_object();
}

namespace {

// Keeps the vector's order, which matters for clips: their place on the timeline is the sum of the
// lengths before them.
template <typename T>
void write_list(JsonWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) write(w, item);
    w.end_array();
}

}  // namespace

void write(JsonWriter& w, const Project& v) {
    w.begin_object();
    w.key("version");
    w.integer(v.version);
    if (v.export_name) {
        w.key("export_name");
        w.string(*v.export_name);
    }
    if (v.export_video_bitrate) {
        w.key("export_video_bitrate");
        w.integer(*v.export_video_bitrate);
    }
    if (v.export_aspect) {
        w.key("export_aspect");
        write(w, *v.export_aspect);
    }
    if (v.first_import_aspect) {
        w.key("first_import_aspect");
        write(w, *v.first_import_aspect);
    }
    // clips is written even when empty because the reader requires the key. The three lists below
    // may be missing, and a missing list reads back as empty.
    w.key("clips");
    write_list(w, v.clips);
    if (!v.audio_tracks.empty()) {
        w.key("audio_tracks");
        write_list(w, v.audio_tracks);
    }
    if (!v.overlays.empty()) {
        w.key("overlays");
        write_list(w, v.overlays);
    }
    if (!v.markers.empty()) {
        w.key("markers");
        write_list(w, v.markers);
    }
    w.key("cursor_ms");
    w.integer(v.cursor_ms);
    w.end_object();
}

}  // namespace montaro_timeline::json
