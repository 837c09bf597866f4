// Reading edit texts, and the whole road of an edit: project text in, edit applied, text out.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "montaro/timeline/edit.h"
#include "montaro/timeline/project.h"

namespace montaro_timeline {
namespace {

// The tests expect this one message for each refused edit text, so it does not tell which rule a
// text broke.
constexpr const char* kInvalid = "Invalid timeline edit.";

// A 16 x 16 PNG header: enough for the overlay image checks.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQ";

// The same record as JSON text and, below, as a value. The two must be changed together, or the
// cases built from them compare unlike things.
const char* const kSourceJson = R"({"path":"/media/a.mov","name":"a.mov","bookmark":null})";
const Source kSource{"/media/a.mov", "a.mov", std::nullopt};

// Puts the source in as a value, so before has to end right after "source": and the default after
// closes the edit object. That is why source is the last key in the texts made this way.
std::string with_source(const char* before, const char* after = "}") {
    return std::string(before) + kSourceJson + after;
}

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failure the caller gets a default Edit and goes on, with the failing text already reported.
Edit parsed(const std::string& text) {
    auto edit = Edit::parse(text);
    EXPECT_TRUE(edit.ok()) << text;
    return edit.ok() ? std::move(edit).value() : Edit{};
}

// ---------------------------------------------------------------------------------------------
// Every operation, with every field.

struct ReadCase {
    std::string text;
    Edit::Operation expected;
    const char* name;
};

// The order matters: the test below compares each position with the index of the operation in the
// variant, so a new operation needs its case at the same place as its declaration. The values show
// that reading checks types and not project rules: volume 65535 reads here, although a project
// refuses anything above 500.
std::vector<ReadCase> read_cases() {
    // The same overlay is spelled as JSON in overlay_json below; each field here needs its match
    // there.
    Overlay logo;
    logo.kind = OverlayKind::logo;
    logo.label = "Brand";
    logo.png = kPng;
    logo.start_ms = 100;
    logo.end_ms = 900;
    logo.x = 1;
    logo.y = 2;
    logo.width = 30;
    logo.height = 40;
    logo.rotation = -180;
    const std::string overlay_json =
        std::string(R"({"kind":"logo","label":"Brand","png":")") + kPng +
        R"(","start_ms":100,"end_ms":900,"x":1,"y":2,"width":30,"height":40,"rotation":-180})";

