/*
 * Turns JSON text into project structures with the simdjson DOM parser. A Document borrows a
 * parser from the current thread's pool, parses the text into it and hands the parser back when
 * destroyed. The read overloads then walk the elements from Project down to single values, and one
 * false at any level makes the whole read fail. Ranges and limits are not judged here;
 * Project::validate_project does that afterwards.
 */
#include "montaro/timeline/json_read.h"

#include <memory>

namespace montaro_timeline::json {
namespace {

// Parsers kept per thread: each keeps its tape, string buffer and padded input copy at the
// size of the largest text it has read, so repeated project reads allocate nothing.
struct ParserPool {
    // Holds parsers that no Document is using; a borrowed parser is absent from this list until
    // its Document ends.
    std::vector<std::unique_ptr<simdjson::dom::parser>> idle;
};

ParserPool& pool() {
    // One pool per thread needs no lock. A parser joins the pool of the thread that destroys the
    // Document, which need not be the one that created it.
    thread_local ParserPool p;
    return p;
}

// Prefers the parser returned last and creates one when none is idle, so two Documents alive at
// once on a thread work with separate parsers.
std::unique_ptr<simdjson::dom::parser> take_parser() {
    auto& idle = pool().idle;
    if (!idle.empty()) {
        auto p = std::move(idle.back());
        idle.pop_back();
        return p;
    }
    auto p = std::make_unique<simdjson::dom::parser>();
    // The depth limit is kept when the parser later grows its capacity.
    if (p->allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth) != simdjson::SUCCESS) {
        // Throwing here means a Document cannot be constructed around a parser that has no
        // buffers.
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

// The Document holds the released pointer as its owner until the destructor wraps it again.
// Elements refer to memory inside this parser, so they are valid until the Document is destroyed
// or parses another text.
Document::Document() : parser_(take_parser().release()) {}

Document::~Document() {
    pool().idle.emplace_back(parser_);
}

bool Document::parse(std::string_view text) {
    // realloc_if_needed: the text is copied into the parser's own padded buffer, since a
    // caller's view carries no padding.
    return parser_->parse(text.data(), text.size(), true).get(root_) == simdjson::SUCCESS;
}

// Skips the copy made by parse, so the caller must guarantee readable padding bytes after the end
// of the text; simdjson may read past the last character.
bool Document::parse_padded(std::string_view text) {
    return parser_->parse(text.data(), text.size(), false).get(root_) == simdjson::SUCCESS;
}

bool is_null(Element v) {
    return v.is_null();
}

// Accepts JSON true and false without conversion: a number such as 1 or the string "true" fails.
bool read(Element v, bool& out) {
    return v.get_bool().get(out) == simdjson::SUCCESS;
}

// The resulting view points into the parser's string buffer and must not outlive the Document. The
// std::string overload below copies the text for values that are kept.
bool read(Element v, std::string_view& out) {
    return v.get_string().get(out) == simdjson::SUCCESS;
}

bool read(Element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    out.assign(s);
    return true;
}

namespace {

// Writes to out after both the type and the name are accepted. An unknown name is a failure, not a
// fallback to a default, so a project with an unfamiliar transition is refused.
template <typename E, typename Parse>
bool read_enum(Element v, E& out, Parse parse) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    auto e = parse(s);
    if (!e) return false;
    out = *e;
    return true;
}

}  // namespace

bool read(Element v, Transition& out) {
    return read_enum(v, out, parse_transition);
}
bool read(Element v, ExportAspect& out) {
    return read_enum(v, out, parse_export_aspect);
}
bool read(Element v, OverlayKind& out) {
    return read_enum(v, out, parse_overlay_kind);
}

// The numbers passed to the field calls are positions in kKeys, so inserting or moving a key means
// renumbering the calls. collect has to come first because the others use what it gathered. The
// chain stops at the first failure, which can leave out partly filled.
bool read(Element v, Source& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {"path", "name", "bookmark"};
    Fields<3> f;
    return f.collect(v, kKeys) && f.required(0, out.path) && f.required(1, out.name) &&
           f.optional(2, out.bookmark);
}

// An absent source is legal: it marks settings for the clip's own sound, which convert_clip_sound
// later moves to an audio track.
bool read(Element v, Audio& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"source", "volume", "muted",
                                                              "offset_ms"};
    Fields<4> f;
    return f.collect(v, kKeys) && f.optional(0, out.source) && f.required(1, out.volume) &&
           f.required(2, out.muted) && f.defaulted(3, out.offset_ms, uint64_t{0});
}

// The default for transition_out must stay Transition::cut, since the writer omits the key for
// exactly that value.
bool read(Element v, Clip& out) {
    static constexpr std::array<std::string_view, 8> kKeys = {"source", "length_ms",      "in_ms",
                                                              "out_ms", "proxy_required", "muted",
                                                              "audio",  "transition_out"};
    Fields<8> f;
    return f.collect(v, kKeys) && f.required(0, out.source) && f.required(1, out.length_ms) &&
           f.required(2, out.in_ms) && f.required(3, out.out_ms) &&
           f.required(4, out.proxy_required) && f.required(5, out.muted) &&
           f.optional(6, out.audio) && f.defaulted(7, out.transition_out, Transition::cut);
}

bool read(Element v, AudioRange& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"start_ms", "duration_ms"};
    Fields<2> f;
    return f.collect(v, kKeys) && f.required(0, out.start_ms) && f.required(1, out.duration_ms);
}

