// The timeline lanes from the keyboard and through assistive tools: the focus stop, the order
// of the elements, the keys that tap them or open their menu, the focus mark, and the names and
// states an assistive tool reads.
#include <QAccessible>
#include <QApplication>
#include <QMetaMethod>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <map>
#include <memory>

#include "lanes_fixture.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

using namespace montaro;
using namespace montaro::lanes_fixture;

namespace {

// Three clips of 5, 7 and 3 s (15 s), the first with its own sound and a cross dissolve after
// it; a title from 0:01 to 0:02, a marker at 0:01 and an audio track from 0:03. The last two
// clips are the halves of one split clip.
TimelineLanesModel keyboardProject() {
    const Json clips = Json::array(
        {clip("a.mp4", 0, 5000,
              {{"transition_out", "fade_black"}, {"audio", {{"volume", 100}, {"muted", false}}}}),
         clip("b.mp4", 500, 7500, {{"length_ms", 10500}}),
         clip("b.mp4", 7500, 10500, {{"length_ms", 10500}})});
    const Json overlays = Json::array({title("Hello", 1000, 2000)});
    const Json markers = Json::array({marker(1000, "Intro")});
    const Json tracks = Json::array({track("song.wav", {{"start_ms", 3000}, {"looped", true}})});
    return modelOf(
        project(clips, {{"overlays", overlays}, {"markers", markers}, {"audio_tracks", tracks}}),
        15000);
}

// Every element, in the order the arrow keys visit them: the ruler's marker, the clip row with
// the button at each boundary, the title's lane, the clip's own sound, the audio track.
const QStringList kOrder{"timeline-marker-0",  "timeline-clip-0",   "clip-transition-0",
                         "timeline-clip-1",    "clip-transition-1", "timeline-clip-2",
                         "timeline-overlay-0", "timeline-audio-0",  "project-audio-0"};

QRect globalRect(const TimelineLanes& lanes, const QString& key) {
    const QRect local = lanes.elementRect(key);
    return QRect(lanes.mapToGlobal(local.topLeft()), local.size());
}

// The element that an assistive tool is told has the focus, found by where it lies.
QString focusedKey(TimelineLanes& lanes) {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&lanes);
    QAccessibleInterface* focus = root ? root->focusChild() : nullptr;
    if (focus == nullptr || focus == root || focus->parent() != root) return {};
    if (!focus->state().focused) return {};
    for (const QString& key : kOrder) {
        if (globalRect(lanes, key) == focus->rect()) return key;
    }
    return {};
}

// Moves the focus to `key` with the keys a user would press.
bool focusByKeys(TimelineLanes& lanes, const QString& key) {
    QTest::keyClick(&lanes, Qt::Key_Home);
    for (int i = 0; i < kOrder.size() && focusedKey(lanes) != key; ++i) {
        QTest::keyClick(&lanes, Qt::Key_Right);
    }
    return focusedKey(lanes) == key;
}

bool showAndFocus(QWidget& window, QWidget& focus) {
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return false;
    focus.setFocus(Qt::TabFocusReason);
    return QTest::qWaitFor([&] { return QApplication::focusWidget() == &focus; }, 5000);
}

// One spy on each request the lanes send, by the signal's name.
std::map<QByteArray, std::unique_ptr<QSignalSpy>> spyOnRequests(TimelineLanes& lanes) {
    std::map<QByteArray, std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject& meta = TimelineLanes::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() != QMetaMethod::Signal) continue;
        spies[method.name()] = std::make_unique<QSignalSpy>(&lanes, method);
    }
    return spies;
}

QColor pixelOfFocusMark(TimelineLanes& lanes, const QString& key, const QColor& background) {
    const QRect strip = lanes.elementRect(key);
    QImage image(lanes.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    lanes.render(&image);
    // Just outside the strip's left edge, below the boundary's button.
    return image.pixelColor(strip.left() - 3, strip.bottom() - 3);
}

}  // namespace

class LanesKeyboardTests : public QObject {
    Q_OBJECT

