// Reading and writing the project document's JSON: the text rules, the record rules and the
// compact writer.

#include <gtest/gtest.h>

#include <string>

#include "montaro/timeline/json_read.h"
#include "montaro/timeline/json_write.h"
#include "project_fixtures.h"

namespace montaro_timeline {
namespace {

using fixtures::media;
using fixtures::png_text;

// Only the verdict leaves this helper: the Document is gone on return, so a test that needs the
// value read must keep a Document of its own.
bool parses(std::string_view text) {
    json::Document doc;
    return doc.parse(text);
}

// The innermost pair is an empty container, so depth counts containers exactly: nested(3, '[',
// ']') gives [[[]]].
std::string nested(size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// The last {} is a level itself, which is why both loops start at 1: a depth of 3 gives
// {"a":{"a":{}}}. A depth of 0 gives the same single {} as a depth of 1.
std::string nested_objects(size_t depth) {
    std::string s;
    for (size_t i = 1; i < depth; ++i) s += R"({"a":)";
    s += "{}";
    for (size_t i = 1; i < depth; ++i) s += "}";
    return s;
}

// The name is what a failure prints, since some texts hold control characters or broken bytes that
// would not show in a log.
struct TextCase {
    std::string name;
    std::string text;
    bool ok;
};

// JSON white space is space, tab, carriage return and line feed, so a form feed or a no-break
// space fails just as a stray letter does. Nothing else may follow the first value: "1 2" is
// refused as a whole, not read as 1.
TEST(JsonText, OneValueWithJsonWhiteSpaceOnly) {
    // The nul case gives its length, 4, because a std::string built from the bare literal would
    // stop at the nul and hold just [1], which is a valid text.
    const std::vector<TextCase> cases = {
        {"number", "1", true},
        {"white space around", " \t\r\n[1] \t\r\n", true},
        {"empty", "", false},
        {"only spaces", "   ", false},
        {"two values", "1 2", false},
        {"two objects", "{} {}", false},
        {"trailing letter", "[1] x", false},
        {"trailing bracket", "[1]]", false},
        {"trailing form feed", "[1]\f", false},
        {"trailing no-break space", "[1]\xC2\xA0", false},
        {"byte order mark", "\xEF\xBB\xBF[1]", false},
        {"trailing nul", std::string("[1]\0", 4), false},
        {"trailing comma", "[1,]", false},
        {"NaN", "NaN", false},
        {"leading zero", "[01]", false},
        {"truncated atom", "tru", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.name;
}

// Raw literals hand their escapes to the parser undecoded, while ordinary literals put the byte
// itself into the text. Control characters up to 0x1F must be escaped, but DEL, 0x7F, may stand as
// it is. The bytes ED A0 80 are the UTF-8 pattern for the surrogate U+D800, and C0 80 spells
// U+0000 in two bytes instead of one; neither is valid UTF-8.
TEST(JsonText, StringsFollowJsonRules) {
    const std::vector<TextCase> cases = {
        {"surrogate pair", R"("\ud83d\ude00")", true},
        {"escaped nul", R"("\u0000")", true},
        {"raw DEL", "\"\x7F\"", true},
        {"raw control character", "\"a\x01\"", false},
        {"raw line feed", "\"a\nb\"", false},
        {"raw unit separator", "\"\x1F\"", false},
        {"lone high surrogate", R"("\ud800")", false},
        {"lone low surrogate", R"("\udc00")", false},
        {"high surrogate then letter", R"("\ud800x")", false},
        {"high surrogate then non-surrogate escape", R"("\ud800\u0041")", false},
        {"bad escape", R"("\x")", false},
        {"encoded surrogate bytes", "\"\xED\xA0\x80\"", false},
        {"overlong encoding", "\"\xC0\x80\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.name;

    // The pair must also be joined to one character: D83D and DE00 give 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
    json::Document doc;
    ASSERT_TRUE(doc.parse(R"("\ud83d\ude00")"));
    std::string_view s;
    ASSERT_TRUE(json::read(doc.root(), s));
    EXPECT_EQ(s, "\xF0\x9F\x98\x80");
}

// Both sides of the limit are needed: 127 alone would pass with no limit at all, and 128 alone
// would pass with a limit set too low.
TEST(JsonText, NestingOf127LevelsIsReadAnd128Fails) {
    EXPECT_TRUE(parses(nested(127, '[', ']')));
    EXPECT_FALSE(parses(nested(128, '[', ']')));
    EXPECT_TRUE(parses(nested_objects(127)));
    EXPECT_FALSE(parses(nested_objects(128)));
    // The limit holds after the parser has grown for a large text.
    EXPECT_TRUE(parses("[" + std::string(3'000'000, ' ') + "1]"));
    EXPECT_FALSE(parses(nested(128, '[', ']')));
}

// A string value may itself hold JSON, and parsing it must not disturb the document it came from.
// inner_text is a view, so outer has to live as long as it is used.
TEST(JsonText, DocumentsMayNest) {
    json::Document outer;
    ASSERT_TRUE(outer.parse(R"({"inner":"[1,2]"})"));
    std::string_view inner_text;
    ASSERT_TRUE(json::read(outer.root().at_key("inner"), inner_text));
    {
        // The block ends the inner document before the last check, which therefore covers its
        // destruction as well as its parsing.
        json::Document inner;
        ASSERT_TRUE(inner.parse(inner_text));
        EXPECT_EQ(inner.root().at(1).get_int64().value(), 2);
    }
    // The outer document's views survive the inner parse.
    EXPECT_EQ(inner_text, "[1,2]");
}

// nullopt covers both a text that does not parse and a value that does not fit T, so a failed case
// does not tell which happened. The document is gone once the value is returned, so T should own
// its data: strings are read as std::string here, not as a view.
template <typename T>
std::optional<T> read_as(std::string_view text) {
    json::Document doc;
    if (!doc.parse(text)) return std::nullopt;
    T v{};
    if (!json::read(doc.root(), v)) return std::nullopt;
    return v;
}

// Values at the edge of a type are read and values beyond it refused, so a silent narrowing cast
// would show: 70000 would become 4464 as uint16_t, and 128 would become -128 as int8_t.
TEST(JsonValues, IntegersTakeOnlyWholeNumbersInRange) {
    EXPECT_EQ(read_as<uint8_t>("255"), uint8_t{255});
    EXPECT_EQ(read_as<uint8_t>("0"), uint8_t{0});
    EXPECT_EQ(read_as<uint8_t>("-0"), uint8_t{0});
    EXPECT_EQ(read_as<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(read_as<uint32_t>("4294967295"), uint32_t{4294967295u});
    // 2^63 is the first value an int64_t cannot hold, so this and UINT64_MAX cannot be read
    // through a signed integer.
    EXPECT_EQ(read_as<uint64_t>("9223372036854775808"), uint64_t{9223372036854775808ull});
    EXPECT_EQ(read_as<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(read_as<int8_t>("127"), int8_t{127});
    EXPECT_EQ(read_as<int8_t>("-128"), int8_t{-128});
    EXPECT_EQ(read_as<int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(read_as<int32_t>("2147483647"), INT32_MAX);

    // The spelling counts, not the value: 1.0, 1e2 and 1E0 are whole numbers, but a fraction or an
    // exponent is enough to refuse them.
    const std::vector<std::string> bad_u8 = {"256",   "-1",   "1.0",  "1e2", "1E0", "0.5",
                                             "\"1\"", "true", "null", "[1]", "{}"};
    for (const auto& t : bad_u8) EXPECT_FALSE(read_as<uint8_t>(t)) << t;
    EXPECT_FALSE(read_as<uint16_t>("70000"));
    EXPECT_FALSE(read_as<uint16_t>("100.0"));
    EXPECT_FALSE(read_as<uint32_t>("4294967296"));
    EXPECT_FALSE(read_as<uint32_t>("-1"));
    EXPECT_FALSE(read_as<uint64_t>("18446744073709551616"));
    EXPECT_FALSE(read_as<uint64_t>("99999999999999999999999"));
    // As raw bits, -2^63 looks like 2^63, which is in range for an unsigned type, so the sign must
    // be taken into account.
    EXPECT_FALSE(read_as<uint64_t>("-9223372036854775808"));
    EXPECT_FALSE(read_as<uint64_t>("1e3"));
    EXPECT_FALSE(read_as<int8_t>("128"));
    EXPECT_FALSE(read_as<int8_t>("-129"));
    EXPECT_FALSE(read_as<int32_t>("2147483648"));
    EXPECT_FALSE(read_as<int32_t>("-2147483649"));
    EXPECT_FALSE(read_as<int32_t>("9223372036854775808"));
    EXPECT_FALSE(read_as<int64_t>("18446744073709551615"));
    EXPECT_FALSE(read_as<int32_t>("-1.0"));
}

TEST(JsonValues, BooleansStringsAndEnumerations) {
    EXPECT_EQ(read_as<bool>("true"), true);
    EXPECT_EQ(read_as<bool>("false"), false);
    // EXPECT_FALSE on an optional asks whether it holds a value, so a text read as the value false
    // would still be reported here.
    for (const char* t : {"1", "0", "\"true\"", "null"}) EXPECT_FALSE(read_as<bool>(t)) << t;
    EXPECT_EQ(read_as<std::string>(R"("a\"b")"), std::string("a\"b"));
    for (const char* t : {"1", "null", "[]", "{}", "false"}) {
        EXPECT_FALSE(read_as<std::string>(t)) << t;
    }
    // Enumerations are read from the exact name of the enumerator: case and surrounding spaces
    // count, and neither a number nor an object with that key will do.
    EXPECT_EQ(read_as<Transition>(R"("iris_open")"), Transition::iris_open);
    EXPECT_EQ(read_as<Transition>(R"("cut")"), Transition::cut);
    EXPECT_EQ(read_as<ExportAspect>(R"("portrait")"), ExportAspect::portrait);
    EXPECT_EQ(read_as<OverlayKind>(R"("logo")"), OverlayKind::logo);
    for (const char* t :
         {R"("Cut")", R"("CUT")", R"(" cut")", R"("")", "0", "null", R"({"cut":null})"}) {
        EXPECT_FALSE(read_as<Transition>(t)) << t;
    }
    EXPECT_FALSE(read_as<ExportAspect>(R"("square")"));
    EXPECT_FALSE(read_as<OverlayKind>(R"("Title")"));
}

// ---- Records -------------------------------------------------------------------------------

constexpr const char* kSource = R"({"path":"/v/a.mp4","name":"a.mp4","bookmark":null})";

// extra goes in just before the closing brace and has to start with its own comma. The base leaves
// out transition_out, so a case can add it once, whereas adding in_ms makes that key appear twice.
std::string clip_text(std::string_view extra = "") {
    return std::string(R"({"source":)") + kSource +
           R"(,"length_ms":5000,"in_ms":0,"out_ms":5000,"proxy_required":false,"muted":false,"audio":null)" +
           std::string(extra) + "}";
}

struct RecordCase {
    std::string name;
    std::string text;
    bool ok;
};

// An undeclared key is skipped with whatever it holds, even when it comes twice, but a declared
// key may come only once. Absent and null are separate questions: audio may be either,
// transition_out may be absent but not null.
TEST(JsonRecords, ClipKeyRules) {
    const std::vector<RecordCase> cases = {
        {"plain", clip_text(), true},
        {"transition set", clip_text(R"(,"transition_out":"spin_left")"), true},
        {"transition capitalised", clip_text(R"(,"transition_out":"Cut")"), false},
        {"transition null", clip_text(R"(,"transition_out":null)"), false},
        {"undeclared key", clip_text(R"(,"note":{"deep":[1,[2,{"x":null}]]})"), true},
        {"undeclared key twice", clip_text(R"(,"note":1,"note":"again")"), true},
        {"declared key twice", clip_text(R"(,"in_ms":0)"), false},
        {"declared key twice through an escape", clip_text(R"(,"in\u005fms":0)"), false},
        {"audio missing",
         std::string(R"({"source":)") + kSource +
             R"(,"length_ms":5000,"in_ms":0,"out_ms":5000,"proxy_required":false,"muted":false})",
         true},
        {"required key missing",
         std::string(R"({"source":)") + kSource +
             R"(,"length_ms":5000,"in_ms":0,"out_ms":5000,"muted":false,"audio":null})",
         false},
        {"required key null",
         std::string(R"({"source":)") + kSource +
             R"(,"length_ms":null,"in_ms":0,"out_ms":5000,"proxy_required":false,"muted":false})",
         false},
        {"boolean as number",
         std::string(R"({"source":)") + kSource +
             R"(,"length_ms":5000,"in_ms":0,"out_ms":5000,"proxy_required":0,"muted":false})",
         false},
        {"keys in another order",
         std::string(R"({"muted":false,"out_ms":5000,"audio":null,"in_ms":0,"source":)") + kSource +
             R"(,"proxy_required":true,"length_ms":5000})",
         true},
        {"an array instead", "[]", false},
    };
    for (const auto& c : cases) {
        Clip clip;
        EXPECT_EQ(json::read_text(c.text, clip), c.ok) << c.name;
    }
    Clip clip;
    ASSERT_TRUE(json::read_text(clip_text(), clip));
    EXPECT_EQ(clip.transition_out, Transition::cut);
    EXPECT_FALSE(clip.audio);
}

// Two kinds of key may be left out. An optional one, such as bookmark or height, also takes null
// for no value. One with a default, such as offset_ms, rotation or effects, must hold a real value
// whenever it is present.
TEST(JsonRecords, OptionalAndDefaultedKeys) {
    Source s;
    ASSERT_TRUE(json::read_text(R"({"path":"/a","name":"a"})", s));
    EXPECT_FALSE(s.bookmark);
    ASSERT_TRUE(json::read_text(R"({"path":"/a","name":"a","bookmark":"bm"})", s));
    EXPECT_EQ(s.bookmark, "bm");
    EXPECT_FALSE(json::read_text(R"({"path":"/a","name":"a","bookmark":1})", s));

    Audio a;
    ASSERT_TRUE(json::read_text(R"({"source":null,"volume":80,"muted":true})", a));
    EXPECT_EQ(a, (Audio{std::nullopt, 80, true, 0}));
    EXPECT_FALSE(json::read_text(R"({"volume":80,"muted":true,"offset_ms":null})", a));
    EXPECT_FALSE(json::read_text(R"({"volume":70000,"muted":true})", a));
    EXPECT_FALSE(json::read_text(R"({"volume":100.0,"muted":true})", a));

    AudioTrack t;
    ASSERT_TRUE(json::read_text(
        R"({"source":{"path":"/m","name":"m"},"volume":100,"muted":false,"looped":true})", t));
    EXPECT_EQ(t.start_ms, 0u);
    EXPECT_FALSE(t.source_range);
    EXPECT_TRUE(t.effects.is_default());
    // The effects object may be partial: low_db and foreground are set, and the four fields not
    // given come out as 0.
    ASSERT_TRUE(json::read_text(
        R"({"source":{"path":"/m","name":"m"},"volume":100,"muted":false,"looped":true,)"
        R"("source_range":{"start_ms":5,"duration_ms":6},"effects":{"low_db":-3,"foreground":true}})",
        t));
    EXPECT_EQ(t.source_range, (AudioRange{5, 6}));
    EXPECT_EQ(t.effects, (AudioEffects{-3, 0, 0, 0, 0, true}));
    EXPECT_FALSE(json::read_text(
        R"({"source":{"path":"/m","name":"m"},"volume":100,"muted":false,"looped":true,"effects":null})",
        t));

    AudioEffects e;
    // 128 and -129 are each one step outside a signed byte. noise_reduction takes no negative
    // value.
    EXPECT_FALSE(json::read_text(R"({"low_db":128})", e));
    EXPECT_FALSE(json::read_text(R"({"high_db":-129})", e));
    EXPECT_FALSE(json::read_text(R"({"noise_reduction":-1})", e));
    ASSERT_TRUE(json::read_text(R"({"mid_db":-128,"duck_db":255})", e));
    EXPECT_EQ(e, (AudioEffects{0, -128, 0, 0, 255, false}));

    const std::string png = png_text();
    Overlay o;
    // The head has neither x nor a closing brace, so each case supplies both without repeating a
    // key.
    const std::string overlay_head = R"({"kind":"image","label":"L","png":")" + png +
                                     R"(","start_ms":0,"end_ms":10,"y":1,"width":5)";
    ASSERT_TRUE(json::read_text(overlay_head + R"(,"x":0,"rotation":-180})", o));
    EXPECT_EQ(o.rotation, -180);
    EXPECT_FALSE(o.height);
    EXPECT_FALSE(json::read_text(overlay_head + R"(,"x":-1})", o));
    EXPECT_FALSE(json::read_text(overlay_head + R"(,"x":0,"rotation":null})", o));
    ASSERT_TRUE(json::read_text(overlay_head + R"(,"x":0,"height":null})", o));
    EXPECT_FALSE(o.height);
    ASSERT_TRUE(json::read_text(overlay_head + R"(,"x":0,"height":7})", o));
    EXPECT_EQ(o.height, 7u);
}

// The lists of audio tracks, overlays and markers may be missing but not null, while export_name
// and export_aspect accept null. One clip without its required keys fails the whole project, not
// just that clip.
TEST(JsonRecords, ProjectKeyRules) {
    const std::string clips = "[" + clip_text() + "]";
    const std::vector<RecordCase> cases = {
        {"smallest", R"({"version":1,"clips":[],"cursor_ms":0})", true},
        {"with a clip", R"({"version":1,"clips":)" + clips + R"(,"cursor_ms":0})", true},
        {"draft key", R"({"draft_saved_at":"2024","version":1,"clips":[],"cursor_ms":0})", true},
        {"cursor twice", R"({"version":1,"clips":[],"cursor_ms":0,"cursor_ms":0})", false},
        {"cursor missing", R"({"version":1,"clips":[]})", false},
        {"clips missing", R"({"version":1,"cursor_ms":0})", false},
        {"clips null", R"({"version":1,"clips":null,"cursor_ms":0})", false},
        {"clips an object", R"({"version":1,"clips":{},"cursor_ms":0})", false},
        {"audio tracks null", R"({"version":1,"clips":[],"audio_tracks":null,"cursor_ms":0})",
         false},
        {"overlays null", R"({"version":1,"clips":[],"overlays":null,"cursor_ms":0})", false},
        {"markers null", R"({"version":1,"clips":[],"markers":null,"cursor_ms":0})", false},
        {"version 300", R"({"version":300,"clips":[],"cursor_ms":0})", false},
        {"version as string", R"({"version":"1","clips":[],"cursor_ms":0})", false},
        {"export name null", R"({"version":1,"export_name":null,"clips":[],"cursor_ms":0})", true},
        {"export aspect null", R"({"version":1,"export_aspect":null,"clips":[],"cursor_ms":0})",
         true},
        {"export aspect wrong", R"({"version":1,"export_aspect":"wide","clips":[],"cursor_ms":0})",
         false},
        {"bad clip in list", R"({"version":1,"clips":[{}],"cursor_ms":0})", false},
        {"marker list",
         R"({"version":1,"clips":[],"markers":[{"label":"m","position_ms":3}],"cursor_ms":0})",
         true},
    };
    for (const auto& c : cases) {
        Project p;
        EXPECT_EQ(json::read_text(c.text, p), c.ok) << c.name;
    }
}

// ---- Writer --------------------------------------------------------------------------------

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"/", R"("/")"},
        {"line\nfeed", R"("line\nfeed")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"\x7F", "\"\x7F\""},
        {"Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
        // Escapes found by the word-at-a-time scan at every position of an eight-byte word.
        {"abcdefg\"hijklmno\\pq\nr", R"("abcdefg\"hijklmno\\pq\nr")"},
        {"0123456789abcdef\x1f", R"("0123456789abcdef\u001f")"},
    };
    for (const auto& c : cases) {
        std::string text;
        json::JsonWriter w(text);
        w.string(c.in);
        EXPECT_EQ(text, c.out);
    }
}

// The calls name no commas or colons: the writer adds them, also next to an empty {} or []. The
// caller gives a key before each value in an object and an end for each begin.
TEST(JsonWriter, CompactStructure) {
    std::string text;
    json::JsonWriter w(text);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.integer(-5);
    w.boolean(true);
    w.null();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.string("x");
    w.end_array();
    w.key("b");
    // The full unsigned range must come out as digits and not as -1, and the int8_t below, a
    // character type in C++, as a number.
    w.integer(UINT64_MAX);
    w.key("c");
    w.integer(int8_t{-128});
    w.end_object();
    EXPECT_EQ(text, R"({"a":[-5,true,null,{},[],"x"],"b":18446744073709551615,"c":-128})");
}

// clips is written even when empty because the reader requires it; the other empty lists and the
// unset export settings are left out.
TEST(JsonWriter, EmptyProjectIsThreeKeys) {
    Project p;
    EXPECT_EQ(json::to_json(p), R"({"version":1,"clips":[],"cursor_ms":0})");
}

TEST(JsonWriter, EachRecordFollowsItsWriterColumn) {
    Clip c;
    c.source = media("/v/a.mp4", "a.mp4");
    c.length_ms = 5000;
    c.out_ms = 4000;
    // An unset bookmark or audio is written as null, while transition_out is left out as long as
    // it is cut.
    EXPECT_EQ(json::to_json(c),
              R"({"source":{"path":"/v/a.mp4","name":"a.mp4","bookmark":null},"length_ms":5000,)"
              R"("in_ms":0,"out_ms":4000,"proxy_required":false,"muted":false,"audio":null})");
    c.transition_out = Transition::zoom_spin_out;
    c.audio = Audio{std::nullopt, 80, true, 0};
    EXPECT_EQ(json::to_json(c),
              R"({"source":{"path":"/v/a.mp4","name":"a.mp4","bookmark":null},"length_ms":5000,)"
              R"("in_ms":0,"out_ms":4000,"proxy_required":false,"muted":false,)"
              R"("audio":{"source":null,"volume":80,"muted":true,"offset_ms":0},)"
              R"("transition_out":"zoom_spin_out"})");

    AudioTrack t;
    t.source = Source{"/m.m4a", "m", "bm"};
    // A track without a source range, fades or changed effects drops those keys, but start_ms
    // stays even at 0.
    EXPECT_EQ(json::to_json(t),
              R"({"source":{"path":"/m.m4a","name":"m","bookmark":"bm"},"volume":100,)"
              R"("muted":false,"looped":false,"start_ms":0})");
    t.source_range = AudioRange{1, 2};
    t.fade_in_ms = 3;
    t.fade_out_ms = 4;
    // One changed effect is enough to bring out the whole effects object, its zeros included.
    t.effects.duck_db = 6;
    EXPECT_EQ(json::to_json(t),
              R"({"source":{"path":"/m.m4a","name":"m","bookmark":"bm"},"volume":100,)"
              R"("muted":false,"looped":false,"start_ms":0,"source_range":{"start_ms":1,)"
              R"("duration_ms":2},"fade_in_ms":3,"fade_out_ms":4,"effects":{"low_db":0,)"
              R"("mid_db":0,"high_db":0,"noise_reduction":0,"duck_db":6,"foreground":false}})");

    Overlay o;
    o.kind = OverlayKind::logo;
    o.label = "line\nfeed";
    o.png = "AAAA";
    o.end_ms = 9;
    o.rotation = -45;
    // A height that has no value is left out here, not written as null as the bookmark of a source
    // is.
    EXPECT_EQ(json::to_json(o),
              R"({"kind":"logo","label":"line\nfeed","png":"AAAA","start_ms":0,"end_ms":9,)"
              R"("x":0,"y":0,"width":0,"rotation":-45})");
    o.height = 12;
    EXPECT_NE(json::to_json(o).find(R"("width":0,"height":12,"rotation":-45})"), std::string::npos);

    // The expected text is an ordinary literal because a raw one would keep \xC3 as four
    // characters instead of one byte.
    EXPECT_EQ(json::to_json(Marker{"M\xC3\xA9", 5}), "{\"label\":\"M\xC3\xA9\",\"position_ms\":5}");

    Project p;
    p.export_name = "Trip";
    p.export_video_bitrate = 8'000'000;
    p.export_aspect = ExportAspect::portrait;
    p.first_import_aspect = ExportAspect::landscape;
    p.markers.push_back(Marker{"m", 1});
    p.cursor_ms = 7;
    EXPECT_EQ(json::to_json(p),
              R"({"version":1,"export_name":"Trip","export_video_bitrate":8000000,)"
              R"("export_aspect":"portrait","first_import_aspect":"landscape","clips":[],)"
              R"("markers":[{"label":"m","position_ms":1}],"cursor_ms":7})");
}

// Uses extreme numbers, quotes, control characters and non-ASCII text, so that a value cut short
// or escaped wrongly on either side shows as a difference.
TEST(JsonWriter, WrittenRecordsReadBackTheSame) {
    Project p;
    p.export_name = "Name \"quoted\" \\ tab\t";
    p.export_video_bitrate = UINT64_MAX;
    p.export_aspect = ExportAspect::landscape;
    Clip c = fixtures::clip(10, 900, 1000);
    // Nine bytes, the first two of them control characters, so the bookmark comes back only if the
    // writer escapes them and the reader decodes them.
    c.source.bookmark = std::string("\x01\x02 opaque", 9);
    c.audio = Audio{Source{"/a.wav", "a", std::nullopt}, 500, true, 123};
    c.transition_out = Transition::page_turn;
    p.clips.push_back(c);
    p.clips.push_back(fixtures::clip(0, 50));
    AudioTrack t = fixtures::track(false);
    t.effects = AudioEffects{-128, 127, 5, 255, 9, true};
    t.fade_in_ms = 1;
    p.audio_tracks.push_back(t);
    p.audio_tracks.push_back(fixtures::track());
    Overlay o = fixtures::overlay();
    o.height = 100;
    o.rotation = INT32_MIN;
    p.overlays.push_back(o);
    p.markers.push_back(Marker{"\xE6\x97\xA5\xE6\x9C\xAC", 44});
    p.cursor_ms = 3;

    const std::string text = json::to_json(p);
    Project back;
    ASSERT_TRUE(json::read_text(text, back));
    EXPECT_EQ(back, p);
    // Comparing the texts as well shows that saving a project just read leaves its bytes
    // unchanged.
    EXPECT_EQ(json::to_json(back), text);
}

}  // namespace
}  // namespace montaro_timeline