// Each key has a default, so an empty object reads as neutral effects. The typed zeros match the
// narrow field types.
bool read(Element v, AudioEffects& out) {
    static constexpr std::array<std::string_view, 6> kKeys = {
        "low_db", "mid_db", "high_db", "noise_reduction", "duck_db", "foreground"};
    Fields<6> f;
    return f.collect(v, kKeys) && f.defaulted(0, out.low_db, int8_t{0}) &&
           f.defaulted(1, out.mid_db, int8_t{0}) && f.defaulted(2, out.high_db, int8_t{0}) &&
           f.defaulted(3, out.noise_reduction, uint8_t{0}) &&
           f.defaulted(4, out.duck_db, uint8_t{0}) && f.defaulted(5, out.foreground, false);
}

// The defaults for the fades and effects mirror what the writer leaves out. Changing one side
// alone would alter projects on a save and reload.
bool read(Element v, AudioTrack& out) {
    static constexpr std::array<std::string_view, 9> kKeys = {
        "source",       "volume",     "muted",       "looped", "start_ms",
        "source_range", "fade_in_ms", "fade_out_ms", "effects"};
    Fields<9> f;
    return f.collect(v, kKeys) && f.required(0, out.source) && f.required(1, out.volume) &&
           f.required(2, out.muted) && f.required(3, out.looped) &&
           f.defaulted(4, out.start_ms, uint64_t{0}) && f.optional(5, out.source_range) &&
           f.defaulted(6, out.fade_in_ms, uint64_t{0}) &&
           f.defaulted(7, out.fade_out_ms, uint64_t{0}) &&
           f.defaulted(8, out.effects, AudioEffects{});
}

// Checks types and presence; whether end_ms follows start_ms, or the image text is a PNG, is
// decided by validate_project.
bool read(Element v, Overlay& out) {
    static constexpr std::array<std::string_view, 10> kKeys = {
        "kind", "label", "png", "start_ms", "end_ms", "x", "y", "width", "height", "rotation"};
    Fields<10> f;
    return f.collect(v, kKeys) && f.required(0, out.kind) && f.required(1, out.label) &&
           f.required(2, out.png) && f.required(3, out.start_ms) && f.required(4, out.end_ms) &&
           f.required(5, out.x) && f.required(6, out.y) && f.required(7, out.width) &&
           f.optional(8, out.height) && f.defaulted(9, out.rotation, int32_t{0});
}

bool read(Element v, Marker& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"label", "position_ms"};
    Fields<2> f;
    return f.collect(v, kKeys) && f.required(0, out.label) && f.required(1, out.position_ms);
}

bool read(Element v, Project& out) {
    static constexpr std::array<std::string_view, 10> kKeys = {"version",
                                                               "export_name",
                                                               "export_video_bitrate",
                                                               "export_aspect",
                                                               "first_import_aspect",
                                                               "clips",
                                                               "audio_tracks",
                                                               "overlays",
                                                               "markers",
                                                               "cursor_ms"};
    Fields<10> f;
    // The lookups below, including those in the list lambda, depend on the fields gathered here.
    if (!f.collect(v, kKeys)) return false;
    if (!(f.required(0, out.version) && f.optional(1, out.export_name) &&
          f.optional(2, out.export_video_bitrate) && f.optional(3, out.export_aspect) &&
          f.optional(4, out.first_import_aspect) && f.required(5, out.clips) &&
          f.required(9, out.cursor_ms))) {
        return false;
    }
    // Lists with a default: missing is empty, null fails.
    auto list = [&f](size_t i, auto& out_list) {
        if (f.has(i)) return !is_null(f[i]) && read(f[i], out_list);
        // Clearing matters when out already holds entries; without it a missing key would keep the
        // old list.
        out_list.clear();
        return true;
    };
    return list(6, out.audio_tracks) && list(7, out.overlays) && list(8, out.markers);
}

}  // namespace montaro_timeline::json
