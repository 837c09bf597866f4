// Reading and writing whole project texts, and the questions the engine asks of a project.

#include "montaro/timeline/project.h"
#include "montaro/timeline/json_read.h"
#include "montaro/timeline/json_write.h"
#include "montaro/timeline/text.h"

namespace montaro_timeline {
namespace {

bool playhead_ok(const Project& p) {
    const uint64_t duration = p.duration();
    return p.cursor_ms <= (duration == 0 ? 0 : duration - 1);
}

// Older projects kept the volume and mute of a clip's own sound in an attached audio record
// without a source; that sound now lives on an audio track cut from the clip.
bool convert_clip_sound(Project& p) {
    bool converted = false;
    uint64_t start = 0;
    for (Clip& clip : p.clips) {
        const uint64_t length = clip.out_ms > clip.in_ms ? clip.out_ms - clip.in_ms : 0;
        if (clip.audio && !clip.audio->source) {
            AudioTrack track;
            track.source = clip.source;
            track.volume = clip.audio->volume;
            track.muted = clip.audio->muted;
            track.looped = false;
            track.start_ms = start;
            track.source_range = AudioRange{clip.in_ms, length};
            clip.audio.reset();
            clip.muted = true;
            p.audio_tracks.push_back(std::move(track));
            converted = true;
        }
        start += length;
    }
    return converted;
}

size_t estimated_text_size(const Project& p) {
    size_t size = 256 + 320 * (p.clips.size() + p.audio_tracks.size()) + 64 * p.markers.size();
    for (const Overlay& o : p.overlays) size += 192 + o.png.size() + o.label.size();
    return size;
}

}  // namespace

static_assert(kProjectTextPadding >= json::kPadding, "the parser's padding");

namespace {

// Reads and checks a project; `read` parses the text into it.
template <typename Read>
Result<Project> parse_project(std::string_view text, Read read) {
    if (text.size() > kMaxProjectBytes) return montaro::fail("The project is too large.");
    Project project;
    if (!read(text, project)) return montaro::fail("Invalid Montaro project.");
    if (auto message = project.validate_project()) return montaro::fail(std::move(*message));
    if (!playhead_ok(project)) return montaro::fail("Invalid timeline position.");
    // Without a conversion the project is unchanged, and checking it again would answer the same.
    if (convert_clip_sound(project)) {
        if (auto message = project.validate_project()) return montaro::fail(std::move(*message));
        if (!playhead_ok(project)) return montaro::fail("Invalid timeline position.");
    }
    return project;
}

}  // namespace

Result<Project> Project::parse(std::string_view text) {
    return parse_project(text,
                         [](std::string_view t, Project& p) { return json::read_text(t, p); });
}

Result<Project> Project::parse_in_place(std::string_view text) {
    return parse_project(
        text, [](std::string_view t, Project& p) { return json::read_padded_text(t, p); });
}

Result<std::string> Project::encode() const {
    std::string out;
    MONTARO_TRY(encode_into(out));
    return out;
}

montaro::Status Project::encode_into(std::string& out) const {
    const size_t start = out.size();
    out.reserve(start + estimated_text_size(*this));
    json::JsonWriter writer(out);
    json::write(writer, *this);
    const std::string_view text = std::string_view(out).substr(start);
    // Text that is not UTF-8 would be written out but never read back.
    const char* message = !text::valid_utf8(text)          ? "Could not encode the project."
                          : text.size() > kMaxProjectBytes ? "The project is too large."
                                                           : nullptr;
    if (message == nullptr) return montaro::ok();
    out.resize(start);
    return montaro::fail(message);
}

uint64_t Project::duration() const {
    uint64_t total = 0;
    for (const Clip& c : clips) total += c.out_ms > c.in_ms ? c.out_ms - c.in_ms : 0;
    return total;
}

std::optional<Project::Hit> Project::position(uint64_t timeline_ms) const {
    uint64_t rest = timeline_ms;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Clip& c = clips[i];
        const uint64_t length = c.out_ms > c.in_ms ? c.out_ms - c.in_ms : 0;
        if (rest < length) return Hit{static_cast<uint32_t>(i), c.in_ms + rest};
        rest -= length;
    }
    return std::nullopt;
}

std::string Project::export_filename() const {
    std::string name = export_name ? *export_name : std::string("Montaro-timeline");
    name += ".mp4";
    return name;
}

}  // namespace montaro_timeline
