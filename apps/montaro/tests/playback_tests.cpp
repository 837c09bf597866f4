// Playback in the editor and its preview frames: the native view's creation parameters, the
// play token, the host's calls, pausing, the aspect toggle, the transition layer and its frame
// pairs, and the scrub preview; against the fake preview host, and once against the real one.

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QSet>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/timeline_player.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/preview/video_frame_view.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Expected literally, in English, by the failure tests, so a change of the editor's wording has to
// be made here too. It is the text for a failure that names no clip; failedClipIsNamed holds the
// texts that name one.
const QString kPlaybackFailed = QStringLiteral("Could not play this timeline.");
// The message of the MediaFailure that busyFrameIsAskedAgainLater throws from a decode; that test
// also requires that it never becomes the editor's error.
const QString kWorkerBusy = QStringLiteral("Another media operation is running.");

// The real player opens media slowly under the sanitizers; a "failed" or an error ends a wait
// early.
constexpr int kRealDeadlineMs = 60000;

// A channel that keeps every handler the editor installed, so a test can call one the editor
// has since dropped, as a host would whose call was already under way.
class KeepingChannel : public FakePreviewChannel {
  public:
    // In order of installation, so front() is the first handler ever set. Each entry is a copy of
    // its own and stays callable after the channel has let go of the handler.
    std::vector<std::function<void(QString, Json)>> installed;

    // Records the handler and then behaves as the fake does. A null handler, which is how one is
    // cleared, is passed on but not recorded, so installed.size() counts real installations only.
    void setHandler(std::function<void(QString, Json)> handler) override {
        // The copy has to be taken before the next line moves the handler away.
        if (handler) installed.push_back(handler);
        FakePreviewChannel::setHandler(std::move(handler));
    }
};

// A source without its optional third field, named after the last part of its path:
// /media/voice.wav is called voice.wav.
Json sourceAt(const QString& path) {
    return sourceFields(MediaSource{path, QFileInfo(path).fileName(), std::nullopt});
}

// A clip over the whole of a numbered source. "cut" writes nothing over what clipFields gives, so
// the transition_out key is set here only for a real transition.
Json clipOf(int index, std::int64_t lengthMs, const QString& transition = QStringLiteral("cut")) {
    Json clip = clipFields(clipSource(index), lengthMs);
    if (transition != QLatin1String("cut")) clip["transition_out"] = transition.toStdString();
    return clip;
}

// The audio part of a clip. No source gives an explicit JSON null, which stands for the clip's own
// sound detached from it, while no offset leaves the key out altogether; the two absences are
// different inputs to the editor.
Json audioOf(std::optional<QString> source, int volume, bool muted,
             std::optional<std::int64_t> offsetMs) {
    Json audio = Json::object();
    audio["source"] = source ? sourceAt(*source) : Json(nullptr);
    audio["volume"] = volume;
    audio["muted"] = muted;
    // Left out rather than written as 0, so that the "attached audio" row can check that a missing
    // offset is sent to the host as 0.
    if (offsetMs) audio["offset_ms"] = *offsetMs;
    return audio;
}

// A project audio track. The range is a start and a duration, not a start and an end: (500, 3000)
// covers 500 to 3500 ms of the source. An absent start or range leaves its key out, so the
// defaults sent to the host can be checked.
Json trackOf(const QString& path, int volume, bool muted, bool looped,
             std::optional<std::int64_t> startMs,
             std::optional<std::pair<std::int64_t, std::int64_t>> range) {
    Json track = Json::object();
    track["source"] = sourceAt(path);
    track["volume"] = volume;
    track["muted"] = muted;
    track["looped"] = looped;
    if (startMs) track["start_ms"] = *startMs;
    if (range)
        track["source_range"] = Json{{"start_ms", range->first}, {"duration_ms", range->second}};
    return track;
}

// Puts the clips into an otherwise empty project, in order. They are taken by value and moved out
// one by one. The cursor is written as given, with no check against the length, so that tests can
// place it at or past the last millisecond.
Json documentOf(std::vector<Json> clips, std::int64_t cursorMs = 0) {
    Json document = emptyProjectDocument();
    for (Json& clip : clips) document["clips"].push_back(std::move(clip));
    document["cursor_ms"] = cursorMs;
    return document;
}

// Clips 0 .. count-1 of 1000 ms, each but the last ending in `transition`.
Json chainOf(int count, const QString& transition, std::int64_t cursorMs = 0) {
    std::vector<Json> clips;
    for (int i = 0; i < count; ++i) {
        // chainOf(2, "fade_black", 900) gives clip 0 a fade_black and clip 1 a cut, with the
        // boundary at 1000 ms and the playhead 100 ms before it. Since the last clip ends in a
        // cut, n clips have n - 1 transitions.
        clips.push_back(clipOf(i, 1000, i + 1 < count ? transition : QStringLiteral("cut")));
    }
    return documentOf(std::move(clips), cursorMs);
}

// Comparing the dumped bytes is stricter than comparing the values: 0 and 0.0 are equal as JSON
// numbers but differ as text, and so do two objects whose keys come in another order.
QByteArray text(const Json& json) {
    return QByteArray::fromStdString(json.dump());
}

// The decodes asked of the engine for (path, source ms).
int previewsOf(const FakeEngine& engine, const QString& path, std::int64_t ms) {
    int count = 0;
    for (const EngineCall& call : engine.callsOf(QStringLiteral("preview"))) {
        // Each match adds 1, as the condition is a bool. Path and time must both match, because
        // the clips of one project are often decoded at the same source times.
        count += call.arguments.at("path") == path.toStdString() &&
                 call.arguments.at("position_ms") == ms;
    }
    return count;
}

// The place of the first matching decode among all engine calls, for checks of order. It is -1
// when there was none, which sorts before every real index, so a caller should make sure first
// that both decodes were asked.
int indexOfPreview(const FakeEngine& engine, const QString& path, std::int64_t ms) {
    for (std::size_t i = 0; i < engine.calls.size(); ++i) {
        const EngineCall& call = engine.calls[i];
        if (call.method == QLatin1String("preview") &&
            call.arguments.at("path") == path.toStdString() &&
            call.arguments.at("position_ms") == ms) {
            return int(i);
        }
    }
    return -1;
}

// Lets queued work run a few rounds (a loop of re-requests would show within them).
void settle() {
    // processEvents handles what is already pending and does not wait, so a timer that is not yet
    // due does not fire here. This suits checks that nothing happens; for something that must
    // happen the tests use the QTRY macros.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// A frame whose red channel tells which source ms it was decoded at.
QByteArray frameFor(std::int64_t ms) {
    // One step of red for each 4 ms: 400 gives 100, 600 gives 150, 900 gives 225. It wraps after
    // 1024 ms, so 2500 gives 625 % 256 = 113. The time is the source's own, so 1200 on a timeline
    // of 1000 ms clips is 200 in the second clip and gives 50.
    return smallPng(QColor(int(ms / 4 % 256), 0, 0));
}

// -1 tells "no frame at all" from the frame at 0 ms, whose red is 0.
int redOf(const TimelineEditor& editor) {
    return editor.frame() ? editor.frame()->pixelColor(0, 0).red() : -1;
}

// The whole edit as the engine receives it. Compared against recorded edits, it also shows that
// nothing else was sent along.
Json seekTo(std::int64_t ms) {
    return Json{{"op", "seek"}, {"position_ms", ms}};
}

// The editor keeps ownership; the pointer is valid as long as rig.editor is not replaced.
// findChild gives null if no such widget exists, so the callers use the result without a check
// only because the editor has one.
TransitionOverlay* layerOf(EditorRig& rig) {
    return rig.editor->findChild<TransitionOverlay*>();
}

TimelineLanes* lanesOf(EditorRig& rig) {
    return rig.editor->findChild<TimelineLanes*>();
}

// Whether the strips hold every thumbnail they show: from then on the loader asks the engine
// for nothing more, however slowly the test runs.
bool thumbnailsDone(EditorRig& rig) {
    // Looks at two sets of pictures: one at a time in each clip, whatever the lanes show, and the
    // cells the lanes lay out at present. A resize or another snapshot can add cells, so the
    // answer holds only for the current layout.
    const TimelineEditor& editor = *rig.editor;
    for (const TimelineClip& clip : editor.snapshot()->clips()) {
        if (!editor.thumbnails().contains({clip.source().path, timelineFrameTime(clip, 0, 1)})) {
            return false;
        }
    }
    for (const ClipStrip& strip : lanesOf(rig)->laneGeometry().clips) {
        for (const ThumbnailCell& cell : strip.cells) {
            if (!editor.thumbnails().contains(cell.thumbnail)) return false;
        }
    }
    return true;
}

// The same button plays and pauses, so a second call during playback is the pause. click() does
// nothing on a disabled button, so a test that needs playback has to check that it began.
void play(EditorRig& rig) {
    rig.find<QToolButton>("timeline-play")->click();
}

// The colour at the middle of what `widget` shows, its children included.
QColor centreOf(QWidget* widget) {
    // grab() renders the widget into a pixmap, so other windows cannot cover it. The middle is
    // computed from the image and not from the widget, whose size is in logical pixels and can
    // differ on a scaled display.
    const QImage shot = widget->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

// Three steps of slack in each channel absorb the rounding of blends and colour conversion: a
// half-way blend of 127.5 passes as 127 or 128. Alpha is not compared.
bool near(const QColor& colour, int red, int green, int blue) {
    return std::abs(colour.red() - red) <= 3 && std::abs(colour.green() - green) <= 3 &&
           std::abs(colour.blue() - blue) <= 3;
}

// A moving picture of one colour reaching the view's sink, as from a playing host.
void sendPicture(QVideoSink* sink, QColor colour, QSize size = QSize(16, 16)) {
    // Format_BGRA8888 stores blue first in memory, hence the order of the four writes below.
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_BGRA8888));
    // QVERIFY returns from this helper only, not from the test that called it. That is why the
    // callers look at QTest::currentTestFailed() right after.
    QVERIFY(frame.map(QVideoFrame::WriteOnly));
    for (int y = 0; y < size.height(); ++y) {
        // Rows are found through bytesPerLine, which may be larger than four times the width
        // because of padding.
        uchar* line = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < size.width(); ++x) {
            line[4 * x] = uchar(colour.blue());
            line[4 * x + 1] = uchar(colour.green());
            line[4 * x + 2] = uchar(colour.red());
            line[4 * x + 3] = 255;
        }
    }
    // The frame must be unmapped before it is handed over, so that the written pixels are complete
    // and the receiver can map the frame for reading.
    frame.unmap();
    sink->setVideoFrame(frame);
}

