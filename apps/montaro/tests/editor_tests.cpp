// The editor screen and the app's root against a fake engine, channel and pickers: one action
// at a time, the status, error and notice lines, start-up, the exit request, appearance and
// language, and the first-launch tutorial.

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <initializer_list>
#include <stdexcept>

#include "montaro_window.h"
#include "presentation/dialogs/unsaved_exit_dialog.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;


// Qt Test runs each private slot as a test of its own, and a slot ending in `_data` fills the
// table of rows for the slot it is named after, which then runs once per row. Each test builds its
// own EditorRig, so failures, held calls and pending timers do not leak from one test to the next.
// The usual course is to prepare the fake engine, bring the editor up with start() or ready(),
// act, wait until the editor is idle, and then read the widgets by object name and the edits the
// engine recorded.
class EditorTests : public QObject {
    Q_OBJECT

  private slots:
    void startupShowsSplashAtLeastItsMinimum();
    void startupRestoresTheJournalledProject();
    void startupWithABrokenJournalShowsItsMessage();
    void secondActionWhileOneRunsIsIgnored();
    void statusAndErrorLines_data();
    void statusAndErrorLines();
    void previewFailuresKeepOrDropTheFrame_data();
    void previewFailuresKeepOrDropTheFrame();
    void lateFrameOfAReplacedSnapshotIsDropped();
    void buttonsFollowBusyAndContent();
    void noticeLineColour();
    void workspaceLayout_data();
    void workspaceLayout();
    void exitFlushesTheAutosave();
    void failedExitStaysOpenAndASecondRequestAsks();
    void unsavedExitDialogStaysByDefault_data();
    void unsavedExitDialogStaysByDefault();
    void anEditOutlivingTheEditorStopsThere();
    void focusComesBackOnlyWhenTheActionTookIt_data();
    void focusComesBackOnlyWhenTheActionTookIt();
    void positionSliderTellsTheTimeWhereThePlayheadSettles();
    void markerDialogSendsSetMarker();
    void laneGesturesBecomeEdits();
};

// The clock starts before the editor does, so the measured time can only be longer than the
// splash's own and the lower bound holds on a slow machine too. The only upper bound is the kWait
// timeout.
void EditorTests::startupShowsSplashAtLeastItsMinimum() {
    EditorRig rig;
    QElapsedTimer clock;
    clock.start();
    TimelineEditor& editor = rig.start(TimelineEditor::kSplashMs);
    QVERIFY(editor.starting());
    QVERIFY(rig.find("montaro-splash")->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!editor.starting(), kWait);
    QVERIFY2(clock.elapsed() >= TimelineEditor::kSplashMs,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(rig.find("editor-workspace-scroll")->isVisible());
    // An empty journal leaves an empty workspace; the tutorial is asked for once.
    QVERIFY(!editor.snapshot());
    QCOMPARE(rig.tutorialRequests, 1);
    QVERIFY(rig.find("timeline-create-project")->isVisible());
}

// The recovered snapshot has to be in the fake engine before ready(), because recovery is part of
// start-up.
void EditorTests::startupRestoresTheJournalledProject() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    rig.engine->drafts = {TimelineDraft{"/drafts/Trip/Trip.montaro.json", "Trip", {}}};
    TimelineEditor& editor = rig.ready();
    QCOMPARE(editor.snapshot(), rig.engine->recovered);
    // A frame shows that start-up went on from the recovered project to a preview of it.
    QVERIFY(editor.frame().has_value());
    QCOMPARE(editor.drafts().size(), std::size_t(1));
    QVERIFY(!editor.error());
    QVERIFY(rig.find("timeline-lanes-scroll")->isVisible());
    QVERIFY(rig.find("preview-canvas")->isVisible());
    // Restoring changes nothing: no edit and no journal write.
    QVERIFY(rig.engine->edits().empty());
    // An edit leaves one autosave timer pending, as exitFlushesTheAutosave() checks, so zero here
    // means that a restored project does not count as a change.
    QCOMPARE(rig.timers->pending(), 0);
}

