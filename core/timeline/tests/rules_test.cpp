// The limits of an accepted project, checked in their fixed order, and the overlay image check.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "montaro/timeline/project.h"
#include "project_fixtures.h"

namespace montaro_timeline {
namespace {

using fixtures::base64;
using fixtures::clip;
using fixtures::media;
using fixtures::overlay;
using fixtures::png_file;
using fixtures::png_text;
using fixtures::track;

constexpr const char* kBitrate = "Invalid export bitrate.";
constexpr const char* kName = "Enter a valid export filename.";
constexpr const char* kVersion = "Unsupported project version or too many clips.";
constexpr const char* kCounts = "A project supports up to 16 overlays and 100 markers.";
constexpr const char* kPlacement = "Invalid overlay image, position or duration.";
constexpr const char* kImage = "Invalid overlay image.";
constexpr const char* kMarker = "Invalid timeline marker.";
constexpr const char* kTracks = "A project supports up to eight audio tracks.";
// This text answers for audio tracks, clips and the separate audio source of a clip, so a match
// alone does not tell which of them failed.
constexpr const char* kMedia = "The project contains an invalid media reference.";
constexpr const char* kRange = "Invalid audio source range.";
constexpr const char* kStart = "Audio start is outside the supported timeline.";
constexpr const char* kVolume = "Audio volume must be between 0 and 500%.";
constexpr const char* kTrim = "Trim must keep at least 34 ms within the source.";
constexpr const char* kTooLong = "The timeline is too long.";
constexpr const char* kDay = "The timeline is longer than 24 hours.";

// A case states one change to a valid project and the answer it must bring. Where a change breaks
// two rules at once, the expected message shows which is checked first.
struct Case {
    std::string name;
    std::function<void(Project&)> change;
    const char* message;  // nullptr: every rule holds
};

// Each case gets its own project with one valid clip of 1000 ms, so changes do not add up from
// case to case. A change may rely on clips[0] being there, and one that needs an exact number of
// clips has to replace the list.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Project p;
        p.clips.push_back(clip(0, 1000));
        c.change(p);
        const auto got = p.validate_project();
        if (c.message == nullptr) {
            EXPECT_EQ(got, std::nullopt) << c.name;
        } else {
            // Wrapping the message compares the text itself, and a project that passes by mistake
            // gives nullopt and fails here.
            EXPECT_EQ(got, std::optional<std::string>(c.message)) << c.name;
        }
    }
}

TEST(ProjectRules, EmptyProjectPasses) {
    // This stays outside run, which would add a clip.
    EXPECT_EQ(Project{}.validate_project(), std::nullopt);
}

