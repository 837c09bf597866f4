/*
 * Gives typed read access to a project's JSON. A snapshot parses its text once; clips, tracks,
 * overlays and markers are light views that point at their own object inside that document and
 * keep the whole of it alive. Construction checks only that the root is an object. Fields are
 * checked when a getter reads them, so a malformed one throws TimelineDocumentError at that call.
 * Two functions at the end work out how many thumbnails fit a width and which source time each one
 * shows.
 */
#include "domain/timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace montaro {

namespace {

// Never returns, which lets callers use the checked pointer right after it or end without a return
// value.
[[noreturn]] void badKey(const char* key, const char* expected) {
    throw TimelineDocumentError(std::string("timeline key \"") + key + "\" must be " + expected);
}

// The pointer leads into `object` and is valid only as long as the document is; null means the key
// is absent.
const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Null counts as absent for the optional keys: the engine writes null for "none".
const Json* findPresent(const Json& object, const char* key) {
    const Json* value = find(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// Unsigned has to be tested first, because is_number_integer() is also true for unsigned values
// and the plain conversion would not saturate. So 18446744073709551615 becomes
// 9223372036854775807. Floating-point numbers are rejected, even 1.0.
std::int64_t asInt(const Json& value, const char* key) {
    if (value.is_number_unsigned()) {
        // The engine's values are unsigned 64-bit; the App's ints saturate.
        const auto raw = value.get<std::uint64_t>();
        constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
        return raw > static_cast<std::uint64_t>(maxInt) ? maxInt : static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    badKey(key, "an integer");
}

// Unlike the optional readers, lets null through to asInt, so a null value fails as "an integer"
// and a missing key as "present".
std::int64_t requiredInt(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr) badKey(key, "present");
    return asInt(*value, key);
}

// The fallback covers only an absent or null value; one of the wrong type still throws.
std::int64_t intOr(const Json& object, const char* key, std::int64_t fallback) {
    const Json* value = findPresent(object, key);
    return value == nullptr ? fallback : asInt(*value, key);
}

std::optional<std::int64_t> optionalInt(const Json& object, const char* key) {
    const Json* value = findPresent(object, key);
    if (value == nullptr) return std::nullopt;
    return asInt(*value, key);
}

bool requiredBool(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_boolean()) badKey(key, "a boolean");
    return value->get<bool>();
}

// Returns a reference into the document, so it must not outlive the view or snapshot it was read
// through.
const std::string& requiredString(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_string()) badKey(key, "a string");
    return value->get_ref<const std::string&>();
}

const Json& requiredObject(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_object()) badKey(key, "an object");
    return *value;
}

// Element views share ownership of the whole document (aliasing), so nothing is copied.
template <typename View>
std::vector<View> viewsOf(const std::shared_ptr<const Json>& document, const char* key,
                          bool required) {
    // A null list is empty when optional; when required, it gets past this step and fails the
    // array check below.
    const Json* list = required ? find(*document, key) : findPresent(*document, key);
    if (list == nullptr) {
        if (required) badKey(key, "present");
        return {};
    }
    if (!list->is_array()) badKey(key, "an array");
    std::vector<View> views;
    views.reserve(list->size());
    for (const Json& element : *list) {
        // One element of the wrong type fails the whole list, so callers never get a partial one.
        if (!element.is_object()) badKey(key, "a list of objects");
        // The pointer refers to the element but counts as an owner of the document, so a view
        // stays usable after its snapshot is gone.
        views.emplace_back(std::shared_ptr<const Json>(document, &element));
    }
    return views;
}

}  // namespace

// These names serve both directions: importEdit writes them and _aspect compares against them.
std::string_view exportAspectName(ExportAspect aspect) {
    return aspect == ExportAspect::landscape ? "landscape" : "portrait";
}

// kind() finds a kind by comparing these names, so a new kind needs a case here as well as a place
// in the list there.
std::string_view overlayKindName(TimelineOverlayKind kind) {
    switch (kind) {
        case TimelineOverlayKind::title:
            return "title";
        case TimelineOverlayKind::logo:
            return "logo";
        case TimelineOverlayKind::image:
            return "image";
    }
    // Reached only by a value that matches no case.
    return "title";
}

// --- TimelineAudio

std::optional<MediaSource> TimelineAudio::source() const {
    // Audio may lack a source, whereas a clip or an audio track without one throws.
    const Json* fields = findPresent(*_object, "source");
    if (fields == nullptr) return std::nullopt;
    return sourceFromFields(*fields);
}

std::int64_t TimelineAudio::volume() const {
    return requiredInt(*_object, "volume");
}
bool TimelineAudio::muted() const {
    return requiredBool(*_object, "muted");
}
std::int64_t TimelineAudio::offsetMs() const {
    return intOr(*_object, "offset_ms", 0);
}

// --- TimelineClip