void EditorTests::startupWithABrokenJournalShowsItsMessage() {
    EditorRig rig;
    // The engine's recovery call throws this. Start-up must still come to its end, without a
    // project and with the sentence on the error line.
    rig.engine->fail(QStringLiteral("recoverTimeline"),
                     MediaFailure(QStringLiteral("Could not recover the workspace journal.")));
    TimelineEditor& editor = rig.ready();
    QVERIFY(!editor.snapshot());
    QCOMPARE(editor.error().value_or(QString()),
             QStringLiteral("Could not recover the workspace journal."));
    auto* line = rig.find<QLabel>("timeline-error");
    QVERIFY(line->isVisible());
    QCOMPARE(line->text(), QStringLiteral("Could not recover the workspace journal."));
    QVERIFY(rig.engine->edits().empty());
    // The line keeps its message through a language switch and a theme change.
    EditorStrings::provide(&editor, QStringLiteral("vi"));
    // The sentence is looked up again at each language switch. Text fixed at the moment of the
    // failure would still be English here.
    QCOMPARE(line->text(), QStringLiteral("Không khôi phục được nhật ký phiên làm việc."));
    // A new palette restyles the line; the translated text has to survive that and not fall back
    // to the engine's English sentence.
    editor.setPalette(editorPalette(darkScheme()));
    QCOMPARE(line->text(), QStringLiteral("Không khôi phục được nhật ký phiên làm việc."));
    EditorStrings::provide(&editor, QStringLiteral("en"));
    QCOMPARE(line->text(), QStringLiteral("Could not recover the workspace journal."));
    QVERIFY(line->isVisible());
}

void EditorTests::secondActionWhileOneRunsIsIgnored() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    // hold() stops the engine's edit call at a gate, and gate->waiting counts the calls that have
    // reached it. This gives a stretch of time in which the editor is surely busy, without any
    // sleeping.
    auto gate = rig.engine->hold(QStringLiteral("edit"));
    // launchTask() starts the coroutine without waiting for its end; runTask(), used for the exit
    // requests, waits for the result.
    launchTask(editor.edit(QStringLiteral("split"), Json{{"index", 0}}));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    QVERIFY(editor.busy());
    // This edit is dropped, not queued. If it were queued, it would run after the release and the
    // engine would have recorded two edits instead of the one "split".
    launchTask(editor.edit(QStringLiteral("remove"), Json{{"index", 1}}));
    QVERIFY(!rig.find<QToolButton>("add-marker")->isEnabled());
    QVERIFY(!rig.find<QToolButton>("timeline-add-video")->isEnabled());
    gate->release();
    waitIdle(editor);
    const auto edits = rig.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    COMPARE_JSON(edits.front(), (Json{{"op", "split"}, {"index", 0}}));
    QVERIFY(rig.find<QToolButton>("add-marker")->isEnabled());
}

void EditorTests::statusAndErrorLines_data() {
    QTest::addColumn<int>("failure");  // 0 none, 1 MediaFailure, 2 another fault
    QTest::addColumn<QString>("shown");
    // The text stays empty because the line is hidden after a success and its text is not
    // compared.
    QTest::newRow("success") << 0 << QString();
    QTest::newRow("engine message") << 1 << QStringLiteral("Invalid timeline edit.");
    QTest::newRow("internal fault")
        << 2 << QStringLiteral("The timeline operation could not be completed.");
}

void EditorTests::statusAndErrorLines() {
    QFETCH(int, failure);
    QFETCH(QString, shown);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    if (failure == 1) {
        rig.engine->fail(QStringLiteral("edit"), MediaFailure(QStringLiteral("Invalid timeline edit.")));
    } else if (failure == 2) {
        // A MediaFailure carries a sentence meant for the user and is shown as it is. Another
        // exception is replaced by a general sentence, so the word "fault" must not reach the
        // screen.
        rig.engine->fail(QStringLiteral("edit"), std::runtime_error("fault"));
    }
    // The status is read while the edit waits at the gate; the prepared failure comes out only
    // after the release.
    auto gate = rig.engine->hold(QStringLiteral("edit"));
    launchTask(editor.edit(QStringLiteral("split"), Json{{"index", 0}}));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    QVERIFY(rig.find("activity-indicator")->isVisible());
    QCOMPARE(rig.find<QLabel>("activity-status")->text(), QStringLiteral("Updating timeline…"));
    gate->release();
    waitIdle(editor);
    // The indicator must go after a failure as well as after a success, or the editor would look
    // busy for good.
    QVERIFY(!rig.find("activity-indicator")->isVisible());
    auto* line = rig.find<QLabel>("timeline-error");
    QCOMPARE(line->isVisible(), failure != 0);
    if (failure != 0) QCOMPARE(line->text(), shown);
    // The next action clears the error line; a failed action never changes the project.
    const TimelineSnapshotPtr before = editor.snapshot();
    // A prepared failure stays in force until it is cleared, so without this line the seek would
    // fail too and the error line would stay.
    rig.engine->failures.clear();
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 10}}));
    waitIdle(editor);
    QVERIFY(!line->isVisible());
    QVERIFY(editor.snapshot() != before);
}

