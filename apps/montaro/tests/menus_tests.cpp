// The timeline's context menus, the transition menu and the trim flow against the fake engine,
// pickers and preview host: every menu's items with their enabled rules, the edit each command
// sends and whether it asks for a new preview frame, and the popups themselves.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QWidgetAction>

#include "presentation/dialogs/audio_volume_dialog.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/preview/transition_example.h"
#include "presentation/dialogs/trim_clip_dialog.h"
#include "presentation/widgets/editor_theme.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

using MenuElement = TimelineEditor::MenuElement;
using MenuItem = TimelineEditor::MenuItem;

namespace {

Json sourceOf(int index) {
    return sourceFields(clipSource(index));
}

// The end and the look are the same for each logo, so start_ms is what tells two of them apart in
// an edit.
Json logo(std::int64_t startMs) {
    return Json{{"kind", "logo"},  {"label", "Logo"}, {"start_ms", startMs},
                {"end_ms", 2900},  {"x", 50},         {"y", 50},
                {"width", 20},     {"png", smallPng().toBase64().toStdString()}};
}

// Three clips of 1000 ms with the cursor in the second: clip 0 plain, clip 1 muted with audio
// of its own, clip 2 with its sound detached (attached audio without a source); two audio
// tracks (the first looped), one marker and four logos.
Json menuProject(std::int64_t cursorMs = 1500) {
    // Each clip gets its own state so that each clip menu shows other labels and enabled rules.
    // The default cursor of 1500 lies in clip 1, 500 ms from both of its ends, so only that clip
    // can be split.
    Json document = projectDocument(3, 1000, cursorMs);
    Json& clips = document["clips"];
    // The transition menu's test expects this kind as its active row.
    clips[0]["transition_out"] = "fade_white";
    clips[1]["muted"] = true;
    clips[1]["audio"] = Json{{"source", sourceOf(8)}, {"volume", 80}, {"muted", false}};
    // With no source key, this audio stands for the clip's own detached sound, which is why the
    // menu of clip 2 has both "Mute video" and "Detach audio" disabled.
    clips[2]["audio"] = Json{{"volume", 100}, {"muted", false}, {"offset_ms", 0}};
    document["audio_tracks"] = Json::array();
    // Track 0 is looped and track 1 is not, so their menus offer "Disable loop" and "Loop for full
    // video" in turn.
    for (const bool looped : {true, false}) {
        document["audio_tracks"].push_back(Json{{"source", sourceOf(9)},
                                                {"volume", 70},
                                                {"muted", false},
                                                {"looped", looped},
                                                {"start_ms", 0}});
    }
    document["markers"] = Json::array({Json{{"position_ms", 500}, {"label", "Intro"}}});
    document["overlays"] = Json::array();
    // The starts are 0, 100, 200 and 300 ms, so a start of index * 100 shows which overlay an edit
    // carries.
    for (int i = 0; i < 4; ++i) document["overlays"].push_back(logo(i * 100));
    return document;
}

// "Label" enabled, "!Label" disabled, "Label*" destructive, "-" a divider.
QString describe(const std::vector<MenuItem>& items) {
    QStringList parts;
    for (const MenuItem& item : items) {
        // A divider is an item with an empty key, so it is handled before its enabled and
        // destructive flags are looked at.
        if (item.key.isEmpty()) {
            parts << QStringLiteral("-");
            continue;
        }
        parts << (item.enabled ? QString() : QStringLiteral("!")) + item.key +
                     (item.destructive ? QStringLiteral("*") : QString());
    }
    return parts.join(QLatin1Char('|'));
}

// Finds an item by its label key. The pointer points into the given vector, so the caller must
// keep that vector alive and unchanged while it uses the item; null means that no item has the
// key.
const MenuItem* itemOf(const std::vector<MenuItem>& items, const QString& key) {
    for (const MenuItem& item : items) {
        if (item.key == key) return &item;
    }
    return nullptr;
}

// Counts the calls of one engine method from position `from` in the call log. Tests take the log's
// size just before a command and pass it here, so calls made while the editor started up don't
// count.
int countOf(const EditorRig& rig, const char* method, std::size_t from) {
    int count = 0;
    for (std::size_t i = from; i < rig.engine->calls.size(); ++i) {
        count += rig.engine->calls[i].method == QLatin1String(method);
    }
    return count;
}

// Collects the arguments of the "edit" calls made from position `from` on, in the order they were
// sent. Comparing the whole array therefore also catches an extra edit, a missing one or a changed
// order.
Json editsSince(const EditorRig& rig, std::size_t from) {
    Json edits = Json::array();
    for (std::size_t i = from; i < rig.engine->calls.size(); ++i) {
        if (rig.engine->calls[i].method == QLatin1String("edit")) {
            edits.push_back(rig.engine->calls[i].arguments);
        }
    }
    return edits;
}

// Sends a press and a release straight to the widget at its centre. sendEvent delivers both before
// it returns, so the widget has handled the click when this function ends.
void click(QWidget* widget) {
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF global = widget->mapToGlobal(local);
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // In Qt the buttons held during a release no longer include the one being released, hence
        // NoButton for the second event.
        QMouseEvent event(type, local, global, Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &event);
    }
}