// For tests in which the size of the still frame matters. PNG is lossless and RGB32 has no
// transparency, so the colour that arrives on screen can be searched for exactly.
QByteArray pngOf(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Where `widget` shows `colour`, in its own coordinates.
QRect rectOf(QWidget* widget, QColor colour) {
    const QImage shot = widget->grab().toImage();
    // Begins as a null rectangle; uniting it with the first hit gives just that pixel, and each
    // further hit widens it. The result is the bounding box of all matching pixels, and stays null
    // with height 0 if the colour is nowhere.
    QRect found;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (near(shot.pixelColor(x, y), colour.red(), colour.green(), colour.blue())) {
                found |= QRect(x, y, 1, 1);
            }
        }
    }
    return found;
}

// The position of what the host was last told to ready; -1 for none or for "drop it".
std::int64_t preparedPosition(const FakePreviewHost& host) {
    // The empty check has to come first, as back() on an empty list is undefined. A null entry is
    // the editor telling the host that there is nothing to ready.
    if (host.prepared.empty() || host.prepared.back().is_null()) return -1;
    return host.prepared.back().at("position").get<std::int64_t>();
}

// An engine edit handler that carries out the aspect change itself and leaves the other operations
// to the fake's applyEdit. It works on a copy of the document and returns a new snapshot, so the
// one passed in is unchanged.
TimelineSnapshotPtr withAspect(TimelineSnapshotPtr snapshot, const Json& edit) {
    if (edit.at("op") != "set_export_aspect") return FakeEngine::applyEdit(snapshot, edit);
    Json document = snapshot->document();
    document["export_aspect"] = edit.at("aspect");
    // The edit carries the playhead along with the aspect, so both have to land in the new
    // snapshot; otherwise playback would go on from the old cursor.
    document["cursor_ms"] = edit.at("position_ms");
    return snapshotOf(document);
}

// The editor of `rig` with another preview host, started the way the rig starts its own.
TimelineEditor& readyWith(EditorRig& rig, std::shared_ptr<PreviewHost> host) {
    // Built from the rig's workflow and engine, so that the new editor sees the same recovered
    // project and its edits are still recorded in rig.engine.
    TimelineEditor::Options options(rig.workflow());
    options.journal = rig.engine;
    options.splashMinimumMs = 0;
    options.previewHost = std::move(host);
    // Destroys the editor the rig held before, so pointers to its widgets must be looked up again
    // after this call.
    rig.editor = std::make_unique<TimelineEditor>(std::move(options));
    // The strings are provided before the editor is shown, as the tests compare texts in English.
    EditorStrings::provide(rig.editor.get(), QStringLiteral("en"));
    rig.editor->resize(1280, 800);
    rig.editor->show();
    TimelineEditor& editor = *rig.editor;
    if (!QTest::qWaitFor([&] { return !editor.starting() && !editor.busy(); }, kWait)) {
        // QVERIFY cannot be used in a function that returns a reference, since it expands to a
        // plain return. qFatal ends the whole program instead, as there is no editor to go on
        // with.
        qFatal("the editor did not start");
    }
    return editor;
}

}  // namespace

// Qt Test runs the private slots as tests in the order of declaration, with initTestCase first; a
// slot ending in _data fills the rows for the test of the same name. Each test builds its own
// EditorRig, so only _folder, with its media files, is shared between them.
class PlaybackTests : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();

    void creationParameters_data();
    void creationParameters();
    void startPosition_data();
    void startPosition();
    void tooShortToPlay_data();
    void tooShortToPlay();
    void staleTokensMoveNothing();
    void endedSeeksToTheLastMillisecond();
    void failuresStopPlayback_data();
    void failuresStopPlayback();
    void pauseSeeksWhereTheHostStood();
    void aspectToggleWhilePlayingPlaysOnInTheNewAspect();
    void hostIsReadiedWhileStopped();
    void proxiesArePlayedInPlaceOfTheirSources();
    void failedClipIsNamed_data();
    void failedClipIsNamed();
    void stillFrameStaysUntilTheFirstMovingPicture();
    void pictureKeepsItsPlaceAtTheEnd();

    void transitionWindow_data();
    void transitionWindow();
    void ninthBoundaryPairEvictsTheFirst();
    void transitionLayerFollowsTheClock();
    void busyFrameIsAskedAgainLater();
    void pairFramesAreDecodedOneAfterTheOther();

    void scrubIsDroppedWhileAnActionRuns_data();
    void scrubIsDroppedWhileAnActionRuns();
    void scrubKeepsOneDecodeAndEndsAtTheLastPosition();
    void lateScrubFrameAfterPlayIsDropped();

    void sliderSeeksHoweverItIsMoved_data();
    void sliderSeeksHoweverItIsMoved();
    void sliderKeysCoalesceTheirSeeks();
    void sliderSpeaksItsTime_data();
    void sliderSpeaksItsTime();
    void trackTapKeepsPlayingAndDragStops();

    void realHostPlaysToTheEnd();
    void realHostBadSource_data();
    void realHostBadSource();

  private:
    // Only joins the names; the file need not exist, which the vanished source test relies on.
    QString _media(const QString& name) const { return _folder.filePath(name); }

    // Removed with its contents when the test object is destroyed. initTestCase fills it, and
    // realHostBadSource adds and deletes a file of its own.
    QTemporaryDir _folder;
};

// Makes the media for the tests with the real host: two films of exactly one second with picture
// and sound, and one file that is no film. If anything here fails, Qt Test runs none of the tests,
// including those that need only the fakes.
void PlaybackTests::initTestCase() {
    QVERIFY(_folder.isValid());
    for (const char* name : {"one.mp4", "two.mp4"}) {
        QProcess ffmpeg;
        // Together with -nostdin this keeps ffmpeg from reading the terminal the tests were
        // started from.
        ffmpeg.setStandardInputFile(QProcess::nullDevice());
        ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                     {"-nostdin",  "-v",
                      "error",     "-y",
                      "-f",        "lavfi",
                      "-i",        "testsrc=size=320x240:rate=30:duration=1",
                      "-f",        "lavfi",
                      "-i",        "sine=frequency=440:duration=1",
                      "-c:v",      "libx264",
                      "-preset",   "veryfast",
                      "-pix_fmt",  "yuv420p",
                      "-c:a",      "aac",
                      "-shortest", _media(QString::fromLatin1(name))});
        // False if ffmpeg could not be started at all or did not finish within a minute; only
        // after this does the exit code mean anything.
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }
    QFile garbage(_media(QStringLiteral("garbage.mp4")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    // Written out when the QFile goes out of scope at the end of this function, before any test
    // opens it.
    garbage.write(QByteArray(4096, 'x'));
}

// ---------------------------------------------------------------------------------------------
// The native view and its channel.

void PlaybackTests::creationParameters_data() {
    // Both columns are JSON as text, since QByteArray is a type Qt Test can store and print, and
    // the exact text sent to the host is what counts.
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QByteArray>("expected");

    const std::string clip0 = clipSource(0).path.toStdString();
    const std::string clip1 = clipSource(1).path.toStdString();
    {
        // A 2000 ms source trimmed to 100 .. 900. The host is sent the trimmed ends and not the
        // length of the source, so 2000 must not appear in what is expected.
        Json first = clipFields(clipSource(0), 2000, false, 100, 900);
        first["transition_out"] = "fade_black";
        Json second = clipOf(1, 1000);
        second["muted"] = true;
        const Json document = documentOf({first, second});
        const Json expected = {
            {"position", 0},
            {"aspect", "landscape"},
            {"clips",
             {{{"path", clip0},
               {"in", 100},
               {"out", 900},
               {"muted", false},
               {"transition", "fade_black"}},
              {{"path", clip1}, {"in", 0}, {"out", 1000}, {"muted", true}, {"transition", "cut"}}}},
            {"audioTracks", Json::array()}};
        QTest::newRow("clips without audio") << text(document) << text(expected);
    }
    {
        Json first = clipOf(0, 1000);
        // Volumes change from percent to a factor: 50 becomes 0.5. With an own audio source the
        // clip gets audioPath, audioVolume and audioOffset.
        first["audio"] = audioOf(QStringLiteral("/media/voice.wav"), 50, false, 1200);
        Json second = clipOf(1, 1000);
        // Being muted wins over the volume: 80 and muted is sent as 0.0, not as 0.8 with a flag.
        // The missing offset is sent as 0.
        second["audio"] = audioOf(QStringLiteral("/media/music.m4a"), 80, true, std::nullopt);
        const Json expected = {{"position", 0},
                               {"aspect", "landscape"},
                               {"clips",
                                {{{"path", clip0},
                                  {"in", 0},
                                  {"out", 1000},
                                  {"muted", false},
                                  {"transition", "cut"},
                                  {"audioPath", "/media/voice.wav"},
                                  {"audioVolume", 0.5},
                                  {"audioOffset", 1200}},
                                 {{"path", clip1},
                                  {"in", 0},
                                  {"out", 1000},
                                  {"muted", false},
                                  {"transition", "cut"},
                                  {"audioPath", "/media/music.m4a"},
                                  {"audioVolume", 0.0},
                                  {"audioOffset", 0}}}},
                               {"audioTracks", Json::array()}};
        QTest::newRow("attached audio") << text(documentOf({first, second})) << text(expected);
    }
    {
        Json first = clipOf(0, 1000);
        // Audio without a source is sent as a single detachedVolume, with neither a path nor an
        // offset. 150 percent becomes 1.5, so a gain above 1 is not cut off.
        first["audio"] = audioOf(std::nullopt, 150, false, std::nullopt);
        Json second = clipOf(1, 1000);
        // The offset of 0 given here does not turn up in the expected clip either.
        second["audio"] = audioOf(std::nullopt, 100, true, 0);
        const Json expected = {{"position", 0},
                               {"aspect", "landscape"},
                               {"clips",
                                {{{"path", clip0},
                                  {"in", 0},
                                  {"out", 1000},
                                  {"muted", false},
                                  {"transition", "cut"},
                                  {"detachedVolume", 1.5}},
                                 {{"path", clip1},
                                  {"in", 0},
                                  {"out", 1000},
                                  {"muted", false},
                                  {"transition", "cut"},
                                  {"detachedVolume", 0.0}}}},
                               {"audioTracks", Json::array()}};
        QTest::newRow("detached audio") << text(documentOf({first, second})) << text(expected);
    }
    {
        Json document = documentOf({clipOf(0, 1000)});
        // The first track has everything set, the second only what it must have. For the second,
        // the start and sourceStart are sent as 0 but sourceDuration is left out, so the host can
        // tell "no limit" from a length. Muted again turns the volume, here 100, into 0.0.
        document["audio_tracks"] =
            Json::array({trackOf(QStringLiteral("/media/music.wav"), 80, false, true, 2000,
                                 std::make_pair(std::int64_t(500), std::int64_t(3000))),
                         trackOf(QStringLiteral("/media/voice.wav"), 100, true, false, std::nullopt,
                                 std::nullopt)});
        const Json expected = {{"position", 0},
                               {"aspect", "landscape"},
                               {"clips",
                                {{{"path", clip0},
                                  {"in", 0},
                                  {"out", 1000},
                                  {"muted", false},
                                  {"transition", "cut"}}}},
                               {"audioTracks",
                                {{{"path", "/media/music.wav"},
                                  {"volume", 0.8},
                                  {"loop", true},
                                  {"start", 2000},
                                  {"sourceStart", 500},
                                  {"sourceDuration", 3000}},
                                 {{"path", "/media/voice.wav"},
                                  {"volume", 0.0},
                                  {"loop", false},
                                  {"start", 0},
                                  {"sourceStart", 0}}}}};
        QTest::newRow("audio tracks") << text(document) << text(expected);
    }
    {
        // The cursor lies 500 ms into the second clip, yet position is the timeline's 1500 and
        // both clips are sent: the host finds the clip itself.
        Json document = documentOf({clipOf(0, 1000), clipOf(1, 1000)}, 1500);
        document["export_aspect"] = "portrait";
        const Json expected = {
            {"position", 1500},
            {"aspect", "portrait"},
            {"clips",
             {{{"path", clip0}, {"in", 0}, {"out", 1000}, {"muted", false}, {"transition", "cut"}},
              {{"path", clip1},
               {"in", 0},
               {"out", 1000},
               {"muted", false},
               {"transition", "cut"}}}},
            {"audioTracks", Json::array()}};
        QTest::newRow("portrait, from the playhead") << text(document) << text(expected);
    }
}

void PlaybackTests::creationParameters() {
    QFETCH(QByteArray, document);
    QFETCH(QByteArray, expected);
    EditorRig rig;
    // The project reaches the editor as one recovered at start, so it has to be set before
    // ready().
    rig.engine->recovered = snapshotOf(Json::parse(document.toStdString()));
    TimelineEditor& editor = rig.ready();
    play(rig);
    // last() needs a view to exist, hence the wait before the parameters are read.
    QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->views.size(), std::size_t(1), kWait);
    // Key order and number types as they are sent.
    QCOMPARE(text(rig.previewHost->last().parameters), expected);
    // The list holds just "start": nothing is sent to the view before it, and no position is sent
    // separately, as that was among the parameters.
    QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->lastChannel().calls,
                              QStringList{QStringLiteral("start")}, kWait);
    QVERIFY(editor.playing());
    QVERIFY(rig.find("preview-playback")->isVisible());
}