MediaSource TimelineClip::source() const {
    return sourceFromFields(requiredObject(*_object, "source"));
}

std::int64_t TimelineClip::inMs() const {
    return requiredInt(*_object, "in_ms");
}
// timelineFrameTime treats this as an exclusive end: the times it picks for a clip's cells stay
// below it.
std::int64_t TimelineClip::outMs() const {
    return requiredInt(*_object, "out_ms");
}
std::int64_t TimelineClip::lengthMs() const {
    return requiredInt(*_object, "length_ms");
}
bool TimelineClip::muted() const {
    return requiredBool(*_object, "muted");
}
// When true, a frame preview looks for a proxy before it decodes the source.
bool TimelineClip::proxyRequired() const {
    return requiredBool(*_object, "proxy_required");
}

std::optional<QString> TimelineClip::transitionOut() const {
    const Json* value = findPresent(*_object, "transition_out");
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) badKey("transition_out", "a string");
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<TimelineAudio> TimelineClip::audio() const {
    const Json* value = findPresent(*_object, "audio");
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) badKey("audio", "an object");
    // Shares ownership through the clip's own pointer, which already owns the document, so the
    // audio view may outlive the clip.
    return TimelineAudio(std::shared_ptr<const Json>(_object, value));
}

// --- TimelineAudioTrack

MediaSource TimelineAudioTrack::source() const {
    return sourceFromFields(requiredObject(*_object, "source"));
}

std::int64_t TimelineAudioTrack::volume() const {
    return requiredInt(*_object, "volume");
}
bool TimelineAudioTrack::muted() const {
    return requiredBool(*_object, "muted");
}
bool TimelineAudioTrack::looped() const {
    return requiredBool(*_object, "looped");
}
std::int64_t TimelineAudioTrack::startMs() const {
    return intOr(*_object, "start_ms", 0);
}

// Both levels are optional: no range and a range without "start_ms" each mean 0. A range that is
// not an object throws.
std::int64_t TimelineAudioTrack::sourceStartMs() const {
    const Json* range = findPresent(*_object, "source_range");
    if (range == nullptr) return 0;
    if (!range->is_object()) badKey("source_range", "an object");
    return intOr(*range, "start_ms", 0);
}

// No value means that no duration is stored, which callers can tell apart from a stored 0.
std::optional<std::int64_t> TimelineAudioTrack::sourceDurationMs() const {
    const Json* range = findPresent(*_object, "source_range");
    if (range == nullptr) return std::nullopt;
    if (!range->is_object()) badKey("source_range", "an object");
    return optionalInt(*range, "duration_ms");
}

// --- TimelineOverlay

TimelineOverlay::TimelineOverlay(std::shared_ptr<const Json> object)
    : _object(std::move(object)), _png(std::make_shared<PngCache>()) {}

// Matches exactly, including case, and throws on an unknown name instead of picking a default.
TimelineOverlayKind TimelineOverlay::kind() const {
    const std::string& name = requiredString(*_object, "kind");
    for (auto kind :
         {TimelineOverlayKind::title, TimelineOverlayKind::logo, TimelineOverlayKind::image}) {
        if (overlayKindName(kind) == name) return kind;
    }
    badKey("kind", "one of title, logo, image");
}

QString TimelineOverlay::label() const {
    return QString::fromStdString(requiredString(*_object, "label"));
}

std::int64_t TimelineOverlay::startMs() const {
    return requiredInt(*_object, "start_ms");
}
std::int64_t TimelineOverlay::endMs() const {
    return requiredInt(*_object, "end_ms");
}
std::int64_t TimelineOverlay::x() const {
    return requiredInt(*_object, "x");
}
std::int64_t TimelineOverlay::y() const {
    return requiredInt(*_object, "y");
}
std::int64_t TimelineOverlay::width() const {
    return requiredInt(*_object, "width");
}
// Optional, unlike the width: absent or null gives no value.
std::optional<std::int64_t> TimelineOverlay::height() const {
    return optionalInt(*_object, "height");
}
std::int64_t TimelineOverlay::rotation() const {
    return intOr(*_object, "rotation", 0);
}

const QByteArray& TimelineOverlay::png() const {
    // Read outside the call_once, so the type check runs at each call even when the bytes are
    // already decoded.
    const std::string& text = requiredString(*_object, "png");
    // Decodes at first use, and copies of an overlay share the result through `_png`. If the
    // decoding throws, the flag stays unset, so the next call tries again and fails in the same
    // way.
    std::call_once(_png->once, [&] {
        // The raw-data array only borrows the text, which is enough because the document holds it
        // throughout the decoding.
        auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) badKey("png", "standard Base64");
        _png->bytes = std::move(*decoded);
    });
    return _png->bytes;
}

// --- TimelineMarker