// The popup menu that is open now, waiting for it to appear.
QMenu* openMenu() {
    // Stays null when no popup appears within kWait, so callers check the result before they use
    // it. The event loop runs during the wait, which lets a menu that opens from a queued step
    // come up.
    QMenu* menu = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; },
        kWait);
    Q_UNUSED(shown);
    return menu;
}

// The menu's rows: their data (a label key or a transition kind) in order.
QStringList rowsOf(QMenu* menu) {
    QStringList rows;
    for (QAction* action : menu->actions()) {
        // Dividers are left out but disabled rows are kept, so the expected lists name each row
        // whatever its state.
        if (!action->isSeparator()) rows << action->data().toString();
    }
    return rows;
}

// Chooses a row of an open menu the way a click does.
bool choose(QMenu* menu, const QString& data) {
    for (QAction* action : menu->actions()) {
        auto* row = qobject_cast<QWidgetAction*>(action);
        // Dividers and rows without a widget of their own are passed over, since the click has to
        // land on the row's widget.
        if (row == nullptr || action->data().toString() != data) continue;
        click(row->defaultWidget());
        // True says only that the click was delivered. A disabled row also gives true, and the
        // caller has to check what the click did.
        return true;
    }
    return false;
}

// Answers the dialog that a command opens, as scripted by `how`: "volume N", "marker NAME",
// "overlay", "trim cancel", "trim keep" or "trim later" (the start one step later).
std::unique_ptr<DialogAnswer<QDialog>> answer(const QString& how) {
    // No script means no dialog is expected, and callers test for null before they ask for a
    // failure.
    if (how.isEmpty()) return nullptr;
    // The text before the first space picks the dialog and the rest is its value: "volume 150"
    // gives "volume" and "150", while "overlay" leaves the value empty.
    const QString word = how.section(QLatin1Char(' '), 0, 0);
    const QString value = how.section(QLatin1Char(' '), 1);
    // The words are captured by value because the function runs when the dialog opens, after
    // answer() has returned. QVERIFY and QCOMPARE in here leave only this function, so the tests
    // look at failure() afterwards.
    return std::make_unique<DialogAnswer<QDialog>>([word, value](QDialog* dialog) {
        if (word == QLatin1String("volume")) {
            QVERIFY(qobject_cast<AudioVolumeDialog*>(dialog));
            auto* slider = dialog->findChild<QSlider*>(QStringLiteral("audio-menu-volume"));
            slider->setValue(value.toInt());
            // The slider sets the value and Return in the number field confirms the dialog, so the
            // row also needs the two controls to stay in step.
            QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("audio-volume-input")),
                            Qt::Key_Return);
        } else if (word == QLatin1String("marker")) {
            QCOMPARE(dialog->objectName(), QStringLiteral("marker-dialog"));
            dialog->findChild<QLineEdit*>(QStringLiteral("marker-name"))->setText(value);
            dialog->findChild<QPushButton*>(QStringLiteral("marker-apply"))->click();
        } else if (word == QLatin1String("overlay")) {
            QCOMPARE(dialog->objectName(), QStringLiteral("overlay-dialog"));
            dialog->findChild<QPushButton*>(QStringLiteral("overlay-apply"))->click();
        } else {
            QVERIFY(qobject_cast<TrimClipDialog*>(dialog));
            if (value == QLatin1String("later")) {
                // The start grip is moved through its accessible increase action, which is one
                // exact step and needs no pixel positions. From 0 this step gives the in_ms of 34
                // that the "trim later start" row expects.
                QAccessibleInterface* grip = QAccessible::queryAccessibleInterface(
                    dialog->findChild<QWidget*>(QStringLiteral("trim-start")));
                QAccessibleActionInterface* actions = grip->actionInterface();
                actions->doAction(QAccessibleActionInterface::increaseAction());
            }
            // "keep" and "later" both press save; only "cancel" presses the other button. "keep"
            // thus covers saving a range that nobody changed.
            const char* button = value == QLatin1String("cancel") ? "_cancel" : "_save";
            dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        }
    });
}

}  // namespace