void PlaybackTests::startPosition_data() {
    QTest::addColumn<qint64>("cursor");
    QTest::addColumn<qint64>("start");
    // The rows are for two clips of 1000 ms, whose last millisecond is 1999. From there or from
    // the end, Play begins again at 0, as nothing would be left to play; 1998 is the latest
    // position that is kept.
    QTest::newRow("start") << qint64(0) << qint64(0);
    QTest::newRow("middle") << qint64(1500) << qint64(1500);
    QTest::newRow("one before the end") << qint64(1998) << qint64(1998);
    QTest::newRow("last millisecond") << qint64(1999) << qint64(0);
    QTest::newRow("at the end") << qint64(2000) << qint64(0);
}

void PlaybackTests::startPosition() {
    QFETCH(qint64, cursor);
    QFETCH(qint64, start);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2, 1000, cursor);
    TimelineEditor& editor = rig.ready();
    // The playhead still stands where the project left it. Only Play moves it back to 0 in the
    // last two rows, which the check of the playhead below shows.
    QCOMPARE(editor.playheadMs(), std::int64_t(cursor));
    // Readied while stopped with what Play then starts.
    QTRY_COMPARE_WITH_TIMEOUT(preparedPosition(*rig.previewHost), std::int64_t(start), kWait);
    play(rig);
    QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->views.size(), std::size_t(1), kWait);
    QCOMPARE(rig.previewHost->last().parameters.at("position").get<std::int64_t>(),
             std::int64_t(start));
    // Parameters equal to the last ones readied, byte for byte, so a host can use what it
    // prepared.
    QCOMPARE(text(rig.previewHost->last().parameters), text(rig.previewHost->prepared.back()));
    QCOMPARE(editor.playheadMs(), std::int64_t(start));
    QCOMPARE(rig.find<QSlider>("timeline-position")->value(), int(start));
}

void PlaybackTests::tooShortToPlay_data() {
    QTest::addColumn<int>("duration");  // -1: no project
    // No row has a duration of 0; -1 fails the test below for a positive one, so no project is
    // given to the engine.
    QTest::newRow("no project") << -1;
    QTest::newRow("1 ms") << 1;
    QTest::newRow("2 ms") << 2;
}

void PlaybackTests::tooShortToPlay() {
    QFETCH(int, duration);
    EditorRig rig;
    if (duration > 0) {
        // The source is 1000 ms long and trimmed to 0 .. duration, so it is the length on the
        // timeline that decides and not that of the source.
        rig.engine->recovered =
            snapshotOf(documentOf({clipFields(clipSource(0), 1000, false, 0, duration)}));
    }
    TimelineEditor& editor = rig.ready();
    // At 1 ms the first and the last millisecond are the same, so there is nothing to play or to
    // slide over. 2 ms is the shortest timeline that can be played.
    const bool playable = duration > 1;
    auto* button = rig.find<QToolButton>("timeline-play");
    auto* slider = rig.find<QSlider>("timeline-position");
    QCOMPARE(button->isEnabled(), playable);
    QCOMPARE(slider->isEnabled(), playable);
    QCOMPARE(slider->minimum(), 0);
    // For 2 ms the last position is 1. The disabled slider also keeps a maximum of 1, which leaves
    // it a range that is not empty.
    QCOMPARE(slider->maximum(), playable ? duration - 1 : 1);
    QCOMPARE(slider->value(), 0);
    // Nothing to ready unless it can be played.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.previewHost->prepared.empty(), kWait);
    // Null tells the host that there is nothing to ready.
    QCOMPARE(rig.previewHost->prepared.back().is_null(), !playable);
    // On the disabled button this does nothing, so no view may have been asked for in those rows.
    // For the playable row the view is expected at once, without a wait.
    button->click();
    QCOMPARE(editor.playing(), playable);
    QCOMPARE(rig.previewHost->views.size(), std::size_t(playable ? 1 : 0));
}

// A handler of a stopped view and a view created after its playback stopped are both out of
// date: neither moves the playhead nor starts anything.
void PlaybackTests::staleTokensMoveNothing() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(3);
    TimelineEditor& editor = rig.ready();
    // The host keeps back its answer that a view was made until reportCreated is called. This
    // gives the test time to exchange the channel, and later to stop playback before the answer
    // comes.
    rig.previewHost->holdIds = true;
    auto keepFirst = std::make_shared<KeepingChannel>();

    play(rig);
    QCOMPARE(rig.previewHost->views.size(), std::size_t(1));
    // Has to happen before reportCreated: the editor installs its handler after the view has been
    // reported, and it must go to the channel that keeps it.
    rig.previewHost->views[0].channel = keepFirst;
    rig.previewHost->reportCreated(rig.previewHost->views[0]);
    QTRY_COMPARE_WITH_TIMEOUT(keepFirst->calls, QStringList{QStringLiteral("start")}, kWait);
    QCOMPARE(keepFirst->installed.size(), std::size_t(1));
    // A copy, called directly from here on. After the stop the channel itself has no handler, so
    // sending through it would not test a call that was already under way.
    const auto firstHandler = keepFirst->installed.front();
    firstHandler(QStringLiteral("position"), 300);
    QCOMPARE(editor.playheadMs(), std::int64_t(300));

    // Stopped from the lanes: the view is told to stop and its late calls change nothing.
    emit lanesOf(rig)->playbackStopRequested();
    QVERIFY(!editor.playing());
    QTRY_COMPARE_WITH_TIMEOUT(
        keepFirst->calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}), kWait);
    QVERIFY(!keepFirst->hasHandler());
    // Each of the three messages would show if it were accepted: the position as a playhead of
    // 600, "ended" as a seek, "failed" as an error.
    firstHandler(QStringLiteral("position"), 600);
    firstHandler(QStringLiteral("ended"), nullptr);
    firstHandler(QStringLiteral("failed"), nullptr);
    QCOMPARE(editor.playheadMs(), std::int64_t(300));
    QVERIFY(!editor.error());

    // Playing again: the first view's handler is still out of date.
    play(rig);
    QVERIFY(editor.playing());
    QCOMPARE(rig.previewHost->views.size(), std::size_t(2));
    QCOMPARE(rig.previewHost->views[1].parameters.at("position").get<std::int64_t>(),
             std::int64_t(300));
    // Now a playback is under way again, so checking only whether the editor is playing would let
    // this call through. The handler has to know which playback it belongs to.
    firstHandler(QStringLiteral("position"), 2500);
    firstHandler(QStringLiteral("failed"), nullptr);
    QCOMPARE(editor.playheadMs(), std::int64_t(300));
    QVERIFY(editor.playing());

    // Stopped before the host answered the view's id: that view is never started.
    emit lanesOf(rig)->playbackStopRequested();
    rig.previewHost->reportCreated(rig.previewHost->views[1]);
    // Waits until the second answer has come through. Without this, the empty call list below
    // could merely mean that nothing had run yet.
    QTRY_COMPARE_WITH_TIMEOUT(*rig.previewHost->resumed, 2, kWait);
    settle();
    QVERIFY(rig.previewHost->views[1].channel->calls.isEmpty());
    QVERIFY(!rig.previewHost->views[1].channel->hasHandler());
    QVERIFY(!editor.playing());
    // A stop asked for by the lanes sends no seek, unlike the pause button and the end of the
    // timeline.
    QVERIFY(rig.engine->edits().empty());
}

