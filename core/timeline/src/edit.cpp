// Edit commands: the operation names and the reader of edit texts.

#include "montaro/timeline/edit.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "montaro/timeline/json_read.h"

namespace montaro_timeline {
namespace {

// In the order of Edit::Operation's alternatives.
constexpr std::array<std::string_view, kEditOperationCount> kOperationNames = {
    "rename_export",
    "set_export_compression",
    "set_export_aspect",
    "add",
    "trim",
    "split",
    "move",
    "remove",
    "seek",
    "select",
    "mute",
    "detach",
    "loop_clip_audio",
    "set_audio",
    "add_audio_track",
    "set_transition",
    "move_audio_track",
    "audio_track_volume",
    "audio_track_fade",
    "audio_track_effects",
    "audio_track_mute",
    "audio_track_loop",
    "remove_audio_track",
    "audio_volume",
    "audio_mute",
    "remove_audio",
    "set_overlay",
    "remove_overlay",
    "set_marker",
    "remove_marker",
    "relink",
};

// The one message for every way parse can fail, so callers can't tell from it which field was
// wrong.
constexpr const char* kInvalidEdit = "Invalid timeline edit.";

// A key's place in such a list is the number passed to required() or optional(), so reordering the
// keys means renumbering the calls after them.
template <size_t N>
using Keys = std::array<std::string_view, N>;

// The fields of each operation. The object still holds "op"; it is no field and so skipped.

bool read_fields(json::Object o, Edit::RenameExport& e) {
    // The readers share this pattern: collect() must succeed before single fields are read, and &&
    // stops at the first failure. A reader that fails may leave the operation partly filled, which
    // does no harm because parse then drops it.
    static constexpr Keys<1> k = {"name"};
    json::Fields<1> f;
    return f.collect(o, k) && f.required(0, e.name);
}
bool read_fields(json::Object o, Edit::SetExportCompression& e) {
    static constexpr Keys<1> k = {"bitrate"};
    json::Fields<1> f;
    // The bitrate is optional, so an edit without it is still accepted.
    return f.collect(o, k) && f.optional(0, e.bitrate);
}
bool read_fields(json::Object o, Edit::SetExportAspect& e) {
    static constexpr Keys<2> k = {"aspect", "position_ms"};
    json::Fields<2> f;
    // The position is optional; Applier moves the cursor only when one was given.
    return f.collect(o, k) && f.required(0, e.aspect) && f.optional(1, e.position_ms);
}
bool read_fields(json::Object o, Edit::Add& e) {
    static constexpr Keys<4> k = {"source", "length_ms", "proxy_required", "aspect"};
    json::Fields<4> f;
    return f.collect(o, k) && f.required(0, e.source) && f.required(1, e.length_ms) &&
           f.required(2, e.proxy_required) && f.optional(3, e.aspect);
}
bool read_fields(json::Object o, Edit::Trim& e) {
    static constexpr Keys<3> k = {"index", "in_ms", "out_ms"};
    json::Fields<3> f;
    // The two points are not compared with each other here; that is left to the code that applies
    // the edit.
    return f.collect(o, k) && f.required(0, e.index) && f.required(1, e.in_ms) &&
           f.required(2, e.out_ms);
}
bool read_fields(json::Object o, Edit::Move& e) {
    static constexpr Keys<2> k = {"index", "target"};
    json::Fields<2> f;
    return f.collect(o, k) && f.required(0, e.index) && f.required(1, e.target);
}
bool read_fields(json::Object o, Edit::Seek& e) {
    static constexpr Keys<1> k = {"position_ms"};
    json::Fields<1> f;
    return f.collect(o, k) && f.required(0, e.position_ms);
}
bool read_fields(json::Object o, Edit::AddAudioTrack& e) {
    static constexpr Keys<1> k = {"source"};
    json::Fields<1> f;
    return f.collect(o, k) && f.required(0, e.source);
}
bool read_fields(json::Object o, Edit::AudioTrackFade& e) {
    static constexpr Keys<3> k = {"index", "fade_in_ms", "fade_out_ms"};
    json::Fields<3> f;
    // Both fades are required, so changing one means sending the other as well.
    return f.collect(o, k) && f.required(0, e.index) && f.required(1, e.fade_in_ms) &&
           f.required(2, e.fade_out_ms);
}
bool read_fields(json::Object o, Edit::SetOverlay& e) {
    static constexpr Keys<2> k = {"index", "overlay"};
    json::Fields<2> f;
    // Leaving out the index adds a new overlay, while giving one replaces that overlay;
    // Applier::put makes the choice.
    return f.collect(o, k) && f.optional(0, e.index) && f.required(1, e.overlay);
}
bool read_fields(json::Object o, Edit::SetMarker& e) {
    static constexpr Keys<2> k = {"index", "marker"};
    json::Fields<2> f;
    // The index works as it does for overlays: absent to add, present to replace.
    return f.collect(o, k) && f.optional(0, e.index) && f.required(1, e.marker);
}
bool read_fields(json::Object o, Edit::Relink& e) {
    static constexpr Keys<4> k = {"index", "source", "length_ms", "proxy_required"};
    json::Fields<4> f;
    // The length and proxy flag are required along with the source, since Applier replaces all
    // three together.
    return f.collect(o, k) && f.required(0, e.index) && f.required(1, e.source) &&
           f.required(2, e.length_ms) && f.required(3, e.proxy_required);
}

// Operations whose only field is "index".
bool read_index(json::Object o, uint64_t& index) {
    // Only reads the number. Whether it fits the project's lists is checked in Applier, as an edit
    // is parsed without a project at hand.
    static constexpr Keys<1> k = {"index"};
    json::Fields<1> f;
    return f.collect(o, k) && f.required(0, index);
}
bool read_fields(json::Object o, Edit::Split& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::Remove& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::Select& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::Detach& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::LoopClipAudio& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::RemoveAudioTrack& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::RemoveAudio& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::RemoveOverlay& e) {
    return read_index(o, e.index);
}
bool read_fields(json::Object o, Edit::RemoveMarker& e) {
    return read_index(o, e.index);
}

// Operations with a required "index" and one more required field.
template <typename T>
bool read_index_and(json::Object o, std::string_view key, uint64_t& index, T& value) {
    // Not static constexpr like the other lists, because the second key is a parameter and differs
    // from call to call.
    const Keys<2> k = {"index", key};
    json::Fields<2> f;
    // The type of `value` decides how the second field is read, so one template serves flags,
    // numbers, sources, transitions and effects.
    return f.collect(o, k) && f.required(0, index) && f.required(1, value);
}
bool read_fields(json::Object o, Edit::Mute& e) {
    return read_index_and(o, "muted", e.index, e.muted);
}
bool read_fields(json::Object o, Edit::SetAudio& e) {
    return read_index_and(o, "source", e.index, e.source);
}
bool read_fields(json::Object o, Edit::SetTransition& e) {
    return read_index_and(o, "transition", e.index, e.transition);
}
bool read_fields(json::Object o, Edit::MoveAudioTrack& e) {
    return read_index_and(o, "start_ms", e.index, e.start_ms);
}
bool read_fields(json::Object o, Edit::AudioTrackVolume& e) {
    return read_index_and(o, "volume", e.index, e.volume);
}
bool read_fields(json::Object o, Edit::AudioTrackEffects& e) {
    return read_index_and(o, "effects", e.index, e.effects);
}
bool read_fields(json::Object o, Edit::AudioTrackMute& e) {
    return read_index_and(o, "muted", e.index, e.muted);
}
bool read_fields(json::Object o, Edit::AudioTrackLoop& e) {
    return read_index_and(o, "looped", e.index, e.looped);
}
bool read_fields(json::Object o, Edit::AudioVolume& e) {
    return read_index_and(o, "volume", e.index, e.volume);
}
bool read_fields(json::Object o, Edit::AudioMute& e) {
    return read_index_and(o, "muted", e.index, e.muted);
}

// One reader per alternative, indexed by operation number.
using OperationReader = bool (*)(json::Object, Edit::Operation&);

template <size_t I>
bool read_operation(json::Object o, Edit::Operation& out) {
    return read_fields(o, out.emplace<I>());
}

// Expands to one function pointer per alternative, in the variant's order. An alternative without
// a read_fields overload fails to compile here.
template <size_t... I>
constexpr std::array<OperationReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_operation<I>...};
}