// Qt Test calls the private slots and runs a function once for each row that its _data partner
// adds. Each test function builds its own EditorRig, so no project, selection or call log carries
// over from one row to the next.
class MenusTests : public QObject {
    Q_OBJECT

  private slots:
    void menuCommands_data();
    void menuCommands();
    void splitNeedsRoomOnBothSides_data();
    void splitNeedsRoomOnBothSides();
    void removingAnOverlayKeepsTheSelectedOne();
    void popupRunsTheChosenItemOnlyOnTheSameProject_data();
    void popupRunsTheChosenItemOnlyOnTheSameProject();
    void transitionMenuShowsTheKindsWithTheBoundaryFrames();
    void commandsOutlivingTheEditorStopThere_data();
    void commandsOutlivingTheEditorStopThere();
    void draftMenuLooksLikeTheEditorsMenus();
};

// One row per command: the element and index whose menu is prepared, the full menu in describe()'s
// notation, the item to run, the script for answer(), the edits expected and whether a new preview
// frame is asked for. A new menu item has to be added to the item strings as well as getting a
// row.
void MenusTests::menuCommands_data() {
    QTest::addColumn<int>("elementNumber");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QByteArray>("edits");  // JSON array of the edits sent, keys in order
    QTest::addColumn<bool>("preview");

    // Clip 0 comes first, so it can't move left, and it plays from 0 to 1000, so the cursor at
    // 1500 is outside it and split is disabled.
    const QString plain = QStringLiteral(
        "Trim|!Split here|!Move left|Move right|-|Mute video|Detach audio|Add audio file|-|"
        "Relink|Remove clip*");
    // The clip has neighbours on both sides and the cursor inside it, so both moves and split are
    // enabled. Its own audio file turns "Add" into "Replace" and disables detaching.
    const QString mutedWithAudio = QStringLiteral(
        "Trim|Split here|Move left|Move right|-|Unmute video|!Detach audio|Replace audio file|-|"
        "Relink|Remove clip*");
    // The last clip can't move right. Its attached audio has no source, yet the label is still
    // "Replace audio file".
    const QString detached = QStringLiteral(
        "Trim|!Split here|Move left|!Move right|-|!Mute video|!Detach audio|Replace audio file|-|"
        "Relink|Remove clip*");
    // Also the menu of audio track 1, which isn't looped, so the track rows below use the same
    // string.
    const QString clipAudio = QStringLiteral("Loop for full video|Adjust volume|-|Delete audio*");
    const QString loopedTrack = QStringLiteral("Disable loop|Adjust volume|-|Delete audio*");
    const QString marker = QStringLiteral("Rename marker|Remove marker*");
    const QString overlay = QStringLiteral("Edit overlay|Remove overlay*");
    // An empty array is a real expectation: the command must send no edit at all.
    const QByteArray none = "[]";
    // The return type is spelled out because plain deduction would drop the reference, and
    // QTestData can't be copied.
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // The column holds an int, so each element is cast here and cast back in menuCommands().
    const int clip = int(MenuElement::clip);

    row("clip 0 move right") << clip << 0 << plain << "Move right" << ""
                             << QByteArray(R"([{"op":"move","index":0,"target":1}])") << true;
    row("clip 0 mute") << clip << 0 << plain << "Mute video" << ""
                       << QByteArray(R"([{"op":"mute","index":0,"muted":true}])") << false;
    row("clip 0 detach") << clip << 0 << plain << "Detach audio" << ""
                         << QByteArray(R"([{"op":"detach","index":0}])") << false;
    // The source is clipSource(5), the file that the audio picker is set to return.
    row("clip 0 add audio") << clip << 0 << plain << "Add audio file" << ""
                            << QByteArray(R"([{"op":"set_audio","index":0,"source":)"
                                          R"({"path":"/media/clip5.mp4","name":"clip5.mp4",)"
                                          R"("bookmark":null}}])")
                            << false;
    row("clip 0 remove") << clip << 0 << plain << "Remove clip" << ""
                         << QByteArray(R"([{"op":"remove","index":0}])") << true;
    // Cancelling and saving an unchanged range both end without an edit, so neither may ask for a
    // new frame beyond the dialog's own.
    row("clip 0 trim cancelled") << clip << 0 << plain << "Trim" << "trim cancel" << none << false;
    row("clip 0 trim unchanged") << clip << 0 << plain << "Trim" << "trim keep" << none << false;
    row("clip 0 trim later start")
        << clip << 0 << plain << "Trim" << "trim later"
        << QByteArray(R"([{"op":"trim","index":0,"in_ms":34,"out_ms":1000}])") << true;
    // The edit names only the clip. The split position isn't part of it.
    row("clip 1 split") << clip << 1 << mutedWithAudio << "Split here" << ""
                        << QByteArray(R"([{"op":"split","index":1}])") << true;
    row("clip 1 move left") << clip << 1 << mutedWithAudio << "Move left" << ""
                            << QByteArray(R"([{"op":"move","index":1,"target":0}])") << true;
    row("clip 1 unmute") << clip << 1 << mutedWithAudio << "Unmute video" << ""
                         << QByteArray(R"([{"op":"mute","index":1,"muted":false}])") << false;
    // The source is clipSource(6) from the video picker, and a relink also sends the length and
    // the proxy flag along with it.
    row("clip 1 relink") << clip << 1 << mutedWithAudio << "Relink" << ""
                         << QByteArray(R"([{"op":"relink","index":1,"source":)"
                                       R"({"path":"/media/clip6.mp4","name":"clip6.mp4",)"
                                       R"("bookmark":null},"length_ms":5000,)"
                                       R"("proxy_required":false}])")
                         << true;
    row("clip 2 replace audio") << clip << 2 << detached << "Replace audio file" << ""
                                << QByteArray(R"([{"op":"set_audio","index":2,"source":)"
                                              R"({"path":"/media/clip5.mp4","name":"clip5.mp4",)"
                                              R"("bookmark":null}}])")
                                << false;
    row("clip audio loop") << int(MenuElement::clipAudio) << 1 << clipAudio << "Loop for full video"
                           << "" << QByteArray(R"([{"op":"loop_clip_audio","index":1}])") << false;
    row("clip audio volume") << int(MenuElement::clipAudio) << 1 << clipAudio << "Adjust volume"
                             << "volume 150"
                             << QByteArray(R"([{"op":"audio_volume","index":1,"volume":150}])")
                             << true;
    row("clip audio delete") << int(MenuElement::clipAudio) << 1 << clipAudio << "Delete audio"
                             << ""
                             << QByteArray(R"([{"op":"remove_audio","index":1}])") << false;
    // A track's loop edit sends the state wanted, false for the looped track 0 and true for track
    // 1, while the clip audio's loop edit above carries no flag.
    row("track 0 unloop") << int(MenuElement::track) << 0 << loopedTrack << "Disable loop" << ""
                          << QByteArray(R"([{"op":"audio_track_loop","index":0,"looped":false}])")
                          << false;
    row("track 1 loop") << int(MenuElement::track) << 1 << clipAudio << "Loop for full video" << ""
                        << QByteArray(R"([{"op":"audio_track_loop","index":1,"looped":true}])")
                        << false;
    // The volume of 250 has to pass through the slider unclamped, so the range of the track dialog
    // must reach at least that far.
    row("track 1 volume")
        << int(MenuElement::track) << 1 << clipAudio << "Adjust volume" << "volume 250"
        << QByteArray(R"([{"op":"audio_track_volume","index":1,"volume":250}])") << true;
    row("track 0 delete") << int(MenuElement::track) << 0 << loopedTrack << "Delete audio" << ""
                          << QByteArray(R"([{"op":"remove_audio_track","index":0}])") << false;
    // Renaming sends the whole marker, so the position of 500 from the project must come back
    // unchanged beside the new label.
    row("marker rename") << int(MenuElement::marker) << 0 << marker << "Rename marker"
                         << "marker Opening"
                         << QByteArray(R"([{"op":"set_marker","index":0,"marker":)"
                                       R"({"label":"Opening","position_ms":500}}])")
                         << false;
    row("marker remove") << int(MenuElement::marker) << 0 << marker << "Remove marker" << ""
                         << QByteArray(R"([{"op":"remove_marker","index":0}])") << false;
    // "overlay" isn't JSON. It tells menuCommands() to check the chosen fields of the edit instead
    // of comparing all of it.
    row("overlay edit") << int(MenuElement::overlay) << 1 << overlay << "Edit overlay" << "overlay"
                        << QByteArray("overlay") << false;
    row("overlay remove") << int(MenuElement::overlay) << 1 << overlay << "Remove overlay" << ""
                          << QByteArray(R"([{"op":"remove_overlay","index":1}])") << false;
}