void PlaybackTests::endedSeeksToTheLastMillisecond() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    play(rig);
    // The wait for a handler shows that the view was made and the editor is listening, so the
    // messages below reach it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    FakePreviewChannel& channel = rig.previewHost->lastChannel();
    // Not quite the end, so that the seek to 1999 can only come from "ended" and not from the last
    // reported position. 1999 is 2 * 1000 - 1.
    channel.send(QStringLiteral("position"), 1990);
    channel.send(QStringLiteral("ended"));
    waitIdle(editor);
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    COMPARE_JSON(edits.front(), seekTo(1999));
    QVERIFY(!editor.playing());
    QCOMPARE(editor.playheadMs(), std::int64_t(1999));
    // The view is told to stop even though it was the one to report the end.
    QCOMPARE(channel.calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    QVERIFY(!editor.error());
}

void PlaybackTests::failuresStopPlayback_data() {
    // Selects one of three stages at which playback can break: after it is running, at the call of
    // "start", or before there is any view. All must leave the editor in the same state.
    QTest::addColumn<QString>("how");
    QTest::newRow("host reports failed") << QStringLiteral("failed");
    QTest::newRow("start fails") << QStringLiteral("start");
    QTest::newRow("view cannot be made") << QStringLiteral("create");
}

void PlaybackTests::failuresStopPlayback() {
    QFETCH(QString, how);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2, 1000, 400);
    TimelineEditor& editor = rig.ready();
    // Kept to show at the end that the editor still holds this very snapshot, so a failure of
    // playback does not touch the project.
    const TimelineSnapshotPtr before = editor.snapshot();
    if (how == QLatin1String("start")) rig.previewHost->failingMethods = {QStringLiteral("start")};
    if (how == QLatin1String("create")) rig.previewHost->failCreation = true;
    play(rig);
    if (how == QLatin1String("failed")) {
        QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
        rig.previewHost->lastChannel().send(QStringLiteral("position"), 700);
        rig.previewHost->lastChannel().send(QStringLiteral("failed"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!editor.playing(), kWait);
    QCOMPARE(editor.error().value_or(QString()), kPlaybackFailed);
    auto* line = rig.find<QLabel>("timeline-error");
    QVERIFY(line->isVisible());
    QCOMPARE(line->text(), kPlaybackFailed);
    // If the view could not be made there is no channel to look at. In the other two cases the
    // view is stopped exactly once, also when its "start" had failed.
    if (how != QLatin1String("create")) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->lastChannel().calls.last(),
                                  QStringLiteral("stop"), kWait);
        QCOMPARE(rig.previewHost->lastChannel().calls.count(QStringLiteral("stop")), 1);
        QVERIFY(!rig.previewHost->lastChannel().hasHandler());
    }
    // Nothing else is lost: the project, the still frame and the play button.
    QCOMPARE(editor.snapshot(), before);
    QVERIFY(editor.frame().has_value());
    QVERIFY(rig.find("timeline-frame")->isVisible());
    QVERIFY(rig.find<QToolButton>("timeline-play")->isEnabled());
    QVERIFY(rig.engine->edits().empty());
    // The playhead stays where the host last reported it: 700 if playback had begun. In the other
    // cases no report came and it is still at the cursor of 400. No seek is sent for it, as the
    // line above shows.
    QCOMPARE(editor.playheadMs(), std::int64_t(how == QLatin1String("failed") ? 700 : 400));
}

void PlaybackTests::pauseSeeksWhereTheHostStood() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    FakePreviewChannel& channel = rig.previewHost->lastChannel();
    // Two reports, so that the seek to 450 shows that the latest one counts. They move the
    // playhead and the slider but send nothing to the engine.
    channel.send(QStringLiteral("position"), 200);
    channel.send(QStringLiteral("position"), 450);
    QCOMPARE(editor.playheadMs(), std::int64_t(450));
    QCOMPARE(rig.find<QSlider>("timeline-position")->value(), 450);
    play(rig);  // now the pause button
    waitIdle(editor);
    // One edit for the whole playback, sent at the pause.
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    COMPARE_JSON(edits.front(), seekTo(450));
    QVERIFY(!editor.playing());
    QCOMPARE(editor.playheadMs(), std::int64_t(450));
    QCOMPARE(channel.calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    QCOMPARE(rig.previewHost->views.size(), std::size_t(1));
}

void PlaybackTests::aspectToggleWhilePlayingPlaysOnInTheNewAspect() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    // Carries out the aspect change with its position and passes the other operations on to the
    // fake, so the snapshot that comes back says portrait with the cursor at 700.
    rig.engine->onEdit = [](TimelineSnapshotPtr snapshot, const Json& edit) {
        if (edit.at("op") != "set_export_aspect") return FakeEngine::applyEdit(snapshot, edit);
        Json document = snapshot->document();
        document["export_aspect"] = edit.at("aspect");
        document["cursor_ms"] = edit.at("position_ms");
        return snapshotOf(document);
    };
    TimelineEditor& editor = rig.ready();
    QCOMPARE(editor.previewAspect(), ExportAspect::landscape);
    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    // Differs from the cursor of the project, which is at 0 here, so the second view can have its
    // 700 only from where playback stood.
    rig.previewHost->lastChannel().send(QStringLiteral("position"), 700);

    rig.find<QToolButton>("preview-aspect")->click();
    // The second view appears without another press of Play: the editor stops the first view,
    // makes the edit and starts anew.
    QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->views.size(), std::size_t(2), kWait);
    waitIdle(editor);
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    // One edit holds both the aspect and the position. A separate seek would show as a second
    // edit.
    COMPARE_JSON(edits.front(),
                 (Json{{"op", "set_export_aspect"}, {"aspect", "portrait"}, {"position_ms", 700}}));
    QCOMPARE(rig.previewHost->views[0].channel->calls,
             (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    // The new view is made from the changed snapshot, which is why it has both the portrait aspect
    // and the position 700.
    const Json& parameters = rig.previewHost->views[1].parameters;
    QCOMPARE(parameters.at("position").get<std::int64_t>(), std::int64_t(700));
    QCOMPARE(parameters.at("aspect").get<std::string>(), std::string("portrait"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.previewHost->views[1].channel->calls,
                              QStringList{QStringLiteral("start")}, kWait);
    QVERIFY(editor.playing());
    QCOMPARE(editor.playheadMs(), std::int64_t(700));
    QCOMPARE(editor.previewAspect(), ExportAspect::portrait);
    QCOMPARE(rig.find<QToolButton>("preview-aspect")->text(), QStringLiteral("9:16"));
    QVERIFY(rig.editor->findChild<PreviewStage*>()->portrait());
}

// While nothing plays the host is told what Play would start, once the playhead rests: after a
// snapshot is shown, after a drag (not at each of its steps), after an aspect change. Play
// then asks for a view with exactly those parameters, and nothing is readied while it plays.
void PlaybackTests::hostIsReadiedWhileStopped() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2, 1000, 400);
    rig.engine->onEdit = withAspect;
    TimelineEditor& editor = rig.ready();
    FakePreviewHost& host = *rig.previewHost;
    QTRY_COMPARE_WITH_TIMEOUT(preparedPosition(host), std::int64_t(400), kWait);
    // Lets any further readying after the start happen before it is counted, so that the counts
    // below grow only by what the test does.
    settle();
    const std::size_t shown = host.prepared.size();

    TimelineLanes* lanes = lanesOf(rig);
    // Three steps of one drag without a pause between them. Only one more entry is allowed, and it
    // has to be the last position, 700.
    emit lanes->scrubbed(500);
    emit lanes->scrubbed(600);
    emit lanes->scrubbed(700);
    QTRY_COMPARE_WITH_TIMEOUT(preparedPosition(host), std::int64_t(700), kWait);
    QCOMPARE(host.prepared.size(), shown + 1);

    play(rig);
    // The check for an empty list comes first because lastChannel() needs a view.
    QTRY_VERIFY_WITH_TIMEOUT(!host.views.empty() && host.lastChannel().hasHandler(), kWait);
    QCOMPARE(text(host.last().parameters), text(host.prepared.back()));
    host.lastChannel().send(QStringLiteral("position"), 900);
    host.lastChannel().send(QStringLiteral("position"), 1300);
    QCOMPARE(editor.playheadMs(), std::int64_t(1300));
    settle();
    // Neither the start of playback nor the two reports readied anything, so the count is still
    // the one from the drag.
    QCOMPARE(host.prepared.size(), shown + 1);

    play(rig);  // the pause: the host is readied again where playback stood
    waitIdle(editor);
    QTRY_COMPARE_WITH_TIMEOUT(preparedPosition(host), std::int64_t(1300), kWait);
    QCOMPARE(host.prepared.back().at("aspect").get<std::string>(), std::string("landscape"));

    // Toggled while stopped, so the host is only readied again in the new aspect. The single view
    // at the end shows that no playback was started.
    rig.find<QToolButton>("preview-aspect")->click();
    waitIdle(editor);
    QTRY_COMPARE_WITH_TIMEOUT(host.prepared.back().at("aspect").get<std::string>(),
                              std::string("portrait"), kWait);
    QCOMPARE(preparedPosition(host), std::int64_t(1300));
    QVERIFY(!editor.playing());
    QCOMPARE(host.views.size(), std::size_t(1));
}