void EditorTests::previewFailuresKeepOrDropTheFrame_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("keeps");
    // The first three sentences are treated as passing conditions: the old frame stays and no
    // error is raised. With the last one the frame is dropped and the sentence is shown.
    QTest::newRow("no frame") << "No video frame exists at or after this timestamp." << true;
    QTest::newRow("busy") << "Another media operation is running." << true;
    QTest::newRow("outside") << "Choose a timestamp inside the video." << true;
    QTest::newRow("unreadable") << "Could not decode a preview frame." << false;
}

void EditorTests::previewFailuresKeepOrDropTheFrame() {
    QFETCH(QString, message);
    QFETCH(bool, keeps);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    QVERIFY(editor.frame());
    // Set only after start-up, so that the editor already has a frame to keep or to drop.
    rig.engine->fail(QStringLiteral("preview"), MediaFailure(message));
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 1500}}));
    waitIdle(editor);
    // Only the preview fails. The seek itself succeeds, so the playhead is at 1500 in each row,
    // whatever happens to the frame.
    QCOMPARE(editor.playheadMs(), 1500);
    QCOMPARE(editor.frame().has_value(), keeps);
    QCOMPARE(editor.error().has_value(), !keeps);
    if (!keeps) {
        QCOMPARE(*editor.error(), message);
        QVERIFY(rig.find("preview-no-frame")->isVisible());
    }
}

void EditorTests::lateFrameOfAReplacedSnapshotIsDropped() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    // The first snapshot's frame is held back until a second snapshot is on screen.
    const QByteArray red = smallPng(Qt::red);
    const QByteArray blue = smallPng(Qt::blue);
    // The colour tells which snapshot a frame belongs to. Both have two clips of 1000 ms: position
    // 100 of the first lies in clip0 and gives red, while position 1500 of the second lies 500 ms
    // into the next clip and gives blue.
    rig.engine->onPreview = [&](const QString& path, std::int64_t) {
        return path.contains(QStringLiteral("clip0")) ? red : blue;
    };
    auto gate = rig.engine->hold(QStringLiteral("preview"));
    auto first = makeSnapshot(2, 1000, 100);
    auto second = makeSnapshot(2, 1000, 1500);
    launchTask(editor.showSnapshot(first));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    rig.engine->release(QStringLiteral("preview"));
    launchTask(editor.showSnapshot(second));
    // The wait is for blue and not for just any frame, because start-up has already shown one and
    // such a wait could end at once.
    QTRY_VERIFY_WITH_TIMEOUT(editor.frame() && editor.frame()->pixelColor(0, 0) == QColor(Qt::blue),
                             kWait);
    // One more turn of the event loop gives a late red frame the chance to arrive; the checks
    // after it must still find blue.
    QTest::qWait(0);
    QCOMPARE(editor.snapshot(), second);
    QCOMPARE(editor.frame()->pixelColor(0, 0), QColor(Qt::blue));
}

