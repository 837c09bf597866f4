// Project::apply: the meaning of each edit, its refusals, and the all-or-nothing rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "montaro/timeline/edit.h"
#include "montaro/timeline/project.h"

namespace montaro_timeline {
namespace {

// A 16 x 16 PNG header: enough for the overlay image checks.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQ";
// A 4000 x 16 PNG header: too wide.
constexpr const char* kHugePng = "iVBORw0KGgoAAAANSUhEUgAAD6AAAAAQ";

// The path is derived from the name, so two calls with the same name give equal sources. Tests
// rely on this to compare a stored source with media("b.mov"). The leading slash matters: the
// "relative relink" row expects a path of plain "a.mov" to be refused.
Source media(const std::string& name) {
    return Source{"/media/" + name, name, std::nullopt};
}

// length is the length of the source file, while in and out pick the part that plays. The time
// taken on the timeline is out - in, so clip("a.mov", 5'000, 100, 1'100) fills 1,000 ms. Nothing
// is checked here.
Clip clip(const std::string& name, uint64_t length, uint64_t in, uint64_t out) {
    Clip c;
    c.source = media(name);
    c.length_ms = length;
    c.in_ms = in;
    c.out_ms = out;
    return c;
}

// This is also the shape an Add edit is expected to store, so the add test uses it to build its
// expected clip.
Clip whole(const std::string& name, uint64_t length) {
    return clip(name, length, 0, length);
}

// Volume 100, not muted. SetAudio is expected to store the same values with offset 0, so
// attached(name, 0) serves as an expected result as well as a starting state.
Audio attached(const std::string& name, uint64_t offset) {
    return Audio{media(name), 100, false, offset};
}

// Sets the source and start and leaves the remaining fields at their AudioTrack defaults.
AudioTrack imported(const std::string& name, uint64_t start = 0) {
    AudioTrack t;
    t.source = media(name);
    t.start_ms = start;
    return t;
}

// Builds an overlay that passes the project rules as long as its times fit. Refusal rows copy it
// and spoil one field, so the message they get must come from that field.
Overlay overlay(uint64_t start, uint64_t end) {
    Overlay o;
    o.kind = OverlayKind::title;
    o.label = "Hello";
    o.png = kPng;
    o.start_ms = start;
    o.end_ms = end;
    o.x = 50;
    o.y = 50;
    o.width = 40;
    return o;
}

// The label is fixed and not blank, because a blank label is refused whatever the position.
Marker marker(uint64_t position) {
    return Marker{"Beat", position};
}

// A named function, so that the case tables can pass it where a std::function<Project()> is
// wanted.
Project empty_project() {
    return Project{};
}

// Two clips of 10,000 ms each, one track, one overlay, one marker, cursor 12,000.
Project two_clips() {
    // The total of 20,000 ms is the edge that many cases are set against: a marker at 19,999 is
    // accepted and one at 20,000 refused. The cursor lies 2,000 ms into the second clip, so
    // Split{1} works on this project as it stands and Split{0} does not.
    Project p;
    p.clips = {whole("a.mov", 10'000), whole("b.mov", 10'000)};
    p.audio_tracks = {imported("music.m4a", 1'000)};
    p.overlays = {overlay(0, 5'000)};
    p.markers = {marker(3'000)};
    p.cursor_ms = 12'000;
    return p;
}

// Three clips of 1,000, 2,000 and 3,000 ms (clip starts 0, 1,000 and 3,000).
Project three_clips() {
    Project p;
    // The first and third clips start part-way into their sources, so timeline time and source
    // time differ and a mix-up of the two would show. The total is 6,000 ms, which makes 5,999 the
    // last cursor position.
    p.clips = {clip("a.mov", 5'000, 100, 1'100), clip("b.mov", 2'000, 0, 2'000),
               clip("c.mov", 9'000, 1'000, 4'000)};
    p.cursor_ms = 500;
    return p;
}

// Applies an edit that must succeed and answers the changed project.
Project applied(Project p, Edit::Operation op) {
    // The project is taken by value, so the caller's copy stays as it was and can be compared with
    // the result.
    const auto status = p.apply(Edit{std::move(op)});
    // EXPECT is used because ASSERT needs a function returning void. After an unexpected refusal
    // the test therefore goes on with the project as apply left it. The streamed error() is
    // evaluated only when the expectation fails.
    EXPECT_TRUE(status.ok()) << status.error();
    return p;
}

// ---------------------------------------------------------------------------------------------
// Refusals: the message, and the project left exactly as it was (cursor included).

struct Refusal {
    // Given to SCOPED_TRACE, so that a failure inside the shared loop names its row.
    const char* what;
    // A factory instead of a value, so that a fixture function and a prepared project wrapped by
    // keep can stand in the same column.
    std::function<Project()> project;
    Edit::Operation op;
    // Compared as the full text, so rewording a message in apply means changing its rows here.
    const char* message;
};

// Prepares projects that sit at a limit or in a special state, then returns the table that uses
// them. The table may outlive these locals because keep copies each project into its row.
std::vector<Refusal> refusals() {
    Project many_clips;
    // 128 clips, so the one clip added by the "129th add" row is what takes the project over the
    // limit.
    for (int i = 0; i < 128; ++i) many_clips.clips.push_back(whole("c.mov", 1'000));
    // Half-way along the 128,000 ms timeline, away from both 0 and the end, so a cursor moved by a
    // refused add would be noticed.
    many_clips.cursor_ms = 64'000;
    Project full_overlays = two_clips();
    // assign replaces the overlay that two_clips brings, so there are exactly 16 and the next one
    // is the 17th. push_back would start from one too many.
    full_overlays.overlays.assign(16, overlay(0, 1'000));
    Project full_markers = two_clips();
    // One hundred equal markers at the same position, so the row tests the count and nothing else.
    full_markers.markers.assign(100, marker(10));
    Project eight_imported = two_clips();
    // Replaces the music track as well, which leaves eight tracks and makes the added one the
    // ninth.
    eight_imported.audio_tracks.assign(8, imported("m.m4a"));
    Project with_audio = two_clips();
    with_audio.clips[0].audio = attached("voice.m4a", 0);
    Project legacy_audio = two_clips();
    // Attached audio without a source. It still counts as attached, so Detach is refused, and
    // LoopClipAudio answers "Select imported audio first." where a clip with no audio gets "Select
    // audio first."
    legacy_audio.clips[0].audio = Audio{std::nullopt, 80, false, 0};
    Project muted = two_clips();
    muted.clips[1].muted = true;
    Project cursor_at_start = two_clips();
    // Exactly on the start of the second clip, so a split would leave 0 ms before the cut.
    cursor_at_start.cursor_ms = 10'000;
    Project cursor_near_cut = two_clips();
    // 10,033 - 10,000 leaves 33 ms before the cut, one less than the minimum of 34.
    cursor_near_cut.cursor_ms = 10'033;
    Project cursor_near_end = two_clips();
    // 20,000 - 19,970 leaves 30 ms after the cut, so the minimum is tested on the second half too.
    cursor_near_end.cursor_ms = 19'970;
    Project one_clip;
    // With a single clip, index 0 is also the last clip and has no boundary after it. The length
    // serves the 24-hour row: 10,000 + 86,390,001 = 86,400,001 ms, one more than a day.
    one_clip.clips = {whole("a.mov", 10'000)};

    // Turns a finished project into a factory. The inner lambda captures it by value and returns a
    // fresh copy on each call, so later changes to the local, or its end of life, don't reach the
    // table.
    auto keep = [](Project p) { return [p] { return p; }; };
    Overlay bad_geometry = overlay(0, 1'000);
    bad_geometry.width = 4;
    Overlay bad_image = overlay(0, 1'000);
    bad_image.png = kHugePng;

    // Some rows fix the order of the checks. "move track: place before selection" has both a bad
    // index (9) and a bad place (25,000), and expects the message about the place. On an empty
    // project overlay(0, 1) ends after the timeline's 0 ms and is refused for its place, while
    // overlay(0, 0) gets past that check and is refused by the project rules. When adding a row,
    // keep its other values valid, or a different check may answer first.
    return {
        // Index checks of clip operations.
        {"trim past end", two_clips, Edit::Trim{2, 0, 1'000}, "Select a clip on the timeline."},
        {"move bad index", two_clips, Edit::Move{2, 0}, "Select a clip on the timeline."},
        {"move bad target", two_clips, Edit::Move{0, 2}, "Select a clip on the timeline."},
        {"remove past end", two_clips, Edit::Remove{2}, "Select a clip on the timeline."},
        {"remove on empty", empty_project, Edit::Remove{0}, "Select a clip on the timeline."},
        {"select past end", two_clips, Edit::Select{5}, "Select a clip on the timeline."},
        {"mute past end", two_clips, Edit::Mute{2, true}, "Select a clip on the timeline."},
        {"detach past end", two_clips, Edit::Detach{2}, "Select a clip on the timeline."},
        {"loop past end", two_clips, Edit::LoopClipAudio{2}, "Select a clip on the timeline."},
        {"set_audio past end", two_clips, Edit::SetAudio{2, media("v.m4a")},
         "Select a clip on the timeline."},
        {"audio_volume past end", two_clips, Edit::AudioVolume{2, 50},
         "Select a clip on the timeline."},
        {"audio_mute past end", two_clips, Edit::AudioMute{2, true},
         "Select a clip on the timeline."},
        {"remove_audio past end", two_clips, Edit::RemoveAudio{2},
         "Select a clip on the timeline."},
        {"relink past end", two_clips, Edit::Relink{2, media("z.mov"), 10'000, false},
         "Select a clip on the timeline."},
        {"huge index", two_clips, Edit::Select{std::numeric_limits<uint64_t>::max()},
         "Select a clip on the timeline."},

        // Split.
        {"split on empty", empty_project, Edit::Split{0}, "Select a position inside the clip."},
        {"split other clip", two_clips, Edit::Split{0},
         "Position the playhead inside the selected clip."},
        {"split index past end", two_clips, Edit::Split{7},
         "Position the playhead inside the selected clip."},
        {"split at clip start", keep(cursor_at_start), Edit::Split{1},
         "Trim must keep at least 34 ms within the source."},
        {"split leaving 33 ms before", keep(cursor_near_cut), Edit::Split{1},
         "Trim must keep at least 34 ms within the source."},
        {"split leaving 30 ms after", keep(cursor_near_end), Edit::Split{1},
         "Trim must keep at least 34 ms within the source."},

        // Clip sound.
        {"detach with attached audio", keep(with_audio), Edit::Detach{0},
         "This clip has no original audio to detach."},
        {"detach with legacy audio", keep(legacy_audio), Edit::Detach{0},
         "This clip has no original audio to detach."},
        {"detach of muted clip", keep(muted), Edit::Detach{1},
         "This clip has no original audio to detach."},
        {"loop without audio", two_clips, Edit::LoopClipAudio{0}, "Select audio first."},
        {"loop legacy audio", keep(legacy_audio), Edit::LoopClipAudio{0},
         "Select imported audio first."},
        {"audio_volume without audio", two_clips, Edit::AudioVolume{0, 50},
         "Detach or import audio first."},
        {"audio_mute without audio", two_clips, Edit::AudioMute{1, true},
         "Detach or import audio first."},

        // Transitions.
        {"transition on last clip", two_clips, Edit::SetTransition{1, Transition::fade_black},
         "Select a boundary between two clips."},
        {"transition on only clip", keep(one_clip), Edit::SetTransition{0, Transition::iris_open},
         "Select a boundary between two clips."},
        {"transition on empty", empty_project, Edit::SetTransition{0, Transition::fade_white},
         "Select a boundary between two clips."},

        // Audio tracks.
        {"move track at end", two_clips, Edit::MoveAudioTrack{0, 20'000},
         "Place the audio before the end of the video."},
        {"move track on empty", empty_project, Edit::MoveAudioTrack{0, 0},
         "Place the audio before the end of the video."},
        {"move track: place before selection", two_clips, Edit::MoveAudioTrack{9, 25'000},
         "Place the audio before the end of the video."},
        {"move track past end of list", two_clips, Edit::MoveAudioTrack{1, 0},
         "Select an audio track."},
        {"track volume", two_clips, Edit::AudioTrackVolume{1, 50}, "Select an audio track."},
        {"track fade", two_clips, Edit::AudioTrackFade{1, 1, 1}, "Select an audio track."},
        {"track effects", two_clips, Edit::AudioTrackEffects{1, {}}, "Select an audio track."},
        {"track mute", two_clips, Edit::AudioTrackMute{1, true}, "Select an audio track."},
        {"track loop", two_clips, Edit::AudioTrackLoop{1, true}, "Select an audio track."},
        {"remove track", empty_project, Edit::RemoveAudioTrack{0}, "Select an audio track."},

        // Overlays and markers.
        {"overlay past end", two_clips, Edit::SetOverlay{std::nullopt, overlay(0, 20'001)},
         "Place the overlay within the video."},
        {"overlay on empty", empty_project, Edit::SetOverlay{std::nullopt, overlay(0, 1)},
         "Place the overlay within the video."},
        {"overlay index past end", two_clips, Edit::SetOverlay{1, overlay(0, 1'000)},
         "Select an overlay first."},
        {"remove overlay", two_clips, Edit::RemoveOverlay{1}, "Select an overlay first."},
        {"marker at end", two_clips, Edit::SetMarker{std::nullopt, marker(20'000)},
         "Place the marker within the video."},
        {"marker on empty", empty_project, Edit::SetMarker{std::nullopt, marker(0)},
         "Place the marker within the video."},
        {"marker index past end", two_clips, Edit::SetMarker{1, marker(10)},
         "Select a marker first."},
        {"remove marker", two_clips, Edit::RemoveMarker{1}, "Select a marker first."},

        // The project rules checked on the changed copy.
        {"trim to 33 ms", two_clips, Edit::Trim{0, 1'000, 1'033},
         "Trim must keep at least 34 ms within the source."},
        {"trim past source", two_clips, Edit::Trim{0, 0, 10'001},
         "Trim must keep at least 34 ms within the source."},
        {"trim in after out", two_clips, Edit::Trim{0, 5'000, 4'000},
         "Trim must keep at least 34 ms within the source."},
        {"relink to shorter file", two_clips, Edit::Relink{1, media("short.mov"), 9'000, false},
         "Trim must keep at least 34 ms within the source."},
        {"add of 33 ms", two_clips, Edit::Add{media("c.mov"), 33, false, std::nullopt},
         "Trim must keep at least 34 ms within the source."},
        {"129th add", keep(many_clips), Edit::Add{media("c.mov"), 1'000, false, std::nullopt},
         "Unsupported project version or too many clips."},
        {"add past 24 hours", keep(one_clip),
         Edit::Add{media("long.mov"), 86'390'001, false, std::nullopt},
         "The timeline is longer than 24 hours."},
        {"17th overlay", keep(full_overlays), Edit::SetOverlay{std::nullopt, overlay(0, 1'000)},
         "A project supports up to 16 overlays and 100 markers."},
        {"101st marker", keep(full_markers), Edit::SetMarker{std::nullopt, marker(10)},
         "A project supports up to 16 overlays and 100 markers."},
        {"ninth imported track", keep(eight_imported), Edit::AddAudioTrack{media("n.m4a")},
         "A project supports up to eight audio tracks."},
        {"overlay with end 0 on empty", empty_project,
         Edit::SetOverlay{std::nullopt, overlay(0, 0)},
         "Invalid overlay image, position or duration."},
        {"overlay too narrow", two_clips, Edit::SetOverlay{0, bad_geometry},
         "Invalid overlay image, position or duration."},
        {"overlay image too wide", two_clips, Edit::SetOverlay{0, bad_image},
         "Invalid overlay image."},
        {"blank marker", two_clips, Edit::SetMarker{0, Marker{"  ", 10}},
         "Invalid timeline marker."},
        {"bad export name", two_clips, Edit::RenameExport{"holiday/cut"},
         "Enter a valid export filename."},
        {"bitrate too low", two_clips, Edit::SetExportCompression{99'999},
         "Invalid export bitrate."},
        {"track volume 501", two_clips, Edit::AudioTrackVolume{0, 501},
         "Audio volume must be between 0 and 500%."},
        {"clip audio volume 501", keep(with_audio), Edit::AudioVolume{0, 501},
         "Audio volume must be between 0 and 500%."},
        {"relative relink", two_clips, Edit::Relink{0, Source{"a.mov", "a.mov", {}}, 10'000, false},
         "The project contains an invalid media reference."},
        {"track with an empty path", keep(one_clip), Edit::AddAudioTrack{Source{"", "x", {}}},
         "The project contains an invalid media reference."},
    };
}

TEST(ApplyRefusal, EachMessageLeavesTheProjectExactlyAsItWas) {
    for (const auto& r : refusals()) {
        SCOPED_TRACE(r.what);
        Project project = r.project();
        // Copied before apply runs, since apply changes the project in place.
        const Project before = project;
        const auto status = project.apply(Edit{r.op});
        // ASSERT leaves the whole test, so rows after an edit that wrongly succeeds are not run.
        // It also makes sure that error() is read only from a failed status.
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), r.message);
        EXPECT_EQ(project, before);
    }
}

// A project that already breaks a rule cannot be edited until the fault is fixed, and a failed
// edit on it changes nothing either.
TEST(ApplyRefusal, TheWholeProjectIsCheckedNotOnlyTheEditedPart) {
    Project p = two_clips();
    // The blank label is the fault. It is put in directly, because SetMarker would refuse it.
    p.markers.push_back(Marker{"", 10});
    const Project before = p;
    // Seek has nothing to do with markers and 5 lies inside the timeline, so the refusal can come
    // only from checking the project as a whole.
    const auto status = p.apply(Edit{Edit::Seek{5}});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Invalid timeline marker.");
    EXPECT_EQ(p, before);
}

// ---------------------------------------------------------------------------------------------
// Where the cursor goes.

struct CursorCase {
    const char* what;
    std::function<Project()> project;
    Edit::Operation op;
    // The expected position after the edit, in timeline milliseconds.
    uint64_t cursor;
};

TEST(ApplyCursor, EachOperationPlacesThePlayhead) {
    // The expected values come from the order after the edit. Move{0, 2} puts the 1,000 ms clip
    // behind those of 2,000 and 3,000 ms, so it starts at 5,000. Trim{2, 0, 500} shortens the
    // third clip, whose start stays at 1,000 + 2,000 = 3,000. Positions past the end stop at 6,000
    // - 1 = 5,999, but Add may go to 6,000, because the new clip makes the timeline 6,500 ms long.
    const std::vector<CursorCase> cases = {
        {"add goes to the old end", three_clips, Edit::Add{media("d.mov"), 500, false, {}}, 6'000},
        {"add to empty", empty_project, Edit::Add{media("d.mov"), 500, false, {}}, 0},
        {"trim goes to clip start", three_clips, Edit::Trim{2, 0, 500}, 3'000},
        {"select goes to clip start", three_clips, Edit::Select{1}, 1'000},
        {"move goes to the new place", three_clips, Edit::Move{0, 2}, 5'000},
        {"move onto itself", three_clips, Edit::Move{1, 1}, 1'000},
        {"seek", three_clips, Edit::Seek{4'321}, 4'321},
        {"seek past end clamps", three_clips, Edit::Seek{99'999}, 5'999},
        {"seek on empty", empty_project, Edit::Seek{50}, 0},
        {"aspect with position", three_clips, Edit::SetExportAspect{ExportAspect::portrait, 2'500},
         2'500},
        {"aspect with position past end", three_clips,
         Edit::SetExportAspect{ExportAspect::portrait, 6'000}, 5'999},
        {"aspect without position", three_clips,
         Edit::SetExportAspect{ExportAspect::portrait, std::nullopt}, 500},
        {"remove keeps cursor", three_clips, Edit::Remove{2}, 500},
        {"mute keeps cursor", three_clips, Edit::Mute{0, true}, 500},
        {"rename keeps cursor", three_clips, Edit::RenameExport{"Trip"}, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applied(c.project(), c.op).cursor_ms, c.cursor);
    }
}

TEST(ApplyCursor, ShorteningTheTimelineClampsTheCursorToItsLastMillisecond) {
    Project p = three_clips();
    // Inside the third clip. Without it 3,000 ms remain, so the cursor must come back to 2,999,
    // although Remove leaves a cursor that still fits where it was.
    p.cursor_ms = 5'500;
    EXPECT_EQ(applied(p, Edit::Remove{2}).cursor_ms, 2'999);

    // An emptied timeline has no last millisecond. The cursor must become 0 here, since length - 1
    // would wrap around in unsigned arithmetic.
    Project only;
    only.clips = {whole("a.mov", 1'000)};
    only.cursor_ms = 999;
    EXPECT_EQ(applied(only, Edit::Remove{0}).cursor_ms, 0u);
}

// ---------------------------------------------------------------------------------------------
// Export settings.

TEST(ApplyExport, SettingsAreStoredAndCleared) {
    Project p = applied(two_clips(), Edit::RenameExport{"Summer trip"});
    EXPECT_EQ(p.export_name, "Summer trip");

    p = applied(p, Edit::SetExportCompression{8'000'000});
    EXPECT_EQ(p.export_video_bitrate, 8'000'000u);
    // nullopt is a value to store, not a request to leave the setting alone, so it clears the
    // bitrate set just before.
    p = applied(p, Edit::SetExportCompression{std::nullopt});
    EXPECT_EQ(p.export_video_bitrate, std::nullopt);

    p = applied(p, Edit::SetExportAspect{ExportAspect::portrait, std::nullopt});
    EXPECT_EQ(p.export_aspect, ExportAspect::portrait);
    // Read at the end of the chain, to show that the compression and aspect edits did not disturb
    // the name stored first.
    EXPECT_EQ(p.export_name, "Summer trip");
}

// ---------------------------------------------------------------------------------------------
// Clips.

TEST(ApplyClips, AddAppendsAWholeClipAndSetsTheFirstImportAspectOnlyOnAnEmptyTimeline) {
    Project p = empty_project();
    // Set beforehand so that there is something to clear: an Add without an aspect on an empty
    // timeline overwrites the value with none.
    p.first_import_aspect = ExportAspect::landscape;
    p = applied(p, Edit::Add{media("a.mov"), 4'000, true, std::nullopt});
    EXPECT_EQ(p.first_import_aspect, std::nullopt);  // none clears it
    ASSERT_EQ(p.clips.size(), 1u);
    // in 0, out 4,000 and default settings, with the proxy flag passed through from the edit.
    // Comparing the whole clip catches any other field that Add might set.
    Clip expected = whole("a.mov", 4'000);
    expected.proxy_required = true;
    EXPECT_EQ(p.clips[0], expected);

    // Starts again from empty, so that the first Add stores portrait. The next two offer landscape
    // and none, and neither may replace it because the timeline already has clips.
    p = empty_project();
    p = applied(p, Edit::Add{media("a.mov"), 4'000, false, ExportAspect::portrait});
    EXPECT_EQ(p.first_import_aspect, ExportAspect::portrait);
    p = applied(p, Edit::Add{media("b.mov"), 2'000, false, ExportAspect::landscape});
    EXPECT_EQ(p.first_import_aspect, ExportAspect::portrait);
    p = applied(p, Edit::Add{media("c.mov"), 2'000, false, std::nullopt});
    EXPECT_EQ(p.first_import_aspect, ExportAspect::portrait);
    EXPECT_EQ(p.clips.size(), 3u);
    // Add puts the cursor at the old end, which for the third clip is 4,000 + 2,000.
    EXPECT_EQ(p.cursor_ms, 6'000u);
}

TEST(ApplyClips, TrimMovesTheAttachedAudioOffsetWithTheInPoint) {
    struct Case {
        uint64_t old_offset, new_in;
        uint64_t expected_offset;
    };
    // The clip's old in point is 1,000, and the new offset is old offset + new in - old in, held
    // at 0 and at the largest value. Row one: 500 + 1,500 - 1,000 = 1,000. Row two: 500 + 200 -
    // 1,000 is below zero, so 0. In the last row the sum would pass the uint64_t maximum, so it
    // stops there and the subtraction then gives max - 1,000. A wrapped sum would give a small
    // offset instead.
    const std::vector<Case> cases = {
        {500, 1'500, 1'000},  // later in point: the sound moves on with it
        {500, 200, 0},        // earlier than the offset allows: stops at 0
        {500, 1'000, 500},    // unchanged
        {std::numeric_limits<uint64_t>::max() - 10, 1'500,
         std::numeric_limits<uint64_t>::max() - 1'000},  // saturates before subtracting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_in);
        Project p;
        p.clips = {clip("a.mov", 10'000, 1'000, 9'000)};
        p.clips[0].audio = attached("voice.m4a", c.old_offset);
        // The out point moves as well, from 9,000 to 8,000, which must have no effect on the
        // offset.
        p = applied(p, Edit::Trim{0, c.new_in, 8'000});
        EXPECT_EQ(p.clips[0].in_ms, c.new_in);
        EXPECT_EQ(p.clips[0].out_ms, 8'000u);
        EXPECT_EQ(p.clips[0].audio->offset_ms, c.expected_offset);
    }

    // Without a source the offset means nothing and stays.
    Project legacy;
    legacy.clips = {clip("a.mov", 10'000, 1'000, 9'000)};
    legacy.clips[0].audio = Audio{std::nullopt, 80, false, 500};
    // The in point moves on by 500, which would turn the offset of audio with a source into 1,000.
    legacy = applied(legacy, Edit::Trim{0, 1'500, 9'000});
    EXPECT_EQ(legacy.clips[0].audio->offset_ms, 500u);
}

TEST(ApplyClips, SplitCutsTheSelectedClipUnderThePlayhead) {
    Project p = two_clips();
    p.clips[1].in_ms = 0;
    // This and the following settings differ from their defaults, so the checks below can tell a
    // half that inherited them from one that was built afresh.
    p.clips[1].transition_out = Transition::page_turn;
    p.clips[1].muted = true;
    p.clips[1].proxy_required = true;
    p.clips[1].audio = attached("voice.m4a", 300);
    p.clips[0].transition_out = Transition::fade_amber;

    // The cut point in the source is cursor - clip start + in point: 12,000 - 10,000 + 0 = 2,000.
    // The first half ends there and the second begins there, so no source time is lost or
    // repeated.
    p = applied(p, Edit::Split{1});
    ASSERT_EQ(p.clips.size(), 3u);
    EXPECT_EQ(p.cursor_ms, 12'000u);
    EXPECT_EQ(p.clips[0].transition_out, Transition::fade_amber);  // untouched neighbour

    const Clip& first = p.clips[1];
    EXPECT_EQ(first.in_ms, 0u);
    EXPECT_EQ(first.out_ms, 2'000u);
    // The new boundary inside the old clip is a plain cut. The page turn belongs to the clip's old
    // end, so it goes to the second half.
    EXPECT_EQ(first.transition_out, Transition::cut);
    EXPECT_EQ(first.audio->offset_ms, 300u);

    const Clip& second = p.clips[2];
    EXPECT_EQ(second.in_ms, 2'000u);
    EXPECT_EQ(second.out_ms, 10'000u);
    EXPECT_EQ(second.transition_out, Transition::page_turn);
    EXPECT_EQ(second.source, media("b.mov"));
    EXPECT_EQ(second.length_ms, 10'000u);
    EXPECT_TRUE(second.proxy_required);
    EXPECT_TRUE(second.muted);
    // 300 + 2,000: the attached sound has already played for the length of the first half, so the
    // second half takes it up from there.
    EXPECT_EQ(second.audio->offset_ms, 2'300u);
}

TEST(ApplyClips, SplitKeepsALegacyAudioOffset) {
    Project p;
    p.clips = {clip("a.mov", 10'000, 1'000, 9'000)};
    p.clips[0].audio = Audio{std::nullopt, 80, false, 40};
    // The clip starts at 0 on the timeline but at 1,000 in its source, so the cut falls at 4,000 +
    // 1,000 = 5,000. With a source, the offset of the second half would become 4,040; without one
    // it stays 40.
    p.cursor_ms = 4'000;
    p = applied(p, Edit::Split{0});
    ASSERT_EQ(p.clips.size(), 2u);
    EXPECT_EQ(p.clips[0].out_ms, 5'000u);
    EXPECT_EQ(p.clips[1].in_ms, 5'000u);
    EXPECT_EQ(p.clips[1].audio->offset_ms, 40u);
}

TEST(ApplyClips, MovePutsTheClipAtTheTargetWithItsSettings) {
    Project p = three_clips();
    // The transition and the sound mark the first clip, so the comparisons below show that they
    // travel with it and don't stay at the old place.
    p.clips[0].transition_out = Transition::spin_left;
    p.clips[0].audio = attached("v.m4a", 7);

    // The target is the index the clip has in the result: a, b, c becomes b, c, a. Reading it as
    // an index from before the removal would put the clip one place too early.
    const Project forward = applied(p, Edit::Move{0, 2});
    ASSERT_EQ(forward.clips.size(), 3u);
    EXPECT_EQ(forward.clips[0].source.name, "b.mov");
    EXPECT_EQ(forward.clips[1].source.name, "c.mov");
    EXPECT_EQ(forward.clips[2], p.clips[0]);

    // The other direction, from the same untouched p: a, b, c becomes c, a, b.
    const Project backward = applied(p, Edit::Move{2, 0});
    EXPECT_EQ(backward.clips[0], p.clips[2]);
    EXPECT_EQ(backward.clips[1], p.clips[0]);
    EXPECT_EQ(backward.clips[2], p.clips[1]);

    const Project same = applied(p, Edit::Move{1, 1});
    EXPECT_EQ(same.clips, p.clips);
}

TEST(ApplyClips, RemoveOfTheOnlyClipKeepsEverythingElse) {
    Project p = two_clips();
    // Drops the second clip directly, without an edit, so the cursor is then brought inside the
    // 10,000 ms that are left.
    p.clips.pop_back();
    p.cursor_ms = 9'000;
    const Project after = applied(p, Edit::Remove{0});
    EXPECT_TRUE(after.clips.empty());
    EXPECT_EQ(after.cursor_ms, 0u);
    // The track starts at 1,000 and the marker stands at 3,000, both now past the end of an empty
    // timeline. They are kept all the same.
    EXPECT_EQ(after.audio_tracks, p.audio_tracks);
    EXPECT_EQ(after.overlays, p.overlays);
    EXPECT_EQ(after.markers, p.markers);
}

TEST(ApplyClips, ShorteningLeavesItemsPastTheEndAsTheyAre) {
    Project p = two_clips();
    p.overlays = {overlay(15'000, 20'000)};
    p.markers = {marker(19'000)};
    p.audio_tracks = {imported("m.m4a", 18'000)};
    // The timeline shrinks from 20,000 to 11,000 ms, so the overlay, the marker and the track now
    // begin after its end. Edits that place such items there are refused, but items already in the
    // project must neither block the trim nor be changed by it.
    const Project after = applied(p, Edit::Trim{1, 0, 1'000});
    EXPECT_EQ(after.overlays, p.overlays);
    EXPECT_EQ(after.markers, p.markers);
    EXPECT_EQ(after.audio_tracks, p.audio_tracks);
}

TEST(ApplyClips, MuteTransitionAndRelinkChangeOnlyTheirFields) {
    Project p = two_clips();
    p.clips[0].audio = attached("v.m4a", 5);
    // A non-zero in point, so that the relink check below would notice if the trim were reset to
    // the whole file.
    p.clips[0].in_ms = 100;

    Project muted = applied(p, Edit::Mute{0, true});
    EXPECT_TRUE(muted.clips[0].muted);
    EXPECT_EQ(muted.clips[0].audio, p.clips[0].audio);  // attached sound has its own mute
    muted = applied(muted, Edit::Mute{0, false});
    // Compares the whole project, so muting and unmuting must leave no trace, in the attached
    // sound or elsewhere.
    EXPECT_EQ(muted, p);

    const Project faded = applied(p, Edit::SetTransition{0, Transition::zoom_spin_out});
    EXPECT_EQ(faded.clips[0].transition_out, Transition::zoom_spin_out);
    EXPECT_EQ(faded.clips[1].transition_out, Transition::cut);

    const Source moved{"/Volumes/Disk/a.mov", "a.mov", "bookmark-data"};
    const Project relinked = applied(p, Edit::Relink{0, moved, 20'000, true});
    // Starts from the old clip and changes the source, length and proxy flag. The in and out
    // points, 100 and 10,000, and the attached audio must survive the relink.
    Clip expected = p.clips[0];
    expected.source = moved;
    expected.length_ms = 20'000;
    expected.proxy_required = true;
    EXPECT_EQ(relinked.clips[0], expected);
}

// ---------------------------------------------------------------------------------------------
// A clip's sound.

TEST(ApplyClipSound, DetachTurnsTheClipSoundIntoATrackAndMutesTheClip) {
    Project p = three_clips();
    p.audio_tracks.clear();
    p = applied(p, Edit::Detach{2});
    ASSERT_EQ(p.audio_tracks.size(), 1u);
    AudioTrack expected;
    expected.source = media("c.mov");
    expected.start_ms = 3'000;
    // An AudioRange holds an offset and a length, not a start and an end. The third clip plays
    // 1,000 to 4,000 of its source, so the range is offset 1,000 with length 3,000.
    expected.source_range = AudioRange{1'000, 3'000};
    EXPECT_EQ(p.audio_tracks[0], expected);
    EXPECT_TRUE(p.clips[2].muted);

    // The clip is muted now, so there is nothing left to detach.
    const Project before = p;
    // Calls apply directly, because applied() would report the refusal expected here as a failure.
    const auto again = p.apply(Edit{Edit::Detach{2}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "This clip has no original audio to detach.");
    EXPECT_EQ(p, before);
}

TEST(ApplyClipSound, LoopClipAudioRightAfterSetAudioMakesALoopedTrack) {
    Project p = three_clips();
    p = applied(p, Edit::SetAudio{1, media("song.m4a")});
    EXPECT_EQ(p.clips[1].audio, attached("song.m4a", 0));
    p = applied(p, Edit::LoopClipAudio{1});
    EXPECT_EQ(p.clips[1].audio, std::nullopt);
    // Detach mutes its clip, but looping attached audio leaves the clip's own sound as it was.
    EXPECT_FALSE(p.clips[1].muted);
    ASSERT_EQ(p.audio_tracks.size(), 1u);
    AudioTrack expected;
    expected.source = media("song.m4a");
    expected.looped = true;
    // The clip starts at 1,000, yet the looped track begins at 0. The place of the clip is used
    // only for the loop's length, which is the clip's 2,000 ms.
    expected.start_ms = 0;
    expected.source_range = AudioRange{0, 2'000};
    EXPECT_EQ(p.audio_tracks[0], expected);
}

TEST(ApplyClipSound, LoopClipAudioKeepsVolumeMuteAndOffset) {
    Project p = three_clips();
    // All four values differ from what SetAudio would store, so a track filled with defaults would
    // fail the checks below.
    p.clips[2].audio = Audio{media("song.m4a"), 250, true, 1'234};
    p.clips[2].muted = true;
    p = applied(p, Edit::LoopClipAudio{2});
    ASSERT_EQ(p.audio_tracks.size(), 1u);
    const AudioTrack& track = p.audio_tracks[0];
    EXPECT_EQ(track.volume, 250);
    EXPECT_TRUE(track.muted);
    EXPECT_TRUE(track.looped);
    // The offset is that of the attached audio, 1,234, and the length that of the clip, 4,000 -
    // 1,000 = 3,000. The extra parentheses keep the comma in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(track.source_range, (AudioRange{1'234, 3'000}));
    EXPECT_TRUE(p.clips[2].muted);
}

TEST(ApplyClipSound, SetAudioReplacesAndTheVolumeMuteAndRemoveEditsChangeIt) {
    Project p = two_clips();
    p.clips[0].audio = Audio{media("old.m4a"), 300, true, 900};
    p.clips[0].muted = true;
    p = applied(p, Edit::SetAudio{0, media("new.m4a")});
    // The old volume 300, mute and offset 900 must all go: the new sound starts with volume 100,
    // unmuted, at offset 0.
    EXPECT_EQ(p.clips[0].audio, attached("new.m4a", 0));
    // The clip's own mute is a separate flag, and replacing the attached sound leaves it on.
    EXPECT_TRUE(p.clips[0].muted);

    p = applied(p, Edit::AudioMute{0, true});
    EXPECT_TRUE(p.clips[0].audio->muted);
    p = applied(p, Edit::AudioVolume{0, 40});
    EXPECT_EQ(p.clips[0].audio->volume, 40);
    EXPECT_FALSE(p.clips[0].audio->muted);  // a volume change unmutes

    p = applied(p, Edit::RemoveAudio{0});
    EXPECT_EQ(p.clips[0].audio, std::nullopt);
    p = applied(p, Edit::RemoveAudio{0});  // nothing to remove is no error
    EXPECT_EQ(p.clips[0].audio, std::nullopt);
}

TEST(ApplyClipSound, LegacyAttachedAudioAcceptsVolumeAndMute) {
    Project p = two_clips();
    // Detach and LoopClipAudio refuse audio without a source, but its volume and mute can still be
    // edited.
    p.clips[1].audio = Audio{std::nullopt, 80, false, 0};
    p = applied(p, Edit::AudioVolume{1, 120});
    EXPECT_EQ(p.clips[1].audio->volume, 120);
    p = applied(p, Edit::AudioMute{1, true});
    EXPECT_TRUE(p.clips[1].audio->muted);
}

// ---------------------------------------------------------------------------------------------
// Audio tracks.

TEST(ApplyTracks, AddMoveVolumeMuteLoopAndRemove) {
    Project p = two_clips();
    p = applied(p, Edit::AddAudioTrack{media("voice.m4a")});
    ASSERT_EQ(p.audio_tracks.size(), 2u);
    // A default AudioTrack with the source filled in: an added track starts at 0 and takes no
    // position from the cursor, which stands at 12,000.
    AudioTrack fresh;
    fresh.source = media("voice.m4a");
    EXPECT_EQ(p.audio_tracks[1], fresh);

    // The last start that is accepted. The refusal table has 20,000, the end of the video, as the
    // first one that is not.
    p = applied(p, Edit::MoveAudioTrack{1, 19'999});
    EXPECT_EQ(p.audio_tracks[1].start_ms, 19'999u);

    // Set directly so that the volume edit has a mute to clear, as it does for a clip's attached
    // sound.
    p.audio_tracks[1].muted = true;
    p = applied(p, Edit::AudioTrackVolume{1, 500});
    EXPECT_EQ(p.audio_tracks[1].volume, 500);
    EXPECT_FALSE(p.audio_tracks[1].muted);

    p = applied(p, Edit::AudioTrackMute{1, true});
    EXPECT_TRUE(p.audio_tracks[1].muted);

    // Turning looping off leaves the start alone; turning it on moves the track to 0. The non-zero
    // start from the earlier move makes the difference visible.
    p = applied(p, Edit::AudioTrackLoop{1, false});
    EXPECT_EQ(p.audio_tracks[1].start_ms, 19'999u);
    p = applied(p, Edit::AudioTrackLoop{1, true});
    EXPECT_TRUE(p.audio_tracks[1].looped);
    EXPECT_EQ(p.audio_tracks[1].start_ms, 0u);

    // Copied before the removal, because the track then slides from index 1 to index 0. Comparing
    // it there shows that the right track was removed.
    const AudioTrack kept = p.audio_tracks[1];
    p = applied(p, Edit::RemoveAudioTrack{0});
    ASSERT_EQ(p.audio_tracks.size(), 1u);
    EXPECT_EQ(p.audio_tracks[0], kept);
}

TEST(ApplyTracks, MoveAudioTrackIgnoresLooping) {
    Project p = two_clips();
    // Set directly, without AudioTrackLoop. Turning looping on resets the start to 0, but a track
    // that is already looped can still be moved away from there.
    p.audio_tracks[0].looped = true;
    p = applied(p, Edit::MoveAudioTrack{0, 5'000});
    EXPECT_EQ(p.audio_tracks[0].start_ms, 5'000u);
    EXPECT_TRUE(p.audio_tracks[0].looped);
}

TEST(ApplyTracks, FadesAreCutTo30Seconds) {
    // The two fades are limited separately: 45,000 is cut to 30,000 while the 10 beside it stays.
    Project p = applied(two_clips(), Edit::AudioTrackFade{0, 45'000, 10});
    EXPECT_EQ(p.audio_tracks[0].fade_in_ms, 30'000u);
    EXPECT_EQ(p.audio_tracks[0].fade_out_ms, 10u);
    // The limit itself is kept, and the largest uint64_t is cut like any other value that is too
    // long.
    p = applied(p, Edit::AudioTrackFade{0, 30'000, std::numeric_limits<uint64_t>::max()});
    EXPECT_EQ(p.audio_tracks[0].fade_in_ms, 30'000u);
    EXPECT_EQ(p.audio_tracks[0].fade_out_ms, 30'000u);
}

TEST(ApplyTracks, EffectsAreClampedIntoTheirRanges) {
    struct Case {
        AudioEffects given, stored;
    };
    // The first three values are held within -12 to 12, the fourth at no more than 100 and the
    // fifth at no more than 24. The second row differs from the first only in its flag: when that
    // is true, the fifth value is stored as 0 instead of 24. The last two rows, one of them on the
    // limits, must come back unchanged.
    const std::vector<Case> cases = {
        {{-30, 0, 20, 150, 40, false}, {-12, 0, 12, 100, 24, false}},
        {{-30, 0, 20, 150, 40, true}, {-12, 0, 12, 100, 0, true}},
        {{-128, 127, -12, 255, 255, false}, {-12, 12, -12, 100, 24, false}},
        {{3, -4, 5, 60, 10, false}, {3, -4, 5, 60, 10, false}},
        {{12, -12, 0, 100, 24, false}, {12, -12, 0, 100, 24, false}},
    };
    for (const auto& c : cases) {
        const Project p = applied(two_clips(), Edit::AudioTrackEffects{0, c.given});
        EXPECT_EQ(p.audio_tracks[0].effects, c.stored);
    }
}

// ---------------------------------------------------------------------------------------------
// Overlays and markers.

TEST(ApplyOverlays, SetAppendsOrReplacesAndMayEndExactlyAtTheEnd) {
    Project p = two_clips();
    // An overlay's end may equal the timeline's 20,000 ms, because it marks where the overlay
    // stops. One millisecond more is refused.
    p = applied(p, Edit::SetOverlay{std::nullopt, overlay(1'000, 20'000)});
    ASSERT_EQ(p.overlays.size(), 2u);
    EXPECT_EQ(p.overlays[1], overlay(1'000, 20'000));

    Overlay logo = overlay(2'000, 3'000);
    logo.kind = OverlayKind::logo;
    logo.height = 20;
    logo.rotation = -45;
    // With an index the overlay is replaced as a whole, so the count stays at 2. nullopt as the
    // index means append.
    p = applied(p, Edit::SetOverlay{0, logo});
    EXPECT_EQ(p.overlays[0], logo);
    EXPECT_EQ(p.overlays.size(), 2u);

    p = applied(p, Edit::RemoveOverlay{0});
    ASSERT_EQ(p.overlays.size(), 1u);
    EXPECT_EQ(p.overlays[0], overlay(1'000, 20'000));
}

TEST(ApplyMarkers, SetAppendsOrReplacesBelowTheEnd) {
    Project p = two_clips();
    // A marker names a single moment, so it must lie before the end: 19,999 is the last place that
    // is accepted, whereas an overlay may end at 20,000.
    p = applied(p, Edit::SetMarker{std::nullopt, marker(19'999)});
    ASSERT_EQ(p.markers.size(), 2u);
    EXPECT_EQ(p.markers[1], marker(19'999));

    // Position 0 is valid for a marker. Both label and position are replaced.
    p = applied(p, Edit::SetMarker{0, Marker{"Drop", 0}});
    EXPECT_EQ(p.markers[0], (Marker{"Drop", 0}));

    p = applied(p, Edit::RemoveMarker{1});
    ASSERT_EQ(p.markers.size(), 1u);
    EXPECT_EQ(p.markers[0], (Marker{"Drop", 0}));
}

// Successful edits change only what they name; everything else stays as it was.
TEST(ApplyFrame, AnUnrelatedEditLeavesTheRestOfTheProjectAlone) {
    Project p = two_clips();
    // The settings here and below are given values so that an edit which dropped or reset one of
    // them would show in the final comparison.
    p.export_name = "Trip";
    p.export_video_bitrate = 5'000'000;
    p.export_aspect = ExportAspect::portrait;
    p.first_import_aspect = ExportAspect::landscape;
    // Copied before the edit and changed in one field, so the comparison covers the rest of the
    // project, including the cursor left at 12,000.
    Project expected = p;
    expected.audio_tracks[0].volume = 70;
    EXPECT_EQ(applied(p, Edit::AudioTrackVolume{0, 70}), expected);
}

}  // namespace
}  // namespace montaro_timeline
