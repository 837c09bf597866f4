// Project::apply: every edit command's meaning, carried out all-or-nothing on a copy.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "montaro/timeline/edit.h"
#include "montaro/timeline/project.h"

namespace montaro_timeline {
namespace {

// Limits for the fade and effects edits, which pull a value into range instead of refusing it. The
// fade, noise and ducking limits have the same types as the fields they are compared with, because
// std::min takes one type for both arguments and would not compile with a mix.
constexpr uint64_t kMaxFadeMs = 30'000;
constexpr int8_t kMinEqDb = -12;
constexpr int8_t kMaxEqDb = 12;
constexpr uint8_t kMaxNoiseReduction = 100;
constexpr uint8_t kMaxDuckDb = 24;

// Refusals shared by the edits that find an index past the end of the list they address.
constexpr const char* kSelectClip = "Select a clip on the timeline.";
constexpr const char* kSelectTrack = "Select an audio track.";
constexpr const char* kSelectOverlay = "Select an overlay first.";
constexpr const char* kSelectMarker = "Select a marker first.";

// Sticks at the largest uint64_t instead of wrapping. A wrapped sum would look like a small,
// plausible position and pass the comparisons made against it later.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
    return sum;
}

// A clip whose in point lies past its out point plays nothing; never let that wrap around.
uint64_t clip_length(const Clip& clip) {
    // In 2000 and out 5000 give 3000. In 5000 and out 2000 give 0, where a plain unsigned
    // subtraction would give a huge number.
    return clip.out_ms > clip.in_ms ? clip.out_ms - clip.in_ms : 0;
}

// Timeline position at which clip `index` begins (the whole length for index == size).
uint64_t clip_start(const Project& project, size_t index) {
    uint64_t start = 0;
    // Clips lie end to end, so a start is not stored but summed from the lengths before it.
    // Lengths of 3000, 2000 and 4000 put index 2 at 5000, and index 3, the size, gives 9000.
    for (size_t i = 0; i < index && i < project.clips.size(); ++i) {
        start = saturating_add(start, clip_length(project.clips[i]));
    }
    return start;
}

// The clips alone decide the length; audio tracks, overlays and markers do not extend it.
uint64_t timeline_length(const Project& project) {
    return clip_start(project, project.clips.size());
}

// Everything but the source keeps AudioTrack's defaults, so callers set the start, volume or range
// afterwards where they need other values.
AudioTrack new_track(Source source) {
    AudioTrack track;
    track.source = std::move(source);
    return track;
}

// Carries out one operation on the working copy; an error leaves the caller to drop the copy.
class Applier {
  public:
    // Holds a reference, so the operators edit the working copy in place; std::visit picks the
    // operator by the operation's type. Parameters are non-const references so that names and
    // sources can be moved out of the edit, which is spent afterwards.
    explicit Applier(Project& p) : p_(p) {}

    // Export settings.
    montaro::Status operator()(Edit::RenameExport& e) {
        p_.export_name = std::move(e.name);
        return montaro::ok();
    }
    montaro::Status operator()(Edit::SetExportCompression& e) {
        p_.export_video_bitrate = e.bitrate;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::SetExportAspect& e) {
        p_.export_aspect = e.aspect;
        // The position may be absent. It is stored without a range check because apply pulls the
        // cursor into the timeline after the operation.
        if (e.position_ms) p_.cursor_ms = *e.position_ms;
        return montaro::ok();
    }

