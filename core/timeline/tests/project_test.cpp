// Whole project texts in and out, the timeline queries and the text helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "montaro/timeline/json_write.h"
#include "montaro/timeline/project.h"
#include "montaro/timeline/text.h"
#include "project_fixtures.h"

namespace montaro_timeline {
namespace {

using fixtures::clip;
using fixtures::media;

constexpr const char* kInvalid = "Invalid Montaro project.";
constexpr const char* kTooLarge = "The project is too large.";
constexpr const char* kPosition = "Invalid timeline position.";

// A text that parses gives "(parsed)", which matches none of the messages, so an unexpected
// success shows up as a failed comparison and error() is not called on a good result.
std::string parse_error(std::string_view text) {
    auto r = Project::parse(text);
    return r.ok() ? std::string("(parsed)") : r.error();
}

// The clip lasts 1000 ms, so 999 is the last cursor it accepts. The cursor is written last,
// directly before the closing brace, and the in-place test relies on that when it cuts the text
// inside the number.
std::string one_clip_project(uint64_t cursor) {
    return R"({"version":1,"clips":[{"source":{"path":"/v/a.mp4","name":"a","bookmark":null},)"
           R"("length_ms":1000,"in_ms":0,"out_ms":1000,"proxy_required":false,"muted":false,)"
           R"("audio":null}],"cursor_ms":)" +
           std::to_string(cursor) + "}";
}

TEST(ProjectParse, Messages) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // Version 256 and version 2 fail at different stages: 256 does not fit the field, so the text
    // itself is invalid, while 2 is read and then refused by the rules with its own message.
    const std::vector<Case> cases = {
        {"empty text", "", kInvalid},
        {"a JSON string", R"("project")", kInvalid},
        {"an array", "[]", kInvalid},
        {"missing cursor", R"({"version":1,"clips":[]})", kInvalid},
        {"trailing garbage", R"({"version":1,"clips":[],"cursor_ms":0}x)", kInvalid},
        {"version above 8 bits", R"({"version":256,"clips":[],"cursor_ms":0})", kInvalid},
        {"version 2", R"({"version":2,"clips":[],"cursor_ms":0})",
         "Unsupported project version or too many clips."},
        {"bad bitrate", R"({"version":1,"export_video_bitrate":5,"clips":[],"cursor_ms":0})",
         "Invalid export bitrate."},
        {"empty project, cursor 1", R"({"version":1,"clips":[],"cursor_ms":1})", kPosition},
        {"one clip, cursor 1000", one_clip_project(1000), kPosition},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.name;

    // Cursor 0 is accepted in an empty project although no clip lies under it. With clips the
    // cursor must stay below the total duration, so 999 passes and 1000 does not.
    EXPECT_TRUE(Project::parse(R"({"version":1,"clips":[],"cursor_ms":0})").ok());
    auto p = Project::parse(one_clip_project(999));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->cursor_ms, 999u);
    EXPECT_EQ(p->clips.size(), 1u);
}

// A text read where it lies answers as the same text copied, whatever the bytes after it: here
// bytes that would complete or change it if the parser took them for part of the text.
TEST(ProjectParse, InPlaceReadsOnlyTheText) {
    const std::string whole = one_clip_project(999);
    const std::string short_cursor = one_clip_project(9);
    const std::string empty = R"({"version":1,"clips":[],"cursor_ms":0})";
    struct Case {
        std::string name;
        std::string text;
        std::string after;
    };
    // Each tail is chosen to do harm if it were read. Cutting "0}" off the empty project and
    // placing it after the end would complete the text, and a cursor of 9 followed by "99}" would
    // become 999, which is also a valid position. The right answer is therefore an error in both
    // cases.
    const std::vector<Case> cases = {
        {"whole project", whole, "xxxx"},
        {"cut before its last brace", whole.substr(0, whole.size() - 1), "}"},
        {"cut inside the cursor", empty.substr(0, empty.size() - 2), "0}"},
        {"cursor that would grow", short_cursor.substr(0, short_cursor.size() - 1), "99}"},
        {"empty text", "", empty},
        {"too large", std::string(kMaxProjectBytes + 1, ' '), empty},
    };
    for (const auto& c : cases) {
        std::string buffer = c.text + c.after;
        // The parser needs kProjectTextPadding readable bytes after the text. Taking the larger of
        // the two sizes adds spaces where the tail is too short and never cuts off a tail that is
        // longer than the padding.
        buffer.resize(std::max(buffer.size(), c.text.size() + kProjectTextPadding), ' ');
        // The view ends where the case text ends, while the tail and the padding stay in the
        // buffer behind it.
        auto in_place = Project::parse_in_place(std::string_view(buffer).substr(0, c.text.size()));
        auto copied = Project::parse(c.text);
        // The outcomes must agree before either result is opened, since the branches below read a
        // value or an error from both.
        ASSERT_EQ(in_place.ok(), copied.ok()) << c.name;
        if (copied.ok()) {
            EXPECT_EQ(*in_place->encode(), *copied->encode()) << c.name;
        } else {
            EXPECT_EQ(in_place.error(), copied.error()) << c.name;
        }
    }
}

TEST(ProjectParse, SizeLimitIsTwoMebibytes) {
    const std::string body = R"({"version":1,"clips":[],"cursor_ms":0})";
    // Spaces after the closing brace are allowed in JSON, so they bring the text to exactly the
    // limit without changing its meaning. One more space then fails on size alone.
    std::string text = body + std::string(kMaxProjectBytes - body.size(), ' ');
    ASSERT_EQ(text.size(), kMaxProjectBytes);
    EXPECT_TRUE(Project::parse(text).ok());
    text.push_back(' ');
    EXPECT_EQ(parse_error(text), kTooLarge);
    // The size is checked before anything is read.
    EXPECT_EQ(parse_error(std::string(kMaxProjectBytes + 1, 'x')), kTooLarge);
}

// Only the second clip has sound without a source of its own, so only that one turns into a track.
// The first has no sound entry, and the third names a separate file and keeps its audio.
TEST(ProjectParse, OlderClipSoundBecomesATrack) {
    const std::string text =
        R"({"version":1,"clips":[)"
        R"({"source":{"path":"/v/a.mp4","name":"a","bookmark":null},"length_ms":5000,"in_ms":0,)"
        R"("out_ms":5000,"proxy_required":false,"muted":false,"audio":null},)"
        R"({"source":{"path":"/v/b.mp4","name":"b","bookmark":"bm"},"length_ms":9000,"in_ms":2000,)"
        R"("out_ms":6000,"proxy_required":true,"muted":false,)"
        R"("audio":{"source":null,"volume":80,"muted":false}},)"
        R"({"source":{"path":"/v/c.mp4","name":"c","bookmark":null},"length_ms":1000,"in_ms":0,)"
        R"("out_ms":1000,"proxy_required":false,"muted":false,)"
        R"("audio":{"source":{"path":"/a.wav","name":"a.wav"},"volume":90,"muted":true,"offset_ms":4}}],)"
        R"("audio_tracks":[{"source":{"path":"/m.m4a","name":"m"},"volume":100,"muted":false,"looped":false}],)"
        R"("cursor_ms":0})";
    auto parsed = Project::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Project& p = *parsed;

    EXPECT_FALSE(p.clips[0].audio);
    EXPECT_FALSE(p.clips[0].muted);
    EXPECT_FALSE(p.clips[1].audio);
    // The clip is muted once its sound has moved to a track; otherwise the same sound would be
    // heard twice.
    EXPECT_TRUE(p.clips[1].muted);
    ASSERT_TRUE(p.clips[2].audio);
    EXPECT_EQ(p.clips[2].audio->volume, 90);

    // The track already in the text keeps its place and the converted one follows it. The size is
    // asserted first because the lines below index both.
    ASSERT_EQ(p.audio_tracks.size(), 2u);
    EXPECT_EQ(p.audio_tracks[0].source.path, "/m.m4a");
    AudioTrack expected;
    expected.source = Source{"/v/b.mp4", "b", "bm"};
    expected.volume = 80;
    expected.muted = false;
    expected.looped = false;
    // The start is the sum of the durations before the clip, here 5000 from the first one. The
    // range holds a start and a length, so a clip from 2000 to 6000 gives {2000, 4000}.
    expected.start_ms = 5000;
    expected.source_range = AudioRange{2000, 4000};
    EXPECT_EQ(p.audio_tracks[1], expected);

    // Encoding the converted project and reading it again changes nothing.
    auto encoded = p.encode();
    ASSERT_TRUE(encoded.ok());
    auto again = Project::parse(*encoded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, p);
}

TEST(ProjectParse, RulesRunAgainAfterTheConversion) {
    // 128 clips with old-style sound next to 9 tracks: 137 tracks once converted.
    Project p;
    for (int i = 0; i < 128; ++i) {
        Clip c = clip(0, 100);
        // Sound with no source is the form that parsing converts, so each of these clips adds one
        // track.
        c.audio = Audio{std::nullopt, 100, false, 0};
        p.clips.push_back(c);
    }
    // These tracks have a source range, so nine of them do not break the limit of eight imported
    // tracks. The project is valid as built and fails only after the conversion, when 9 + 128
    // exceeds 136.
    p.audio_tracks.assign(9, fixtures::track(false));
    EXPECT_EQ(p.validate_project(), std::nullopt);
    EXPECT_EQ(parse_error(json::to_json(p)), "A project supports up to eight audio tracks.");

    p.audio_tracks.assign(8, fixtures::track(false));
    auto parsed = Project::parse(json::to_json(p));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->audio_tracks.size(), 136u);
    // Converted tracks follow the order of the clips, so the last belongs to clip 127 and starts
    // after 127 clips of 100 ms, at 12700.
    EXPECT_EQ(parsed->audio_tracks.back().start_ms, 127u * 100u);
}