// Prepares the menu without a popup, runs the chosen item's action to its end and then reads the
// engine's call log to see which edits and frame requests came out of it.
void MenusTests::menuCommands() {
    QFETCH(int, elementNumber);
    const auto element = MenuElement(elementNumber);
    QFETCH(int, index);
    QFETCH(QString, items);
    QFETCH(QString, choice);
    QFETCH(QString, dialog);
    QFETCH(QByteArray, edits);
    QFETCH(bool, preview);

    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    // The two pickers return different files, so the path in an edit shows which picker the
    // command used.
    rig.picks->audio = {clipSource(5)};
    rig.picks->video = {clipSource(6)};
    TimelineEditor& editor = rig.ready();

    const std::vector<MenuItem> menu = editor.prepareMenu(element, index);
    QCOMPARE(describe(menu), items);
    // Preparing a menu also selects what it was opened on. Clip and clip audio both select the
    // clip and leave no track selected.
    if (element == MenuElement::clip || element == MenuElement::clipAudio) {
        QCOMPARE(editor.selectedClip(), index);
        QVERIFY(!editor.selectedTrack());
    } else if (element == MenuElement::track) {
        QCOMPARE(editor.selectedTrack(), std::optional<int>(index));
    }

    const MenuItem* item = itemOf(menu, choice);
    // The row's choice has to be enabled, since running the action directly would not go through
    // the check that a menu row makes.
    QVERIFY(item && item->enabled);
    // Taken after prepareMenu(), so that only calls made by the command itself are compared.
    const std::size_t before = rig.engine->calls.size();
    // Must exist before the action runs, because the dialog opens and is answered during
    // runTask().
    const auto answering = answer(dialog);
    runTask(item->action());
    // The edit may be followed by more work, such as the new preview frame, so the log is read
    // only once the editor is idle.
    waitIdle(editor);
    if (answering) QVERIFY2(answering->failure().isEmpty(), qPrintable(answering->failure()));
    QVERIFY2(!editor.error(), qPrintable(editor.error().value_or(QString())));

    const Json sent = editsSince(rig, before);
    if (edits == "overlay") {
        // The dialog's own map (tested with the dialog) goes out whole for the overlay edited.
        QCOMPARE(sent.size(), std::size_t(1));
        COMPARE_JSON(sent[0].at("op"), Json("set_overlay"));
        COMPARE_JSON(sent[0].at("index"), Json(1));
        // Overlay 1 starts at 1 * 100 ms, which shows that the dialog was opened on the right
        // logo.
        QCOMPARE(sent[0].at("overlay").at("start_ms").get<int>(), 100);
        // The edit holds op, index and overlay and nothing else.
        QCOMPARE(sent[0].size(), std::size_t(3));
    } else {
        COMPARE_JSON(sent, Json::parse(edits.toStdString()));
    }
    // A locate call is the sign that the command asked for a new frame; the preview calls are
    // counted exactly below.
    QCOMPARE(countOf(rig, "locate", before) > 0, preview);
    // The trim dialog's ruler decodes frames of its own; everything else asks only for the
    // new preview frame.
    if (!dialog.startsWith(QLatin1String("trim"))) {
        QCOMPARE(countOf(rig, "preview", before), preview ? 1 : 0);
    } else {
        // The ruler's frames are expected even when the dialog is cancelled. With a changed start
        // there is one more, for the new preview frame.
        QCOMPARE(countOf(rig, "preview", before),
                 TrimClipDialog::kThumbnailCount + (preview ? 1 : 0));
    }
}