    // Clips.
    montaro::Status operator()(Edit::Add& e) {
        // Must be tested before push_back, while an empty list still marks a first import.
        // Removing the last clip and adding another sets the aspect anew.
        if (p_.clips.empty()) p_.first_import_aspect = e.aspect;
        // The old length is where the new clip will begin. Taken after push_back, it would be the
        // new end instead.
        p_.cursor_ms = timeline_length(p_);
        Clip clip;
        clip.source = std::move(e.source);
        clip.length_ms = e.length_ms;
        clip.in_ms = 0;
        clip.out_ms = e.length_ms;
        clip.proxy_required = e.proxy_required;
        p_.clips.push_back(std::move(clip));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Trim& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        Clip& clip = p_.clips[e.index];
        if (clip.audio && clip.audio->source) {
            // The attached sound keeps playing in sync with the picture under the new in point.
            const uint64_t moved = saturating_add(clip.audio->offset_ms, e.in_ms);
            // Uses the old in point, so it must run before in_ms is overwritten. With offset 500
            // and in 1000, a new in of 3000 gives 3500 - 1000 = 2500. A new in of 200 gives 700,
            // which is below 1000, so the offset stops at 0 instead of wrapping.
            clip.audio->offset_ms = moved > clip.in_ms ? moved - clip.in_ms : 0;
        }
        clip.in_ms = e.in_ms;
        clip.out_ms = e.out_ms;
        // Only the clips before this one decide its start, so trimming it leaves that position
        // unchanged.
        p_.cursor_ms = clip_start(p_, e.index);
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Split& e) {
        // Walks the clips while r shrinks from a timeline position to a position inside the clip
        // that holds the cursor. With lengths 3000 and 4000 and the cursor at 4500, the first clip
        // takes 3000 off and r ends as 1500 in clip 1.
        uint64_t r = p_.cursor_ms;
        std::optional<size_t> holder;
        for (size_t i = 0; i < p_.clips.size(); ++i) {
            const uint64_t d = clip_length(p_.clips[i]);
            // Strictly less, so a cursor on a boundary belongs to the later clip, and a clip of
            // length 0 can't hold it. A cursor at or past the end finds no holder.
            if (r < d) {
                holder = i;
                break;
            }
            r -= d;
        }
        if (!holder) return montaro::fail("Select a position inside the clip.");
        if (*holder != e.index)
            return montaro::fail("Position the playhead inside the selected clip.");

        Clip& first = p_.clips[*holder];
        // r counts from the clip's start on the timeline, while cut counts from the start of its
        // source. For in 1000, out 5000 and r 1500 the cut is 2500, giving parts 1000 to 2500 and
        // 2500 to 5000.
        const uint64_t cut = first.in_ms + r;
        // Copied before the first part is changed, so the second part keeps the original out point
        // and the transition into the next clip.
        Clip second = first;
        second.in_ms = cut;
        if (second.audio && second.audio->source) {
            // The second part starts r later, so its attached sound must skip the same amount to
            // carry on where the first part stops.
            second.audio->offset_ms = saturating_add(second.audio->offset_ms, r);
        }
        first.out_ms = cut;
        first.transition_out = Transition::cut;
        // Inserting may reallocate the list and leave `first` dangling, so its changes are made
        // before this.
        p_.clips.insert(p_.clips.begin() + static_cast<ptrdiff_t>(*holder) + 1, std::move(second));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Move& e) {
        const size_t count = p_.clips.size();
        if (e.index >= count || e.target >= count) return montaro::fail(kSelectClip);
        Clip clip = std::move(p_.clips[e.index]);
        p_.clips.erase(p_.clips.begin() + static_cast<ptrdiff_t>(e.index));
        // The target is the clip's final index, counted after the erase. Moving index 0 to 2 in A,
        // B, C, D gives B, C, A, D. The last allowed target equals the shortened size, which
        // inserts at the end.
        p_.clips.insert(p_.clips.begin() + static_cast<ptrdiff_t>(e.target), std::move(clip));
        p_.cursor_ms = clip_start(p_, e.target);
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Remove& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        // The cursor is left alone here; if the timeline is now too short for it, apply moves it
        // back.
        p_.clips.erase(p_.clips.begin() + static_cast<ptrdiff_t>(e.index));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Seek& e) {
        p_.cursor_ms = e.position_ms;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Select& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        p_.cursor_ms = clip_start(p_, e.index);
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Mute& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        p_.clips[e.index].muted = e.muted;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::SetTransition& e) {
        // Three clips have two boundaries, so indexes 0 and 1 are accepted and the last clip is
        // refused. The empty case is separate because size() - 1 would wrap around.
        const size_t boundaries = p_.clips.empty() ? 0 : p_.clips.size() - 1;
        if (e.index >= boundaries) return montaro::fail("Select a boundary between two clips.");
        p_.clips[e.index].transition_out = e.transition;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::Relink& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        Clip& clip = p_.clips[e.index];
        // The source, its length and the proxy flag change together as they describe the same
        // media. The in and out points, attached sound, mute state and transition stay as they
        // were.
        clip.source = std::move(e.source);
        clip.length_ms = e.length_ms;
        clip.proxy_required = e.proxy_required;
        return montaro::ok();
    }