TEST(ProjectEncode, TextAndLimits) {
    Project p;
    auto empty = p.encode();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, R"({"version":1,"clips":[],"cursor_ms":0})");

    // Just within and just above the limit, grown through a marker label.
    const std::string base = *empty;
    const std::string marker_overhead = R"(,"markers":[{"label":"","position_ms":0}])";
    Project big;
    big.markers.push_back(Marker{"", 0});
    // The letter m needs no escaping, so each one adds a single byte to the text. A label this
    // long breaks the marker rule of 200 bytes, yet encoding succeeds: encode does not apply that
    // rule.
    big.markers[0].label.assign(kMaxProjectBytes - base.size() - marker_overhead.size(), 'm');
    auto at_limit = big.encode();
    ASSERT_TRUE(at_limit.ok());
    EXPECT_EQ(at_limit->size(), kMaxProjectBytes);
    big.markers[0].label.push_back('m');
    auto above = big.encode();
    ASSERT_FALSE(above.ok());
    EXPECT_EQ(above.error(), kTooLarge);
}

TEST(ProjectEncode, TextThatIsNotUtf8IsRefused) {
    Project p;
    p.clips.push_back(clip(0, 100));
    // The byte 0xFF cannot occur anywhere in UTF-8, so the name cannot be written as valid JSON
    // text.
    p.clips[0].source.name = "bad \xFF byte";
    auto r = p.encode();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not encode the project.");
}