// A clip whose source has a finished proxy is played from it; the others from their source.
void PlaybackTests::proxiesArePlayedInPlaceOfTheirSources() {
    EditorRig rig;
    rig.engine->recovered = snapshotOf(
        documentOf({clipFields(clipSource(0), 1000, true), clipOf(1, 1000), clipOf(2, 1000)}));
    TimelineEditor& editor = rig.ready();
    FakePreviewHost& host = *rig.previewHost;
    // Only clip 0 was made with the flag that asks for a proxy, so there is one task for three
    // clips.
    QTRY_COMPARE_WITH_TIMEOUT(rig.engine->proxyTasks.size(), std::size_t(1), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(preparedPosition(host), std::int64_t(0), kWait);
    // While the proxy is still being made, the clip is played from its source and the key is
    // missing rather than empty.
    for (const Json& clip : host.prepared.back().at("clips")) QVERIFY(!clip.contains("proxy"));

    const QString proxy = QStringLiteral("/cache/proxies/clip0-540p.mp4");
    // Finishing the task has to ready the host again by itself, with no action by the user; the
    // next line waits for that.
    rig.engine->proxyTasks.front()->outcome.finish(proxy);
    QTRY_VERIFY_WITH_TIMEOUT(host.prepared.back().at("clips").at(0).contains("proxy"), kWait);
    play(rig);
    QTRY_COMPARE_WITH_TIMEOUT(host.views.size(), std::size_t(1), kWait);
    const Json& clips = host.last().parameters.at("clips");
    // After the keys every host knows, so the others stay where they were.
    const Json& first = clips.at(0);
    // The last key of the object. Its place also shows that the keys keep the order in which they
    // were written: sorted by name, "transition" would come after "proxy".
    QCOMPARE(std::prev(first.end()).key(), std::string("proxy"));
    QCOMPARE(first.at("proxy").get<std::string>(), proxy.toStdString());
    // The source's path is still sent beside the proxy, so a host that ignores the new key plays
    // as before.
    QCOMPARE(first.at("path").get<std::string>(), clipSource(0).path.toStdString());
    QVERIFY(!clips.at(1).contains("proxy"));
    QVERIFY(!clips.at(2).contains("proxy"));
    QCOMPARE(text(host.last().parameters), text(host.prepared.back()));
    QVERIFY(editor.playing());
}

// "failed" naming a clip says which, as the lanes number clips, in the language of the moment.
void PlaybackTests::failedClipIsNamed_data() {
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("vietnamese");
    // The host counts clips from 0, the message from 1: argument 1 gives clip 2, whose file is
    // clip1.mp4.
    QTest::newRow("second clip") << QByteArray("1") << "Could not play clip 2: clip1.mp4."
                                 << QString::fromUtf8("Không phát được clip 2: clip1.mp4.");
    QTest::newRow("first clip") << QByteArray("0") << "Could not play clip 1: clip0.mp4."
                                << QString::fromUtf8("Không phát được clip 1: clip0.mp4.");
    QTest::newRow("no clip") << QByteArray("null") << kPlaybackFailed
                             << QString::fromUtf8("Không phát được dòng thời gian này.");
    // The project has clips 0 to 2, so 3 is the first index out of range. It has to give the
    // general message rather than read past the clips.
    QTest::newRow("beyond the clips") << QByteArray("3") << kPlaybackFailed
                                      << QString::fromUtf8("Không phát được dòng thời gian này.");
}

void PlaybackTests::failedClipIsNamed() {
    QFETCH(QByteArray, argument);
    QFETCH(QString, english);
    QFETCH(QString, vietnamese);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(3);
    TimelineEditor& editor = rig.ready();
    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    // Sent as parsed JSON, so the "no clip" row sends a real null and the others send numbers.
    rig.previewHost->lastChannel().send(QStringLiteral("failed"),
                                        Json::parse(argument.toStdString()));
    QTRY_VERIFY_WITH_TIMEOUT(!editor.playing(), kWait);
    auto* line = rig.find<QLabel>("timeline-error");
    QCOMPARE(line->text(), english);
    // The language changes while the error is on screen, and then back. The text has to follow
    // both times, so the editor must remember which clip failed and not only a finished sentence.
    EditorStrings::provide(rig.editor.get(), QStringLiteral("vi"));
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), vietnamese, kWait);
    EditorStrings::provide(rig.editor.get(), QStringLiteral("en"));
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), english, kWait);
}

// No black at the press or at the stop: the still frame shows until the first moving picture
// covers it, and the last moving picture until the still frame of where playback stood.
void PlaybackTests::stillFrameStaysUntilTheFirstMovingPicture() {
    EditorRig rig;
    rig.engine->onPreview = [](const QString&, std::int64_t ms) { return frameFor(ms); };
    rig.engine->recovered = makeSnapshot(2, 1000, 400);
    TimelineEditor& editor = rig.ready();
    auto* canvas = rig.editor->findChild<PreviewCanvas*>();
    // The cursor of 400 gives a red of 100, which identifies the still frame among the pictures to
    // come.
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 100, 0, 0), kWait);

    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    settle();
    // Playback has begun but no moving picture has come yet, so the still frame has to be what
    // shows.
    QVERIFY(near(centreOf(canvas), 100, 0, 0));
    sendPicture(rig.previewHost->last().sink, Qt::green);
    if (QTest::currentTestFailed()) return;
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 0, 255, 0), kWait);
    rig.previewHost->lastChannel().send(QStringLiteral("position"), 600);

    // Holds back the decode of the still frame for the pause, so that the time between the stop
    // and the new frame can be looked at for as long as needed.
    auto gate = rig.engine->hold(QStringLiteral("preview"));
    play(rig);  // the pause; its still frame waits at the gate
    QTRY_VERIFY_WITH_TIMEOUT(!editor.playing(), kWait);
    settle();
    // Already stopped, but the last moving picture stays, since its replacement is still being
    // decoded.
    QVERIFY(near(centreOf(canvas), 0, 255, 0));
    rig.engine->release(QStringLiteral("preview"));
    // 600 / 4 = 150: the still frame is the one at the last reported position and not the one
    // playback began from.
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 150, 0, 0), kWait);
    waitIdle(editor);
    // The view kept for its last picture is given up once the still frame has taken its place.
    QVERIFY(!canvas->stoppedView());
}

// The end of a play seeks, an action with its activity line: neither the last moving picture
// nor the still frame that replaces it may move or change size, in a window small enough for
// the preview to be limited by its height.
void PlaybackTests::pictureKeepsItsPlaceAtTheEnd() {
    EditorRig rig;
    const QColor first(200, 0, 0);
    const QColor last(0, 0, 200);
    rig.engine->onPreview = [&](const QString&, std::int64_t ms) {
        // The cursor at 400 gives the first colour. The seek at the end goes to 1999, which is 999
        // ms into the second clip, and gives the last one. The frames are 16:9 like the moving
        // picture, so both should fill the same rectangle.
        return pngOf(QSize(960, 540), ms < 990 ? first : last);
    };
    rig.engine->recovered = makeSnapshot(2, 1000, 400);
    TimelineEditor& editor = rig.ready();
    editor.resize(1024, 640);
    QLayout* column = rig.find("editor-workspace")->layout();
    // Makes the layout take on the new window size now instead of at some later event, so the
    // places measured below are the final ones.
    column->invalidate();
    column->activate();
    auto* canvas = rig.editor->findChild<PreviewCanvas*>();
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 200, 0, 0), kWait);

    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    QVideoSink* sink = rig.previewHost->last().sink;
    // A 16:9 picture at the size the view asks for, as the player makes them.
    sendPicture(sink, Qt::green,
                QSize(1920, 1080).scaled(shownPictureSize(sink), Qt::KeepAspectRatio));
    if (QTest::currentTestFailed()) return;
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 0, 255, 0), kWait);
    const QRect played = rectOf(&editor, Qt::green);
    // Guards the comparisons that follow: two empty rectangles would also be equal if the picture
    // were not found at all.
    QVERIFY(played.height() > 200);

    auto gate = rig.engine->hold(QStringLiteral("preview"));
    FakePreviewChannel& channel = rig.previewHost->lastChannel();
    channel.send(QStringLiteral("position"), 1990);
    channel.send(QStringLiteral("ended"));
    // Stopped but busy is the very moment to look at: the seek is running and its activity line
    // may show, while the frame is held at the gate.
    QTRY_VERIFY_WITH_TIMEOUT(!editor.playing() && editor.busy(), kWait);
    settle();
    QCOMPARE(rectOf(&editor, Qt::green), played);
    rig.engine->release(QStringLiteral("preview"));
    QTRY_VERIFY_WITH_TIMEOUT(near(centreOf(canvas), 0, 0, 200), kWait);
    // Compared once as soon as the new frame shows and again after everything is idle, since
    // either the start or the end of the action could shift the preview.
    QCOMPARE(rectOf(&editor, last), played);
    waitIdle(editor);
    settle();
    QCOMPARE(rectOf(&editor, last), played);
}

// ---------------------------------------------------------------------------------------------
// The transition layer and its frame pairs.

void PlaybackTests::transitionWindow_data() {
    QTest::addColumn<QString>("kind");
    // The length of the clip after the boundary, which limits how long the transition can last.
    QTest::addColumn<qint64>("incomingMs");
    QTest::addColumn<qint64>("offset");  // from the boundary; negative: inside the first clip
    QTest::addColumn<double>("t");       // -1: no transition shows
    // In these rows t is the time since the boundary divided by the length of the transition.
    // fade_black lasts 250 ms, so 125 gives 0.5 and 249 gives 0.996; at 250 it is over, so t never
    // reaches 1.
    QTest::newRow("fade_black at the boundary") << "fade_black" << qint64(1000) << qint64(0) << 0.0;
    QTest::newRow("fade_black halfway") << "fade_black" << qint64(1000) << qint64(125) << 0.5;
    QTest::newRow("fade_black last ms") << "fade_black" << qint64(1000) << qint64(249) << 0.996;
    QTest::newRow("fade_black after 250 ms") << "fade_black" << qint64(1000) << qint64(250) << -1.0;
    // flash_white lasts 100 ms: 99 gives 0.99.
    QTest::newRow("flash_white last ms") << "flash_white" << qint64(1000) << qint64(99) << 0.99;
    QTest::newRow("flash_white after 100 ms")
        << "flash_white" << qint64(1000) << qint64(100) << -1.0;
    // The transition takes at most half of the incoming clip. With 200 ms that leaves 100, so 50
    // gives 0.5 and 100 is already past it.
    QTest::newRow("200 ms clip: half its length")
        << "spin_left" << qint64(200) << qint64(50) << 0.5;
    QTest::newRow("200 ms clip: after 100 ms") << "spin_left" << qint64(200) << qint64(100) << -1.0;
    // Even an incoming clip of one millisecond shows its transition at the boundary, where t is 0
    // and not the result of a division by zero.
    QTest::newRow("1 ms clip") << "fade_black" << qint64(1) << qint64(0) << 0.0;
    QTest::newRow("cut") << "cut" << qint64(1000) << qint64(0) << -1.0;
    // The window begins at the boundary. Ten milliseconds before it, the outgoing clip is still
    // shown plainly.
    QTest::newRow("outgoing clip") << "fade_black" << qint64(1000) << qint64(-10) << -1.0;
}

