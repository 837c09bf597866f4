/*
 * Describes a single project change as a plain value. An `Edit` comes either from `parse`, which
 * turns JSON text into one, or from code that fills in an operation struct directly, and
 * `Project::apply` then takes it by value. The structs carry operands without checking them, so an
 * index or time held here may not fit the project it is applied to. project.h just
 * forward-declares `Edit`, so code that calls `apply` needs this header for the complete type.
 */
#pragma once
// One edit command: a JSON object tagged by "op" naming one of 31 operations, with the
// operation's fields as further keys. `Project::apply` gives each operation its meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "montaro/timeline/project.h"

namespace montaro_timeline {

// Owns its data: names, paths and image text are `std::string` copies, so an edit can outlive the
// text it was parsed from.
struct Edit {
    // Export settings.
    struct RenameExport {
        std::string name;
        bool operator==(const RenameExport&) const = default;
    };
    struct SetExportCompression {
        std::optional<uint64_t> bitrate;  // none clears the bitrate
        bool operator==(const SetExportCompression&) const = default;
    };
    struct SetExportAspect {
        ExportAspect aspect = ExportAspect::landscape;
        // None is distinct from 0, which is a real position.
        std::optional<uint64_t> position_ms;
        bool operator==(const SetExportAspect&) const = default;
    };

    // Clips.
    struct Add {
        // A `Clip` also has in and out points, which this edit does not carry, so they have to be
        // set when it is applied.
        Source source;
        uint64_t length_ms = 0;
        bool proxy_required = false;
        std::optional<ExportAspect> aspect;
        bool operator==(const Add&) const = default;
    };
    struct Trim {
        uint64_t index = 0;
        uint64_t in_ms = 0;
        // Neither end is optional. A caller moving one end must also fill in the other, because an
        // unset end is 0 and not "unchanged".
        uint64_t out_ms = 0;
        bool operator==(const Trim&) const = default;
    };
    struct Split {
        // No time is carried, so the edit alone does not tell where the clip is divided.
        uint64_t index = 0;
        bool operator==(const Split&) const = default;
    };
    struct Move {
        uint64_t index = 0;
        uint64_t target = 0;
        bool operator==(const Move&) const = default;
    };
    struct Remove {
        uint64_t index = 0;
        bool operator==(const Remove&) const = default;
    };
    struct Seek {
        uint64_t position_ms = 0;
        bool operator==(const Seek&) const = default;
    };
    struct Select {
        uint64_t index = 0;
        bool operator==(const Select&) const = default;
    };
    struct Mute {
        uint64_t index = 0;
        // Carries the wanted state, not a request to flip it, so the edit reads the same whatever
        // the clip's present state.
        bool muted = false;
        bool operator==(const Mute&) const = default;
    };

    // A clip's sound.
    struct Detach {
        uint64_t index = 0;
        bool operator==(const Detach&) const = default;
    };
    struct LoopClipAudio {
        uint64_t index = 0;
        bool operator==(const LoopClipAudio&) const = default;
    };
    struct SetAudio {
        uint64_t index = 0;
        Source source;
        bool operator==(const SetAudio&) const = default;
    };