// Encoding after text already in the string (a reply's first bytes): the limit and the checks
// apply to the project's own text, and a refused project leaves the string as it was.
TEST(ProjectEncode, IntoAStringAppendsOrLeavesItAsItWas) {
    Project at_limit;
    at_limit.markers.push_back(Marker{"", 0});
    // The size with an empty label is everything but the label, so filling the label with the
    // difference lands exactly on the limit.
    const size_t overhead = at_limit.encode()->size();
    at_limit.markers[0].label.assign(kMaxProjectBytes - overhead, 'm');
    Project above = at_limit;
    above.markers[0].label.push_back('m');
    Project not_utf8;
    not_utf8.clips.push_back(clip(0, 100));
    not_utf8.clips[0].source.name = "bad \xFF byte";

    // The cases refer to the projects instead of copying their labels of about two mebibytes, so
    // the projects must be declared before the list and outlive it.
    struct Case {
        const char* what;
        const Project& project;
        const char* message;  // nullptr: encoded
    };
    const Project empty;
    const std::vector<Case> cases = {
        {"empty", empty, nullptr},
        {"at the limit", at_limit, nullptr},
        {"above the limit", above, kTooLarge},
        {"not UTF-8", not_utf8, "Could not encode the project."},
    };
    // The length is given because the prefix begins with a zero byte; read as a plain C string it
    // would be empty.
    const std::string prefix("\x00\x05head", 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = prefix;
        auto status = c.project.encode_into(out);
        if (c.message == nullptr) {
            ASSERT_TRUE(status.ok()) << status.error();
            // For the project at the limit, prefix and text together exceed kMaxProjectBytes, so
            // this also shows that the prefix is not counted.
            EXPECT_EQ(out, prefix + *c.project.encode());
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), c.message);
            // Even if encoding stops halfway, as it may at the bad byte, no partial text may
            // remain behind the prefix.
            EXPECT_EQ(out, prefix);
        }
    }
}