void PlaybackTests::transitionWindow() {
    QFETCH(QString, kind);
    QFETCH(qint64, incomingMs);
    QFETCH(qint64, offset);
    QFETCH(double, t);
    EditorRig rig;
    // The boundary under test lies at 1000, after the first clip. The third clip keeps the
    // incoming one from being the end of the timeline.
    rig.engine->recovered = snapshotOf(
        documentOf({clipOf(0, 1000, kind), clipOf(1, incomingMs), clipOf(2, 1000)}, 1000 + offset));
    TimelineEditor& editor = rig.ready();
    const auto at = editor.transitionAt();
    TransitionOverlay* layer = layerOf(rig);
    if (t < 0) {
        QVERIFY(!at);
        QVERIFY(!layer->showing());
        return;
    }
    QVERIFY(at);
    // The index of the clip that begins at the boundary, while the kind comes from the clip before
    // it, which carries the transition.
    QCOMPARE(at->incoming, 1);
    QCOMPARE(at->kind, kind);
    QCOMPARE(at->t, t);
    QTRY_VERIFY_WITH_TIMEOUT(layer->showing(), kWait);
    QVERIFY(layer->isVisible());
}

void PlaybackTests::ninthBoundaryPairEvictsTheFirst() {
    EditorRig rig;
    // Ten clips give nine boundaries, one more than the eight pairs that are kept.
    rig.engine->recovered = snapshotOf(chainOf(10, QStringLiteral("fade_black")));
    TimelineEditor& editor = rig.ready();
    TransitionOverlay* layer = layerOf(rig);
    const auto visit = [&](int boundary) {
        // Boundary b lies at 1000 * (b + 1), where clip b + 1 starts, so the transition is at its
        // first moment and the layer needs the pair of frames.
        runTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 1000 * (boundary + 1)}}));
        waitIdle(editor);
        QTRY_VERIFY_WITH_TIMEOUT(layer->showing(), kWait);
    };
    // The outgoing frame of boundary b: clip b 34 ms before its end.
    const auto outgoingDecodes = [&](int boundary) {
        // 1000 - 34 = 966. Counting at this time of the outgoing source tells the pair's decode
        // from the one for the still frame, which belongs to the incoming clip.
        return previewsOf(*rig.engine, clipSource(boundary).path, 966);
    };
    for (int boundary = 0; boundary < 9; ++boundary) {
        visit(boundary);
        // QTRY inside the lambda leaves only the lambda when it fails, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed()) return;
        QCOMPARE(outgoingDecodes(boundary), 1);
    }
    visit(8);
    if (QTest::currentTestFailed()) return;
    // Looked at before boundary 0 is visited again, because that visit adds a pair and may push
    // out another.
    QCOMPARE(outgoingDecodes(8), 1);  // still cached
    visit(0);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(outgoingDecodes(0), 2);  // evicted by the ninth
}

// While playing, the layer is drawn from the view's clock between the host's "position"
// reports: a 250 ms cross dissolve goes through many blends, and a report behind the clock
// does not pull it back. Without a clock the reports move it, as before.
void PlaybackTests::transitionLayerFollowsTheClock() {
    EditorRig rig;
    const QString outgoing = clipSource(0).path;
    rig.engine->onPreview = [outgoing](const QString& path, std::int64_t) {
        // Full red for the outgoing clip and full blue for the incoming one, so the blue in the
        // blend can be read as t * 255.
        return smallPng(path == outgoing ? QColor(255, 0, 0) : QColor(0, 0, 255));
    };
    rig.engine->recovered = snapshotOf(chainOf(2, QStringLiteral("fade_black"), 900));
    TimelineEditor& editor = rig.ready();
    TransitionOverlay* layer = layerOf(rig);
    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    FakePreviewChannel& channel = rig.previewHost->lastChannel();
    const auto blendIs = [&](int blue) {
        // Both channels are checked, so the layer has to show a blend of the two frames and not
        // one frame darkened.
        return layer->showing() && near(centreOf(layer), 255 - blue, 0, blue);
    };
    QSet<int> blends;
    for (int ms = 0; ms < 250; ms += 25) {
        // Sets the time that the view's clock reports. No "position" is sent in this loop, so only
        // the clock can move the layer.
        channel.clock = 1000 + ms;
        // At 125 ms this is 255 * 0.5 = 127.5, rounded to 128. The ten steps lie about 25 apart,
        // far more than the slack of near(), so one blend cannot pass for the next.
        const int blue = int(std::lround(255.0 * ms / 250.0));
        QTRY_VERIFY2_WITH_TIMEOUT(blendIs(blue), qPrintable(QString::number(ms)), kWait);
        blends.insert(centreOf(layer).blue());
    }
    // Collected from the pixels shown and not from the expected values: ten different blends were
    // really on screen.
    QCOMPARE(blends.size(), 10);
    QCOMPARE(editor.playheadMs(), std::int64_t(900));  // no report came

    // 1200 is 200 of 250 ms into the transition, a blue of 204. The report of 1010 below would
    // give about 10 if the layer followed it.
    channel.clock = 1200;
    QTRY_VERIFY_WITH_TIMEOUT(blendIs(204), kWait);
    channel.send(QStringLiteral("position"), 1010);
    settle();
    QVERIFY(blendIs(204));

    // Without a clock, the report of 1125 moves the layer to the half-way blend, although an
    // earlier clock had already been at 1200. 1300 is past the 250 ms, so the layer goes away.
    channel.clock.reset();
    channel.send(QStringLiteral("position"), 1125);
    QTRY_VERIFY_WITH_TIMEOUT(blendIs(128), kWait);
    channel.send(QStringLiteral("position"), 1300);
    QTRY_VERIFY_WITH_TIMEOUT(!layer->showing(), kWait);
}

// A frame that could not be decoded because the engine was busy is no answer: the pair is
// not kept, and asked again at the next refresh rather than over and over meanwhile.
void PlaybackTests::busyFrameIsAskedAgainLater() {
    EditorRig rig;
    bool busy = false;
    rig.engine->onPreview = [&busy](const QString&, std::int64_t ms) {
        // Only the outgoing frame of the pair fails. The still frame can be decoded, so the seek
        // itself succeeds. The flag is captured by reference and can be changed while the editor
        // runs.
        if (busy && ms == 966) throw MediaFailure(kWorkerBusy);
        return smallPng();
    };
    rig.engine->recovered = snapshotOf(chainOf(2, QStringLiteral("fade_black")));
    TimelineEditor& editor = rig.ready();
    TransitionOverlay* layer = layerOf(rig);
    const QString outgoing = clipSource(0).path;

    busy = true;
    runTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 1000}}));
    waitIdle(editor);
    QVERIFY(editor.transitionAt());
    // Each state change of the seek asked once; nothing asks again on its own.
    const int asked = previewsOf(*rig.engine, outgoing, 966);
    QVERIFY(asked >= 1);
    settle();
    QCOMPARE(previewsOf(*rig.engine, outgoing, 966), asked);
    // Without both frames the layer stays hidden, and a busy engine is not shown to the user as an
    // error.
    QVERIFY(!layer->showing());
    QVERIFY(!editor.error());

    busy = false;
    // A scrub to the same position is enough of a refresh to ask again. This time the decode
    // succeeds and the pair is kept, so the second scrub below adds no further request.
    emit lanesOf(rig)->scrubbed(1000);
    QTRY_VERIFY_WITH_TIMEOUT(layer->showing(), kWait);
    QCOMPARE(previewsOf(*rig.engine, outgoing, 966), asked + 1);
    emit lanesOf(rig)->scrubbed(1000);
    settle();
    QCOMPARE(previewsOf(*rig.engine, outgoing, 966), asked + 1);  // now cached
}