void MenusTests::splitNeedsRoomOnBothSides_data() {
    QTest::addColumn<qint64>("cursor");
    QTest::addColumn<bool>("enabled");
    // Clip 1 plays from 1000 to 2000.
    QTest::newRow("33 after the start") << qint64(1033) << false;
    // The limit is 34 ms on each side and is inclusive: 1034 - 1000 = 34 and 2000 - 1966 = 34 are
    // enough, while 33 on either side isn't.
    QTest::newRow("34 after the start") << qint64(1034) << true;
    QTest::newRow("34 before the end") << qint64(1966) << true;
    QTest::newRow("33 before the end") << qint64(1967) << false;
}

void MenusTests::splitNeedsRoomOnBothSides() {
    QFETCH(qint64, cursor);
    QFETCH(bool, enabled);
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject(cursor));
    TimelineEditor& editor = rig.ready();
    const std::vector<MenuItem> menu = editor.prepareMenu(MenuElement::clip, 1);
    QVERIFY(itemOf(menu, QStringLiteral("Split here")));
    // The item stays in the menu in both cases; only its enabled flag depends on the cursor.
    QCOMPARE(itemOf(menu, QStringLiteral("Split here"))->enabled, enabled);
}

void MenusTests::removingAnOverlayKeepsTheSelectedOne() {
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    TimelineEditor& editor = rig.ready();
    // Emits the lanes' own signal, so the selection takes the same path as one made on the
    // timeline.
    emit editor.findChild<TimelineLanes*>()->overlaySelected(3);
    waitIdle(editor);
    QCOMPARE(editor.selectedOverlay(), std::optional<int>(3));
    const std::vector<MenuItem> menu = editor.prepareMenu(MenuElement::overlay, 1);
    runTask(itemOf(menu, QStringLiteral("Remove overlay"))->action());
    waitIdle(editor);
    COMPARE_JSON(rig.engine->edits().back(), (Json{{"op", "remove_overlay"}, {"index", 1}}));
    // Removing overlay 1 moves the later ones down by one, so the selected logo, which starts at
    // 300 ms, is now at index 2. An unchanged 3 would point past the end of the three that are
    // left.
    QCOMPARE(editor.selectedOverlay(), std::optional<int>(2));
}