TEST(ProjectRules, ExportSettings) {
    // The returned function is called later, inside run, so the value is captured by copy.
    auto bitrate = [](uint64_t b) { return [b](Project& p) { p.export_video_bitrate = b; }; };
    auto name = [](std::string n) { return [n](Project& p) { p.export_name = n; }; };
    // The bitrate is tried on both sides of its limits, 100000 and 80000000. Some names are split
    // before the letter b because b is a hexadecimal digit and would become part of the escape.
    // The name with a zero byte is given its length for a similar reason: it would otherwise end
    // after the a. A no-break space is accepted inside a name but not at its end, whereas control
    // characters are refused inside it too.
    run({
        {"no bitrate", [](Project&) {}, nullptr},
        {"bitrate 100000", bitrate(100'000), nullptr},
        {"bitrate 80000000", bitrate(80'000'000), nullptr},
        {"bitrate 99999", bitrate(99'999), kBitrate},
        {"bitrate 80000001", bitrate(80'000'001), kBitrate},
        {"bitrate 0", bitrate(0), kBitrate},
        {"bitrate before name",
         [](Project& p) {
             // Both settings are wrong, so the bitrate message proves that the name is looked at
             // later.
             p.export_video_bitrate = 1;
             p.export_name = "";
         },
         kBitrate},
        {"150 bytes", name(std::string(150, 'a')), nullptr},
        {"151 bytes", name(std::string(151, 'a')), kName},
        {"75 two-byte letters", name([] {
             std::string s;
             // Each letter takes two bytes, so 75 of them fill the limit of 150 exactly. The limit
             // counts bytes, not letters.
             for (int i = 0; i < 75; ++i) s += "\xC3\xA9";
             return s;
         }()),
         nullptr},
        {"76 two-byte letters", name([] {
             std::string s;
             // This makes 152 bytes, which is refused although there are only 76 letters.
             for (int i = 0; i < 76; ++i) s += "\xC3\xA9";
             return s;
         }()),
         kName},
        {"empty", name(""), kName},
        {"leading space", name(" trip"), kName},
        {"trailing space", name("trip "), kName},
        {"trailing no-break space", name("trip\xC2\xA0"), kName},
        {"leading ideographic space", name("\xE3\x80\x80trip"), kName},
        {"space inside", name("summer trip"), nullptr},
        {"leading full stop", name(".trip"), kName},
        {"trailing full stop", name("trip."), kName},
        {"full stop inside", name("trip.2024"), nullptr},
        {"solidus", name("a/b"), kName},
        {"backslash", name("a\\b"), kName},
        {"colon", name("a:b"), kName},
        {"asterisk", name("a*b"), kName},
        {"question mark", name("a?b"), kName},
        {"quotation mark", name("a\"b"), kName},
        {"less-than", name("a<b"), kName},
        {"greater-than", name("a>b"), kName},
        {"vertical bar", name("a|b"), kName},
        {"tab", name("a\tb"), kName},
        {"nul", name(std::string("a\0b", 3)), kName},
        {"DEL",
         name("a\x7F"
              "b"),
         kName},
        {"U+0085",
         name("a\xC2\x85"
              "b"),
         kName},
        {"U+009F",
         name("a\xC2\x9F"
              "b"),
         kName},
        {"U+00A0 inside",
         name("a\xC2\xA0"
              "b"),
         nullptr},
        {"accented letters", name("Caf\xC3\xA9 \xE6\x97\xA5"), nullptr},
    });
}

TEST(ProjectRules, VersionAndCounts) {
    // Using assign replaces the clip that run put in, so n is the exact count. Each clip has the
    // shortest accepted duration, 34 ms, which keeps 128 of them far below the limit of a day.
    auto clips = [](size_t n) { return [n](Project& p) { p.clips.assign(n, clip(0, 34)); }; };
    run({
        {"version 2", [](Project& p) { p.version = 2; }, kVersion},
        {"version 0", [](Project& p) { p.version = 0; }, kVersion},
        {"version 2 with a bad overlay",
         [](Project& p) {
             p.version = 2;
             // The version message must come back whatever the rules for overlays would say about
             // this one.
             p.overlays.push_back(Overlay{});
         },
         kVersion},
        {"128 clips", clips(128), nullptr},
        {"129 clips", clips(129), kVersion},
        {"16 overlays", [](Project& p) { p.overlays.assign(16, overlay()); }, nullptr},
        {"17 overlays", [](Project& p) { p.overlays.assign(17, overlay()); }, kCounts},
        {"100 markers",
         [](Project& p) {
             // Markers with the same label and position are accepted, so the count alone decides
             // between 100 and 101.
             p.markers.assign(100, Marker{"m", 0});
         },
         nullptr},
        {"101 markers",
         [](Project& p) {
             p.markers.assign(101, Marker{"m", 0});
         },
         kCounts},
        {"counts before overlays",
         [](Project& p) {
             // The list is one marker too long, and that is reported before any single overlay is
             // examined.
             p.markers.assign(101, Marker{"m", 0});
             p.overlays.push_back(Overlay{});
         },
         kCounts},
    });
}

TEST(ProjectRules, OverlayPlacement) {
    // Starts from an overlay that passes and lets the case alter it, so that a refusal comes from
    // the altered field alone.
    auto with = [](std::function<void(Overlay&)> f) {
        return [f](Project& p) {
            Overlay o = overlay();
            f(o);
            p.overlays.push_back(o);
        };
    };
    // Limits are tried at the last accepted value and the first refused one. The end may equal
    // 86400000, since it marks where the overlay stops. The height may stay unset, as the fixture
    // leaves it, but an explicit 0 is refused. The blank label mixes ASCII white space with a
    // Unicode space, so a check for ASCII alone would let it through.
    run({
        {"valid", with([](Overlay&) {}), nullptr},
        {"blank label", with([](Overlay& o) { o.label = " \t\xE2\x80\x83"; }), kPlacement},
        {"empty label", with([](Overlay& o) { o.label = ""; }), kPlacement},
        {"800-byte label", with([](Overlay& o) { o.label = std::string(800, 'x'); }), nullptr},
        {"801-byte label", with([](Overlay& o) { o.label = std::string(801, 'x'); }), kPlacement},
        {"start equals end", with([](Overlay& o) { o.start_ms = o.end_ms = 10; }), kPlacement},
        {"start after end", with([](Overlay& o) { o.start_ms = 11, o.end_ms = 10; }), kPlacement},
        {"end 86400000", with([](Overlay& o) { o.end_ms = 86'400'000; }), nullptr},
        {"end 86400001", with([](Overlay& o) { o.end_ms = 86'400'001; }), kPlacement},
        {"x 100", with([](Overlay& o) { o.x = 100; }), nullptr},
        {"x 101", with([](Overlay& o) { o.x = 101; }), kPlacement},
        {"y 101", with([](Overlay& o) { o.y = 101; }), kPlacement},
        {"width 5", with([](Overlay& o) { o.width = 5; }), nullptr},
        {"width 100", with([](Overlay& o) { o.width = 100; }), nullptr},
        {"width 4", with([](Overlay& o) { o.width = 4; }), kPlacement},
        {"width 101", with([](Overlay& o) { o.width = 101; }), kPlacement},
        {"height 1", with([](Overlay& o) { o.height = 1; }), nullptr},
        {"height 100", with([](Overlay& o) { o.height = 100; }), nullptr},
        {"height 0", with([](Overlay& o) { o.height = 0; }), kPlacement},
        {"height 101", with([](Overlay& o) { o.height = 101; }), kPlacement},
        {"rotation -180", with([](Overlay& o) { o.rotation = -180; }), nullptr},
        {"rotation 180", with([](Overlay& o) { o.rotation = 180; }), nullptr},
        {"rotation -181", with([](Overlay& o) { o.rotation = -181; }), kPlacement},
        {"rotation 181", with([](Overlay& o) { o.rotation = 181; }), kPlacement},
        {"placement before image", with([](Overlay& o) {
             // The width is below 5 and the image is not base64; the placement message shows that
             // the image is read only after the numbers hold.
             o.width = 1;
             o.png = "!";
         }),
         kPlacement},
        {"first failing overlay decides",
         [](Project& p) {
             Overlay bad_image = overlay();
             bad_image.png = "";
             Overlay bad_place = overlay();
             bad_place.x = 200;
             // The second overlay has a bad image and the third a bad position. The image message
             // means that each overlay is checked completely before the next; checking all
             // placements first would report the third.
             p.overlays = {overlay(), bad_image, bad_place};
         },
         kImage},
    });
}

TEST(ProjectRules, OverlayImage) {
    const std::string good = png_text();
    // Most damaged texts keep a length divisible by four, so a check of the length alone would
    // miss them: the space, for instance, replaces a character instead of being added. The width
    // above 2^31 would turn negative if it were read as a signed number. The last entry holds
    // 393243 bytes, which become 524324 characters, above the limit of 524288.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"trailing line feed", good + "\n"},
        {"line break inside", good.substr(0, 8) + "\n" + good.substr(8)},
        {"space inside", good.substr(0, 8) + " " + good.substr(9)},
        {"padding removed",
         [] {
             std::string s = png_text(64, 32, 22);  // 46 bytes: two "=" at the end
             // This leaves 62 characters, so the last group is incomplete. Missing pads are not
             // filled in by the reader.
             return s.substr(0, s.size() - 2);
         }()},
        {"one padding character removed",
         [] {
             std::string s = png_text(64, 32, 22);
             return s.substr(0, s.size() - 1);
         }()},
        {"surplus padding", png_text(64, 32, 24) + "===="},
        {"padding inside",
         [] {
             std::string s = png_text(64, 32, 24);  // 48 bytes: no padding
             // Position 20 opens a group of four, and data follows it, so the character is a pad
             // in a place where none may stand.
             s[20] = '=';
             return s;
         }()},
        {"url-safe alphabet",
         [] {
             std::string s = png_text(64, 32, 24);
             // The url-safe form of base64 uses a hyphen where the standard alphabet has a plus
             // sign; only the standard one is accepted.
             s[40] = '-';
             return s;
         }()},
        {"unused bits set under two pads",
         [] {
             std::string s = png_text(64, 32, 22);  // ends "X=="
             // The last character before two pads carries six bits, of which the final byte needs
             // two. The other four must be zero, so that one image has only one accepted text.
             s[s.size() - 3] = 'B';                 // 'B' = 1: low bits not zero
             return s;
         }()},
        {"unused bits set under one pad",
         [] {
             std::string s = png_text(64, 32, 23);  // 47 bytes: ends "X="
             // Before a single pad four bits are used and two are spare; B sets the lower of
             // these.
             s[s.size() - 2] = 'B';
             return s;
         }()},
        {"23 decoded bytes",
         [] {
             auto b = png_file(64, 32, 0);  // 24 bytes
             // The 23 bytes are encoded as correct base64, so only the missing last byte of the
             // height can cause the refusal.
             b.pop_back();
             return base64(b);
         }()},
        {"wrong signature",
         [] {
             auto b = png_file(64, 32);
             // This is the P of the signature; the rest of the header remains correct.
             b[1] = 'Q';
             return base64(b);
         }()},
        {"chunk not IHDR",
         [] {
             auto b = png_file(64, 32);
             // Eight signature bytes and four length bytes come first, so index 12 is the first
             // letter of the tag. The comparison distinguishes upper and lower case.
             b[12] = 'i';
             return base64(b);
         }()},
        {"width 0", png_text(0, 10)},
        {"height 0", png_text(10, 0)},
        {"width 2049", png_text(2049, 2048)},
        {"height 2049", png_text(2048, 2049)},
        {"width above 2^31", png_text(0x80000001u, 10)},
        {"text above 524288 bytes", png_text(64, 32, 393'216 + 3)},
    };
    for (const auto& [name, png] : bad) {
        Project p;
        Overlay o = overlay();
        o.png = png;
        p.overlays.push_back(o);
        // The whole-project check and the decoder must refuse the same images with the same
        // message, so a change to one has to be matched in the other.
        EXPECT_EQ(p.validate_project(), std::optional<std::string>(kImage)) << name;
        auto decoded = o.png_bytes();
        EXPECT_FALSE(decoded.ok()) << name;
        // The error is read only when there is one, and the remaining images are still tried after
        // a failure.
        if (!decoded.ok()) {
            EXPECT_EQ(decoded.error(), kImage) << name;
        }
    }

    // The raw bytes are kept so that the decoded result can be compared with them. After the
    // header comes plain filler, not real PNG chunks, so acceptance depends on the first 24 bytes
    // only. Extras of 22, 23 and 24 give 46, 47 and 48 bytes and cover the three ways a base64
    // text can end.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> good_files = {
        {"2048 x 2048", png_file(2048, 2048)},
        {"1 x 1", png_file(1, 1)},
        {"exactly 24 bytes", png_file(1, 1, 0)},
        {"two pads", png_file(5, 5, 22)},
        {"one pad", png_file(5, 5, 23)},
        {"no pad", png_file(5, 5, 24)},
        // 524288 characters of text decode to 393216 bytes.
        {"text of 524288 bytes", png_file(64, 32, 393'216 - 24)},
    };
    for (const auto& [name, bytes] : good_files) {
        Project p;
        Overlay o = overlay();
        o.png = base64(bytes);
        p.overlays.push_back(o);
        EXPECT_EQ(p.validate_project(), std::nullopt) << name;
        auto decoded = o.png_bytes();
        EXPECT_TRUE(decoded.ok()) << name;
        if (decoded.ok()) {
            // Decoding must return the filler after the header too, not just the part that was
            // checked.
            EXPECT_EQ(*decoded, bytes) << name;
        }
    }
}

TEST(ProjectRules, PngBytesLooksOnlyAtTheImage) {
    Overlay o = overlay();
    // The empty label, zero width and zero end would each fail the placement rule, yet decoding
    // succeeds because it does not consult them.
    o.label = "";
    o.width = 0;
    o.end_ms = 0;
    EXPECT_TRUE(o.png_bytes().ok());
}

TEST(ProjectRules, Markers) {
    // A marker must lie before 86400000, unlike the end of an overlay, which may equal it. Its
    // label may take 200 bytes, a quarter of what an overlay label may.
    run({
        {"at 86399999",
         [](Project& p) {
             p.markers.push_back({"m", 86'399'999});
         },
         nullptr},
        {"at 86400000",
         [](Project& p) {
             p.markers.push_back({"m", 86'400'000});
         },
         kMarker},
        {"label of spaces",
         [](Project& p) {
             p.markers.push_back({"   ", 0});
         },
         kMarker},
        {"empty label",
         [](Project& p) {
             p.markers.push_back({"", 0});
         },
         kMarker},
        {"200-byte label",
         [](Project& p) {
             p.markers.push_back({std::string(200, 'm'), 0});
         },
         nullptr},
        {"201-byte label",
         [](Project& p) {
             p.markers.push_back({std::string(201, 'm'), 0});
         },
         kMarker},
        {"markers before tracks",
         [](Project& p) {
             p.markers.push_back({"", 0});
             // Nine imported tracks are too many, but the empty marker label is reported first.
             p.audio_tracks.assign(9, track());
         },
         kMarker},
    });
}

TEST(ProjectRules, AudioTracks) {
    // The track altered here is an imported one, so it has no source range until a case sets one.
    auto with = [](std::function<void(AudioTrack&)> f) {
        return [f](Project& p) {
            AudioTrack t = track();
            f(t);
            p.audio_tracks.push_back(t);
        };
    };
    run({
        {"eight imported and 128 cut",
         [](Project& p) {
             p.audio_tracks.assign(8, track());
             // Two limits apply together: at most eight tracks without a range and at most 136 in
             // total. This case meets both exactly. Nine imported tracks break the first while far
             // below the second, and 137 tracks with a range break the second alone.
             p.audio_tracks.insert(p.audio_tracks.end(), 128, track(false));
         },
         nullptr},
        {"nine imported", [](Project& p) { p.audio_tracks.assign(9, track()); }, kTracks},
        {"137 tracks", [](Project& p) { p.audio_tracks.assign(137, track(false)); }, kTracks},
        {"relative path", with([](AudioTrack& t) { t.source.path = "music/a.m4a"; }), kMedia},
        {"empty path", with([](AudioTrack& t) { t.source.path = ""; }), kMedia},
        {"empty name", with([](AudioTrack& t) { t.source.name = ""; }), kMedia},
        {"range 0", with([](AudioTrack& t) {
             t.source_range = AudioRange{0, 0};
         }),
         kRange},
        {"range 86400000", with([](AudioTrack& t) {
             // The range starts at 5 and so ends beyond 24 hours, but passes: the limit applies to
             // its length, not to its end.
             t.source_range = AudioRange{5, 86'400'000};
         }),
         nullptr},
        {"range 86400001", with([](AudioTrack& t) {
             t.source_range = AudioRange{0, 86'400'001};
         }),
         kRange},
        {"start 86399999", with([](AudioTrack& t) { t.start_ms = 86'399'999; }), nullptr},
        {"start 86400000", with([](AudioTrack& t) { t.start_ms = 86'400'000; }), kStart},
        {"volume 500", with([](AudioTrack& t) { t.volume = 500; }), nullptr},
        {"volume 501", with([](AudioTrack& t) { t.volume = 501; }), kVolume},
        {"media before range", with([](AudioTrack& t) {
             t.source.name = "";
             t.source_range = AudioRange{0, 0};
         }),
         kMedia},
        {"range before start", with([](AudioTrack& t) {
             t.source_range = AudioRange{0, 0};
             // The start is wrong as well, at the largest possible value, but the range is judged
             // before it.
             t.start_ms = UINT64_MAX;
         }),
         kRange},
        {"start before volume", with([](AudioTrack& t) {
             t.start_ms = UINT64_MAX;
             t.volume = 9999;
         }),
         kStart},
        {"tracks before clips",
         [](Project& p) {
             p.audio_tracks.push_back(track());
             p.audio_tracks.back().volume = 501;
             // Moving in_ms to 999 leaves 1 ms of the clip, which would give the trim message if
             // clips were checked before tracks.
             p.clips[0].in_ms = 999;
         },
         kVolume},
    });
}

TEST(ProjectRules, Clips) {
    // Replaces the clip from run, so the totals below come from the listed clips alone.
    auto only = [](std::vector<Clip> clips) { return [clips](Project& p) { p.clips = clips; }; };
    Clip relative = clip(0, 1000);
    relative.source.path = "a.mp4";
    Clip nameless = clip(0, 1000);
    nameless.source.name = "";
    Clip loud = clip(0, 1000);
    // Volume, path and name are all wrong here, and the expected answer is the volume message.
    loud.audio = Audio{Source{"relative", "", std::nullopt}, 501, false, 0};
    Clip bad_audio_source = clip(0, 1000);
    // With the volume in range, the relative path is the only thing left to refuse.
    bad_audio_source.audio = Audio{Source{"relative", "x", std::nullopt}, 100, false, 0};
    Clip good_audio = clip(0, 1000);
    good_audio.audio = Audio{media("/a.wav", "a.wav"), 500, false, 0};
    Clip legacy_audio = clip(0, 1000);
    // No source means the sound of the clip itself. The rules accept this form, and parsing later
    // turns it into a track.
    legacy_audio.audio = Audio{std::nullopt, 100, false, 0};
    // This fills the 24 hours exactly, so any clip after it goes over the limit.
    Clip day = clip(0, 86'400'000);
    // The total is checked after each clip. A first clip above a day is refused at once, before
    // the next could overflow the sum; with the huge clip second, 1000 + UINT64_MAX - 10 overflows
    // and gives kTooLong, not kDay. A clip whose in lies above its out must be caught before the
    // subtraction, which would wrap to a huge duration. The total is also judged before the media
    // of the same clip, as the day followed by the relative path shows.
    run({
        {"34 ms", only({clip(100, 134)}), nullptr},
        {"33 ms", only({clip(100, 133)}), kTrim},
        {"out equals length", only({clip(0, 1000, 1000)}), nullptr},
        {"out above length", only({clip(0, 1001, 1000)}), kTrim},
        {"in above out", only({clip(500, 100, 1000)}), kTrim},
        {"exactly 24 hours", only({clip(0, 43'200'000), clip(0, 43'200'000)}), nullptr},
        {"one more millisecond", only({clip(0, 43'200'000), clip(0, 43'200'001)}), kDay},
        {"first clip above a day", only({clip(0, UINT64_MAX - 10), clip(0, 100)}), kDay},
        {"sum overflows", only({clip(0, 1000), clip(0, UINT64_MAX - 10)}), kTooLong},
        {"relative path", only({relative}), kMedia},
        {"empty name", only({nameless}), kMedia},
        {"trim before media", only({[] {
             // Both the duration of 10 ms and the empty path are wrong, and the trim is reported.
             Clip c = clip(0, 10);
             c.source.path = "";
             return c;
         }()}),
         kTrim},
        {"length before media", only({day, relative}), kDay},
        {"audio volume before its source", only({loud}), kVolume},
        {"audio with a relative source", only({bad_audio_source}), kMedia},
        {"audio with a valid source", only({good_audio}), nullptr},
        {"audio without a source", only({legacy_audio}), nullptr},
        {"clip sources may repeat", only({clip(0, 100), clip(0, 100)}), nullptr},
    });
}

}  // namespace
}  // namespace montaro_timeline