TEST(ProjectQueries, DurationAndPosition) {
    Project p;
    EXPECT_EQ(p.duration(), 0u);
    EXPECT_EQ(p.position(0), std::nullopt);

    // The first clip uses 1000 ms of a 5000 ms source, and only the used part counts, giving 1000
    // + 2000 = 3000.
    p.clips = {clip(100, 1100, 5000), clip(0, 2000)};
    EXPECT_EQ(p.duration(), 3000u);
    using Hit = Project::Hit;
    // A hit holds the clip index and the time within its source: at 999 the first clip gives 100 +
    // 999 = 1099. Clip ends are exclusive, so 1000 already belongs to the second clip and 3000 to
    // none. The largest value must not wrap round into a clip.
    const std::vector<std::pair<uint64_t, std::optional<Hit>>> cases = {
        {0, Hit{0, 100}},     {999, Hit{0, 1099}},  {1000, Hit{1, 0}},
        {2999, Hit{1, 1999}}, {3000, std::nullopt}, {UINT64_MAX, std::nullopt},
    };
    for (const auto& [t, hit] : cases) EXPECT_EQ(p.position(t), hit) << t;
}

TEST(ProjectQueries, ExportFilename) {
    Project p;
    EXPECT_EQ(p.export_filename(), "Montaro-timeline.mp4");
    p.export_name = "Summer trip";
    EXPECT_EQ(p.export_filename(), "Summer trip.mp4");
}

TEST(Text, Utf8Validity) {
    // The third text joins sequences of two, three and four bytes, so each length is accepted at
    // least once beside plain ASCII.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xC3", false},              // cut short
        {"\x80", false},              // stray continuation
        {"\xFF", false},
    };
    for (const auto& [s, ok] : cases) EXPECT_EQ(text::valid_utf8(s), ok);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    const std::vector<std::string> spaces = {
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    for (const auto& sp : spaces) {
        // Two spaces at the end show that trimming repeats, and the space between a and b must
        // survive.
        EXPECT_EQ(text::trim_white_space(sp + "a b" + sp + sp), "a b");
        EXPECT_TRUE(text::is_blank(sp + sp));
    }
    // Characters close to white space that are not.
    const std::vector<std::string> not_spaces = {
        "\xE2\x80\x8B",  // zero width space
        "\xE2\x80\x8C", "\xE2\x81\xA0", "\xC2\xAD", "\xE3\x80\x81", "\x1F", "\xC3\xA0",
        "\xEF\xBB\xBF",  // byte order mark
    };
    for (const auto& s : not_spaces) {
        // The plain spaces around the character must go while the character stays, so trimming has
        // to stop at it from both sides.
        EXPECT_EQ(text::trim_white_space(" " + s + " "), s);
        EXPECT_FALSE(text::is_blank(s));
    }
    EXPECT_TRUE(text::is_blank(""));
    EXPECT_EQ(text::trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace montaro_timeline