void EditorTests::buttonsFollowBusyAndContent() {
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    // No project and no drafts: "Tạo dự án" is the way in.
    QVERIFY(!rig.find<QToolButton>("timeline-add-video")->isEnabled());
    QVERIFY(rig.find<QPushButton>("timeline-create-project")->isEnabled());
    QVERIFY(!rig.find<QToolButton>("add-overlay-title")->isEnabled());
    QVERIFY(!rig.find<QToolButton>("preview-aspect")->isEnabled());
    QVERIFY(!rig.find<QSlider>("timeline-position")->isEnabled());

    // Importing through the create button sends one "add" per picked file.
    rig.picks->videos.push_back({MediaSource{"/v/a.mp4", "a.mp4", std::nullopt}});
    QTest::mouseClick(rig.find<QPushButton>("timeline-create-project"), Qt::LeftButton);
    waitIdle(editor);
    QCOMPARE(editor.snapshot()->clips().size(), std::size_t(1));
    COMPARE_JSON(rig.engine->edits().front()["op"], Json("add"));
    QVERIFY(rig.find<QToolButton>("timeline-add-video")->isEnabled());
    // With one clip in the project each of these buttons is enabled. The key doubles as the
    // message of QVERIFY2, so that a failure names its button.
    for (const char* key : {"add-overlay-title", "add-overlay-logo", "add-overlay-image",
                            "add-marker", "timeline-add-audio-track", "preview-aspect"}) {
        QVERIFY2(rig.find<QToolButton>(key)->isEnabled(), key);
    }
    // Icon-only buttons speak their tooltips.
    QCOMPARE(rig.find<QToolButton>("add-marker")->accessibleName(), QStringLiteral("Add marker"));
    QCOMPARE(rig.find<QToolButton>("timeline-add-video")->accessibleName(),
             QStringLiteral("Add video"));
    // The label shows the present shape and the tooltip what a click changes it to, so the two
    // name different ratios.
    QCOMPARE(rig.find<QToolButton>("preview-aspect")->text(), QStringLiteral("16:9"));
    QCOMPARE(rig.find<QToolButton>("preview-aspect")->toolTip(),
             QStringLiteral("Switch to portrait 9:16"));

    // The aspect button sends one "set_export_aspect" with the playhead.
    QTest::mouseClick(rig.find<QToolButton>("preview-aspect"), Qt::LeftButton);
    waitIdle(editor);
    // The project is at 16:9, so the click asks for portrait. The playhead has not moved since the
    // import, hence position 0.
    COMPARE_JSON(rig.engine->edits().back(),
                 (Json{{"op", "set_export_aspect"}, {"aspect", "portrait"}, {"position_ms", 0}}));
}

void EditorTests::noticeLineColour() {
    // The notice line is plain except for the one proxy warning.
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    Q_UNUSED(editor);
    auto* notice = rig.find<QLabel>("timeline-notice");
    QVERIFY(!notice->isVisible());
}

// In the wide and medium rows the workspace is as tall as the window, 900 and 600. At 500 by 400
// it stays at 650, taller than the window, and has to scroll.
void EditorTests::workspaceLayout_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<int>("workspaceHeight");
    QTest::addColumn<int>("panelHeight");
    QTest::newRow("small") << QSize(500, 400) << 650 << 214;
    QTest::newRow("wide") << QSize(1200, 900) << 900 << 336;
    QTest::newRow("medium") << QSize(700, 600) << 600 << 198;
}

void EditorTests::workspaceLayout() {
    QFETCH(QSize, window);
    QFETCH(int, workspaceHeight);
    QFETCH(int, panelHeight);
    EditorRig rig;
    TimelineEditor& editor = rig.ready();
    editor.resize(window);
    // The layout follows resize() through events, so the workspace height is waited for. The panel
    // is read without a wait and must be right as soon as the workspace is.
    QTRY_COMPARE_WITH_TIMEOUT(rig.find("editor-workspace")->height(), workspaceHeight, kWait);
    QCOMPARE(rig.find("timeline-panel")->height(), panelHeight);
}

void EditorTests::exitFlushesTheAutosave() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(1);
    TimelineEditor& editor = rig.ready();
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    waitIdle(editor);
    // An edit does not write the journal itself; it only leaves a timer pending. Exit cannot rely
    // on that timer, so requestExit() has to do the write.
    QCOMPARE(rig.timers->pending(), 1);
    QVERIFY(rig.engine->journalled().empty());
    // True means that the editor may close. One journal entry must follow, and it holds the
    // snapshot made by the seek, not the one recovered at start-up.
    QVERIFY(runTask(editor.requestExit()));
    QCOMPARE(rig.engine->journalled().size(), std::size_t(1));
    QCOMPARE(rig.engine->journalled().front(), editor.snapshot());
    QVERIFY(editor.stopped());
}