void MenusTests::popupRunsTheChosenItemOnlyOnTheSameProject_data() {
    QTest::addColumn<bool>("changed");
    QTest::newRow("same project") << false;
    QTest::newRow("project changed while open") << true;
}

void MenusTests::popupRunsTheChosenItemOnlyOnTheSameProject() {
    QFETCH(bool, changed);
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    TimelineEditor& editor = rig.ready();
    auto* lanes = editor.findChild<TimelineLanes*>();
    // Opens the real popup through the lanes' signal, unlike the tests that call prepareMenu() and
    // run an item directly.
    emit lanes->clipMenuRequested(2, editor.mapToGlobal(QPoint(100, 100)));
    QMenu* menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(rowsOf(menu), (QStringList{"Trim", "Split here", "Move left", "Move right",
                                        "Mute video", "Detach audio", "Replace audio file",
                                        "Relink", "Remove clip"}));
    QCOMPARE(editor.selectedClip(), 2);
    // The new project differs only in its cursor and still has a clip 2, so the old command would
    // find a target. It must be dropped because the project was replaced, not because the index is
    // gone.
    if (changed) runTask(editor.showSnapshot(snapshotOf(menuProject(100)), false));
    // Taken after the project change, so that calls caused by showing it aren't counted.
    const std::size_t before = rig.engine->calls.size();
    // A disabled row cannot be chosen.
    QVERIFY(choose(menu, QStringLiteral("Mute video")));
    // The click on the disabled row was delivered but must leave the menu open, and the row after
    // it can still be chosen.
    QVERIFY(menu->isVisible());
    // A QPointer turns null when the menu is deleted, which the wait below relies on.
    const QPointer<QMenu> shown(menu);
    QVERIFY(choose(menu, QStringLiteral("Remove clip")));
    // The menu is let go once the choice was acted on (or dropped).
    QTRY_VERIFY_WITH_TIMEOUT(!shown, kWait);
    waitIdle(editor);
    COMPARE_JSON(editsSince(rig, before),
                 changed ? Json::array() : Json::array({Json{{"op", "remove"}, {"index", 2}}}));
}