    // Audio tracks (and the clip boundary transition, which sits between them in the order).
    struct AddAudioTrack {
        Source source;
        bool operator==(const AddAudioTrack&) const = default;
    };
    struct SetTransition {
        uint64_t index = 0;
        Transition transition = Transition::cut;
        bool operator==(const SetTransition&) const = default;
    };
    struct MoveAudioTrack {
        uint64_t index = 0;
        // A time in milliseconds, unlike `Move::target`, which is an index.
        uint64_t start_ms = 0;
        bool operator==(const MoveAudioTrack&) const = default;
    };
    struct AudioTrackVolume {
        uint64_t index = 0;
        // Same width and default as `AudioTrack::volume`, so the value can be stored there without
        // truncation.
        uint16_t volume = 100;
        bool operator==(const AudioTrackVolume&) const = default;
    };
    struct AudioTrackFade {
        uint64_t index = 0;
        uint64_t fade_in_ms = 0;
        uint64_t fade_out_ms = 0;
        bool operator==(const AudioTrackFade&) const = default;
    };
    struct AudioTrackEffects {
        uint64_t index = 0;
        // The whole record travels, with no way to mark a single effect as unchanged. Setting just
        // `low_db` to 3 leaves the other values here at 0 and false.
        AudioEffects effects;
        bool operator==(const AudioTrackEffects&) const = default;
    };
    struct AudioTrackMute {
        uint64_t index = 0;
        bool muted = false;
        bool operator==(const AudioTrackMute&) const = default;
    };
    struct AudioTrackLoop {
        uint64_t index = 0;
        bool looped = false;
        bool operator==(const AudioTrackLoop&) const = default;
    };
    struct RemoveAudioTrack {
        uint64_t index = 0;
        bool operator==(const RemoveAudioTrack&) const = default;
    };

    // Attached clip audio.
    struct AudioVolume {
        uint64_t index = 0;
        uint16_t volume = 100;
        bool operator==(const AudioVolume&) const = default;
    };
    struct AudioMute {
        uint64_t index = 0;
        bool muted = false;
        bool operator==(const AudioMute&) const = default;
    };
    struct RemoveAudio {
        uint64_t index = 0;
        bool operator==(const RemoveAudio&) const = default;
    };

    // Overlays and markers; without an index the item is appended.
    struct SetOverlay {
        // Index 0 names the first overlay, so it must not stand in for "no index".
        std::optional<uint64_t> index;
        // Includes the image as base64 text, which can be long; moving the edit into `apply`
        // avoids copying it.
        Overlay overlay;
        bool operator==(const SetOverlay&) const = default;
    };
    struct RemoveOverlay {
        uint64_t index = 0;
        bool operator==(const RemoveOverlay&) const = default;
    };
    struct SetMarker {
        std::optional<uint64_t> index;
        Marker marker;
        bool operator==(const SetMarker&) const = default;
    };
    struct RemoveMarker {
        uint64_t index = 0;
        bool operator==(const RemoveMarker&) const = default;
    };

    // Points a clip at another file, keeping its trim.
    struct Relink {
        uint64_t index = 0;
        Source source;
        // Length and proxy need belong to the file, so they come with the new source.
        uint64_t length_ms = 0;
        bool proxy_required = false;
        bool operator==(const Relink&) const = default;
    };

    // The alternatives stand in the order of the "op" names, so index() is the operation number.
    using Operation =
        std::variant<RenameExport, SetExportCompression, SetExportAspect, Add, Trim, Split, Move,
                     Remove, Seek, Select, Mute, Detach, LoopClipAudio, SetAudio, AddAudioTrack,
                     SetTransition, MoveAudioTrack, AudioTrackVolume, AudioTrackFade,
                     AudioTrackEffects, AudioTrackMute, AudioTrackLoop, RemoveAudioTrack,
                     AudioVolume, AudioMute, RemoveAudio, SetOverlay, RemoveOverlay, SetMarker,
                     RemoveMarker, Relink>;

    // A default-constructed `Edit` holds the first alternative, a `RenameExport` with an empty
    // name; there is no empty state to test for.
    Operation op;

    // The "op" name of the held operation.
    std::string_view name() const;

    // Reads one edit text; a failure is "Invalid timeline edit.".
    static Result<Edit> parse(std::string_view text);

    // Variants compare the held alternative first, so `Mute{2, true}` and `AudioMute{2, true}`
    // differ although their fields match.
    bool operator==(const Edit&) const = default;
};

// Indexes run from 0 for `RenameExport` to 30 for `Relink`.
inline constexpr int kEditOperationCount = 31;
// Stops the build when an alternative is added or removed without updating the count. It does not
// notice two alternatives swapping places, which would silently change their operation numbers.
static_assert(std::variant_size_v<Edit::Operation> == kEditOperationCount);

}  // namespace montaro_timeline