    // A clip's sound.
    montaro::Status operator()(Edit::Detach& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        Clip& clip = p_.clips[e.index];
        // A clip with attached audio or a muted clip counts as having no original sound left. This
        // also refuses a second detach, since the first one mutes the clip.
        if (clip.audio || clip.muted) {
            return montaro::fail("This clip has no original audio to detach.");
        }
        // The source is copied, not moved, because the clip still needs it for the picture.
        AudioTrack track = new_track(clip.source);
        track.start_ms = clip_start(p_, e.index);
        // The track plays the same stretch the clip shows: in 2000 and out 5000 give a range from
        // 2000 with length 3000, placed at the clip's start.
        track.source_range = AudioRange{clip.in_ms, clip_length(clip)};
        // Without this the sound would be heard from both the clip and the new track.
        clip.muted = true;
        p_.audio_tracks.push_back(std::move(track));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::LoopClipAudio& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        Clip& clip = p_.clips[e.index];
        if (!clip.audio) return montaro::fail("Select audio first.");
        if (!clip.audio->source) return montaro::fail("Select imported audio first.");
        // Taken out before the reset below destroys it; the volume, mute state and offset are
        // still needed for the track.
        Audio audio = std::move(*clip.audio);
        clip.audio.reset();
        AudioTrack track = new_track(std::move(*audio.source));
        track.volume = audio.volume;
        track.muted = audio.muted;
        track.looped = true;
        track.start_ms = 0;
        // The loop repeats the part that played under the clip, from its offset for the clip's
        // length.
        track.source_range = AudioRange{audio.offset_ms, clip_length(clip)};
        p_.audio_tracks.push_back(std::move(track));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::SetAudio& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        // Replaces any sound already attached, together with its volume, mute state and offset.
        p_.clips[e.index].audio = Audio{std::move(e.source), 100, false, 0};
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioVolume& e) {
        Audio* audio = nullptr;
        if (auto status = attached_audio(e.index, audio); !status) return status;
        audio->volume = e.volume;
        // Setting a volume also unmutes, so the change can be heard at once.
        audio->muted = false;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioMute& e) {
        Audio* audio = nullptr;
        if (auto status = attached_audio(e.index, audio); !status) return status;
        audio->muted = e.muted;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::RemoveAudio& e) {
        if (e.index >= p_.clips.size()) return montaro::fail(kSelectClip);
        p_.clips[e.index].audio.reset();
        return montaro::ok();
    }

    // Audio tracks.
    montaro::Status operator()(Edit::AddAudioTrack& e) {
        p_.audio_tracks.push_back(new_track(std::move(e.source)));
        return montaro::ok();
    }
    montaro::Status operator()(Edit::MoveAudioTrack& e) {
        // The place is checked before the selection, so an empty timeline always says this.
        if (e.start_ms >= timeline_length(p_)) {
            return montaro::fail("Place the audio before the end of the video.");
        }
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        p_.audio_tracks[e.index].start_ms = e.start_ms;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioTrackVolume& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        AudioTrack& track = p_.audio_tracks[e.index];
        track.volume = e.volume;
        track.muted = false;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioTrackFade& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        AudioTrack& track = p_.audio_tracks[e.index];
        // Longer fades are shortened without an error: 45000 is stored as 30000.
        track.fade_in_ms = std::min(e.fade_in_ms, kMaxFadeMs);
        track.fade_out_ms = std::min(e.fade_out_ms, kMaxFadeMs);
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioTrackEffects& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        AudioEffects fx = e.effects;
        // Clamped to the range -12 to 12, so a request for 20 is stored as 12.
        fx.low_db = std::clamp<int8_t>(fx.low_db, kMinEqDb, kMaxEqDb);
        fx.mid_db = std::clamp<int8_t>(fx.mid_db, kMinEqDb, kMaxEqDb);
        fx.high_db = std::clamp<int8_t>(fx.high_db, kMinEqDb, kMaxEqDb);
        fx.noise_reduction = std::min(fx.noise_reduction, kMaxNoiseReduction);
        // A foreground track is the one others duck under; it never ducks itself.
        fx.duck_db = fx.foreground ? 0 : std::min(fx.duck_db, kMaxDuckDb);
        p_.audio_tracks[e.index].effects = fx;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioTrackMute& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        p_.audio_tracks[e.index].muted = e.muted;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::AudioTrackLoop& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        AudioTrack& track = p_.audio_tracks[e.index];
        track.looped = e.looped;
        // A looped track runs from the start of the timeline. Turning the loop off leaves the
        // start at 0, as the earlier position is not kept.
        if (e.looped) track.start_ms = 0;
        return montaro::ok();
    }
    montaro::Status operator()(Edit::RemoveAudioTrack& e) {
        if (e.index >= p_.audio_tracks.size()) return montaro::fail(kSelectTrack);
        p_.audio_tracks.erase(p_.audio_tracks.begin() + static_cast<ptrdiff_t>(e.index));
        return montaro::ok();
    }