void PlaybackTests::pairFramesAreDecodedOneAfterTheOther() {
    EditorRig rig;
    rig.engine->recovered = snapshotOf(chainOf(2, QStringLiteral("fade_black")));
    TimelineEditor& editor = rig.ready();
    TransitionOverlay* layer = layerOf(rig);
    const QString outgoing = clipSource(0).path;
    const QString incoming = clipSource(1).path;
    // The snapshot below is shown outside an action, where the thumbnail loader may start a
    // decode of its own: let it finish the strips first, so only the two decodes below wait.
    editor.setThumbnailDelay(1);
    QTRY_VERIFY_WITH_TIMEOUT(thumbnailsDone(rig), kWait);

    // 100 ms into the incoming clip: the still frame is decoded at 100, the pair's at 0.
    auto gate = rig.engine->hold(QStringLiteral("preview"));
    // Launched without waiting for it, since it cannot finish before the gate is opened further
    // down.
    launchTask(editor.showSnapshot(snapshotOf(chainOf(2, QStringLiteral("fade_black"), 1100))));
    QTRY_COMPARE_WITH_TIMEOUT(previewsOf(*rig.engine, outgoing, 966), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(previewsOf(*rig.engine, incoming, 100), 1, kWait);
    settle();
    // The outgoing frame is being decoded and the incoming one has not even been asked for, so a
    // pair takes up one decode at a time.
    QCOMPARE(previewsOf(*rig.engine, incoming, 0), 0);
    // The still frame at 100 and the pair's outgoing frame at 966.
    QCOMPARE(gate->waiting, 2);

    rig.engine->release(QStringLiteral("preview"));
    QTRY_COMPARE_WITH_TIMEOUT(previewsOf(*rig.engine, incoming, 0), 1, kWait);
    // Both were found by the counts above, so neither index can be -1 and the comparison really is
    // about the order.
    QVERIFY(indexOfPreview(*rig.engine, incoming, 0) > indexOfPreview(*rig.engine, outgoing, 966));
    QTRY_VERIFY_WITH_TIMEOUT(layer->showing(), kWait);
}

// ---------------------------------------------------------------------------------------------
// The scrub preview.

void PlaybackTests::scrubIsDroppedWhileAnActionRuns_data() {
    QTest::addColumn<bool>("slider");
    QTest::newRow("lanes") << false;
    QTest::newRow("slider") << true;
}

void PlaybackTests::scrubIsDroppedWhileAnActionRuns() {
    QFETCH(bool, slider);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    auto gate = rig.engine->hold(QStringLiteral("edit"));
    // Held at the gate, the split keeps the editor busy for as long as the test needs.
    launchTask(editor.edit(QStringLiteral("split"), Json{{"index", 0}}));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    QVERIFY(editor.busy());
    // Baselines taken while the split is held, so that the start of the editor and the split
    // itself do not count as work of the scrub.
    const std::size_t locates = rig.engine->callsOf(QStringLiteral("locate")).size();
    const std::size_t previews = rig.engine->callsOf(QStringLiteral("preview")).size();

    if (slider) {
        auto* position = rig.find<QSlider>("timeline-position");
        // Press, move and release as a drag with the mouse makes them: with the slider down,
        // setSliderPosition emits sliderMoved, and the last line emits sliderReleased.
        position->setSliderDown(true);
        position->setSliderPosition(1500);
        position->setSliderDown(false);
    } else {
        emit lanesOf(rig)->scrubbed(1500);
    }
    settle();
    QCOMPARE(rig.engine->callsOf(QStringLiteral("locate")).size(), locates);
    QCOMPARE(rig.engine->callsOf(QStringLiteral("preview")).size(), previews);

    gate->release();
    waitIdle(editor);
    // Only the action's own edit: the slider's release while busy sends no seek.
    QCOMPARE(rig.engine->edits().size(), std::size_t(1));
    QVERIFY(!editor.error());
}

void PlaybackTests::scrubKeepsOneDecodeAndEndsAtTheLastPosition() {
    EditorRig rig;
    rig.engine->onPreview = [](const QString&, std::int64_t ms) { return frameFor(ms); };
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    TimelineLanes* lanes = lanesOf(rig);
    const QString first = clipSource(0).path;
    const QString second = clipSource(1).path;
    // The frame at 0 ms. Any other red seen later has to come from a scrub.
    QCOMPARE(redOf(editor), 0);

    auto gate = rig.engine->hold(QStringLiteral("preview"));
    // The first step starts a decode that waits at the gate. The other two arrive meanwhile; only
    // the newest is remembered, so 600 is never decoded.
    emit lanes->scrubbed(300);
    emit lanes->scrubbed(600);
    emit lanes->scrubbed(900);
    // The playhead follows the drag at once and does not wait for the frames.
    QCOMPARE(editor.playheadMs(), std::int64_t(900));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    QCOMPARE(previewsOf(*rig.engine, first, 300), 1);
    rig.engine->release(QStringLiteral("preview"));
    QTRY_COMPARE_WITH_TIMEOUT(redOf(editor), 225, kWait);  // the frame at 900
    QCOMPARE(previewsOf(*rig.engine, first, 600), 0);
    QCOMPARE(previewsOf(*rig.engine, first, 900), 1);

    // The drag ends with a seek.
    emit lanes->seekRequested(900);
    waitIdle(editor);
    COMPARE_JSON(rig.engine->edits().back(), seekTo(900));

    // A seek waits for the scrub decode in flight.
    gate = rig.engine->hold(QStringLiteral("preview"));
    emit lanes->scrubbed(1200);
    // 1200 on the timeline is 200 ms into the second clip.
    QTRY_COMPARE_WITH_TIMEOUT(previewsOf(*rig.engine, second, 200), 1, kWait);
    emit lanes->seekRequested(1200);
    QVERIFY(editor.busy());
    settle();
    // Still only the seek to 900 from before. The editor is already busy with the new one but does
    // not send it while the scrub's decode is running.
    QCOMPARE(rig.engine->edits().size(), std::size_t(1));
    rig.engine->release(QStringLiteral("preview"));
    waitIdle(editor);
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(2));
    COMPARE_JSON(edits.back(), seekTo(1200));
    QCOMPARE(editor.playheadMs(), std::int64_t(1200));
    // The frame at 200 ms of the second clip: 200 / 4 = 50.
    QCOMPARE(redOf(editor), 50);
    QVERIFY(!editor.error());
}

void PlaybackTests::lateScrubFrameAfterPlayIsDropped() {
    EditorRig rig;
    rig.engine->onPreview = [](const QString&, std::int64_t ms) { return frameFor(ms); };
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    auto gate = rig.engine->hold(QStringLiteral("preview"));
    emit lanesOf(rig)->scrubbed(600);
    // The scrub's decode has to be in flight before Play is pressed, otherwise there would be no
    // late frame to drop.
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    play(rig);
    QVERIFY(editor.playing());
    rig.engine->release(QStringLiteral("preview"));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 0, kWait);
    settle();
    // The frame for 600 would give 150. It was decoded but not shown, so the red of the first
    // frame is still there.
    QCOMPARE(redOf(editor), 0);
    QVERIFY(editor.playing());
    // One decode for the start and one for the scrub: neither Play nor the dropped frame led to
    // another.
    QCOMPARE(rig.engine->callsOf(QStringLiteral("preview")).size(), std::size_t(2));
}

// ---------------------------------------------------------------------------------------------
// The transport and the lanes while playing.

// Three clips of 4000 ms: the slider runs 0 … 11999, a step is a second and a page ten.
void PlaybackTests::sliderSeeksHoweverItIsMoved_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<qint64>("expected");  // from 5000
    // A click on the groove moves by a page, here from 5000 to 10000, and not to the place that
    // was clicked.
    QTest::newRow("click on the groove, right of the knob") << "click" << false << qint64(10000);
    // An arrow key moves by 500 ms, Page Up and Page Down by 5000. From 5000, a page down
    // therefore lands exactly on 0.
    QTest::newRow("Right") << "Right" << false << qint64(5500);
    QTest::newRow("Left") << "Left" << false << qint64(4500);
    QTest::newRow("Page Up") << "PageUp" << false << qint64(10000);
    QTest::newRow("Page Down") << "PageDown" << false << qint64(0);
    QTest::newRow("Home") << "Home" << false << qint64(0);
    // The last millisecond, 3 * 4000 - 1, and not the length of 12000.
    QTest::newRow("End") << "End" << false << qint64(11999);
    QTest::newRow("assistive tool sets the value") << "accessible" << false << qint64(7300);
    QTest::newRow("Right while playing") << "Right" << true << qint64(5500);
    QTest::newRow("assistive tool while playing") << "accessible" << true << qint64(7300);
}

// Every way of changing the value seeks as a drag's release does: one "seek", the frame at
// the new position, the time beside it, and the knob stays where it was put.
void PlaybackTests::sliderSeeksHoweverItIsMoved() {
    QFETCH(QString, how);
    QFETCH(bool, playing);
    QFETCH(qint64, expected);
    EditorRig rig;
    rig.engine->onPreview = [](const QString&, std::int64_t ms) { return frameFor(ms); };
    // Every row begins at 5000. When playing, the cursor starts at 0 and the host's report brings
    // it there, so the stop also has to use the reported place.
    rig.engine->recovered = makeSnapshot(3, 4000, playing ? 0 : 5000);
    TimelineEditor& editor = rig.ready();
    auto* slider = rig.find<QSlider>("timeline-position");
    if (playing) {
        play(rig);
        QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
        rig.previewHost->lastChannel().send(QStringLiteral("position"), 5000);
    }
    QCOMPARE(slider->value(), 5000);

    if (how == QLatin1String("click")) {
        // The knob stands at about 5/12 of the width, so 9/10 is well to its right.
        QTest::mouseClick(slider, Qt::LeftButton, {},
                          QPoint(slider->width() * 9 / 10, slider->height() / 2));
    } else if (how == QLatin1String("accessible")) {
        // The path of a screen reader or similar tool: it sets the value directly, with neither a
        // key nor a mouse event on the widget.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(slider);
        QVERIFY(accessible && accessible->valueInterface());
        accessible->valueInterface()->setCurrentValue(7300);
    } else {
        const QHash<QString, Qt::Key> keys{
            {"Right", Qt::Key_Right},       {"Left", Qt::Key_Left}, {"PageUp", Qt::Key_PageUp},
            {"PageDown", Qt::Key_PageDown}, {"Home", Qt::Key_Home}, {"End", Qt::Key_End}};
        QTest::keyClick(slider, keys.value(how));
    }
    // Checked without a wait: moving the slider stops playback at once, before the seek is done.
    QCOMPARE(editor.playing(), false);
    waitIdle(editor);
    settle();
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    COMPARE_JSON(edits.front(), seekTo(expected));
    QCOMPARE(editor.playheadMs(), std::int64_t(expected));
    QCOMPARE(slider->value(), int(expected));
    QCOMPARE(rig.find<QLabel>("timeline-time")->text(),
             formatMediaTime(expected) + QStringLiteral(" / 0:12"));
    // The frame's time is counted inside its clip: 5500 is 1500 in the second clip, and 375 % 256
    // = 119; 11999 is 3999 in the third, and 999 % 256 = 231.
    QCOMPARE(redOf(editor), int(expected % 4000 / 4 % 256));
    if (playing) {
        QCOMPARE(rig.previewHost->lastChannel().calls,
                 (QStringList{QStringLiteral("start"), QStringLiteral("stop")}));
    }
    QVERIFY(!editor.error());
}