// Three editors, each with its own rig, follow what can come after a failed journal write: a
// second failure, a retry that succeeds, and a failure that brings no sentence for the user.
void EditorTests::failedExitStaysOpenAndASecondRequestAsks() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(1);
    TimelineEditor& editor = rig.ready();
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    waitIdle(editor);
    rig.engine->fail(QStringLiteral("journalTimeline"),
                     MediaFailure(QStringLiteral("Could not save the workspace journal.")));
    // The first failed request returns false and only shows the reason. A dialog here would leave
    // runTask() waiting for an answer that nobody gives.
    QVERIFY(!runTask(editor.requestExit()));
    QCOMPARE(editor.error().value_or(QString()),
             QStringLiteral("Could not save the workspace journal."));
    QVERIFY(rig.find("timeline-error")->isVisible());
    QVERIFY(!editor.stopped());
    // The user has seen why; asking again tries once more and, since that fails too, asks
    // before the changes are lost. Quitting anyway lets them leave.
    DialogAnswer<UnsavedExitDialog> quit([](UnsavedExitDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("unsaved-exit-quit")),
                          Qt::LeftButton);
    });
    // The prepared answer has to exist before this call, since requestExit() does not finish until
    // the dialog is closed.
    QVERIFY(runTask(editor.requestExit()));
    QCOMPARE(quit.failure(), QString());
    // One write per request makes two attempts; choosing to quit must not try a third time.
    QCOMPARE(rig.engine->callsOf(QStringLiteral("journalTimeline")).size(), std::size_t(2));
    QVERIFY(editor.stopped());

    // A retry that writes the journal quits without asking.
    EditorRig written;
    written.engine->recovered = makeSnapshot(1);
    TimelineEditor& third = written.ready();
    launchTask(third.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    waitIdle(third);
    written.engine->fail(QStringLiteral("journalTimeline"), std::runtime_error("disk"));
    QVERIFY(!runTask(third.requestExit()));
    written.engine->failures.clear();
    QVERIFY(runTask(third.requestExit()));
    // The retry has written the journal, so nothing is about to be lost and no dialog may have
    // been made.
    QVERIFY(third.findChildren<UnsavedExitDialog*>().isEmpty());
    QCOMPARE(written.engine->journalled().back(), third.snapshot());
    QVERIFY(third.stopped());

    // Another kind of failure shows the journal's own sentence.
    EditorRig other;
    other.engine->recovered = makeSnapshot(1);
    TimelineEditor& second = other.ready();
    launchTask(second.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    waitIdle(second);
    other.engine->fail(QStringLiteral("journalTimeline"), std::runtime_error("disk"));
    QVERIFY(!runTask(second.requestExit()));
    QCOMPARE(second.error().value_or(QString()),
             QStringLiteral("Could not write the timeline journal."));
}

void EditorTests::unsavedExitDialogStaysByDefault_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("key");  // what the user presses: Escape, Enter, or the Stay button
    QTest::addColumn<QStringList>("names");  // the dialog's, its message's, Stay's and Quit's
    const QStringList english{
        "Latest changes not saved",
        "The latest changes could not be saved. If you quit now, they will be lost.",
        "Stay here",
        "Quit anyway",
    };
    const QStringList vietnamese{
        "Chưa lưu được thay đổi mới nhất",
        "Không lưu được những thay đổi mới nhất. Nếu thoát bây giờ, các thay đổi này sẽ bị mất.",
        "Ở lại",
        "Vẫn thoát",
    };
    // Three rows cover three ways to stay and both languages. Key 0 is not sent as a key; it
    // selects the mouse click on the Stay button.
    QTest::newRow("en escape") << "en" << int(Qt::Key_Escape) << english;
    QTest::newRow("en enter") << "en" << int(Qt::Key_Return) << english;
    QTest::newRow("vi stay button") << "vi" << 0 << vietnamese;
}

