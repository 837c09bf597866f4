// One user's whole path through the real main window, in this process, with the real engine,
// the real ffmpeg and the real file system; only the file pickers are answered by the test.
// Create a project from two clips, split one, add a title and a transition, add an audio
// track, export and check the MP4, quit; start again and find the project restored from the
// journal; keep it as a draft and open that draft from the panel.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "montaro_window.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/dialogs/timeline_overlay_dialog.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"
#include "private_home.h"
#include "tests/fakes.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// Limit in milliseconds for ordinary waits, also handed to the dialog answerers. The waits poll
// and end as soon as their condition holds, so a high limit costs time only when something fails.
constexpr int kWait = 30000;
// Four times kWait, because the export wait covers a real encode.
constexpr int kRenderWait = 120000;

// "duration" and the stream kinds of a media file, as ffprobe reads them.
struct Probe {
    // Stays -1 when ffprobe fails or prints no duration. The export check then fails by itself: -1
    // is 4001 ms away from the expected 4000, far beyond its tolerance of 50.
    std::int64_t durationMs = -1;
    QStringList streams;
};

// Runs ffprobe to its end and reads its key=value lines. A timeout or a non-zero exit gives the
// untouched default Probe, so callers test the fields and need no separate error path.
Probe probe(const QString& path) {
    QProcess process;
    // The child gets an empty standard input, so it can't read from or wait on the terminal of the
    // test run.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                   QStringLiteral("format=duration:stream=codec_type"), QStringLiteral("-of"),
                   QStringLiteral("default=noprint_wrappers=1"), path});
    Probe result;
    // waitForFinished is also false when the program could not be started, so a missing ffprobe
    // ends here too.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return result;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n')) {
        // 11 is the length of "codec_type=". There is one such line per stream, so a film with
        // sound adds both "video" and "audio".
        if (line.startsWith(QLatin1String("codec_type="))) result.streams << line.mid(11);
        // 9 is the length of "duration=". The value is in seconds and is rounded to the nearest
        // millisecond: "4.0236" becomes 4023.6 + 0.5, cut to 4024.
        if (line.startsWith(QLatin1String("duration="))) {
            // QString reads numbers in the C locale's form.
            result.durationMs = std::int64_t(line.mid(9).toDouble() * 1000 + 0.5);
        }
    }
    return result;
}

// Searches all descendants by object name and type. The result is null when either doesn't match,
// so a renamed widget shows up here first.
template <typename T = QWidget>
T* find(QWidget* root, const QString& key) {
    return root->findChild<T*>(key);
}

}  // namespace

class WholePathTests : public QObject {
    Q_OBJECT

    PrivateHome _home;
    // Shared by the test and both windows it starts. An answer has to be in picks before the click
    // that opens its picker.
    std::shared_ptr<FakePanels> _panels = std::make_shared<FakePanels>();

    // Both starts use the same _home, which is how the second window can find the journal the
    // first one wrote.
    std::unique_ptr<MontaroWindow> startApp() {
        return _home.startWindow(_panels, QStringLiteral("en-US"));
    }

    // Runs the event loop until the editor is neither starting nor busy; false means the time ran
    // out. It returns at once if the editor is idle already, so steps after a click first wait for
    // their visible result and then call this.
    static bool settled(MontaroWindow& window, int timeout = kWait) {
        return QTest::qWaitFor(
            [&] { return !window.editor()->starting() && !window.editor()->busy(); }, timeout);
    }