// kReaders, kOperationNames and the alternatives of Edit::Operation share one numbering. "trim"
// stands at 4 in the names, so reader 4 must fill alternative 4. A new operation has to take the
// same place in the names as in the variant, or its text would be read as another operation.
constexpr auto kReaders = make_readers(std::make_index_sequence<kEditOperationCount>());

// Compares the exact text, including case, and gives nothing for an unknown name.
std::optional<size_t> operation_number(std::string_view name) {
    for (size_t i = 0; i < kOperationNames.size(); ++i) {
        if (kOperationNames[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace

// The reverse of operation_number: the active alternative's index picks the name.
std::string_view Edit::name() const {
    return kOperationNames[op.index()];
}

Result<Edit> Edit::parse(std::string_view text) {
    // The object refers to data held by the document, so the document has to live until the reader
    // below is done.
    json::Document doc;
    json::Object obj;
    // Text that is not valid JSON and JSON whose root is not an object are both refused here.
    if (!doc.parse(text) || doc.root().get_object().get(obj) != simdjson::SUCCESS) {
        return montaro::fail(kInvalidEdit);
    }

    // "op" may stand anywhere among the fields, so find it first and read the fields after.
    std::optional<size_t> number;
    for (auto field : obj) {
        if (field.key != "op") continue;
        std::string_view name;
        // A second "op" is refused even if it repeats the first, so an edit can't name two
        // operations. An "op" that can't be read as text fails too.
        if (number || !json::read(field.value, name)) return montaro::fail(kInvalidEdit);
        number = operation_number(name);
        if (!number) return montaro::fail(kInvalidEdit);
    }
    if (!number) return montaro::fail(kInvalidEdit);

    Edit edit;
    // The number came from a search of kOperationNames, which has as many entries as kReaders, so
    // it is within range.
    if (!kReaders[*number](obj, edit.op)) return montaro::fail(kInvalidEdit);
    return edit;
}

}  // namespace montaro_timeline