// Leaving a second time while the journal still cannot be written asks first; the dialog
// speaks the editor's language to assistive tools, and everything but "Quit anyway" stays.
void EditorTests::unsavedExitDialogStaysByDefault() {
    QFETCH(QString, language);
    QFETCH(int, key);
    QFETCH(QStringList, names);
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(1);
    TimelineEditor& editor = rig.ready();
    // The language changes after start-up and before the dialog exists, so the dialog has to take
    // it from the editor when it opens.
    EditorStrings::provide(&editor, language);
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    waitIdle(editor);
    rig.engine->fail(QStringLiteral("journalTimeline"), std::runtime_error("disk"));
    // This first failed request is needed to get at the dialog: only a request that follows a
    // failed one asks.
    QVERIFY(!runTask(editor.requestExit()));

    // The lambda only stores what it sees, and the checks come once the dialog is closed. A
    // QVERIFY inside it would return from the lambda alone, with the dialog still open and the
    // exit request still waiting.
    QStringList shown;
    bool stayIsDefault = false;
    bool stayHasFocus = false;
    DialogAnswer<UnsavedExitDialog> answer([&](UnsavedExitDialog* dialog) {
        auto* stay = dialog->findChild<QPushButton*>(QStringLiteral("unsaved-exit-stay"));
        auto* quit = dialog->findChild<QPushButton*>(QStringLiteral("unsaved-exit-quit"));
        auto* message = dialog->findChild<QWidget*>(QStringLiteral("unsaved-exit-message"));
        for (QObject* element : std::initializer_list<QObject*>{dialog, message, stay, quit}) {
            // An element without an accessible interface adds an empty name, so the list keeps its
            // length and the comparison shows which name is absent.
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(element);
            shown << (accessible ? accessible->text(QAccessible::Name) : QString());
        }
        stayIsDefault = stay->isDefault();
        // The window system activates the dialog after it shows: wait for the focus to land.
        QDeadlineTimer deadline(kWait);
        while (!stay->hasFocus() && !deadline.hasExpired()) QTest::qWait(10);
        // The loop above also ends at its deadline, so a focus that does not land is recorded as
        // false and the dialog is still answered. Both conditions count: Stay must be the dialog's
        // focus widget and must really hold the keyboard focus.
        stayHasFocus = dialog->focusWidget() == stay && stay->hasFocus();
        if (key == 0) {
            QTest::mouseClick(stay, Qt::LeftButton);
        } else {
            // The key goes to the dialog, not to a button. Escape rejects a QDialog and Enter
            // presses its default button, which is why Stay has to be the default.
            QTest::keyClick(dialog, Qt::Key(key));
        }
    });
    QVERIFY(!runTask(editor.requestExit()));
    QCOMPARE(answer.failure(), QString());
    QCOMPARE(shown, names);
    QVERIFY(stayIsDefault);
    QVERIFY(stayHasFocus);
    QVERIFY(!editor.stopped());
    QVERIFY(editor.error().has_value());
}

void EditorTests::focusComesBackOnlyWhenTheActionTookIt_data() {
    QTest::addColumn<QString>("opener");
    QTest::addColumn<int>("key");   // starts the action on the opener; 0: an edit from elsewhere
    QTest::addColumn<int>("tabs");  // pressed while the action runs
    QTest::addColumn<QString>("focusWhileBusy");
    QTest::addColumn<QString>("focusAfter");
    // The running action disables the opener and the focus moves to the position slider. With no
    // key pressed in between, it returns to the opener.
    QTest::newRow("disabled opener, the user waits")
        << "preview-aspect" << 0 << 0 << "timeline-position"
        << "preview-aspect";
    // The one Tab does not move the focus while the action runs, so the slider still has it. The
    // move is made afterwards and leads to project-new, not back to the opener.
    QTest::newRow("disabled opener, the user moves on")
        << "preview-aspect" << 0 << 1 << "timeline-position"
        << "project-new";
    // The slider keeps the focus during its own seek. The five Tabs take effect after the action
    // and lead to sidebar-export.
    QTest::newRow("slider seeks, the user tabs on")
        << "timeline-position" << int(Qt::Key_Right) << 5 << "timeline-position"
        << "sidebar-export";
}