  private slots:
    // Qt Test runs this once before the test slot and skips that slot if a check here fails.
    void initTestCase() {
        QVERIFY(_home.setUp());
        // Two clips of 2 s each, both with a tone, so the project lasts 4000 ms and the export has
        // sound from the clips as well.
        for (const QString& name : {QStringLiteral("beach.mp4"), QStringLiteral("city.mp4")}) {
            QVERIFY(PrivateHome::makeMedia(
                {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("testsrc=size=320x180:rate=25:duration=2"), QStringLiteral("-f"),
                 QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("sine=frequency=440:duration=2"), QStringLiteral("-c:v"),
                 QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                 QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-shortest"),
                 _home.media(name)}));
        }
        // 3 s of sound without a picture, shorter than the 4 s of video, so the track can't
        // lengthen the project.
        QVERIFY(PrivateHome::makeMedia(
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=220:duration=3"), QStringLiteral("-c:a"),
             QStringLiteral("aac"), _home.media(QStringLiteral("song.m4a"))}));
        QDir().mkpath(_home.media(QStringLiteral("out")));
    }

    void wholePath() {
        QElapsedTimer clock;
        clock.start();
        auto window = startApp();
        QVERIFY(settled(*window));
        TimelineEditor* editor = window->editor();
        // With an empty home there is nothing to recover, so the editor starts with no snapshot at
        // all rather than an empty one.
        QVERIFY(!editor->snapshot());
        // The start-up's recovery loaded the engine: point it at the helpers.
        QVERIFY(_home.pointEngineAtHelpers());

        // Create the project from two clips.
        _panels->picks.push_back(
            {_home.media(QStringLiteral("beach.mp4")), _home.media(QStringLiteral("city.mp4"))});
        // One pick holds both files, so this single click has to add two clips.
        QTest::mouseClick(find<QPushButton>(editor, QStringLiteral("timeline-create-project")),
                          Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(editor->snapshot() && editor->snapshot()->clips().size() == 2,
                                  qPrintable(editor->error().value_or(QString())), kWait);
        QVERIFY(settled(*window));
        QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));

        // Split the first clip at 1 s.
        launchTask(editor->edit(QStringLiteral("seek"), Json{{"position_ms", 1000}}));
        // The seek has to be finished before the menu is read, because "Split here" takes no
        // position and works at the playhead.
        QVERIFY(settled(*window));
        bool split = false;
        // The menu's items are built and run directly, without showing a menu. Index 0 is the
        // first clip.
        for (const auto& item : editor->prepareMenu(TimelineEditor::MenuElement::clip, 0)) {
            if (item.key == QLatin1String("Split here") && item.enabled) {
                launchTask(item.action());
                split = true;
            }
        }
        // Without this check a missing or disabled item would show up only as a timeout of the
        // next wait.
        QVERIFY(split);
        QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot()->clips().size() == 3, kWait);
        QVERIFY(settled(*window));

        // A title over the video.
        {
            // The answerer must exist before the click that opens the dialog, and must live until
            // failure() is empty; hence the block around the click and the wait.
            DialogAnswer<TimelineOverlayDialog> title([](TimelineOverlayDialog* dialog) {
                find<QPlainTextEdit>(dialog, QStringLiteral("overlay-label"))
                    ->setPlainText(QStringLiteral("Summer trip"));
                QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("overlay-apply")),
                                  Qt::LeftButton);
            }, kWait);
            QTest::mouseClick(find<QToolButton>(editor, QStringLiteral("add-overlay-title")),
                              Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(title.failure().isEmpty(), kWait);
        }
        QTRY_COMPARE_WITH_TIMEOUT(editor->snapshot()->overlays().size(), std::size_t(1), kWait);
        QCOMPARE(editor->snapshot()->overlays().front().label(), QStringLiteral("Summer trip"));
        QVERIFY(settled(*window));

        // A transition at the first boundary, from its menu.
        {
            DialogAnswer<QMenu> menu([](QMenu* shown) {
                for (QAction* action : shown->actions()) {
                    if (action->data().toString() == QLatin1String("fade_black")) action->trigger();
                }
                // Triggering an action from code doesn't close the menu, so it is hidden by hand.
                shown->hide();
            }, kWait);
            auto* lanes = find<TimelineLanes>(editor, QStringLiteral("timeline-lanes"));
            // Sending the lanes' own signal asks for the menu of boundary 0 without having to know
            // where that boundary is drawn.
            emit lanes->transitionMenuRequested(0, lanes->mapToGlobal(QPoint(10, 10)));
            QTRY_VERIFY_WITH_TIMEOUT(menu.failure().isEmpty(), kWait);
        }
        // A transition is kept on the clip before its boundary, so boundary 0 shows up as the
        // first clip's transitionOut.
        QTRY_COMPARE_WITH_TIMEOUT(editor->snapshot()->clips().front().transitionOut(),
                                  std::optional<QString>(QStringLiteral("fade_black")), kWait);
        QVERIFY(settled(*window));

        // An audio track.
        _panels->picks.push_back({_home.media(QStringLiteral("song.m4a"))});
        QTest::mouseClick(find<QToolButton>(editor, QStringLiteral("timeline-add-audio-track")),
                          Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(editor->snapshot()->audioTracks().size(), std::size_t(1), kWait);
        QVERIFY(settled(*window));
        QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));
        const std::int64_t duration = editor->snapshot()->durationMs();
        // 1000 + 1000 + 2000 ms: neither the split, the title, the fade nor the 3 s song changes
        // the length.
        QCOMPARE(duration, 4000);

        // Export it.
        const QString out = _home.media(QStringLiteral("out"));
        // Answers the folder picker, which comes after the options dialog but has to be queued
        // before the export starts.
        _panels->picks.push_back({out});
        {
            DialogAnswer<ExportOptionsDialog> options([](ExportOptionsDialog* dialog) {
                auto* name = find<QLineEdit>(dialog, QStringLiteral("_exportName"));
                name->setText(QStringLiteral("Summer"));
                QTest::keyClick(name, Qt::Key_Return);
            }, kWait);
            QTest::mouseClick(find<QPushButton>(editor, QStringLiteral("sidebar-export")),
                              Qt::LeftButton);
            QTRY_VERIFY2_WITH_TIMEOUT(
                options.failure().isEmpty(),
                qPrintable(options.failure() + QStringLiteral("; ") + editor->error().value_or("")),
                kWait);
        }
        // exportProgress is empty until an export reports, so it is tested before done is read.
        QTRY_VERIFY_WITH_TIMEOUT(editor->exportProgress() && editor->exportProgress()->done,
                                 kRenderWait);
        QCOMPARE(editor->exportProgress()->message.value_or(QString()),
                 QStringLiteral("Export complete"));
        QCOMPARE(editor->exportProgress()->percent, 100);
        auto* dialog = editor->findChild<QDialog*>(QStringLiteral("export-progress-dialog"));
        QVERIFY(dialog);
        QTest::mouseClick(find<QPushButton>(dialog, QStringLiteral("close-export-progress")),
                          Qt::LeftButton);
        const QString exported = out + QStringLiteral("/Summer.mp4");
        QVERIFY2(QFile::exists(exported), qPrintable(QDir(out).entryList().join(',')));
        const Probe probed = probe(exported);
        // Encoded streams end on whole frames, so the file may differ a little from the project:
        // 3950 to 4050 ms passes.
        QVERIFY2(std::abs(probed.durationMs - duration) <= 50,
                 qPrintable(QString::number(probed.durationMs)));
        QVERIFY(probed.streams.contains(QStringLiteral("video")));
        QVERIFY(probed.streams.contains(QStringLiteral("audio")));
        QVERIFY(settled(*window));
        // Taken once the editor is idle, so no later change can make this text differ from what
        // the journal holds.
        const QString journalled = editor->snapshot()->json();

        // Quit: the autosave is flushed before the window goes.
        window->close();
        // Closing isn't immediate: the window stays visible while the flush runs, so the event
        // loop must keep turning.
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), kWait);
        // The first window is destroyed before the second starts, so two never work on the same
        // home at once.
        window.reset();

        // Start again: the project comes back from the journal.
        window = startApp();
        QVERIFY(settled(*window));
        // The old pointer died with the first window.
        editor = window->editor();
        QVERIFY(editor->snapshot());
        // Compares the whole serialised text, so a field lost or altered on the way through the
        // journal fails here even if the counts below agree.
        QCOMPARE(editor->snapshot()->json(), journalled);
        QCOMPARE(editor->snapshot()->clips().size(), std::size_t(3));
        QCOMPARE(editor->snapshot()->overlays().size(), std::size_t(1));
        QCOMPARE(editor->snapshot()->audioTracks().size(), std::size_t(1));
        QVERIFY(_home.pointEngineAtHelpers());

        // Keep it as a draft while starting a new project, then open the draft from the panel.
        {
            DialogAnswer<QDialog> keep([](QDialog* shown) {
                if (shown->objectName() != QLatin1String("draft-switch-dialog")) return;
                find<QLineEdit>(shown, QStringLiteral("draft-name"))->setText(QStringLiteral("Trip"));
                QTest::mouseClick(find<QPushButton>(shown, QStringLiteral("draft-switch-save")),
                                  Qt::LeftButton);
            }, kWait);
            QTest::mouseClick(find<QPushButton>(editor, QStringLiteral("project-new")),
                              Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(keep.failure().isEmpty(), kWait);
        }
        // A new project is a snapshot without clips, unlike the first start, where there was no
        // snapshot.
        QTRY_VERIFY_WITH_TIMEOUT(!editor->busy() && editor->snapshot() &&
                                     editor->snapshot()->clips().empty(),
                                 kWait);
        QTRY_COMPARE_WITH_TIMEOUT(editor->drafts().size(), std::size_t(1), kWait);
        // A copy, because the editor's list may change while the draft is opened and the path is
        // needed again at the end.
        const TimelineDraft draft = editor->drafts().front();
        QCOMPARE(draft.name, QStringLiteral("Trip"));
        {
            DialogAnswer<QMenu> menu([](QMenu* shown) {
                for (QAction* action : shown->actions()) {
                    if (action->text() == QLatin1String("Continue editing")) action->trigger();
                }
                shown->hide();
            }, kWait);
            // The draft's cell in the panel has the draft's path as its object name.
            QWidget* cell = find(editor, draft.path);
            QVERIFY(cell);
            QTest::mouseClick(cell, Qt::RightButton, {}, cell->rect().center());
            QTRY_VERIFY_WITH_TIMEOUT(menu.failure().isEmpty(), kWait);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!editor->busy() && editor->snapshot() &&
                                     editor->snapshot()->clips().size() == 3,
                                 kWait);
        QCOMPARE(editor->snapshot()->overlays().size(), std::size_t(1));
        QCOMPARE(editor->snapshot()->audioTracks().size(), std::size_t(1));
        QCOMPARE(editor->currentDraft().value_or(TimelineDraft{}).path, draft.path);
        QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));

        window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), kWait);
        qInfo("whole path in %lld ms", static_cast<long long>(clock.elapsed()));
    }
};

// The editor consists of widgets, so this main must create a full QApplication.
QTEST_MAIN(WholePathTests)
#include "whole_path_tests.moc"