  private slots:
    void tabReachesTheLanesAndArrowsVisitEveryElement() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* before = new QPushButton(QStringLiteral("Before"));
        auto* area = new QScrollArea;
        auto* after = new QPushButton(QStringLiteral("After"));
        // The area only frames the lanes, which take the focus and show it themselves.
        area->setFocusPolicy(Qt::NoFocus);
        area->setFixedSize(1040, 110);
        auto* lanes = new TimelineLanes;
        lanes->setAvailableWidth(1000);
        lanes->setModel(keyboardProject());
        area->setWidget(lanes);
        layout->addWidget(before);
        layout->addWidget(area);
        layout->addWidget(after);
        QVERIFY(showAndFocus(window, *before));

        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), lanes, 5000);
        // The focus starts on the selected clip.
        QCOMPARE(focusedKey(*lanes), QStringLiteral("timeline-clip-0"));

        QTest::keyClick(lanes, Qt::Key_Home);
        QStringList visited{focusedKey(*lanes)};
        for (int i = 1; i < kOrder.size(); ++i) {
            QTest::keyClick(lanes, Qt::Key_Right);
            visited << focusedKey(*lanes);
            // The focused element is scrolled into view.
            const QRect shown(
                lanes->mapTo(area->viewport(), lanes->elementRect(visited.last()).topLeft()),
                lanes->elementRect(visited.last()).size());
            QVERIFY2(area->viewport()->rect().contains(shown), qPrintable(visited.last()));
        }
        QCOMPARE(visited, kOrder);
        QVERIFY(area->verticalScrollBar()->value() > 0);
        // The arrows stop at the ends; Home and End go there.
        QTest::keyClick(lanes, Qt::Key_Right);
        QCOMPARE(focusedKey(*lanes), kOrder.last());
        QTest::keyClick(lanes, Qt::Key_Left);
        QCOMPARE(focusedKey(*lanes), kOrder[kOrder.size() - 2]);
        QTest::keyClick(lanes, Qt::Key_Home);
        QCOMPARE(focusedKey(*lanes), kOrder.first());
        QCOMPARE(area->verticalScrollBar()->value(), 0);
        QTest::keyClick(lanes, Qt::Key_Left);
        QCOMPARE(focusedKey(*lanes), kOrder.first());
        QTest::keyClick(lanes, Qt::Key_End);
        QCOMPARE(focusedKey(*lanes), kOrder.last());

        // Up and Down go to the nearest element of the row above or below.
        QVERIFY(focusByKeys(*lanes, "clip-transition-1"));
        QTest::keyClick(lanes, Qt::Key_Up);
        QCOMPARE(focusedKey(*lanes), QStringLiteral("timeline-marker-0"));
        QTest::keyClick(lanes, Qt::Key_Up);
        QCOMPARE(focusedKey(*lanes), QStringLiteral("timeline-marker-0"));
        const QStringList down{"timeline-clip-0", "timeline-overlay-0", "timeline-audio-0",
                               "project-audio-0", "project-audio-0"};
        for (const QString& key : down) {
            QTest::keyClick(lanes, Qt::Key_Down);
            QCOMPARE(focusedKey(*lanes), key);
        }

        // The whole timeline is one stop: Tab leaves it, Shift+Tab comes back to the element.
        QVERIFY(focusByKeys(*lanes, "timeline-clip-1"));
        QTest::keyClick(lanes, Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), after, 5000);
        QTest::keyClick(after, Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), lanes, 5000);
        QCOMPARE(focusedKey(*lanes), QStringLiteral("timeline-clip-1"));
    }

    void keysTapAndOpenMenus_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<int>("modifiers");
        // The request sent (none when empty) and the element index it carries.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("index");
        const auto row = [](const char* name, const char* key, Qt::Key pressed,
                            Qt::KeyboardModifiers modifiers, const char* request, int index) {
            QTest::newRow(name) << QString::fromLatin1(key) << int(pressed) << int(modifiers)
                                << QByteArray(request) << index;
        };
        row("Space selects a clip", "timeline-clip-1", Qt::Key_Space, {}, "clipSelected", 1);
        row("Return on a boundary opens its transition menu", "clip-transition-1", Qt::Key_Return,
            {}, "transitionMenuRequested", 1);
        row("Enter selects the title", "timeline-overlay-0", Qt::Key_Enter, Qt::KeypadModifier,
            "overlaySelected", 0);
        row("Space on a marker", "timeline-marker-0", Qt::Key_Space, {}, "markerActivated", 0);
        row("Return on a clip's sound selects the clip", "timeline-audio-0", Qt::Key_Return, {},
            "clipSelected", 0);
        row("Space selects a track", "project-audio-0", Qt::Key_Space, {}, "trackSelected", 0);
        row("Menu key on a clip", "timeline-clip-2", Qt::Key_Menu, {}, "clipMenuRequested", 2);
        row("Shift+F10 on a clip", "timeline-clip-0", Qt::Key_F10, Qt::ShiftModifier,
            "clipMenuRequested", 0);
        row("Menu key on the title", "timeline-overlay-0", Qt::Key_Menu, {}, "overlayMenuRequested",
            0);
        row("Shift+F10 on a marker", "timeline-marker-0", Qt::Key_F10, Qt::ShiftModifier,
            "markerMenuRequested", 0);
        row("Menu key on a clip's sound", "timeline-audio-0", Qt::Key_Menu, {},
            "linkedAudioMenuRequested", 0);
        row("Shift+F10 on a track", "project-audio-0", Qt::Key_F10, Qt::ShiftModifier,
            "trackMenuRequested", 0);
        // As a right click there: nothing.
        row("Menu key on a boundary", "clip-transition-0", Qt::Key_Menu, {}, "", 0);
        row("Escape", "timeline-clip-1", Qt::Key_Escape, {}, "", 0);
        row("F10 alone", "timeline-clip-1", Qt::Key_F10, {}, "", 0);
    }
    void keysTapAndOpenMenus() {
        QFETCH(QString, key);
        QFETCH(int, pressed);
        QFETCH(int, modifiers);
        QFETCH(QByteArray, request);
        QFETCH(int, index);
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(keyboardProject());
        QVERIFY(showAndFocus(lanes, lanes));
        QVERIFY(focusByKeys(lanes, key));
        const auto spies = spyOnRequests(lanes);

        QTest::keyClick(&lanes, Qt::Key(pressed), Qt::KeyboardModifiers(modifiers));
        for (const auto& [name, spy] : spies) {
            QCOMPARE(spy->size(), name == request ? 1 : 0);
        }
        QCOMPARE(focusedKey(lanes), key);
        if (request.isEmpty()) return;
        const QList<QVariant> arguments = spies.at(request)->first();
        QCOMPARE(arguments[0].toInt(), index);
        // A menu opens at the element, as a right click there would.
        if (arguments.size() > 1) {
            QVERIFY(globalRect(lanes, key).contains(arguments[1].toPoint()));
        }
    }

    void busyLanesOnlyMoveTheFocus() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        TimelineLanesModel model = keyboardProject();
        model.busy = true;
        lanes.setModel(model);
        QVERIFY(showAndFocus(lanes, lanes));
        const auto spies = spyOnRequests(lanes);
        QVERIFY(focusByKeys(lanes, "timeline-clip-1"));
        for (const Qt::Key pressed : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Menu}) {
            QTest::keyClick(&lanes, pressed);
        }
        QTest::keyClick(&lanes, Qt::Key_F10, Qt::ShiftModifier);
        for (const auto& [name, spy] : spies) QVERIFY2(spy->isEmpty(), name.constData());
    }

    void elementsFollowTheLayoutAndKeepTheFocus() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        TimelineLanesModel model = keyboardProject();
        lanes.setModel(model);
        QVERIFY(showAndFocus(lanes, lanes));
        QVERIFY(focusByKeys(lanes, "clip-transition-1"));
        // The third clip goes away, and the button with it: the focus stays in its place.
        const Json clips = Json::array({clip("a.mp4", 0, 5000), clip("b.mp4", 500, 7500)});
        lanes.setModel(modelOf(project(clips), 12000));
        QCOMPARE(focusedKey(lanes), QStringLiteral("timeline-clip-1"));
        // A new project with the element still there keeps it.
        lanes.setModel(model);
        QVERIFY(focusByKeys(lanes, "timeline-overlay-0"));
        model.selectedOverlay = 0;
        lanes.setModel(model);
        QCOMPARE(focusedKey(lanes), QStringLiteral("timeline-overlay-0"));
    }

    void focusMarkInBothThemes_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void focusMarkInBothThemes() {
        QFETCH(bool, dark);
        const QPalette palette = editorPalette(dark ? darkScheme() : lightScheme());
        const QColor mark = palette.color(QPalette::Text);
        const QColor background = palette.color(QPalette::Base);
        QWidget window;
        window.setPalette(palette);
        auto* layout = new QVBoxLayout(&window);
        auto* other = new QPushButton(QStringLiteral("Other"));
        auto* lanes = new TimelineLanes;
        lanes->setAvailableWidth(1000);
        lanes->setModel(keyboardProject());
        layout->addWidget(other);
        layout->addWidget(lanes);
        QVERIFY(showAndFocus(window, *other));
        QVERIFY(pixelOfFocusMark(*lanes, "timeline-clip-1", background) != mark);

        QTest::keyClick(other, Qt::Key_Tab);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), lanes, 5000);
        QVERIFY(focusByKeys(*lanes, "timeline-clip-1"));
        QCOMPARE(pixelOfFocusMark(*lanes, "timeline-clip-1", background), mark);
        QVERIFY(pixelOfFocusMark(*lanes, "timeline-clip-2", background) != mark);

        // A click moves the focus there without the mark, as on a button; a key shows it.
        QTest::mouseClick(lanes, Qt::LeftButton, {},
                          lanes->elementRect("timeline-clip-2").center());
        QCOMPARE(focusedKey(*lanes), QStringLiteral("timeline-clip-2"));
        QVERIFY(pixelOfFocusMark(*lanes, "timeline-clip-2", background) != mark);
        QTest::keyClick(lanes, Qt::Key_Left);  // the boundary's button
        QTest::keyClick(lanes, Qt::Key_Left);
        QCOMPARE(pixelOfFocusMark(*lanes, "timeline-clip-1", background), mark);

        // Gone with the focus.
        QTest::keyClick(lanes, Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), other, 5000);
        QVERIFY(pixelOfFocusMark(*lanes, "timeline-clip-1", background) != mark);
    }

    void accessibleNamesAndStates_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("English") << QStringLiteral("en")
                                 << QStringList{
                                        "Marker: Intro, at 0:01",
                                        "Clip 1 of 3, a.mp4, 0:00 to 0:05",
                                        "Transition between clip 1 and clip 2: Cross dissolve",
                                        "Clip 2 of 3, b.mp4, 0:05 to 0:12",
                                        "Transition between clip 2 and clip 3: none",
                                        "Clip 3 of 3, b.mp4, 0:12 to 0:15",
                                        "Title: Hello, 0:01 to 0:02",
                                        "Audio of clip 1: a.mp4",
                                        "Audio track 1 of 1: song.wav, starts at 0:03",
                                    };
        QTest::newRow("Vietnamese")
            << QStringLiteral("vi_VN")
            << QStringList{
                   QString::fromUtf8("Dấu mốc: Intro, tại 0:01"),
                   QString::fromUtf8("Clip 1 trong số 3, a.mp4, từ 0:00 đến 0:05"),
                   QString::fromUtf8("Chuyển cảnh giữa clip 1 và clip 2: Hoà tan chéo"),
                   QString::fromUtf8("Clip 2 trong số 3, b.mp4, từ 0:05 đến 0:12"),
                   QString::fromUtf8("Chuyển cảnh giữa clip 2 và clip 3: không có"),
                   QString::fromUtf8("Clip 3 trong số 3, b.mp4, từ 0:12 đến 0:15"),
                   QString::fromUtf8("Tiêu đề: Hello, từ 0:01 đến 0:02"),
                   QString::fromUtf8("Âm thanh của clip 1: a.mp4"),
                   QString::fromUtf8("Bản âm thanh 1 trong số 1: song.wav, bắt đầu lúc 0:03"),
               };
    }
    void accessibleNamesAndStates() {
        QFETCH(QString, language);
        QFETCH(QStringList, names);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* lanes = new TimelineLanes;
        lanes->setAvailableWidth(1000);
        TimelineLanesModel model = keyboardProject();
        model.selectedClip = 2;
        model.selectedOverlay = 0;
        lanes->setModel(model);
        layout->addWidget(lanes);
        EditorStrings::provide(&window, language);
        QVERIFY(showAndFocus(window, *lanes));

        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(lanes);
        QVERIFY(root != nullptr);
        QCOMPARE(root->childCount(), names.size());
        QStringList read;
        QList<bool> selected;
        for (int i = 0; i < root->childCount(); ++i) {
            QAccessibleInterface* child = root->child(i);
            QCOMPARE(child->parent(), root);
            QCOMPARE(child->rect(), globalRect(*lanes, kOrder[i]));
            QCOMPARE(child->role(), kOrder[i].startsWith("clip-transition-")
                                        ? QAccessible::ButtonMenu
                                        : QAccessible::Button);
            QVERIFY(child->state().focusable);
            read << child->text(QAccessible::Name);
            selected << bool(child->state().selected);
        }
        QCOMPARE(read, names);
        // The halves of the split clip are told apart.
        QCOMPARE(QSet<QString>(read.begin(), read.end()).size(), read.size());
        // The third clip and the title are selected.
        QCOMPARE(selected,
                 (QList<bool>{false, false, false, false, false, true, true, false, false}));

        // Exactly the focused element says it has the focus, and the lanes point to it.
        QVERIFY(focusByKeys(*lanes, "clip-transition-0"));
        QAccessibleInterface* focused = root->focusChild();
        QCOMPARE(focused, root->child(2));
        for (int i = 0; i < root->childCount(); ++i) {
            QCOMPARE(bool(root->child(i)->state().focused), i == 2);
        }
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    LanesKeyboardTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "lanes_keyboard_tests.moc"
