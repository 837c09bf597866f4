#pragma once
// The project document: the one data model of the engine, read from and written to JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/base/result.h"

namespace montaro_timeline {

using montaro::Result;

enum class Transition : uint8_t {
    cut,
    fade_black,
    fade_white,
    fade_amber,
    flash_white,
    spin_left,
    spin_right,
    page_turn,
    zoom_spin_in,
    zoom_spin_out,
    iris_open,
};
inline constexpr int kTransitionCount = 11;

enum class ExportAspect : uint8_t { landscape, portrait };

enum class OverlayKind : uint8_t { title, logo, image };

// JSON spellings of the enumerations; parse_* answer nullopt for any other text.
std::string_view to_string(Transition t);
std::string_view to_string(ExportAspect a);
std::string_view to_string(OverlayKind k);
std::optional<Transition> parse_transition(std::string_view s);
std::optional<ExportAspect> parse_export_aspect(std::string_view s);
std::optional<OverlayKind> parse_overlay_kind(std::string_view s);

struct Source {
    std::string path;
    std::string name;
    std::optional<std::string> bookmark;
    bool operator==(const Source&) const = default;
};

struct Audio {
    std::optional<Source> source;
    uint16_t volume = 100;
    bool muted = false;
    uint64_t offset_ms = 0;
    bool operator==(const Audio&) const = default;
};

struct Clip {
    Source source;
    uint64_t length_ms = 0;
    uint64_t in_ms = 0;
    uint64_t out_ms = 0;
    bool proxy_required = false;
    bool muted = false;
    std::optional<Audio> audio;
    Transition transition_out = Transition::cut;
    bool operator==(const Clip&) const = default;
};

struct AudioRange {
    uint64_t start_ms = 0;
    uint64_t duration_ms = 0;
    bool operator==(const AudioRange&) const = default;
};

struct AudioEffects {
    int8_t low_db = 0;
    int8_t mid_db = 0;
    int8_t high_db = 0;
    uint8_t noise_reduction = 0;
    uint8_t duck_db = 0;
    bool foreground = false;
    bool is_default() const {
        return low_db == 0 && mid_db == 0 && high_db == 0 && noise_reduction == 0 &&
               duck_db == 0 && !foreground;
    }
    bool operator==(const AudioEffects&) const = default;
};

struct AudioTrack {
    Source source;
    uint16_t volume = 100;
    bool muted = false;
    bool looped = false;
    uint64_t start_ms = 0;
    std::optional<AudioRange> source_range;
    uint64_t fade_in_ms = 0;
    uint64_t fade_out_ms = 0;
    AudioEffects effects;
    bool operator==(const AudioTrack&) const = default;
};

struct Overlay {
    OverlayKind kind = OverlayKind::title;
    std::string label;
    std::string png;  // a whole PNG file in standard base64
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    std::optional<uint32_t> height;
    int32_t rotation = 0;

    // The decoded PNG when the image checks hold, else "Invalid overlay image.".
    Result<std::vector<uint8_t>> png_bytes() const;
    bool operator==(const Overlay&) const = default;
};

struct Marker {
    std::string label;
    uint64_t position_ms = 0;
    bool operator==(const Marker&) const = default;
};

struct Edit;

struct Project {
    uint8_t version = 1;
    std::optional<std::string> export_name;
    std::optional<uint64_t> export_video_bitrate;
    std::optional<ExportAspect> export_aspect;
    std::optional<ExportAspect> first_import_aspect;
    std::vector<Clip> clips;
    std::vector<AudioTrack> audio_tracks;
    std::vector<Overlay> overlays;
    std::vector<Marker> markers;
    uint64_t cursor_ms = 0;

    // The first failing rule's message, or nullopt when every rule holds.
    std::optional<std::string> validate_project() const;

    // Project text in (at most 2 MiB), checked project out.
    static Result<Project> parse(std::string_view text);
    // The same, reading the text where it lies instead of copying it first: at least
    // kProjectTextPadding bytes after the text must be readable (their values do not matter).
    static Result<Project> parse_in_place(std::string_view text);
    // Compact JSON text of at most 2 MiB.
    Result<std::string> encode() const;
    // The same text appended to `out`, which is left as it was on a message.
    montaro::Status encode_into(std::string& out) const;

    uint64_t duration() const;
    struct Hit {
        uint32_t clip_index;
        uint64_t source_ms;
        bool operator==(const Hit&) const = default;
    };
    std::optional<Hit> position(uint64_t timeline_ms) const;
    std::string export_filename() const;

    // Applies one edit all-or-nothing: on a message this project is left exactly as it was.
    montaro::Status apply(Edit edit);

    bool operator==(const Project&) const = default;
};

inline constexpr size_t kMaxProjectBytes = 2'097'152;
// Readable bytes that Project::parse_in_place needs after a text.
inline constexpr size_t kProjectTextPadding = 64;

}  // namespace montaro_timeline