    // Overlays and markers.
    montaro::Status operator()(Edit::SetOverlay& e) {
        // An overlay may end exactly at the timeline's end, so only a later end is refused.
        if (e.overlay.end_ms > timeline_length(p_)) {
            return montaro::fail("Place the overlay within the video.");
        }
        return put(p_.overlays, e.index, std::move(e.overlay), kSelectOverlay);
    }
    montaro::Status operator()(Edit::RemoveOverlay& e) {
        return erase(p_.overlays, e.index, kSelectOverlay);
    }
    montaro::Status operator()(Edit::SetMarker& e) {
        // A marker is a point and must lie before the end: in a timeline of 9000 the last valid
        // position is 8999. An empty timeline accepts none.
        if (e.marker.position_ms >= timeline_length(p_)) {
            return montaro::fail("Place the marker within the video.");
        }
        return put(p_.markers, e.index, std::move(e.marker), kSelectMarker);
    }
    montaro::Status operator()(Edit::RemoveMarker& e) {
        return erase(p_.markers, e.index, kSelectMarker);
    }

  private:
    // On success `out` points into the clip list, so it holds only until that list changes. On
    // failure `out` is left as it was.
    montaro::Status attached_audio(uint64_t index, Audio*& out) {
        if (index >= p_.clips.size()) return montaro::fail(kSelectClip);
        auto& audio = p_.clips[index].audio;
        if (!audio) return montaro::fail("Detach or import audio first.");
        out = &*audio;
        return montaro::ok();
    }

    // No index appends; an index replaces that item. An index equal to the size is refused, not
    // treated as an append.
    template <typename T>
    static montaro::Status put(std::vector<T>& list, std::optional<uint64_t> index, T item,
                               const char* message) {
        if (!index) {
            list.push_back(std::move(item));
        } else if (*index < list.size()) {
            list[*index] = std::move(item);
        } else {
            return montaro::fail(message);
        }
        return montaro::ok();
    }

    template <typename T>
    static montaro::Status erase(std::vector<T>& list, uint64_t index, const char* message) {
        if (index >= list.size()) return montaro::fail(message);
        list.erase(list.begin() + static_cast<ptrdiff_t>(index));
        return montaro::ok();
    }

    // Refers to the copy made in apply, which outlives the Applier.
    Project& p_;
};

}  // namespace

// The edit is taken by value because the operators move data out of it.
montaro::Status Project::apply(Edit edit) {
    // Work on a full copy so that any refusal leaves this project untouched.
    Project next = *this;
    // On an error the half-changed copy is simply dropped.
    if (auto status = std::visit(Applier(next), edit.op); !status) return status;
    // Checks the rules on the finished result, after the operation has made all its changes.
    if (auto message = next.validate_project()) return montaro::fail(std::move(*message));

    const uint64_t length = timeline_length(next);
    // Keeps the cursor inside the timeline for all edits, so the operators need not. With length
    // 5000 the furthest position is 4999; with no length it is 0, which also avoids wrapping
    // length - 1.
    next.cursor_ms = length == 0 ? 0 : std::min(next.cursor_ms, length - 1);

    *this = std::move(next);
    return montaro::ok();
}

}  // namespace montaro_timeline
