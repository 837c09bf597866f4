/*
 * Runs the trim dialog against a scripted preview host and checks its grips, playback, failure
 * handling, ruler images and final answer. Most tests build a Trim, which owns the host and the
 * dialog, then act as the user through mouse events, button clicks or accessibility actions. They
 * act as the native player by sending events on a view's channel, and compare the dialog's state
 * with the calls that channel recorded. The host lists views in the order they were created, so a
 * second entry means that playback was started afresh. Playback positions count from the
 * selection's start, while grip times count from the source's start.
 */
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVideoSink>
#include <memory>

#include "fake_preview_host.h"
#include "fakes.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/trim_clip_dialog.h"
#include "presentation/preview/video_frame_view.h"

using namespace montaro;
using montaro::testing::FakePreviewHost;
using montaro::testing::Json;
using montaro::testing::runTask;

// Lets Grip be a test data column, as gripsClamp_data uses it. The macro has to stand outside any
// namespace, hence the fully qualified name.
Q_DECLARE_METATYPE(montaro::TrimClipDialog::Grip)

namespace {

using Thumbnails = TrimClipDialog::Thumbnails;
using Grip = TrimClipDialog::Grip;

// Times are milliseconds in the source. A null audio leaves the "audio" key out altogether instead
// of storing a null, and `muted` concerns the clip itself, not its audio map.
Json clipFields(std::int64_t length, std::int64_t in, std::int64_t out, Json audio = nullptr,
                bool muted = false) {
    Json fields = {
        {"source", {{"path", "/media/beach.mp4"}, {"name", "beach.mp4"}, {"bookmark", nullptr}}},
        {"in_ms", in},
        {"out_ms", out},
        {"length_ms", length},
        {"muted", muted},
        {"proxy_required", false}};
    if (!audio.is_null()) fields["audio"] = std::move(audio);
    return fields;
}

// The clip shares ownership of its own copy of the fields, so a temporary may be passed in.
TimelineClip clipOf(const Json& fields) {
    return TimelineClip(std::make_shared<const Json>(fields));
}

// The future is already finished when the dialog gets it. There is one entry per ruler cell, and
// an empty optional means that the cell has no image.
Thumbnails readyThumbnails(std::vector<std::optional<QByteArray>> entries) {
    return QtFuture::makeReadyFuture(std::move(entries));
}

Thumbnails noThumbnails() {
    return readyThumbnails(std::vector<std::optional<QByteArray>>(8));
}

// Indexes 0 to 7 give hues 0 to 280 in steps of 40, so each cell has its own colour. The
// saturation and value keep them apart from black and from plain greys.
QColor cellColour(int index) {
    return QColor::fromHsv(index * 40, 200, 220).toRgb();
}

// PNG is lossless, so a decoded picture has exactly this colour and the tests can compare pixels
// for equality.
QByteArray pictureOf(QColor colour) {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// Presses a grip, moves the pointer by `dx` pixels in two steps and lets go.
void drag(QWidget* grip, int dx) {
    // The local position stays at the grip's centre and only the global one moves, so the grip has
    // to follow global coordinates. The events are sent, not posted, and are handled before drag
    // returns.
    const QPointF local(grip->width() / 2.0, grip->height() / 2.0);
    const QPointF global = grip->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(grip, &press);
    // Both values are distances from the press, not increments: a dx of 50 moves to 25 and then
    // 50, ending 50 px away.
    for (const int step : {dx / 2, dx}) {
        QMouseEvent move(QEvent::MouseMove, local, global + QPointF(step, 0), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(grip, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, local, global + QPointF(dx, 0), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(grip, &release);
}

// One open dialog over a scripted host.
struct Trim {
    // setUp runs before the dialog exists, so a host told to fail or to hold back its views does
    // so from the first play. The language is provided before the dialog is shown, as the tests
    // compare English texts.
    explicit Trim(const Json& fields, Thumbnails thumbnails = noThumbnails(),
                  std::function<void(FakePreviewHost&)> setUp = {})
        : host(std::make_shared<FakePreviewHost>()) {
        if (setUp) setUp(*host);
        dialog = std::make_unique<TrimClipDialog>(clipOf(fields), std::move(thumbnails), host);
        EditorStrings::provide(dialog.get(), QStringLiteral("en"));
        dialog->show();
    }

    QToolButton* playButton() const {
        return dialog->findChild<QToolButton*>(QStringLiteral("trim-playback"));
    }
    // One button starts, pauses, resumes and restarts, so what this call does depends on the
    // dialog's state at that moment.
    void play() const { playButton()->click(); }
    QWidget* grip(Grip which) const {
        return dialog->findChild<QWidget*>(which == Grip::start ? QStringLiteral("trim-start")
                                                                : QStringLiteral("trim-end"));
    }
    // The width the source's length is spread over.
    int usable() const { return grip(Grip::start)->parentWidget()->width() - 48; }
    VideoFrameView* frameView() const { return dialog->findChild<VideoFrameView*>(); }
    // The text counts as shown only if it exists, is visible and reads as expected. isVisible()
    // also needs the dialog itself to be shown, which the constructor sees to.
    bool failureShown() const {
        auto* text = dialog->findChild<EditorText*>(QStringLiteral("_failure"));
        return text != nullptr && text->isVisible() &&
               text->text() == QStringLiteral("Could not play this clip.");
    }
    // `view` is the creation order, starting at 0. The list is returned by value, so it does not
    // follow later calls, and at() throws for a view that was not made.
    QStringList calls(std::size_t view) const { return host->views.at(view).channel->calls; }

    // Shared with the dialog and declared before it, so the dialog is destroyed first and the
    // recorded calls can still be read after dialog.reset().
    std::shared_ptr<FakePreviewHost> host;
    std::unique_ptr<TrimClipDialog> dialog;
};

}  // namespace

// Tests that need a dialog make a new one with a new host for each data row, so no grip position,
// view or failure setting carries over.
class TrimDialogTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The native view's creation parameters, keys in order, for each kind of attached audio.
    void creationParameters_data() {
        QTest::addColumn<QByteArray>("audio");  // the clip's "audio" map, empty for none
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("startSteps");       // accessibility steps of the start grip
        QTest::addColumn<QByteArray>("expected");  // the one clip's map
        // Rows hold their maps as JSON text, which the test parses again; an empty text stands for
        // a clip without audio.
        const auto json = [](const Json& value) { return QByteArray::fromStdString(value.dump()); };
        const Json source = {
            {"path", "/media/song.m4a"}, {"name", "song.m4a"}, {"bookmark", nullptr}};

        QTest::newRow("no audio")
            << QByteArray() << false << 0
            << json({{"path", "/media/beach.mp4"}, {"in", 4000}, {"out", 9000}, {"muted", false}});
        // An audio map without a "source" is the clip's own sound, so it yields a detachedVolume
        // and no audioPath. Volumes are percentages: 80 becomes 0.8.
        QTest::newRow("detached own sound") << json({{"volume", 80}, {"muted", false}}) << true << 0
                                            << json({{"path", "/media/beach.mp4"},
                                                     {"in", 4000},
                                                     {"out", 9000},
                                                     {"muted", true},
                                                     {"detachedVolume", 0.8}});
        // Muting the detached sound makes its volume 0.0 whatever the stored 80 says, while
        // "muted" still reports the clip's own flag.
        QTest::newRow("detached and muted") << json({{"volume", 80}, {"muted", true}}) << false << 0
                                            << json({{"path", "/media/beach.mp4"},
                                                     {"in", 4000},
                                                     {"out", 9000},
                                                     {"muted", false},
                                                     {"detachedVolume", 0.0}});
        // Two steps of 34 ms move the start from 4000 to 4068, and the audio offset moves by the
        // same 68 ms, from 700 to 768. A volume of 150 becomes 1.5, so values above 1 are kept.
        QTest::newRow("attached audio follows the start")
            << json({{"source", source}, {"volume", 150}, {"muted", false}, {"offset_ms", 700}})
            << false << 2
            << json({{"path", "/media/beach.mp4"},
                     {"in", 4068},
                     {"out", 9000},
                     {"muted", false},
                     {"audioPath", "/media/song.m4a"},
                     {"audioVolume", 1.5},
                     {"audioOffset", 768}});
        // Three steps back give 4000 - 102 = 3898. The offset would be 30 - 102 = -72 and is held
        // at 0.
        QTest::newRow("attached audio before its offset")
            << json({{"source", source}, {"volume", 100}, {"muted", true}, {"offset_ms", 30}})
            << false << -3
            << json({{"path", "/media/beach.mp4"},
                     {"in", 3898},
                     {"out", 9000},
                     {"muted", false},
                     {"audioPath", "/media/song.m4a"},
                     {"audioVolume", 0.0},
                     {"audioOffset", 0}});
        // A missing offset_ms counts as 0. One step back gives 3966, and the offset of -34 is
        // again held at 0.
        QTest::newRow("attached audio without offset")
            << json({{"source", source}, {"volume", 100}, {"muted", false}}) << false << -1
            << json({{"path", "/media/beach.mp4"},
                     {"in", 3966},
                     {"out", 9000},
                     {"muted", false},
                     {"audioPath", "/media/song.m4a"},
                     {"audioVolume", 1.0},
                     {"audioOffset", 0}});
    }

    void creationParameters() {
        QFETCH(QByteArray, audio);
        QFETCH(bool, muted);
        QFETCH(int, startSteps);
        QFETCH(QByteArray, expected);
        // A 20 s source: the grips step by 34 ms.
        Trim trim(clipFields(20000, 4000, 9000,
                             audio.isEmpty() ? Json(nullptr) : Json::parse(audio.toStdString()),
                             muted));
        auto* grip = QAccessible::queryAccessibleInterface(trim.grip(Grip::start));
        // The sign picks the direction and the magnitude the number of steps; 0 leaves the start
        // at 4000.
        for (int i = 0; i < std::abs(startSteps); ++i) {
            grip->actionInterface()->doAction(startSteps > 0
                                                  ? QAccessibleActionInterface::increaseAction()
                                                  : QAccessibleActionInterface::decreaseAction());
        }
        trim.play();
        QCOMPARE(trim.host->views.size(), std::size_t(1));
        const Json clip = Json::parse(expected.toStdString());
        // The position is 0 even though "in" is 4000 or so, because it is relative to the
        // selection.
        COMPARE_JSON(trim.host->last().parameters,
                     (Json{{"position", 0}, {"clips", Json::array({clip})}}));
        COMPARE_JSON(trim.dialog->creationParameters(), trim.host->last().parameters);
        // The host has to draw into the sink of the frame view that the dialog shows, or playback
        // would run without a picture.
        QCOMPARE(trim.host->last().sink.data(), trim.frameView()->videoSink());
    }

    // Grips stay at least 34 ms apart and inside the source, whatever the pointer does.
    void gripsClamp_data() {
        QTest::addColumn<Grip>("grip");
        QTest::addColumn<int>("dx");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        // The 2000 px drags are meant to overshoot, so the limits decide the result: 9000 - 34 =
        // 8966 for the start and 4000 + 34 = 4034 for the end. The grip that is not dragged keeps
        // its time.
        QTest::newRow("start past the end") << Grip::start << 2000 << qint64(8966) << qint64(9000);
        QTest::newRow("start before zero") << Grip::start << -2000 << qint64(0) << qint64(9000);
        QTest::newRow("end past the source") << Grip::end << 2000 << qint64(4000) << qint64(20000);
        QTest::newRow("end before the start") << Grip::end << -2000 << qint64(4000) << qint64(4034);
    }

    void gripsClamp() {
        QFETCH(Grip, grip);
        QFETCH(int, dx);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        Trim trim(clipFields(20000, 4000, 9000));
        drag(trim.grip(grip), dx);
        QCOMPARE(trim.dialog->start(), start);
        QCOMPARE(trim.dialog->end(), end);
        QCOMPARE(trim.dialog->findChild<QLabel*>(QStringLiteral("_startTime"))->text(),
                 formatMediaTime(start));
        QCOMPARE(trim.dialog->findChild<QLabel*>(QStringLiteral("_lengthTime"))->text(),
                 formatMediaTime(end - start));
        QCOMPARE(trim.dialog->findChild<QLabel*>(QStringLiteral("_endTime"))->text(),
                 formatMediaTime(end));
        // The grips sit just outside the selection.
        const QRect ruler = trim.dialog->elementRect(QStringLiteral("trim-source-ruler"));
        // Pixels per millisecond. On a ruler 400 px wide this is 0.02, which puts a start of 4000
        // ms 80 px from the left edge.
        const double scale = ruler.width() / 20000.0;
        // QRect::right() is the last pixel inside, so 1 is added to get the grip's outer edge. The
        // start grip ends where the selection begins and the end grip begins where it ends, with
        // 1.5 px allowed for rounding.
        QVERIFY(std::abs(trim.dialog->elementRect(QStringLiteral("trim-start")).right() + 1 -
                         (ruler.left() + start * scale)) <= 1.5);
        QVERIFY(std::abs(trim.dialog->elementRect(QStringLiteral("trim-end")).left() -
                         (ruler.left() + end * scale)) <= 1.5);
    }

    void dragMovesByThePointer() {
        Trim trim(clipFields(20000, 4000, 9000));
        // Both drags must stay clear of the other grip for the plain formula to hold. Together
        // they cover 80 px, which must be at most 4966 ms (5000 less the 34 ms gap), so the width
        // has to be at least about 323 px.
        const int width = trim.usable();
        drag(trim.grip(Grip::start), 50);
        // With a width of 400 px, 50 px are 2500 ms and the start lands on 6500.
        QCOMPARE(trim.dialog->start(), qint64(4000 + std::llround(50.0 / width * 20000)));
        drag(trim.grip(Grip::end), -30);
        QCOMPARE(trim.dialog->end(), qint64(9000 + std::llround(-30.0 / width * 20000)));
    }

    // A grip moved while playing stops the player and shows the still image again; a drag
    // that changes nothing leaves the preview alone.
    void gripMoveStopsPlayback() {
        // The selection starts at 0, so the first drag to the left has nowhere to go.
        Trim trim(clipFields(20000, 0, 9000));
        trim.play();
        QCOMPARE(trim.calls(0), QStringList{"start"});
        // Gives the dialog a position other than 0, so that both keeping it and resetting it can
        // be seen.
        trim.host->lastChannel().send(QStringLiteral("position"), 1200);

        drag(trim.grip(Grip::start), -40);  // already at 0
        QCOMPARE(trim.calls(0), QStringList{"start"});
        QVERIFY(trim.dialog->previewing() && trim.dialog->playing());
        QCOMPARE(trim.dialog->position(), qint64(1200));
        QVERIFY(!trim.dialog->elementRect(QStringLiteral("trim-preview-position")).isEmpty());

        drag(trim.grip(Grip::start), 40);
        // The first drag that really moves the start ends the preview: the player is told to stop,
        // its handler is removed so late events reach nothing, and the position returns to 0.
        QCOMPARE(trim.calls(0), (QStringList{"start", "stop"}));
        QVERIFY(!trim.host->lastChannel().hasHandler());
        QVERIFY(!trim.dialog->previewing() && !trim.dialog->playing());
        QCOMPARE(trim.dialog->position(), qint64(0));
        QCOMPARE(trim.frameView(), nullptr);
        QVERIFY(trim.host->last().sink.isNull());  // the native view went with it
        QVERIFY(trim.dialog->elementRect(QStringLiteral("trim-preview-position")).isEmpty());
        QCOMPARE(trim.playButton()->toolTip(), QStringLiteral("Play trim preview"));
    }

    void pauseResumeAndRestart() {
        // The selection is 3000 ms long. That length, not the end time of 5000, is the largest
        // position.
        Trim trim(clipFields(20000, 2000, 5000));
        trim.play();
        QCOMPARE(trim.playButton()->toolTip(), QStringLiteral("Pause trim preview"));
        // Kept by reference because lastChannel() will mean the second view's channel after the
        // restart below.
        auto& first = trim.host->lastChannel();
        first.send(QStringLiteral("position"), 800);
        QCOMPARE(trim.dialog->position(), qint64(800));
        first.send(QStringLiteral("position"), 99999);  // clamped to the selection
        QCOMPARE(trim.dialog->position(), qint64(3000));
        // Moves the position away from the end again, so the pause and resume happen in the middle
        // of the selection.
        first.send(QStringLiteral("position"), 900);

        // This click pauses. The view is kept, so previewing stays true and the next click resumes
        // the same view instead of making another.
        trim.play();
        QCOMPARE(first.calls, (QStringList{"start", "pause"}));
        QVERIFY(!trim.dialog->playing() && trim.dialog->previewing());
        QCOMPARE(trim.playButton()->toolTip(), QStringLiteral("Play trim preview"));
        trim.play();
        QCOMPARE(first.calls, (QStringList{"start", "pause", "resume"}));
        QCOMPARE(trim.host->views.size(), std::size_t(1));

        // The end moves the position from 900 to the full 3000 and keeps the marker visible,
        // although nothing is playing any more.
        first.send(QStringLiteral("ended"));
        QVERIFY(!trim.dialog->playing());
        QCOMPARE(trim.dialog->position(), qint64(3000));
        QVERIFY(!trim.dialog->elementRect(QStringLiteral("trim-preview-position")).isEmpty());

        // Played to the end: a fresh view from the selection's start.
        trim.play();
        // Restarting stops the old view, whose last call is now "stop", before the new view is
        // used from position 0.
        QCOMPARE(first.calls, (QStringList{"start", "pause", "resume", "stop"}));
        QCOMPARE(trim.host->views.size(), std::size_t(2));
        COMPARE_JSON(trim.host->last().parameters["position"], Json(0));
        QCOMPARE(trim.calls(1), QStringList{"start"});
        first.send(QStringLiteral("position"), 100);  // the old view is gone
        // Still the position from the end of the first run: the second view has reported none yet,
        // and the 100 sent on the old channel is dropped.
        QCOMPARE(trim.dialog->position(), qint64(3000));
    }

    // Play, then pause before the host reports the view: the view goes without a channel call,
    // and the late report starts nothing.
    void pauseBeforeTheViewExists() {
        // holdIds keeps a view unreported until reportCreated is called, which opens the gap
        // between the click and the view being ready.
        Trim trim(clipFields(20000, 2000, 5000), noThumbnails(),
                  [](FakePreviewHost& host) { host.holdIds = true; });
        trim.play();
        // The dialog counts as playing from the click on, before the host has answered.
        QVERIFY(trim.dialog->playing() && trim.dialog->previewing());
        QVERIFY(trim.frameView() != nullptr);
        // With no ready view to pause, this click drops the preview entirely, unlike a pause in
        // mid-playback, where previewing stays true.
        trim.play();
        QVERIFY(!trim.dialog->playing() && !trim.dialog->previewing());
        QCOMPARE(trim.frameView(), nullptr);

        trim.host->reportCreated(trim.host->views.at(0));
        // Waits until the code that was held up has run on after the report. Checking for an empty
        // call list sooner could pass merely because nothing had happened yet.
        QTRY_COMPARE_WITH_TIMEOUT(*trim.host->resumed, 1, 5000);
        QVERIFY(trim.calls(0).isEmpty());
        QVERIFY(!trim.host->views.at(0).channel->hasHandler());

        // Played again, the next view starts once reported.
        trim.play();
        QCOMPARE(trim.host->views.size(), std::size_t(2));
        trim.host->reportCreated(trim.host->views.at(1));
        QTRY_COMPARE_WITH_TIMEOUT(trim.calls(1), QStringList{"start"}, 5000);
        QVERIFY(trim.calls(0).isEmpty());
    }

    // Every way the preview can fail shows the failure text in place of the still image, and
    // the next play starts a new view where the last one stood.
    void failureText_data() {
        // "start" and "pause" are also the method names handed to the host's failingMethods;
        // "failed" is an event sent by the test, and "create" makes the creation itself fail.
        QTest::addColumn<QString>("how");
        QTest::newRow("host reports failed") << "failed";
        QTest::newRow("start fails") << "start";
        QTest::newRow("pause fails") << "pause";
        QTest::newRow("view cannot be made") << "create";
    }

    void failureText() {
        QFETCH(QString, how);
        Trim trim(clipFields(20000, 2000, 5000), noThumbnails(), [&](FakePreviewHost& host) {
            host.failCreation = how == QLatin1String("create");
            if (how == QLatin1String("start") || how == QLatin1String("pause")) {
                host.failingMethods = {how};
            }
        });
        trim.play();
        // The other two rows have already failed on the first click. These two first report 1500,
        // so there is a position to come back to, and then fail through the event or through the
        // second click, which pauses.
        if (how == QLatin1String("failed") || how == QLatin1String("pause")) {
            trim.host->lastChannel().send(QStringLiteral("position"), 1500);
            if (how == QLatin1String("failed")) {
                trim.host->lastChannel().send(QStringLiteral("failed"));
            } else {
                trim.play();
            }
        }
        QVERIFY(trim.dialog->failed());
        QVERIFY(!trim.dialog->playing() && !trim.dialog->previewing());
        QVERIFY(trim.failureShown());
        QCOMPARE(trim.frameView(), nullptr);
        // After a failure the dialog still sends "stop" and removes its handler. The "create" row
        // is left out, as no such call is expected there.
        if (!trim.host->views.empty() && how != QLatin1String("create")) {
            QCOMPARE(trim.calls(0).last(), QStringLiteral("stop"));
            QVERIFY(!trim.host->views.at(0).channel->hasHandler());
        }

        // The host is put right before the retry, so the next play is expected to succeed and to
        // clear the failure text.
        trim.host->failCreation = false;
        trim.host->failingMethods.clear();
        trim.play();
        QVERIFY(!trim.dialog->failed());
        QVERIFY(!trim.failureShown());
        QVERIFY(trim.dialog->previewing());
        const bool hadPosition = how == QLatin1String("failed") || how == QLatin1String("pause");
        // After a failure, unlike after a normal end, playback goes on from the last reported
        // position: 1500 where one was reported, else 0.
        COMPARE_JSON(trim.host->last().parameters["position"], Json(hadPosition ? 1500 : 0));
    }

    // Each grip is a slider to assistive technology, stepping by a thousandth of the source
    // (34 ms to 1 s) and offering only the steps that move it.
    void accessibilitySteps_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("step");
        // A thousandth of 20 s is 20 ms, raised to the 34 ms minimum. 2 min gives 120 ms
        // unchanged, and 2000 s would give 2000 ms, cut to 1000.
        QTest::newRow("20 s") << qint64(20000) << qint64(34);
        QTest::newRow("2 min") << qint64(120000) << qint64(120);
        QTest::newRow("2000 s") << qint64(2000000) << qint64(1000);
    }

    void accessibilitySteps() {
        QFETCH(qint64, length);
        QFETCH(qint64, step);
        // The whole source is selected, so both grips begin at their outer limits.
        Trim trim(clipFields(length, 0, length));
        auto* start = QAccessible::queryAccessibleInterface(trim.grip(Grip::start));
        auto* end = QAccessible::queryAccessibleInterface(trim.grip(Grip::end));
        QVERIFY(start != nullptr && end != nullptr);
        QCOMPARE(start->role(), QAccessible::Slider);
        QCOMPARE(start->text(QAccessible::Name), QStringLiteral("Trim start"));
        QCOMPARE(end->text(QAccessible::Name), QStringLiteral("Trim end"));
        QCOMPARE(start->text(QAccessible::Value), formatMediaTime(0));
        QCOMPARE(end->text(QAccessible::Value), formatMediaTime(length));

        // At the limits only the way back is offered.
        const QString increase = QAccessibleActionInterface::increaseAction();
        const QString decrease = QAccessibleActionInterface::decreaseAction();
        QCOMPARE(start->actionInterface()->actionNames(), QStringList{increase});
        QCOMPARE(end->actionInterface()->actionNames(), QStringList{decrease});
        // The description is the time the grip would reach. From 0 that equals the step itself.
        QCOMPARE(start->actionInterface()->localizedActionDescription(increase),
                 formatMediaTime(step));

        start->actionInterface()->doAction(increase);
        QCOMPARE(trim.dialog->start(), step);
        QCOMPARE(start->text(QAccessible::Value), formatMediaTime(step));
        // Away from the limits both actions are offered, increase first; the list comparison
        // depends on that order.
        QCOMPARE(start->actionInterface()->actionNames(), (QStringList{increase, decrease}));
        end->actionInterface()->doAction(decrease);
        QCOMPARE(trim.dialog->end(), length - step);
        start->actionInterface()->doAction(decrease);
        QCOMPARE(trim.dialog->start(), qint64(0));
    }

    // The grips are 50 ms apart and must stay 34 ms apart. A full step would reach 1034, but the
    // start stops at 1050 - 34 = 1016, after which increase is no longer offered.
    void accessibilityStepStopsAtTheOtherGrip() {
        Trim trim(clipFields(20000, 1000, 1050));
        auto* start = QAccessible::queryAccessibleInterface(trim.grip(Grip::start));
        QCOMPARE(start->actionInterface()->localizedActionDescription(
                     QAccessibleActionInterface::increaseAction()),
                 formatMediaTime(1016));
        start->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
        QCOMPARE(trim.dialog->start(), qint64(1016));
        QCOMPARE(start->actionInterface()->actionNames(),
                 QStringList{QAccessibleActionInterface::decreaseAction()});
    }

    // The still image is the ruler image at the selection start; missing ones leave plain cells.
    void rulerImages_data() {
        // Eight cells over 20000 ms are 2500 ms each, and the start picks the cell: 13000 / 2500 =
        // 5.2 gives cell 5, 8000 gives 3.2 and so cell 3, which has no image, and 19960 gives
        // 7.98, still cell 7.
        QTest::addColumn<qint64>("in");
        QTest::addColumn<int>("shown");  // -1: nothing (black)
        QTest::newRow("first") << qint64(0) << 0;
        QTest::newRow("sixth") << qint64(13000) << 5;
        QTest::newRow("missing") << qint64(8000) << -1;
        QTest::newRow("last") << qint64(19960) << 7;
    }

    void rulerImages() {
        QFETCH(qint64, in);
        QFETCH(int, shown);
        std::vector<std::optional<QByteArray>> images;
        for (int i = 0; i < 8; ++i) {
            images.push_back(i == 3 ? std::nullopt : std::optional(pictureOf(cellColour(i))));
        }
        Trim trim(clipFields(20000, in, 20000), readyThumbnails(images));
        QVERIFY(QTest::qWaitForWindowExposed(trim.dialog.get()));
        auto* box = trim.dialog->findChild<QWidget*>(QStringLiteral("_previewBox"));
        // The middle is taken from the grabbed image's own size, which can differ from the
        // widget's on a scaled display.
        const auto centre = [](QWidget* widget) {
            const QImage image = widget->grab().toImage();
            return image.pixelColor(image.width() / 2, image.height() / 2);
        };
        // Polled, so the picture may appear some time after the dialog does.
        QTRY_COMPARE_WITH_TIMEOUT(centre(box).rgb(),
                                  (shown < 0 ? QColor(Qt::black) : cellColour(shown)).rgb(), 5000);

        // The strip's last cell holds the last image; cell 3 has none.
        const QRect strip = trim.dialog->elementRect(QStringLiteral("trim-source-ruler"));
        QVERIFY(strip.width() > 0);
        const QImage window = trim.dialog->grab().toImage();
        const double cell = strip.width() / 8.0;
        // The middle of the last cell stands for 18750 ms. In the row that starts at 19960 that
        // point lies before the selection, so it is not sampled there.
        if (in < 17500) {
            const QColor last =
                window.pixelColor(strip.left() + int(7.5 * cell), strip.center().y());
            QCOMPARE(last.rgb(), cellColour(7).rgb());
        }
        // Cell 3 is sampled at 8750 ms, and only when the selection covers the whole strip.
        if (in == 0) {
            const QColor plain =
                window.pixelColor(strip.left() + int(3.5 * cell), strip.center().y());
            QCOMPARE(plain.rgb(), trim.dialog->palette().color(QPalette::Midlight).rgb());
        }
    }

    void thumbnailTimes() {
        // The times fall just under the middle of their cell: 1250 becomes 1249 and 18750 becomes
        // 18749. For the shortest source, 34 ms, the middle of cell 3 is 14.875 and the result is
        // 14.
        QCOMPARE(TrimClipDialog::thumbnailTimeMs(20000, 0), qint64(1249));
        QCOMPARE(TrimClipDialog::thumbnailTimeMs(20000, 7), qint64(18749));
        QCOMPARE(TrimClipDialog::thumbnailTimeMs(34, 3), qint64(14));
    }

    void pendingImagesLeavePlainCells() {
        // Started but not finished, the promise leaves the dialog waiting for its images. It is
        // declared before the Trim, so it outlives the dialog.
        QPromise<std::vector<std::optional<QByteArray>>> pending;
        pending.start();
        Trim trim(clipFields(20000, 0, 20000), pending.future());
        QVERIFY(QTest::qWaitForWindowExposed(trim.dialog.get()));
        const QRect strip = trim.dialog->elementRect(QStringLiteral("trim-source-ruler"));
        // Grabbed while the images are still pending. Cells 0 and 1 take different palette
        // colours, so the cells can be told apart without pictures.
        const QImage window = trim.dialog->grab().toImage();
        const double cell = strip.width() / 8.0;
        QCOMPARE(window.pixelColor(strip.left() + int(0.5 * cell), strip.center().y()).rgb(),
                 trim.dialog->palette().color(QPalette::Mid).rgb());
        QCOMPARE(window.pixelColor(strip.left() + int(1.5 * cell), strip.center().y()).rgb(),
                 trim.dialog->palette().color(QPalette::Midlight).rgb());
        // The same dialog has to pick up the late result; its preview box turning red shows that
        // it did.
        pending.addResult(std::vector<std::optional<QByteArray>>(8, pictureOf(Qt::red)));
        pending.finish();
        auto* box = trim.dialog->findChild<QWidget*>(QStringLiteral("_previewBox"));
        QTRY_COMPARE_WITH_TIMEOUT(
            box->grab().toImage().pixelColor(box->width() / 2, box->height() / 2).rgb(),
            QColor(Qt::red).rgb(), 5000);
    }

    // ask() completes with the pair on Save (unchanged or moved), none on Cancel or Escape;
    // closing stops a running preview.
    void results_data() {
        QTest::addColumn<QString>("action");
        // Steps back of the end grip, made before the dialog is closed. Saving with none still
        // gives an answer, while cancelling after two gives none.
        QTest::addColumn<int>("steps");
        QTest::addColumn<bool>("saved");
        QTest::newRow("save unchanged") << "save" << 0 << true;
        QTest::newRow("save moved") << "save" << 2 << true;
        QTest::newRow("cancel") << "cancel" << 2 << false;
        QTest::newRow("escape") << "escape" << 0 << false;
    }

    void results() {
        QFETCH(QString, action);
        QFETCH(int, steps);
        QFETCH(bool, saved);
        QWidget window;
        EditorStrings::provide(&window, QStringLiteral("en"));
        auto host = std::make_shared<FakePreviewHost>();
        auto asking = TrimClipDialog::ask(&window, clipOf(clipFields(20000, 4000, 9000)),
                                          noThumbnails(), host);
        // Looked up before the task is run, so ask() must have created the dialog as a child of
        // the window by the time it returns.
        auto* dialog = window.findChild<TrimClipDialog*>();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Trim clip"));
        auto* grip = QAccessible::queryAccessibleInterface(
            dialog->findChild<QWidget*>(QStringLiteral("trim-end")));
        for (int i = 0; i < steps; ++i) {
            grip->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
        }
        // Starts a preview, so each way of closing has one to stop.
        dialog->findChild<QToolButton*>(QStringLiteral("trim-playback"))->click();
        QCOMPARE(host->views.size(), std::size_t(1));

        if (action == QLatin1String("escape")) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            auto* button = dialog->findChild<QPushButton*>(action == QLatin1String("save")
                                                               ? QStringLiteral("_save")
                                                               : QStringLiteral("_cancel"));
            QCOMPARE(button->text(), action == QLatin1String("save") ? QStringLiteral("Save")
                                                                     : QStringLiteral("Cancel"));
            button->click();
        }
        // The task is run after the closing action, and gives an empty optional when the dialog
        // was dismissed.
        const auto answer = runTask(std::move(asking));
        QCOMPARE(answer.has_value(), saved);
        if (saved) {
            QCOMPARE(answer->first, qint64(4000));
            // Two steps give 9000 - 68 = 8932; the start was not touched.
            QCOMPARE(answer->second, qint64(9000 - 34 * steps));
        }
        QCOMPARE(host->views.at(0).channel->calls, (QStringList{"start", "stop"}));
        // The dialog and its view are freed once it closed.
        QTRY_VERIFY_WITH_TIMEOUT(window.findChild<TrimClipDialog*>() == nullptr, 5000);
        // The sink pointer turns null when the frame view's sink is destroyed, so this shows that
        // the view went too.
        QVERIFY(host->views.at(0).sink.isNull());
    }

    void closingDropsLateCalls() {
        Trim trim(clipFields(20000, 2000, 5000));
        trim.play();
        // The reference stays usable after the dialog is gone because the Trim still holds the
        // host.
        auto& channel = trim.host->lastChannel();
        channel.send(QStringLiteral("position"), 700);
        // The dialog is destroyed without being closed first, so the "stop" and the removal of the
        // handler have to come from its destruction.
        trim.dialog.reset();
        QCOMPARE(channel.calls, (QStringList{"start", "stop"}));
        QVERIFY(!channel.hasHandler());
        channel.send(QStringLiteral("failed"));  // no dialog, nothing to do
    }
};

// The application object has to exist before any widget is made. qExec's result, the number of
// failed tests, becomes the exit code.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    TrimDialogTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "trim_dialog_tests.moc"