    return {
        {R"({"op":"rename_export","name":"Summer trip"})", Edit::RenameExport{"Summer trip"},
         "rename_export"},
        {R"({"op":"set_export_compression","bitrate":8000000})",
         Edit::SetExportCompression{8'000'000}, "set_export_compression"},
        {R"({"op":"set_export_aspect","aspect":"portrait","position_ms":1500})",
         Edit::SetExportAspect{ExportAspect::portrait, 1'500}, "set_export_aspect"},
        {with_source(
             R"({"op":"add","length_ms":4000,"proxy_required":true,"aspect":"landscape","source":)"),
         Edit::Add{kSource, 4'000, true, ExportAspect::landscape}, "add"},
        {R"({"op":"trim","index":1,"in_ms":200,"out_ms":3000})", Edit::Trim{1, 200, 3'000}, "trim"},
        {R"({"op":"split","index":3})", Edit::Split{3}, "split"},
        {R"({"op":"move","index":0,"target":2})", Edit::Move{0, 2}, "move"},
        {R"({"op":"remove","index":2})", Edit::Remove{2}, "remove"},
        {R"({"op":"seek","position_ms":12345})", Edit::Seek{12'345}, "seek"},
        {R"({"op":"select","index":4})", Edit::Select{4}, "select"},
        {R"({"op":"mute","index":1,"muted":true})", Edit::Mute{1, true}, "mute"},
        {R"({"op":"detach","index":0})", Edit::Detach{0}, "detach"},
        {R"({"op":"loop_clip_audio","index":5})", Edit::LoopClipAudio{5}, "loop_clip_audio"},
        {with_source(R"({"op":"set_audio","index":1,"source":)"), Edit::SetAudio{1, kSource},
         "set_audio"},
        {with_source(R"({"op":"add_audio_track","source":)"), Edit::AddAudioTrack{kSource},
         "add_audio_track"},
        {R"({"op":"set_transition","index":0,"transition":"zoom_spin_in"})",
         Edit::SetTransition{0, Transition::zoom_spin_in}, "set_transition"},
        {R"({"op":"move_audio_track","index":2,"start_ms":700})", Edit::MoveAudioTrack{2, 700},
         "move_audio_track"},
        {R"({"op":"audio_track_volume","index":1,"volume":65535})",
         Edit::AudioTrackVolume{1, 65'535}, "audio_track_volume"},
        {R"({"op":"audio_track_fade","index":0,"fade_in_ms":45000,"fade_out_ms":10})",
         Edit::AudioTrackFade{0, 45'000, 10}, "audio_track_fade"},
        {R"({"op":"audio_track_effects","index":0,"effects":{"low_db":-128,"high_db":127,"noise_reduction":255,"duck_db":3,"foreground":true}})",
         Edit::AudioTrackEffects{0, AudioEffects{-128, 0, 127, 255, 3, true}},
         "audio_track_effects"},
        {R"({"op":"audio_track_mute","index":3,"muted":false})", Edit::AudioTrackMute{3, false},
         "audio_track_mute"},
        {R"({"op":"audio_track_loop","index":3,"looped":true})", Edit::AudioTrackLoop{3, true},
         "audio_track_loop"},
        {R"({"op":"remove_audio_track","index":7})", Edit::RemoveAudioTrack{7},
         "remove_audio_track"},
        {R"({"op":"audio_volume","index":0,"volume":600})", Edit::AudioVolume{0, 600},
         "audio_volume"},
        {R"({"op":"audio_mute","index":0,"muted":true})", Edit::AudioMute{0, true}, "audio_mute"},
        {R"({"op":"remove_audio","index":9})", Edit::RemoveAudio{9}, "remove_audio"},
        {R"({"op":"set_overlay","index":2,"overlay":)" + overlay_json + "}",
         Edit::SetOverlay{2, logo}, "set_overlay"},
        {R"({"op":"remove_overlay","index":15})", Edit::RemoveOverlay{15}, "remove_overlay"},
        {R"({"op":"set_marker","index":0,"marker":{"label":"Drop","position_ms":5}})",
         Edit::SetMarker{0, Marker{"Drop", 5}}, "set_marker"},
        {R"({"op":"remove_marker","index":99})", Edit::RemoveMarker{99}, "remove_marker"},
        {with_source(
             R"({"op":"relink","index":1,"length_ms":9000,"proxy_required":false,"source":)"),
         Edit::Relink{1, kSource, 9'000, false}, "relink"},
    };
}

// Takes each operation through parsing and compares the whole result, so a field that is dropped
// or swapped with another shows up. Most numbers within one case differ, as in trim with 1, 200
// and 3000, so that a swap cannot pass unseen.
TEST(EditRead, EveryOperationReadsWithAllItsFields) {
    const auto cases = read_cases();
    // An operation added to the count without a case in the table stops the test here, before the
    // loop.
    ASSERT_EQ(cases.size(), static_cast<size_t>(kEditOperationCount));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        const Edit edit = parsed(c.text);
        EXPECT_EQ(edit.op, c.expected);
        EXPECT_EQ(edit.op.index(), i);  // the declaration order is the operation number
        EXPECT_EQ(edit.name(), c.name);
    }
}

// Each optional field is tried without its key and with null, and both must give the same
// std::nullopt. The marker's index is optional in this way, whereas remove needs a number for its
// own index.
TEST(EditRead, OptionalFieldsAbsentOrNullAreNone) {
    const std::vector<std::pair<std::string, Edit::Operation>> cases = {
        {R"({"op":"set_export_compression"})", Edit::SetExportCompression{std::nullopt}},
        {R"({"op":"set_export_compression","bitrate":null})",
         Edit::SetExportCompression{std::nullopt}},
        {R"({"op":"set_export_aspect","aspect":"landscape"})",
         Edit::SetExportAspect{ExportAspect::landscape, std::nullopt}},
        {R"({"op":"set_export_aspect","aspect":"landscape","position_ms":null})",
         Edit::SetExportAspect{ExportAspect::landscape, std::nullopt}},
        {with_source(R"({"op":"add","length_ms":40,"proxy_required":false,"source":)"),
         Edit::Add{kSource, 40, false, std::nullopt}},
        {with_source(
             R"({"op":"add","length_ms":40,"proxy_required":false,"aspect":null,"source":)"),
         Edit::Add{kSource, 40, false, std::nullopt}},
        {R"({"op":"set_marker","marker":{"label":"A","position_ms":0}})",
         Edit::SetMarker{std::nullopt, Marker{"A", 0}}},
        {R"({"op":"set_marker","index":null,"marker":{"label":"A","position_ms":0}})",
         Edit::SetMarker{std::nullopt, Marker{"A", 0}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).op, expected);
    }

    const std::string overlay = std::string(R"({"kind":"title","label":"Hi","png":")") + kPng +
                                R"(","start_ms":0,"end_ms":10,"x":0,"y":0,"width":5})";
    // The second piece brings its own trailing comma, so both texts stay valid JSON. The loop
    // variable is a std::string because two raw literals could not be joined with +.
    for (const std::string index : {"", R"("index":null,)"}) {
        const Edit edit =
            parsed(R"({"op":"set_overlay",)" + index + R"("overlay":)" + overlay + "}");
        // std::get throws if the edit holds another operation, so a wrong tag cannot slip past the
        // field checks.
        const auto& op = std::get<Edit::SetOverlay>(edit.op);
        EXPECT_EQ(op.index, std::nullopt);
        EXPECT_EQ(op.overlay.height, std::nullopt);  // the record's own optional and default
        EXPECT_EQ(op.overlay.rotation, 0);
    }
}

// The rules for records in a project document hold for records inside an edit too: missing effects
// become 0, keys may come in another order, and unknown keys are skipped even when they hold
// nested arrays or objects.
TEST(EditRead, EmbeddedRecordsTakeTheirDefaultsAndSkipForeignKeys) {
    const Edit edit = parsed(
        R"({"op":"audio_track_effects","index":0,"effects":{"mid_db":-3,"extra":[1,{"a":null}]}})");
    EXPECT_EQ(std::get<Edit::AudioTrackEffects>(edit.op).effects,
              (AudioEffects{0, -3, 0, 0, 0, false}));

    const Edit track = parsed(
        R"({"op":"add_audio_track","source":{"name":"v.m4a","bookmark":"Ym9vaw==","path":"/v.m4a","kind":1}})");
    EXPECT_EQ(std::get<Edit::AddAudioTrack>(track.op).source,
              (Source{"/v.m4a", "v.m4a", std::string("Ym9vaw==")}));
}

// The fields can be read only once the operation is known, yet op may come after them, so the
// result must not depend on the order of the keys.
TEST(EditRead, OpMayStandAnywhereAndForeignKeysAreSkipped) {
    // Which keys are foreign depends on the operation: target belongs to move, so in a remove it
    // is skipped even though its value is a string. A foreign key may also come twice, as extra
    // does, while a second index would be an error.
    const Edit expected{Edit::Remove{2}};
    for (const char* text : {
             R"({"op":"remove","index":2})",
             R"({"index":2,"op":"remove"})",
             R"({"a":1,"op":"remove","b":[],"index":2})",
             R"({"op":"remove","index":2,"extra":{"deep":[[1,2,{"x":null}],"s",true,-1.5e3]}})",
             R"({"op":"remove","index":2,"target":"not a number","extra":1,"extra":2})",
             " \t\r\n{\"op\":\"remove\",\"index\":2}\n",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text), expected);
    }
}

TEST(EditRead, StringsFollowTheJsonEscapes) {
    const Edit edit = parsed(R"({"op":"rename_export","name":"Tr\u00e8s \"long\"\ud83c\udfac\/"})");
    EXPECT_EQ(std::get<Edit::RenameExport>(edit.op).name, "Très \"long\"\U0001F3AC/");
}

// 18446744073709551615 is 2^64 - 1, the last value that fits; the list of malformed texts below
// holds the next one up. Reading accepts it although no clip is that long, since an edit is read
// without a project at hand.
TEST(EditRead, LargestIntegersRead) {
    EXPECT_EQ(parsed(R"({"op":"seek","position_ms":18446744073709551615})").op,
              Edit::Operation{Edit::Seek{std::numeric_limits<uint64_t>::max()}});
    EXPECT_EQ(parsed(R"({"op":"select","index":0})").op, Edit::Operation{Edit::Select{0}});
}

// A skipped value counts towards the depth as well, so a foreign key cannot be used to go deeper
// than the limit.
TEST(EditRead, NestingOf127LevelsReadsAnd128Fails) {
    // For 127 the array part has 126 levels, and the edit object makes up the last one. The depth
    // must be at least 2, because 1 would leave x without a value and the text would fail for that
    // reason instead.
    auto nested = [](int depth) {
        // The edit object is the first level; the skipped value adds the rest.
        std::string inner = std::string(static_cast<size_t>(depth - 1), '[') +
                            std::string(static_cast<size_t>(depth - 1), ']');
        return R"({"op":"remove","index":0,"x":)" + inner + "}";
    };
    EXPECT_TRUE(Edit::parse(nested(127)).ok());
    const auto deep = Edit::parse(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), kInvalid);
}

// Each text should break one rule and be sound otherwise, so that a refusal can be put down to
// that rule. The checks see only the common message, so a text with two faults would still pass if
// one of the rules were lost.
TEST(EditRead, MalformedTextsAreInvalidTimelineEdits) {
    // Some entries are close to valid ones. "OP" is a foreign key, so that text has no operation
    // at all. A second op is refused even when it repeats the first. 2.0, 5e0 and -0.0 are whole
    // numbers, but their spelling rules them out. 70000 and 65536 do not fit the volume field,
    // whereas 600 would read. The last group shows that skipped values are still checked: a bad
    // escape, a lone surrogate or a number such as 01 in extra fails the whole edit.
    const std::vector<std::string> texts = {
        // Not one JSON object.
        "",
        "   ",
        R"("remove")",
        "7",
        "true",
        "null",
        R"(["remove",2])",
        "[]",
        R"({"op":"remove","index":2}x)",
        R"({"op":"remove","index":2} {})",
        R"({"op":"remove","index":2)",
        R"({"op":"remove","index":2,})",
        R"({'op':'remove','index':2})",
        // The tag.
        "{}",
        R"({"index":2})",
        R"({"op":"Remove","index":2})",
        R"({"op":"remove ","index":2})",
        R"({"op":"unknown","index":2})",
        R"({"op":7,"index":2})",
        R"({"op":null,"index":2})",
        R"({"op":["remove"],"index":2})",
        R"({"op":"remove","op":"remove","index":2})",
        R"({"op":"remove","index":2,"op":"select"})",
        R"({"op":"remove","index":2,"op":null})",
        R"({"OP":"remove","index":2})",
        // Integers.
        R"({"op":"remove","index":2,"index":2})",
        R"({"op":"remove","index":2.0})",
        R"({"op":"remove","index":5e0})",
        R"({"op":"remove","index":-1})",
        R"({"op":"remove","index":null})",
        R"({"op":"remove","index":"2"})",
        R"({"op":"remove","index":true})",
        R"({"op":"remove"})",
        R"({"op":"seek","position_ms":18446744073709551616})",
        R"({"op":"seek","position_ms":-0.0})",
        R"({"op":"audio_track_volume","index":0,"volume":70000})",
        R"({"op":"audio_track_volume","index":0,"volume":65536})",
        R"({"op":"audio_volume","index":0,"volume":-1})",
        R"({"op":"trim","index":0,"in_ms":0})",
        R"({"op":"move","index":0})",
        // Other types.
        R"({"op":"mute","index":0,"muted":1})",
        R"({"op":"mute","index":0,"muted":"true"})",
        R"({"op":"mute","index":0,"muted":null})",
        R"({"op":"rename_export","name":5})",
        R"({"op":"rename_export","name":null})",
        R"({"op":"rename_export"})",
        R"({"op":"set_export_compression","bitrate":"fast"})",
        R"({"op":"set_export_aspect","aspect":"square"})",
        R"({"op":"set_export_aspect","aspect":"Portrait"})",
        R"({"op":"set_export_aspect","position_ms":0})",
        R"({"op":"set_transition","index":0,"transition":"Cut"})",
        R"({"op":"set_transition","index":0,"transition":null})",
        R"({"op":"set_transition","index":0})",
        // Embedded records.
        R"({"op":"add_audio_track","source":null})",
        R"({"op":"add_audio_track","source":"/a.m4a"})",
        R"({"op":"add_audio_track","source":{"path":"/a.m4a"}})",
        R"({"op":"add_audio_track","source":{"path":"/a.m4a","name":"a","path":"/b"}})",
        R"({"op":"add","length_ms":40,"proxy_required":false})",
        R"({"op":"audio_track_effects","index":0,"effects":{"low_db":128}})",
        R"({"op":"audio_track_effects","index":0,"effects":{"high_db":-129}})",
        R"({"op":"audio_track_effects","index":0,"effects":{"duck_db":null}})",
        R"({"op":"audio_track_effects","index":0})",
        R"({"op":"set_marker","marker":{"label":"A"}})",
        R"({"op":"set_marker","marker":{"label":"A","position_ms":1.5}})",
        R"({"op":"set_marker","index":-1,"marker":{"label":"A","position_ms":1}})",
        R"({"op":"set_marker","index":0})",
        R"({"op":"set_overlay","overlay":{"kind":"title","label":"A","png":"","start_ms":0,"end_ms":1,"x":0,"y":0}})",
        R"({"op":"set_overlay","overlay":{"kind":"text","label":"A","png":"","start_ms":0,"end_ms":1,"x":0,"y":0,"width":5}})",
        R"({"op":"set_overlay","overlay":{"kind":"title","label":"A","png":"","start_ms":0,"end_ms":1,"x":-1,"y":0,"width":5}})",
        R"({"op":"set_overlay","overlay":{"kind":"title","label":"A","png":"","start_ms":0,"end_ms":1,"x":0,"y":0,"width":5,"rotation":null}})",
        // Bad JSON inside values that would otherwise be skipped or read.
        R"({"op":"remove","index":2,"extra":"bad \x escape"})",
        R"({"op":"remove","index":2,"extra":"lone \ud800 surrogate"})",
        "{\"op\":\"remove\",\"index\":2,\"extra\":\"raw \x01 control\"}",
        "{\"op\":\"rename_export\",\"name\":\"bad \xff"
        " byte\"}",
        R"({"op":"remove","index":2,"extra":[1,2)",
        R"({"op":"remove","index":2,"extra":01})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto edit = Edit::parse(text);
        // ASSERT, because error() is meaningful only for a failed result. It leaves the test at
        // the first text that is wrongly accepted, so later texts are not tried in that run; the
        // trace names the one that stopped it.
        ASSERT_FALSE(edit.ok());
        EXPECT_EQ(edit.error(), kInvalid);
    }
}

// ---------------------------------------------------------------------------------------------
// The whole road: the project text is parsed, the edit read and applied, the project written.

// Two clips of 10,000 ms, playhead at 12,000.
const char* const kTwoClips =
    R"({"version":1,"clips":[)"
    R"({"source":{"path":"/m/a.mov","name":"a.mov","bookmark":null},"length_ms":10000,"in_ms":0,"out_ms":10000,"proxy_required":false,"muted":false,"audio":null},)"
    R"({"source":{"path":"/m/b.mov","name":"b.mov","bookmark":null},"length_ms":10000,"in_ms":0,"out_ms":10000,"proxy_required":false,"muted":false,"audio":null}],)"
    R"("cursor_ms":12000})";

// What the engine does for one edit call: the project's own failures come first.
montaro::Result<std::string> edit_project(std::string_view project_text, std::string_view edit) {
    // The project is parsed before the edit is looked at, so when both are broken the project's
    // message is the one returned. Each step hands its own message on unchanged.
    auto project = Project::parse(project_text);
    if (!project.ok()) return montaro::fail(project.error());
    auto parsed_edit = Edit::parse(edit);
    if (!parsed_edit.ok()) return montaro::fail(parsed_edit.error());
    // apply takes the edit by move, so parsed_edit must not be used after this. A refused edit
    // returns here, before encode, so no project text comes out of a failed apply.
    if (auto status = project->apply(std::move(parsed_edit).value()); !status.ok()) {
        return montaro::fail(status.error());
    }
    return project->encode();
}

// Chains four edits, each one reading the text the last one wrote, so what an edit changes must
// survive encoding and parsing to reach the next.
TEST(EditRoad, TrimSplitAndDetachWriteTheExpectedProject) {
    // The second clip starts at 10,000 on the timeline and is cut down to 1,000 to 9,000 of its
    // source. The expected text also has the playhead moved from 12,000 to 10,000, the start of
    // the trimmed clip.
    auto text = edit_project(kTwoClips, R"({"index":1,"op":"trim","in_ms":1000,"out_ms":9000})");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(
        *text,
        R"({"version":1,"clips":[)"
        R"({"source":{"path":"/m/a.mov","name":"a.mov","bookmark":null},"length_ms":10000,"in_ms":0,"out_ms":10000,"proxy_required":false,"muted":false,"audio":null},)"
        R"({"source":{"path":"/m/b.mov","name":"b.mov","bookmark":null},"length_ms":10000,"in_ms":1000,"out_ms":9000,"proxy_required":false,"muted":false,"audio":null}],)"
        R"("cursor_ms":10000})");

    // 12,500 is 2,500 into the second clip, whose source starts at 1,000, so the playhead stands
    // at 1,000 + 2,500 = 3,500 in the source.
    text = edit_project(*text, R"({"op":"seek","position_ms":12500})");
    ASSERT_TRUE(text.ok()) << text.error();
    // The split takes no position of its own but cuts where the playhead is: the clip becomes
    // 1,000 to 3,500 and 3,500 to 9,000. The seek therefore has to come first.
    text = edit_project(*text, R"({"op":"split","index":1})");
    ASSERT_TRUE(text.ok()) << text.error();
    // Index 2 exists only since the split. Detaching mutes that clip and adds an audio track that
    // starts where the clip does, at 10,000 + 2,500 = 12,500, with a source range from 3,500
    // lasting 9,000 - 3,500 = 5,500. Without the range the track would not match the cut clip.
    text = edit_project(*text, R"({"op":"detach","index":2})");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(
        *text,
        R"({"version":1,"clips":[)"
        R"({"source":{"path":"/m/a.mov","name":"a.mov","bookmark":null},"length_ms":10000,"in_ms":0,"out_ms":10000,"proxy_required":false,"muted":false,"audio":null},)"
        R"({"source":{"path":"/m/b.mov","name":"b.mov","bookmark":null},"length_ms":10000,"in_ms":1000,"out_ms":3500,"proxy_required":false,"muted":false,"audio":null},)"
        R"({"source":{"path":"/m/b.mov","name":"b.mov","bookmark":null},"length_ms":10000,"in_ms":3500,"out_ms":9000,"proxy_required":false,"muted":true,"audio":null}],)"
        R"("audio_tracks":[{"source":{"path":"/m/b.mov","name":"b.mov","bookmark":null},"volume":100,"muted":false,"looped":false,"start_ms":12500,"source_range":{"start_ms":3500,"duration_ms":5500}}],)"
        R"("cursor_ms":12500})");
}

// Each failing case but the last has more than one thing wrong, so the message shows which check
// came first. An empty project with an unknown operation reports the project; a volume of 70000
// fails as an edit before anyone asks whether there is a track.
TEST(EditRoad, FailuresComeInOrderProjectThenEditThenApplyThenRules) {
    // An empty message stands for an edit that should succeed.
    struct Case {
        std::string project, edit, message;
    };
    const std::vector<Case> cases = {
        {"{}", R"({"op":"bogus"})", "Invalid Montaro project."},
        {kTwoClips, R"({"op":"audio_track_volume","index":0,"volume":70000})", kInvalid},
        {kTwoClips, R"({"op":"audio_track_volume","index":0,"volume":600})",
         "Select an audio track."},
        {kTwoClips, R"({"op":"add_audio_track","source":{"path":"/m/s.m4a","name":"s"}})", ""},
    };
    // With 600 the edit reads, but the project has no audio track, and that is reported instead of
    // the volume being too high.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        const auto result = edit_project(c.project, c.edit);
        if (c.message.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.message);
        }
    }

    // Volume 600 reads as an edit and is refused by the project rules once applied.
    auto with_track = edit_project(
        kTwoClips, R"({"op":"add_audio_track","source":{"path":"/m/s.m4a","name":"s"}})");
    // The new track is the only one, so it has index 0. Now that a track is there, the same 600
    // gets as far as the volume rule and fails on being above 500.
    ASSERT_TRUE(with_track.ok());
    const auto loud =
        edit_project(*with_track, R"({"op":"audio_track_volume","index":0,"volume":600})");
    ASSERT_FALSE(loud.ok());
    EXPECT_EQ(loud.error(), "Audio volume must be between 0 and 500%.");
}

}  // namespace
}  // namespace montaro_timeline