// The drafts' menu is one of the editor's context menus: the same frame, rows of the same
// height and margins, its delete row in the error colour.
void MenusTests::draftMenuLooksLikeTheEditorsMenus() {
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    const QString path = QStringLiteral("/drafts/Trip/Trip.montaro.json");
    rig.engine->drafts = {TimelineDraft{path, QStringLiteral("Trip"), {}}};
    TimelineEditor& editor = rig.ready();
    // Describes each row by its height and side margins and keeps one copy of each result, so a
    // menu whose rows all match gives a list of one.
    const auto rowsLook = [](QMenu* menu) {
        QStringList look;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            auto* row = qobject_cast<QWidgetAction*>(action);
            if (row == nullptr) return QStringList{QStringLiteral("a plain row")};
            const QMargins margins = row->defaultWidget()->layout()->contentsMargins();
            look << QStringLiteral("%1 px, margins %2/%3")
                        .arg(row->defaultWidget()->height())
                        .arg(margins.left())
                        .arg(margins.right());
        }
        look.removeDuplicates();
        return look;
    };
    emit editor.findChild<TimelineLanes*>()->clipMenuRequested(0,
                                                               editor.mapToGlobal(QPoint(50, 50)));
    QMenu* clipMenu = openMenu();
    QVERIFY(clipMenu);
    // The look and the frame are copied as strings before the menu closes, because the menu itself
    // is deleted soon after.
    const QStringList clipLook = rowsLook(clipMenu);
    const QString clipFrame = clipMenu->styleSheet();
    const QPointer<QMenu> clipShown(clipMenu);
    clipMenu->hide();
    // The first popup has to be gone before the next one opens; otherwise openMenu() could return
    // the old menu and it would be compared with itself.
    QTRY_VERIFY_WITH_TIMEOUT(!clipShown && !QApplication::activePopupWidget(), kWait);
    waitIdle(editor);

    // The draft's cell is looked up by the path of the draft.
    QWidget* cell = rig.find(path);
    QVERIFY(cell);
    QTest::mouseClick(cell, Qt::RightButton, {}, cell->rect().center());
    QMenu* menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(rowsOf(menu), (QStringList{"Xem thông tin", "Tiếp tục chỉnh sửa", "Xoá bản nháp"}));
    QCOMPARE(menu->styleSheet(), clipFrame);
    QCOMPARE(rowsLook(menu), clipLook);
    const ColorScheme& scheme = colorScheme(&editor);
    for (QAction* action : menu->actions()) {
        auto* row = qobject_cast<QWidgetAction*>(action);
        if (row == nullptr) continue;
        QLabel* label = nullptr;
        for (auto* candidate : row->defaultWidget()->findChildren<QLabel*>()) {
            // A row can hold labels without text as well, so the one with text is taken for the
            // colour check.
            if (!candidate->text().isEmpty()) label = candidate;
        }
        QVERIFY(label);
        const bool destructive = action->data().toString() == QStringLiteral("Xoá bản nháp");
        QCOMPARE(label->palette().color(QPalette::WindowText),
                 destructive ? scheme.error : scheme.onSurface);
    }
    // With the comparison above, this means that the rows of both menus share a single height and
    // a single pair of margins.
    QCOMPARE(rowsLook(menu).size(), 1);
    menu->hide();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWait);
}

void MenusTests::transitionMenuShowsTheKindsWithTheBoundaryFrames() {
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    TimelineEditor& editor = rig.ready();
    emit editor.findChild<TimelineLanes*>()->transitionMenuRequested(
        0, editor.mapToGlobal(QPoint(100, 100)));
    QMenu* menu = openMenu();
    QVERIFY(menu);
    QStringList kinds;
    // The rows must follow the order of transitionKinds(), since the two lists are compared
    // position by position.
    for (const TransitionKind& kind : transitionKinds()) kinds << QString::fromLatin1(kind.kind);
    QCOMPARE(rowsOf(menu), kinds);
    // The row active on opening is the boundary's current transition, set on clip 0 in
    // menuProject().
    QCOMPARE(menu->activeAction()->data().toString(), QStringLiteral("fade_white"));
    const auto examples = menu->findChildren<TransitionExample*>();
    // A fixed count, so adding or removing a kind that has an example means changing this number.
    QCOMPARE(examples.size(), 11);
    QVERIFY(menu->width() <= 336);
    // One frame pair for all rows: the end of clip 0 and the start of clip 1.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(examples.begin(), examples.end(),
                                         [](TransitionExample* example) {
                                             return example->outgoingFrame() &&
                                                    example->incomingFrame();
                                         }),
                             kWait);
    const auto decodes = rig.engine->callsOf(QStringLiteral("preview"));
    // Other frames may have been decoded before the menu opened, so only the last two requests are
    // looked at.
    QVERIFY(decodes.size() >= 2);
    // The outgoing frame is asked for first, at 1000 - 34 = 966 ms in clip 0, and then the
    // incoming one at the very start of clip 1.
    COMPARE_JSON(decodes[decodes.size() - 2].arguments,
                 (Json{{"path", "/media/clip0.mp4"}, {"position_ms", 966}}));
    COMPARE_JSON(decodes.back().arguments,
                 (Json{{"path", "/media/clip1.mp4"}, {"position_ms", 0}}));

    const std::size_t before = rig.engine->calls.size();
    QVERIFY(choose(menu, QStringLiteral("spin_left")));
    // The chosen row is acted on after the click returns, so the edit has to be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(editsSince(rig, before).size(), std::size_t(1), kWait);
    waitIdle(editor);
    COMPARE_JSON(editsSince(rig, before),
                 Json::array({Json{{"op", "set_transition"}, {"index", 0},
                                   {"transition", "spin_left"}}}));
    // Changing the transition must not ask for a new preview frame.
    QCOMPARE(countOf(rig, "locate", before), 0);
}