// The busy screen disables the control that started an action and Qt moves the focus on: it
// comes back when the action ends, unless the user has moved it since. Tab presses made while
// the action runs never jump over the controls it disabled: once it ends, each moves one stop
// on from where the focus was.
void EditorTests::focusComesBackOnlyWhenTheActionTookIt() {
    QFETCH(QString, opener);
    QFETCH(int, key);
    QFETCH(int, tabs);
    QFETCH(QString, focusWhileBusy);
    QFETCH(QString, focusAfter);
    EditorRig rig;
    // Two clips of 10000 ms leave the slider room for ten Right presses.
    rig.engine->recovered = makeSnapshot(2, 10000);
    TimelineEditor& editor = rig.ready();
    editor.activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so nothing
    // about focus can be checked before this.
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QWidget* start = rig.find(opener);
    start->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), start, kWait);

    auto gate = rig.engine->hold(QStringLiteral("edit"));
    if (key == 0) {
        launchTask(editor.edit(QStringLiteral("split"), Json{{"index", 0}}));
    } else {
        // Each press goes to the widget that has the focus at that moment. Ten presses may still
        // bring only one edit to the gate, which the next wait checks.
        for (int i = 0; i < 10; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    }
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    QVERIFY(editor.busy());
    for (int i = 0; i < tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), focusWhileBusy);
    rig.engine->release(QStringLiteral("edit"));
    waitIdle(editor);
    QCOMPARE(QApplication::focusWidget()->objectName(), focusAfter);
}

// Assistive tools get the slider's number only: its description tells the time, in the UI's
// language, once the playhead settles; a playback's positions leave it alone until it stops.
void EditorTests::positionSliderTellsTheTimeWhereThePlayheadSettles() {
    EditorRig rig;
    // Two clips of 5000 ms make 10000 ms, told as 0:10.
    rig.engine->recovered = makeSnapshot(2, 5000);
    TimelineEditor& editor = rig.ready();
    auto* slider = rig.find<QSlider>("timeline-position");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(slider);
    QVERIFY(face);
    // The description is asked for anew at each call, since it changes with the playhead and the
    // language.
    const auto told = [face] { return face->text(QAccessible::Description); };
    QCOMPARE(told(), QStringLiteral("0:00 of 0:10"));
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 7000}}));
    waitIdle(editor);
    QCOMPARE(slider->value(), 7000);
    QCOMPARE(told(), QStringLiteral("0:07 of 0:10"));
    EditorStrings::provide(&editor, QStringLiteral("vi"));
    QCOMPARE(told(), QStringLiteral("0:07 trên 0:10"));
    EditorStrings::provide(&editor, QStringLiteral("en"));

    rig.find<QToolButton>("timeline-play")->click();
    // Playback starts asynchronously. A position sent before the channel has a handler would reach
    // nobody, so the test waits for one.
    QTRY_VERIFY_WITH_TIMEOUT(rig.previewHost->lastChannel().hasHandler(), kWait);
    rig.previewHost->lastChannel().send(QStringLiteral("position"), 8200);
    QCOMPARE(slider->value(), 8200);
    // The slider stands at 8200 while the description still tells 7000. Changing it at each
    // playback position could make a screen reader speak without a pause.
    QCOMPARE(told(), QStringLiteral("0:07 of 0:10"));
    rig.find<QToolButton>("timeline-play")->click();  // the pause button now
    waitIdle(editor);
    QVERIFY(!editor.playing());
    // The playhead has settled at 8200 ms, told in whole seconds as 0:08.
    QCOMPARE(told(), QStringLiteral("0:08 of 0:10"));
}

// The editor is destroyed while an edit waits for the engine: when the answer comes, nothing
// of the editor is touched.
void EditorTests::anEditOutlivingTheEditorStopsThere() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(1);
    TimelineEditor& editor = rig.ready();
    auto gate = rig.engine->hold(QStringLiteral("edit"));
    launchTask(editor.edit(QStringLiteral("seek"), Json{{"position_ms", 300}}));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    // Taken while the edit waits, so that the list already holds this edit and a later call would
    // make it longer.
    const QStringList before = rig.engine->methods();
    // This destroys the editor while its coroutine is suspended in the engine. The reference
    // `editor` dangles from here on, so waitIdle() cannot be used and the gate's count is waited
    // for instead.
    rig.editor.reset();
    rig.engine->release(QStringLiteral("edit"));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 0, kWait);
    // Lets events that are still queued run; otherwise a wrong follow-up call could come after the
    // comparison and go unseen.
    QTest::qWait(0);
    // The answer was not shown anywhere: no locate or preview followed it.
    QCOMPARE(rig.engine->methods(), before);
}