std::int64_t TimelineMarker::positionMs() const {
    return requiredInt(*_object, "position_ms");
}
QString TimelineMarker::label() const {
    return QString::fromStdString(requiredString(*_object, "label"));
}

// --- TimelineSnapshot

TimelineSnapshot::TimelineSnapshot(QString json, std::int64_t durationMs)
    : _json(std::move(json)), _durationMs(durationMs) {
    const QByteArray utf8 = _json.toUtf8();
    // Parsing without exceptions turns a syntax error into a discarded value. That is not an
    // object either, so the one check below covers broken text and a wrong root.
    auto decoded = std::make_shared<Json>(Json::parse(utf8.begin(), utf8.end(), nullptr, false));
    if (!decoded->is_object()) throw TimelineDocumentError("a project must be a JSON object");
    _document = std::move(decoded);
}

// Builds a new list at each call, so code that needs it more than once should keep the result.
std::vector<TimelineClip> TimelineSnapshot::clips() const {
    return viewsOf<TimelineClip>(_document, "clips", true);
}

std::vector<TimelineAudioTrack> TimelineSnapshot::audioTracks() const {
    return viewsOf<TimelineAudioTrack>(_document, "audio_tracks", false);
}

const std::vector<TimelineOverlay>& TimelineSnapshot::overlays() const {
    // Built once, even when several threads ask, and returned by reference for the snapshot's
    // lifetime. Keeping the same views also keeps their decoded PNGs; new views would decode them
    // again. A throw leaves the flag unset, so a later call retries.
    std::call_once(_overlaysOnce,
                   [&] { _overlays = viewsOf<TimelineOverlay>(_document, "overlays", false); });
    return _overlays;
}

const std::vector<TimelineMarker>& TimelineSnapshot::markers() const {
    std::call_once(_markersOnce,
                   [&] { _markers = viewsOf<TimelineMarker>(_document, "markers", false); });
    return _markers;
}

std::int64_t TimelineSnapshot::cursorMs() const {
    return requiredInt(*_document, "cursor_ms");
}

QString TimelineSnapshot::exportName() const {
    const Json* value = findPresent(*_document, "export_name");
    // TimelineWorkflow::draftName compares against this same text to detect a name that was never
    // chosen, so the two must stay equal.
    if (value == nullptr) return QStringLiteral("Montaro-timeline");
    if (!value->is_string()) badKey("export_name", "a string");
    return QString::fromStdString(value->get_ref<const std::string&>());
}

// More lenient than the other readers: a missing key, null, a wrong type or an unknown name all
// give no value, so that preferredAspectOn can go on to its next choice.
std::optional<ExportAspect> TimelineSnapshot::_aspect(const char* key) const {
    const Json* value = find(*_document, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    for (auto aspect : {ExportAspect::landscape, ExportAspect::portrait}) {
        if (exportAspectName(aspect) == value->get_ref<const std::string&>()) return aspect;
    }
    return std::nullopt;
}

std::optional<ExportAspect> TimelineSnapshot::exportAspect() const {
    return _aspect("export_aspect");
}

std::optional<ExportAspect> TimelineSnapshot::firstImportAspect() const {
    return _aspect("first_import_aspect");
}

// Overlays and markers alone do not count as content. A document without "clips" throws here.
bool TimelineSnapshot::hasContent() const {
    return !clips().empty() || !audioTracks().empty();
}

// --- thumbnails

std::int64_t timelineFrameTime(const TimelineClip& clip, std::int64_t index, std::int64_t count) {
    // Also keeps the division below from dividing by zero.
    if (count < 1) throw std::domain_error("timelineFrameTime needs at least one cell");
    const std::int64_t inMs = clip.inMs();
    // The wider type is needed because stored times can be as large as the 64-bit maximum and are
    // multiplied below. The 1 taken off keeps the result before outMs. For an empty clip the span
    // is -1, and division towards zero still gives inMs for each index from 0 to count - 1.
    const __int128 span = static_cast<__int128>(clip.outMs()) - inMs - 1;
    // Picks the middle of each cell. With in 1000, out 5000 and 4 cells the span is 3999: cell 0
    // gives 3999 * 1 / 8 = 499, so 1499, and cell 3 gives 3999 * 7 / 8 = 3499, so 4499.
    const __int128 offset =
        span * (2 * static_cast<__int128>(index) + 1) / (2 * static_cast<__int128>(count));
    return static_cast<std::int64_t>(inMs + offset);
}

int timelineFrameCount(double width) {
    // A started cell counts as a whole one: a width of 68 gives 1, 69 gives 2 and 200 gives 3.
    const double cells = std::ceil(width / 68.0);
    if (!(cells >= 1.0)) return 1;  // also NaN
    // The limit is applied before the cast, because converting a double too large for int,
    // infinity included, is undefined.
    return cells >= 12.0 ? 12 : static_cast<int>(cells);
}

}  // namespace montaro