// Covers commands started from buttons and from menus, with and without a dialog. Each must send
// an edit, because the test waits for one to arrive at the engine.
void MenusTests::commandsOutlivingTheEditorStopThere_data() {
    QTest::addColumn<int>("elementNumber");  // -1: a button of the screen
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("choice");  // the button's key or the menu item's label
    QTest::addColumn<QString>("dialog");
    const int button = -1;
    QTest::newRow("add video") << button << 0 << "timeline-add-video"
                               << "";
    QTest::newRow("add audio track") << button << 0 << "timeline-add-audio-track"
                                     << "";
    QTest::newRow("preview aspect") << button << 0 << "preview-aspect"
                                    << "";
    QTest::newRow("rename marker") << int(MenuElement::marker) << 0 << "Rename marker"
                                   << "marker Opening";
    QTest::newRow("edit overlay") << int(MenuElement::overlay) << 1 << "Edit overlay"
                                  << "overlay";
    QTest::newRow("add audio file") << int(MenuElement::clip) << 0 << "Add audio file"
                                    << "";
    QTest::newRow("adjust volume") << int(MenuElement::clipAudio) << 1 << "Adjust volume"
                                   << "volume 150";
}

// The app quits while a command waits for the engine: when the answer comes, nothing of the
// editor is touched and nothing follows it.
void MenusTests::commandsOutlivingTheEditorStopThere() {
    QFETCH(int, elementNumber);
    QFETCH(int, index);
    QFETCH(QString, choice);
    QFETCH(QString, dialog);
    EditorRig rig;
    rig.engine->recovered = snapshotOf(menuProject());
    rig.picks->videos = {{clipSource(6)}};
    rig.picks->audio = {clipSource(5)};
    TimelineEditor& editor = rig.ready();
    // Holds back the answer to each edit, which leaves the command suspended halfway until
    // release() is called.
    auto gate = rig.engine->hold(QStringLiteral("edit"));
    const auto answering = answer(dialog);
    if (elementNumber < 0) {
        auto* pressed = rig.find<QToolButton>(choice);
        QVERIFY(pressed && pressed->isEnabled());
        QTest::mouseClick(pressed, Qt::LeftButton);
    } else {
        const std::vector<MenuItem> menu = editor.prepareMenu(MenuElement(elementNumber), index);
        const MenuItem* item = itemOf(menu, choice);
        QVERIFY(item && item->enabled);
        // Started without waiting for its end, which can't come while the edit is held. The menu
        // vector goes away at the end of this block, so the running command must not depend on it.
        launchTask(item->action());
    }
    // The edit has reached the engine, which also means that any dialog before it has been
    // answered.
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 1, kWait);
    if (answering) QVERIFY2(answering->failure().isEmpty(), qPrintable(answering->failure()));
    // Taken while the edit is pending, so the list already contains it and anything added later
    // came after the editor was gone.
    const QStringList before = rig.engine->methods();
    // Destroys the editor with its command still waiting. The `editor` reference is dangling from
    // here on and must not be used below.
    rig.editor.reset();
    rig.engine->release(QStringLiteral("edit"));
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting, 0, kWait);
    // Lets events that are already queued run, so a late follow-up call would be in the log before
    // the comparison.
    QTest::qWait(0);
    // The answer was not shown anywhere: no locate or preview followed it.
    QCOMPARE(rig.engine->methods(), before);
}

// Creates the QApplication that the widgets need and runs the tests. The moc file is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(MenusTests)
#include "menus_tests.moc"