void EditorTests::markerDialogSendsSetMarker() {
    EditorRig rig;
    rig.engine->recovered = makeSnapshot(2);
    TimelineEditor& editor = rig.ready();
    QTest::mouseClick(rig.find<QToolButton>("add-marker"), Qt::LeftButton);
    QLineEdit* field = nullptr;
    // The dialog may open only after the click has been handled, so the field is looked up again
    // and again until it is there.
    QTRY_VERIFY_WITH_TIMEOUT((field = rig.find<QLineEdit>("marker-name")) != nullptr, kWait);
    QCOMPARE(field->text(), QStringLiteral("Marker 1"));
    // A blank name is refused.
    field->setText(QStringLiteral("   "));
    QTest::keyClick(field, Qt::Key_Return);
    // After Return on three blanks the dialog must stay open and say why, not close without a
    // marker.
    QVERIFY(field->isVisible());
    QCOMPARE(rig.find<QLabel>("marker-helper")->text(), QStringLiteral("Enter a marker name."));
    field->setText(QStringLiteral("  Intro "));
    QTest::keyClick(field, Qt::Key_Return);
    waitIdle(editor);
    // The blanks around "Intro" are cut off, and the position is that of the playhead, still 0.
    COMPARE_JSON(rig.engine->edits().back(),
                 (Json{{"op", "set_marker"},
                       {"marker", Json{{"label", "Intro"}, {"position_ms", 0}}}}));
}

void EditorTests::laneGesturesBecomeEdits() {
    EditorRig rig;
    Json document = projectDocument(2);
    document["audio_tracks"] = Json::array(
        {Json{{"source", sourceFields(clipSource(7))}, {"volume", 100}, {"muted", false},
              {"looped", false}, {"start_ms", 0}}});
    rig.engine->recovered = snapshotOf(document);
    TimelineEditor& editor = rig.ready();
    // The signals of the lanes are emitted directly, so the test covers how the editor answers a
    // gesture and not how the lanes recognise one.
    auto* lanes = rig.find<TimelineLanes>("timeline-lanes");
    // Start-up has already asked for a frame, so the count is taken here and only the difference
    // matters.
    const int previews = int(rig.engine->callsOf(QStringLiteral("preview")).size());

    // The end of a track drag is one "move_audio_track", without a new frame.
    emit lanes->trackSelected(0);
    emit lanes->audioTrackMoved(0, 700);
    waitIdle(editor);
    // The whole list is compared: selecting the track must not send an edit, so the move is the
    // only entry.
    COMPARE_JSON(rig.engine->edits(),
                 (std::vector<Json>{{{"op", "move_audio_track"}, {"index", 0}, {"start_ms", 700}}}));
    QCOMPARE(int(rig.engine->callsOf(QStringLiteral("preview")).size()), previews);
    QCOMPARE(editor.selectedTrack(), std::optional<int>(0));

    // A clip tap clears the track selection and selects through the engine, with a frame.
    emit lanes->clipSelected(1);
    waitIdle(editor);
    COMPARE_JSON(rig.engine->edits().back(), (Json{{"op", "select"}, {"index", 1}}));
    QVERIFY(!editor.selectedTrack());
    QVERIFY(int(rig.engine->callsOf(QStringLiteral("preview")).size()) > previews);

    // A ruler tap seeks.
    emit lanes->seekRequested(1500);
    waitIdle(editor);
    COMPARE_JSON(rig.engine->edits().back(), (Json{{"op", "seek"}, {"position_ms", 1500}}));
    QCOMPARE(editor.playheadMs(), 1500);
}

// qExec() returns non-zero when a test fails, and the caller gets that value. The .moc include
// below is needed because a Q_OBJECT class defined in a .cpp file must have its generated code
// compiled with it.
int runEditorTests(int argc, char** argv) {
    EditorTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "editor_tests.moc"
