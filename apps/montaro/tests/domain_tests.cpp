/*
 * Checks timeline snapshots, the views read out of them, media sources, media failures and the
 * frame strip arithmetic, mostly with data-driven Qt tests. The builders at the top make valid
 * JSON documents, which a test varies through `extra` or by erasing keys; the result is serialised
 * to text, so the snapshot has to parse it as it would any document. A slot ending in `_data`
 * fills a table, and Qt Test runs the slot of the same name once per row. Tests share no state,
 * since each builds its own documents.
 */
#include <QTest>
#include <limits>
#include <memory>

#include "domain/timeline.h"
#include "domain/workspace.h"

using namespace montaro;

namespace {

// A clip as the engine writes it; `extra` replaces or adds keys.
Json clip(Json extra = Json::object()) {
    Json value = {{"source", {{"path", "/m/a.mp4"}, {"name", "a.mp4"}, {"bookmark", "bm-a"}}},
                  {"length_ms", 5000},
                  {"in_ms", 1000},
                  {"out_ms", 2000},
                  {"proxy_required", false},
                  {"muted", true},
                  {"audio", nullptr}};
    // Merges top-level keys only: passing "audio" replaces the whole audio value. A key cannot be
    // removed this way, and a null stays in the document as null, so tests that need an absent key
    // erase it from the result.
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
}

// Leaves out export name, aspects, audio tracks, overlays and markers, so a bare project exercises
// their defaults. snapshotGetters expects the 250 ms cursor in each of its rows.
Json project(Json extra = Json::object()) {
    Json value = {{"version", 1}, {"clips", Json::array()}, {"cursor_ms", 250}};
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
}

std::shared_ptr<const TimelineSnapshot> snapshotOf(const Json& document) {
    // The duration is handed in beside the document, not worked out from the clips; 1000 is
    // arbitrary for the tests that use this helper.
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()), 1000);
}

// Has neither "start_ms" nor "source_range"; audioTrackViews adds them to test what each one's
// absence means.
Json track(Json extra = Json::object()) {
    Json value = {{"source", {{"path", "/m/s.wav"}, {"name", "s.wav"}, {"bookmark", nullptr}}},
                  {"volume", 80},
                  {"muted", false},
                  {"looped", true}};
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
}

}  // namespace

class DomainTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Column names must match the strings given to QFETCH and QTEST in snapshotGetters, and each
    // row must stream its values in column order. An empty aspect column means that the getter
    // returns no value.
    void snapshotGetters_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("hasContent");
        QTest::addColumn<QString>("exportName");
        QTest::addColumn<QString>("exportAspect");
        QTest::addColumn<QString>("firstImportAspect");
        QTest::addColumn<int>("tracks");

        const auto row = [](const char* name, const Json& document, bool content,
                            const char* exportName, const char* aspect, const char* first,
                            int tracks) {
            QTest::newRow(name) << QString::fromStdString(document.dump()) << content
                                << QString::fromUtf8(exportName) << QString::fromUtf8(aspect)
                                << QString::fromUtf8(first) << tracks;
        };
        row("empty project", project(), false, "Montaro-timeline", "", "", 0);
        row("one clip", project({{"clips", Json::array({clip()})}}), true, "Montaro-timeline", "",
            "", 0);
        // Audio alone counts as content, while the next row shows that a name and aspects without
        // any media do not.
        row("only an audio track", project({{"audio_tracks", Json::array({track()})}}), true,
            "Montaro-timeline", "", "", 1);
        row("named portrait",
            project({{"export_name", "Holiday"},
                     {"export_aspect", "portrait"},
                     {"first_import_aspect", "landscape"}}),
            false, "Holiday", "portrait", "landscape", 0);
        // An aspect that is an unknown string or not a string at all reads as unset instead of
        // throwing, unlike the fields in brokenDocumentsAreProgrammingErrors.
        row("unknown aspect", project({{"export_aspect", "square"}}), false, "Montaro-timeline", "",
            "", 0);
        row("aspect of another type", project({{"export_aspect", 3}}), false, "Montaro-timeline",
            "", "", 0);
    }

    void snapshotGetters() {
        QFETCH(QString, document);
        const TimelineSnapshot snapshot(document, 1234);
        // The text comes back exactly as it was passed in, so a caller can compare or store it
        // without reformatting differences.
        QCOMPARE(snapshot.json(), document);
        QCOMPARE(snapshot.durationMs(), 1234);
        QCOMPARE(snapshot.cursorMs(), 250);
        QTEST(snapshot.hasContent(), "hasContent");
        QTEST(snapshot.exportName(), "exportName");
        const auto name = [](std::optional<ExportAspect> aspect) {
            // A missing aspect becomes a null QString, which compares equal to the empty string in
            // the table. fromUtf8 reads up to a zero byte, so the name's data must be
            // zero-terminated.
            return aspect ? QString::fromUtf8(exportAspectName(*aspect).data()) : QString();
        };
        QTEST(name(snapshot.exportAspect()), "exportAspect");
        QTEST(name(snapshot.firstImportAspect()), "firstImportAspect");
        QTEST(static_cast<int>(snapshot.audioTracks().size()), "tracks");
        // No row has these keys, and their absence must give empty lists rather than an error.
        QVERIFY(snapshot.overlays().empty());
        QVERIFY(snapshot.markers().empty());
    }

    void clipViews() {
        // Audio here is an object whose source is null, which still counts as audio. The length is
        // 2^64 - 1, the largest unsigned 64-bit value; a plain cast to a signed type would turn it
        // into -1.
        const Json withAudio =
            clip({{"transition_out", "cross_dissolve"},
                  {"audio", {{"source", nullptr}, {"volume", 120}, {"muted", false}}},
                  {"length_ms", 18446744073709551615ull}});
        const Json withSourcedAudio =
            clip({{"audio",
                   {{"source", {{"path", "/m/v.wav"}, {"name", "v.wav"}, {"bookmark", nullptr}}},
                    {"volume", 40},
                    {"muted", true},
                    {"offset_ms", 300}}}});
        // Erasing the key tests absence apart from null, which clip() already supplies; both must
        // read as no audio.
        Json withoutAudio = clip();
        withoutAudio.erase("audio");
        const auto snapshot = snapshotOf(
            project({{"clips", Json::array({clip(), withAudio, withoutAudio, withSourcedAudio})}}));
        const auto clips = snapshot->clips();
        QCOMPARE(clips.size(), std::size_t{4});

        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(clips[0].source(), (MediaSource{"/m/a.mp4", "a.mp4", QStringLiteral("bm-a")}));
        QCOMPARE(clips[0].inMs(), 1000);
        QCOMPARE(clips[0].outMs(), 2000);
        QCOMPARE(clips[0].lengthMs(), 5000);
        QCOMPARE(clips[0].muted(), true);
        QCOMPARE(clips[0].proxyRequired(), false);
        QVERIFY(!clips[0].transitionOut());
        QVERIFY(!clips[0].audio());  // null

        QCOMPARE(clips[1].transitionOut().value(), QStringLiteral("cross_dissolve"));
        // The engine's u64 saturates instead of wrapping negative.
        QCOMPARE(clips[1].lengthMs(), std::numeric_limits<std::int64_t>::max());
        const auto audio = clips[1].audio();
        // QVERIFY leaves the slot on failure, so the reads through `audio` below are reached only
        // when it holds a value.
        QVERIFY(audio);
        QVERIFY(!audio->source());
        QCOMPARE(audio->volume(), 120);
        QCOMPARE(audio->muted(), false);
        // withAudio has no "offset_ms", and a missing offset reads as 0.
        QCOMPARE(audio->offsetMs(), 0);

        QVERIFY(!clips[2].audio());  // absent

        const auto sourced = clips[3].audio();
        QCOMPARE(sourced->source().value(), (MediaSource{"/m/v.wav", "v.wav", std::nullopt}));
        QCOMPARE(sourced->offsetMs(), 300);
    }

    void audioTrackViews_data() {
        // JSON text that audioTrackViews parses and lays over track(), so "{}" leaves the track as
        // it is.
        QTest::addColumn<QString>("extra");
        QTest::addColumn<qint64>("startMs");
        QTest::addColumn<qint64>("sourceStartMs");
        QTest::addColumn<qint64>("sourceDurationMs");  // -1: none

        QTest::newRow("no range, no start") << "{}" << 0LL << 0LL << -1LL;
        QTest::newRow("start only") << R"({"start_ms": 4000})" << 4000LL << 0LL << -1LL;
        // The start inside "source_range" is a separate value from the track's own "start_ms":
        // here the track starts at 0 while its source is read from 700.
        QTest::newRow("range with both")
            << R"({"source_range": {"start_ms": 700, "duration_ms": 2500}})" << 0LL << 700LL
            << 2500LL;
        // The two range fields are read independently: a missing start becomes 0, while a missing
        // duration stays without a value, as the next row shows.
        QTest::newRow("range without start")
            << R"({"source_range": {"duration_ms": 900}})" << 0LL << 0LL << 900LL;
        QTest::newRow("range without duration")
            << R"({"source_range": {"start_ms": 5}})" << 0LL << 5LL << -1LL;
    }

    void audioTrackViews() {
        QFETCH(QString, extra);
        const auto snapshot = snapshotOf(
            project({{"audio_tracks", Json::array({track(Json::parse(extra.toStdString()))})}}));
        const auto tracks = snapshot->audioTracks();
        QCOMPARE(tracks.size(), std::size_t{1});
        QCOMPARE(tracks[0].source(), (MediaSource{"/m/s.wav", "s.wav", std::nullopt}));
        QCOMPARE(tracks[0].volume(), 80);
        QCOMPARE(tracks[0].muted(), false);
        QCOMPARE(tracks[0].looped(), true);
        // QTEST needs the actual value to have exactly the column's type. std::int64_t can be a
        // different type from qint64 even at the same width, hence the casts.
        QTEST(static_cast<qint64>(tracks[0].startMs()), "startMs");
        QTEST(static_cast<qint64>(tracks[0].sourceStartMs()), "sourceStartMs");
        QTEST(static_cast<qint64>(tracks[0].sourceDurationMs().value_or(-1)), "sourceDurationMs");
    }

    void overlaysAndMarkersAreKept() {
        // The length is explicit: 8 signature bytes plus the 5 letters of "bytes". The leading
        // 0x89 is not valid UTF-8 here, so a JSON string can carry the image only in encoded form.
        const QByteArray png("\x89PNG\r\n\x1a\nbytes", 13);
        // The logo omits "height" and "rotation" to show their defaults, no value and 0; the title
        // sets both but has an empty image, which must decode to no bytes rather than fail.
        const Json overlays = Json::array({{{"kind", "logo"},
                                            {"label", "Brand"},
                                            {"start_ms", 0},
                                            {"end_ms", 1500},
                                            {"x", 10},
                                            {"y", 90},
                                            {"width", 25},
                                            {"png", png.toBase64().toStdString()}},
                                           {{"kind", "title"},
                                            {"label", "Hello"},
                                            {"start_ms", 100},
                                            {"end_ms", 200},
                                            {"x", 50},
                                            {"y", 50},
                                            {"width", 80},
                                            {"height", 20},
                                            {"rotation", -15},
                                            {"png", ""}}});
        const Json markers = Json::array({{{"position_ms", 900}, {"label", "Chorus"}}});
        const auto snapshot = snapshotOf(project({{"overlays", overlays}, {"markers", markers}}));

        const auto& first = snapshot->overlays();
        // Compares addresses, not contents: repeated calls must hand out the same list instead of
        // building a new one.
        QCOMPARE(&first, &snapshot->overlays());
        QCOMPARE(first.size(), std::size_t{2});
        QCOMPARE(first[0].kind(), TimelineOverlayKind::logo);
        QCOMPARE(first[0].label(), QStringLiteral("Brand"));
        QCOMPARE(first[0].endMs(), 1500);
        QCOMPARE(first[0].x(), 10);
        QCOMPARE(first[0].y(), 90);
        QCOMPARE(first[0].width(), 25);
        QVERIFY(!first[0].height());
        QCOMPARE(first[0].rotation(), 0);
        QCOMPARE(first[0].png(), png);
        // Decoded once, then the same bytes are handed out.
        QCOMPARE(first[0].png().constData(), snapshot->overlays()[0].png().constData());
        QCOMPARE(first[1].kind(), TimelineOverlayKind::title);
        QCOMPARE(first[1].height().value(), 20);
        QCOMPARE(first[1].rotation(), -15);
        QVERIFY(first[1].png().isEmpty());

        QCOMPARE(&snapshot->markers(), &snapshot->markers());
        QCOMPARE(snapshot->markers()[0].positionMs(), 900);
        QCOMPARE(snapshot->markers()[0].label(), QStringLiteral("Chorus"));
    }

    void viewsOutliveTheirSnapshot() {
        auto snapshot = snapshotOf(project({{"clips", Json::array({clip()})}}));
        const auto clips = snapshot->clips();
        const auto& overlayList = snapshot->overlays();
        Q_UNUSED(overlayList);
        // Drops the test's own reference before any clip field is read, so the views must keep
        // alive whatever they read from. `overlayList` is not touched afterwards, because a
        // reference by itself keeps nothing alive.
        snapshot.reset();
        QCOMPARE(clips[0].source().name, QStringLiteral("a.mp4"));
    }

    // The "getter" column picks the call that the test makes on the document. Its strings must
    // match the comparisons in `read`, or the row would only construct the snapshot.
    void brokenDocumentsAreProgrammingErrors_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("getter");

        Json noClips = project();
        noClips.erase("clips");
        Json noCursor = project();
        noCursor.erase("cursor_ms");
        Json clipWithoutIn = clip();
        clipWithoutIn.erase("in_ms");
        Json sourceWithoutName = clip();
        sourceWithoutName["source"].erase("name");
        const auto row = [](const char* name, const Json& document, const char* getter) {
            QTest::newRow(name) << QString::fromStdString(document.dump()) << getter;
        };
        row("no clips", noClips, "clips");
        row("no cursor", noCursor, "cursorMs");
        row("clips not a list", project({{"clips", "x"}}), "clips");
        row("clip without in_ms", project({{"clips", Json::array({clipWithoutIn})}}), "inMs");
        // Types are strict: 0 is not taken as false, and in the next row 1.5 is not cut down to 1.
        row("muted as a number", project({{"clips", Json::array({clip({{"muted", 0}})})}}),
            "muted");
        row("in_ms as a fraction", project({{"clips", Json::array({clip({{"in_ms", 1.5}})})}}),
            "inMs");
        row("source without name", project({{"clips", Json::array({sourceWithoutName})}}),
            "source");
        row("bookmark as a number",
            project(
                {{"clips", Json::array({clip(
                               {{"source", {{"path", "/a"}, {"name", "a"}, {"bookmark", 7}}}})})}}),
            "source");
        // The overlay and marker rows carry few fields on purpose, as only the getter named in the
        // row is called on them.
        row("unknown overlay kind", project({{"overlays", Json::array({{{"kind", "video"}}})}}),
            "kind");
        row("overlay without png", project({{"overlays", Json::array({{{"kind", "logo"}}})}}),
            "png");
        // Text that is not Base64 must throw, whereas the empty string in
        // overlaysAndMarkersAreKept is accepted as an empty image.
        row("overlay png not Base64",
            project({{"overlays", Json::array({{{"kind", "logo"}, {"png", "***"}}})}}), "png");
        row("marker without label", project({{"markers", Json::array({{{"position_ms", 1}}})}}),
            "label");
        // "constructor" matches no comparison in `read`, so building the snapshot must throw by
        // itself. This text is valid JSON with the wrong top-level type; the next one breaks off
        // midway, and that parse error must also surface as TimelineDocumentError.
        QTest::newRow("not an object") << "[1, 2]"
                                       << "constructor";
        QTest::newRow("not JSON") << "{\"clips\": ["
                                  << "constructor";
    }

    void brokenDocumentsAreProgrammingErrors() {
        QFETCH(QString, document);
        QFETCH(QString, getter);
        // Construction sits inside the lambda so that an exception from it is caught too. at(0)
        // throws another exception type on an empty list, so a lost element fails the row instead
        // of passing as a document error.
        const auto read = [&] {
            const TimelineSnapshot snapshot(document, 0);
            if (getter == "clips") (void)snapshot.clips();
            if (getter == "cursorMs") (void)snapshot.cursorMs();
            if (getter == "inMs") (void)snapshot.clips().at(0).inMs();
            if (getter == "muted") (void)snapshot.clips().at(0).muted();
            if (getter == "source") (void)snapshot.clips().at(0).source();
            if (getter == "kind") (void)snapshot.overlays().at(0).kind();
            if (getter == "png") (void)snapshot.overlays().at(0).png();
            if (getter == "label") (void)snapshot.markers().at(0).label();
        };
        QVERIFY_THROWS_EXCEPTION(TimelineDocumentError, read());
    }

    void sourceFieldsRoundTrip() {
        const MediaSource plain{"/m/é clip.mp4", "é clip.mp4", std::nullopt};
        const Json fields = sourceFields(plain);
        // Comparing the dumped text pins the key order, keeps "é" unescaped and requires a missing
        // bookmark to be written as null, not left out.
        QCOMPARE(QString::fromStdString(fields.dump()),
                 QStringLiteral(R"({"path":"/m/é clip.mp4","name":"é clip.mp4","bookmark":null})"));
        QCOMPARE(sourceFromFields(fields), plain);

        const MediaSource marked{"/m/a.mp4", "a.mp4", QStringLiteral("token")};
        QCOMPARE(sourceFromFields(sourceFields(marked)), marked);
        Json withoutBookmark = {{"path", "/x"}, {"name", "x"}};
        // Reading is more lenient than writing: an absent bookmark equals a null one, but the path
        // is required, as the next check shows.
        QCOMPARE(sourceFromFields(withoutBookmark), (MediaSource{"/x", "x", std::nullopt}));
        QVERIFY_THROWS_EXCEPTION(TimelineDocumentError,
                                 sourceFromFields(Json{{"name", "x"}, {"bookmark", nullptr}}));
    }

    void mediaFailurePredicates_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("noFrame");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("keep");
        // "keep" is not just the other two flags combined: the "outside" row has both false and
        // still keeps the frame.
        QTest::newRow("no frame") << "No video frame exists at or after this timestamp." << true
                                  << false << true;
        QTest::newRow("busy") << "Another media operation is running." << false << true << true;
        QTest::newRow("outside") << "Choose a timestamp inside the video." << false << false
                                 << true;
        QTest::newRow("other") << "Could not decode a frame at this timestamp." << false << false
                               << false;
        // Differs from the "busy" message only by the missing full stop, so the predicates must
        // match the whole text. Rewording a message where it is produced would change these
        // answers.
        QTest::newRow("almost") << "Another media operation is running" << false << false << false;
    }

    void mediaFailurePredicates() {
        QFETCH(QString, message);
        const MediaFailure failure(message);
        QCOMPARE(failure.message(), message);
        QTEST(failure.hasNoPreviewFrame(), "noFrame");
        QTEST(failure.mediaWorkerBusy(), "busy");
        QTEST(failure.canKeepPreviewFrame(), "keep");
        // Survives Qt's future machinery as itself.
        std::unique_ptr<QException> copy(failure.clone());
        QVERIFY_THROWS_EXCEPTION(MediaFailure, copy->raise());
    }

    void frameTime_data() {
        QTest::addColumn<qint64>("inMs");
        QTest::addColumn<qint64>("outMs");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<qint64>("expected");
        // The values fit inMs + (outMs - inMs - 1) * (2 * index + 1) / (2 * count), rounded down,
        // which is the middle of each cell. For the last of 8, 999 * 15 / 16 is 936.56, giving
        // 1936; a span of 1000 would give 1937.
        QTest::newRow("first of 8") << 1000LL << 2000LL << 0LL << 8LL << 1062LL;
        QTest::newRow("last of 8") << 1000LL << 2000LL << 7LL << 8LL << 1936LL;
        QTest::newRow("only cell") << 1000LL << 2000LL << 0LL << 1LL << 1499LL;
        // 40 is the only timestamp in this clip, as the out point is exclusive, so any of the
        // three cells must yield it.
        QTest::newRow("one ms clip") << 40LL << 41LL << 0LL << 3LL << 40LL;
        // Multiplying the span by 3 before dividing by 4 gives about 2.7e19, beyond even an
        // unsigned 64-bit integer. A double could not hold the exact expected value either.
        QTest::newRow("no overflow on long clips")
            << 0LL << 9000000000000000000LL << 1LL << 2LL << 6749999999999999999LL;
    }

    void frameTime() {
        QFETCH(qint64, inMs);
        QFETCH(qint64, outMs);
        QFETCH(qint64, index);
        QFETCH(qint64, count);
        const auto snapshot = snapshotOf(
            project({{"clips", Json::array({clip({{"in_ms", inMs}, {"out_ms", outMs}})})}}));
        QTEST(static_cast<qint64>(timelineFrameTime(snapshot->clips()[0], index, count)),
              "expected");
    }

    // A count of 0 would mean dividing by zero, so it must be refused with std::domain_error; the
    // clip itself is valid.
    void frameTimeNeedsACell() {
        const auto snapshot = snapshotOf(project({{"clips", Json::array({clip()})}}));
        QVERIFY_THROWS_EXCEPTION(std::domain_error, timelineFrameTime(snapshot->clips()[0], 0, 0));
    }

    // The values fit the width divided by 68, rounded up and held between 1 and 12: 748 / 68 is
    // exactly 11, and one pixel more starts the twelfth frame.
    void frameCount_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("expected");
        QTest::newRow("0 px") << 0.0 << 1;
        QTest::newRow("68 px") << 68.0 << 1;
        QTest::newRow("69 px") << 69.0 << 2;
        QTest::newRow("748 px") << 748.0 << 11;
        QTest::newRow("749 px") << 749.0 << 12;
        QTest::newRow("1000 px") << 1000.0 << 12;
        QTest::newRow("negative") << -50.0 << 1;
        // Converting NaN or infinity to an integer is undefined in C++, so these need handling
        // before the conversion: NaN falls to the minimum and infinity to the maximum.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 1;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 12;
    }

    void frameCount() {
        QFETCH(double, width);
        QTEST(timelineFrameCount(width), "expected");
    }
};

// Qt Test finds the slots through the class's meta-object, which is why the moc output is included
// below. The result is 0 when no test failed.
int runDomainTests(int argc, char** argv) {
    DomainTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "domain_tests.moc"