// Keys that repeat while a seek is under way move the knob and the time at once; the engine
// gets the seek in flight and then only the last position.
void PlaybackTests::sliderKeysCoalesceTheirSeeks() {
    EditorRig rig;
    rig.engine->onPreview = [](const QString&, std::int64_t ms) { return frameFor(ms); };
    rig.engine->recovered = makeSnapshot(3, 4000);
    TimelineEditor& editor = rig.ready();
    auto* slider = rig.find<QSlider>("timeline-position");
    auto* time = rig.find<QLabel>("timeline-time");

    auto gate = rig.engine->hold(QStringLiteral("edit"));
    // The first key goes from 0 to 500 and its seek stops at the gate. The four that follow bring
    // the knob to 2500 while that seek is still running.
    QTest::keyClick(slider, Qt::Key_Right);
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    for (int i = 0; i < 4; ++i) QTest::keyClick(slider, Qt::Key_Right);
    settle();
    // No second edit has reached the engine, although the knob, the playhead and the time already
    // show the new position.
    QCOMPARE(gate->waiting, 1);
    QCOMPARE(editor.playheadMs(), std::int64_t(2500));
    QCOMPARE(slider->value(), 2500);
    // The label rounds to the nearest second, so 2500 ms reads 0:03.
    QCOMPARE(time->text(), QStringLiteral("0:03 / 0:12"));

    rig.engine->release(QStringLiteral("edit"));
    waitIdle(editor);
    settle();
    const auto edits = rig.engine->edits();
    // 500 was in flight and 2500 is the last position; 1000, 1500 and 2000 are never sent.
    QCOMPARE(edits.size(), std::size_t(2));
    COMPARE_JSON(edits[0], seekTo(500));
    COMPARE_JSON(edits[1], seekTo(2500));
    QCOMPARE(editor.playheadMs(), std::int64_t(2500));
    QCOMPARE(slider->value(), 2500);
    QCOMPARE(time->text(), QStringLiteral("0:03 / 0:12"));
    QCOMPARE(redOf(editor), 2500 / 4 % 256);
    QVERIFY(!editor.error());
}

void PlaybackTests::sliderSpeaksItsTime_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("English") << "en"
                             << "Playhead position"
                             << "0:05 of 0:12";
    QTest::newRow("Vietnamese") << "vi"
                                << "Vị trí đầu phát"
                                << "0:05 trên 0:12";
}

void PlaybackTests::sliderSpeaksItsTime() {
    QFETCH(QString, language);
    QFETCH(QString, name);
    QFETCH(QString, value);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(3, 4000, 5200);
    rig.ready();
    // Set after the editor is ready, so the spoken name and value have to follow a change of
    // language.
    EditorStrings::provide(rig.editor.get(), language);
    QAccessibleInterface* accessible =
        QAccessible::queryAccessibleInterface(rig.find<QSlider>("timeline-position"));
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::Slider);
    // A tool reads out the value as a time with the total, while the value interface below still
    // gives plain milliseconds for setting and stepping.
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->text(QAccessible::Value), value);
    QAccessibleValueInterface* values = accessible->valueInterface();
    QVERIFY(values);
    QCOMPARE(values->currentValue().toInt(), 5200);
    QCOMPARE(values->minimumValue().toInt(), 0);
    QCOMPARE(values->maximumValue().toInt(), 11999);
}

// A tap on an audio track only selects it; a drag of the track stops playback as it starts.
void PlaybackTests::trackTapKeepsPlayingAndDragStops() {
    EditorRig rig;
    Json document = projectDocument(2);
    // The track begins at 0 ms, so the drag to the right further down has room to move it.
    document["audio_tracks"] = Json::array(
        {trackOf(QStringLiteral("/media/music.wav"), 100, false, false, 0, std::nullopt)});
    rig.engine->recovered = snapshotOf(document);
    TimelineEditor& editor = rig.ready();
    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    FakePreviewChannel& channel = rig.previewHost->lastChannel();
    TimelineLanes* lanes = lanesOf(rig);
    const QPoint track = lanes->elementRect(QStringLiteral("project-audio-0")).center();

    QTest::mouseClick(lanes, Qt::LeftButton, {}, track);
    // Once the selection has arrived, the tap has been fully handled, so playback going on after
    // it is a real result and not just a delay.
    QTRY_COMPARE_WITH_TIMEOUT(editor.selectedTrack(), std::optional<int>(0), kWait);
    settle();
    QVERIFY(editor.playing());
    QCOMPARE(channel.calls, QStringList{QStringLiteral("start")});
    QVERIFY(rig.find("preview-playback")->isVisible());

    QTest::mousePress(lanes, Qt::LeftButton, {}, track);
    // 60 pixels are enough to count as a drag. Playback has to stop during this move, with the
    // button still held and not only at the release.
    QTest::mouseMove(lanes, track + QPoint(60, 0));
    QVERIFY(!editor.playing());
    QTRY_COMPARE_WITH_TIMEOUT(
        channel.calls, (QStringList{QStringLiteral("start"), QStringLiteral("stop")}), kWait);
    QTest::mouseRelease(lanes, Qt::LeftButton, {}, track + QPoint(60, 0));
    waitIdle(editor);
    // Only the move of the track: stopping playback for a drag sends no seek of its own.
    QCOMPARE(rig.engine->edits().size(), std::size_t(1));
    QCOMPARE(rig.engine->edits().front().at("op").get<std::string>(),
             std::string("move_audio_track"));
    QCOMPARE(editor.selectedTrack(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------------------------
// The real preview host.

void PlaybackTests::realHostPlaysToTheEnd() {
    auto host = std::make_shared<host::TimelinePlayerHost>();
    EditorRig rig;
    rig.engine->recovered = snapshotOf(
        documentOf({clipFields(MediaSource{_media("one.mp4"), "one.mp4", std::nullopt}, 1000),
                    clipFields(MediaSource{_media("two.mp4"), "two.mp4", std::nullopt}, 1000)}));
    TimelineEditor& editor = readyWith(rig, host);
    auto* slider = rig.find<QSlider>("timeline-position");
    play(rig);
    QVERIFY(editor.playing());

    std::vector<std::int64_t> playheads;
    bool sliderFollows = true;
    QElapsedTimer clock;
    clock.start();
    // The seek that follows the end of playback is the first edit and ends the loop. An error or
    // the deadline ends it as well, so a broken player cannot hang the test.
    while (rig.engine->edits().empty() && !editor.error() && clock.elapsed() < kRealDeadlineMs) {
        if (editor.playing()) {
            // Sampled only during playback, together with the slider, which has to agree at every
            // look.
            playheads.push_back(editor.playheadMs());
            sliderFollows = sliderFollows && slider->value() == editor.playheadMs();
        }
        // Runs the event loop for a few milliseconds, without which neither the player nor the
        // editor would move on.
        QTest::qWait(5);
    }
    QVERIFY2(!editor.error(), qPrintable(editor.error().value_or(QString())));
    waitIdle(editor);
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    COMPARE_JSON(edits.front(), seekTo(1999));
    // The playhead never went back, also not where the second clip took over. Equal neighbours are
    // allowed, as the samples come faster than the reports.
    QVERIFY(std::is_sorted(playheads.begin(), playheads.end()));
    // Together with the next check this proves that reports came from inside both clips, and that
    // the playhead did not just jump to the end.
    QVERIFY(std::any_of(playheads.begin(), playheads.end(),
                        [](std::int64_t p) { return p > 0 && p < 1000; }));
    QVERIFY(std::any_of(playheads.begin(), playheads.end(),
                        [](std::int64_t p) { return p > 1000 && p < 1999; }));
    QVERIFY(sliderFollows);
    QVERIFY(!editor.playing());
    QCOMPARE(editor.playheadMs(), std::int64_t(1999));
    // The view is taken down a little after playback ends, so this waits; none may be left over.
    QTRY_COMPARE_WITH_TIMEOUT(host->viewCount(), 0, kWait);
}

void PlaybackTests::realHostBadSource_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("vanishes");
    QTest::newRow("source vanished") << QStringLiteral("vanished.mp4") << true;
    QTest::newRow("cannot be decoded") << QStringLiteral("garbage.mp4") << false;
}

void PlaybackTests::realHostBadSource() {
    QFETCH(QString, file);
    QFETCH(bool, vanishes);
    if (vanishes) {
        // QFile::copy does not overwrite, so a file left from before has to go first. The result
        // of remove() is not checked because normally there is none.
        QFile::remove(_media(file));
        QVERIFY(QFile::copy(_media(QStringLiteral("one.mp4")), _media(file)));
    }
    auto host = std::make_shared<host::TimelinePlayerHost>();
    EditorRig rig;
    rig.engine->recovered = snapshotOf(
        documentOf({clipFields(MediaSource{_media(file), file, std::nullopt}, 1000)}, 300));
    TimelineEditor& editor = readyWith(rig, host);
    const TimelineSnapshotPtr before = editor.snapshot();
    QVERIFY(editor.frame().has_value());
    // Deleted only after the editor is up, so the project was opened with its file in place and
    // only playback finds it missing.
    if (vanishes) QVERIFY(QFile::remove(_media(file)));

    play(rig);
    QTRY_VERIFY_WITH_TIMEOUT(editor.error().has_value(), kRealDeadlineMs);
    // The host names the clip it could not play.
    const QString named = clipPlaybackFailure(1, file);
    QCOMPARE(*editor.error(), named);
    QCOMPARE(rig.find<QLabel>("timeline-error")->text(), named);
    QVERIFY(!editor.playing());
    QTRY_COMPARE_WITH_TIMEOUT(host->viewCount(), 0, kWait);
    // Everything else stays as it was.
    QCOMPARE(editor.snapshot(), before);
    QVERIFY(editor.frame().has_value());
    QCOMPARE(editor.playheadMs(), std::int64_t(300));
    QVERIFY(rig.find("preview-canvas")->isVisible());
    QVERIFY(rig.engine->edits().empty());
    QVERIFY(rig.find<QToolButton>("timeline-play")->isEnabled());
}

// Qt's FFmpeg plugin leaves a few small option dictionaries of libavutil behind when it opens
// media; nothing of ours allocates there.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks up this function by its C name and reads suppressions from it, one to a
    // line. Without the sanitizer nothing calls it.
    return "leak:libavutil.so\n";
}

int main(int argc, char** argv) {
    // Nothing of the host may reach the user's own folders.
    QTemporaryDir home;
    // Ends the program before any test, as without the temporary folder the real home would be
    // used.
    if (!home.isValid()) return 2;
    // The environment is changed before QApplication exists, so whatever looks up a folder from
    // then on already gets the temporary one.
    qputenv("HOME", home.path().toUtf8());
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        // Where set, these take precedence over the folders derived from HOME and would lead back
        // to the user's own.
        qunsetenv(variable);
    }
    QApplication application(argc, argv);
    // Both names go into the paths Qt derives for settings, data and caches, which therefore lie
    // below the temporary home.
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));
    // Created after the application and so destroyed before it, while Qt can still serve the
    // clean-up.
    PlaybackTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "playback_tests.moc"
