// The main window from the keyboard only, with the real engine and ffmpeg; only the file
// pickers are answered by the test. The Tab cycle (its stops, their names and focus marks),
// the focus coming back after a dialog, and one user's path with keys alone: import, select
// the second clip, split it from its context menu, choose a transition, open and cancel the
// export options. In both languages.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <memory>

#include "montaro_window.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"
#include "private_home.h"
#include "tests/fakes.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

constexpr int kWait = 30000;

QString accessibleName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

QString describe(QWidget* widget) {
    if (widget == nullptr) return QStringLiteral("(none)");
    return widget->objectName() + QStringLiteral(" [") + accessibleName(widget) +
           QStringLiteral("]");
}

// Presses a key on whatever has the keyboard focus, as a user would.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr) target = QApplication::activeWindow();
    QTest::keyClick(target, key, modifiers);
}

// Tabs forward until the focus is on the widget named `key`; false after one whole cycle.
bool tabTo(const QString& key) {
    for (int i = 0; i < 60; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (focus != nullptr && focus->objectName() == key) return true;
        press(Qt::Key_Tab);
    }
    return false;
}

// Arrows through the lanes until `element` has the focus.
bool arrowTo(TimelineLanes& lanes, const QString& element) {
    press(Qt::Key_Home);
    for (int i = 0; i < 30 && lanes.focusedElement() != element; ++i) press(Qt::Key_Right);
    return lanes.focusedElement() == element;
}

QMenu* shownMenu() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(window);
        if (menu != nullptr && menu->isVisible()) return menu;
    }
    return nullptr;
}

// With a menu open, arrows down to the item `accept` picks and presses Return on it.
bool chooseByKeys(const std::function<bool(QAction*)>& accept) {
    QMenu* menu = nullptr;
    if (!QTest::qWaitFor([&] { return (menu = shownMenu()) != nullptr; }, kWait)) return false;
    for (int i = 0; i < 2 * menu->actions().size(); ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
        if (menu->activeAction() != nullptr && accept(menu->activeAction())) {
            QTest::keyClick(menu, Qt::Key_Return);
            return QTest::qWaitFor([&] { return shownMenu() == nullptr; }, kWait);
        }
    }
    return false;
}

// How many pixels differ between two pictures of the same widget.
int changedPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height();
    int changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) changed += a.pixel(x, y) != b.pixel(x, y);
    }
    return changed;
}

}  // namespace

class KeyboardPathTests : public QObject {
    Q_OBJECT

    PrivateHome _home;
    std::shared_ptr<FakePanels> _panels = std::make_shared<FakePanels>();
    std::unique_ptr<MontaroWindow> _window;

    void startApp(const QString& language) {
        _window = _home.startWindow(_panels, language);
        _window->activateWindow();
    }

    bool settled() {
        return QTest::qWaitFor(
            [&] { return !_window->editor()->starting() && !_window->editor()->busy(); }, kWait);
    }

    // Whether the window's focus is on `expected` once the menu or dialog has closed. The
    // offscreen platform does not give the window back its activation when a popup closes,
    // as a desktop does: the test does, so that the next keys reach it.
    bool focusBackOn(QWidget* expected) {
        if (!QTest::qWaitFor([&] { return _window->focusWidget() == expected; }, kWait)) {
            qWarning("the focus is on %s", qPrintable(describe(_window->focusWidget())));
            return false;
        }
        if (!_window->isActiveWindow()) {
            _window->activateWindow();
            if (!QTest::qWaitForWindowActive(_window.get())) return false;
        }
        return QApplication::focusWidget() == expected;
    }

    QString text(const char* key) const {
        return EditorStrings::text(_window.get(), QString::fromUtf8(key));
    }

    // A fresh window in `language` with a project of two clips, imported from the keyboard:
    // the focus starts on a control, Tab reaches "create project", Return presses it.
    void startWithTwoClips(const QString& language) {
        // Each run starts from an empty journal.
        _home.forgetProjects();
        startApp(language);
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        QVERIFY(settled());
        QVERIFY(_home.pointEngineAtHelpers());
        TimelineEditor* editor = _window->editor();
        QVERIFY(!editor->snapshot() || editor->snapshot()->clips().empty());

        // The focus starts on a real control of the workspace.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() != nullptr, kWait);
        QWidget* first = QApplication::focusWidget();
        QVERIFY2(first->focusPolicy() & Qt::TabFocus, qPrintable(describe(first)));
        QVERIFY2(!accessibleName(first).isEmpty(), qPrintable(describe(first)));

        _panels->picks.push_back(
            {_home.media(QStringLiteral("beach.mp4")), _home.media(QStringLiteral("city.mp4"))});
        QVERIFY2(tabTo(QStringLiteral("timeline-create-project")),
                 qPrintable(describe(QApplication::focusWidget())));
        press(Qt::Key_Return);
        QTRY_VERIFY2_WITH_TIMEOUT(editor->snapshot() && editor->snapshot()->clips().size() == 2,
                                  qPrintable(editor->error().value_or(QString())), kWait);
        QVERIFY(settled());
        QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));
    }

  private slots:
    void initTestCase() {
        QVERIFY(_home.setUp());
        for (const QString& name : {QStringLiteral("beach.mp4"), QStringLiteral("city.mp4")}) {
            QVERIFY(PrivateHome::makeMedia(
                {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("testsrc=size=320x180:rate=25:duration=2"), QStringLiteral("-c:v"),
                 QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                 _home.media(name)}));
        }
        QAccessible::setActive(true);
    }

    void cleanup() {
        if (_window) {
            _window->close();
            QTRY_VERIFY_WITH_TIMEOUT(!_window->isVisible(), kWait);
            _window.reset();
        }
    }

    void tabCycleFollowsTheScreen_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("dark");
        QTest::newRow("English, light") << QStringLiteral("en-US") << false;
        QTest::newRow("Vietnamese, dark") << QStringLiteral("vi-VN") << true;
    }

    // One Tab cycle visits the controls in the screen's order, each named in the UI's
    // language and marked while it has the focus; Shift+Tab goes back the same way.
    void tabCycleFollowsTheScreen() {
        QFETCH(QString, language);
        QFETCH(bool, dark);
        startWithTwoClips(language);
        _window->setAppearance(dark ? ThemeMode::dark : ThemeMode::light);
        QVERIFY(settled());

        struct Stop {
            const char* key;
            const char* name;
        };
        const std::vector<Stop> expected{
            {"preview-aspect", "Đổi sang dọc 9:16"},
            {"timeline-play", "Play preview"},
            {"timeline-position", "Playhead position"},
            {"project-new", "Tạo dự án mới"},
            {"project-open", "Mở dự án"},
            {"project-save", "Lưu dự án"},
            {"project-settings", "Cài đặt"},
            {"sidebar-export", "Xuất video"},
            {"add-overlay-title", "Title"},
            {"add-overlay-logo", "Logo"},
            {"add-overlay-image", "Image"},
            {"add-marker", "Add marker"},
            {"timeline-add-video", "Thêm video"},
            {"timeline-add-audio-track", "Add audio track"},
            {"timeline-lanes", nullptr},
        };

        QVERIFY(tabTo(QStringLiteral("preview-aspect")));
        QStringList visited;
        QStringList unmarked;
        QWidget* previous = nullptr;
        QImage focusedLook;
        for (std::size_t i = 0; i <= expected.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            QVERIFY(focus != nullptr);
            if (previous != nullptr && changedPixels(focusedLook, previous->grab().toImage()) < 8)
                unmarked << previous->objectName();
            if (i == expected.size()) {
                // Back at the start: one whole cycle.
                QCOMPARE(focus->objectName(), QStringLiteral("preview-aspect"));
                break;
            }
            visited << focus->objectName();
            const QString name = accessibleName(focus);
            if (expected[i].name != nullptr) {
                QCOMPARE(name, text(expected[i].name));
            } else {
                QVERIFY2(!name.isEmpty(), qPrintable(describe(focus)));
            }
            qInfo("stop %d: %s", int(i) + 1, qPrintable(describe(focus)));
            previous = focus;
            focusedLook = focus->grab().toImage();
            press(Qt::Key_Tab);
        }
        QStringList keys;
        for (const Stop& stop : expected) keys << QString::fromUtf8(stop.key);
        QCOMPARE(visited, keys);
        QVERIFY2(unmarked.isEmpty(), qPrintable(unmarked.join(QStringLiteral(", "))));

        // Shift+Tab walks the same cycle backwards.
        QStringList back;
        for (int i = 0; i < keys.size(); ++i) {
            press(Qt::Key_Backtab, Qt::ShiftModifier);
            back.prepend(QApplication::focusWidget()->objectName());
        }
        QCOMPARE(back, keys);
    }

    // Moving the playhead from the slider runs seeks, and while they run the screen's
    // buttons are disabled. Tab presses made then still move one stop each, in the screen's
    // order, from where the focus is.
    void tabAfterSeeksFromTheSlider() {
        startWithTwoClips(QStringLiteral("en-US"));
        TimelineEditor* editor = _window->editor();
        auto* time = _window->findChild<QLabel*>(QStringLiteral("timeline-time"));
        QVERIFY(time);
        QVERIFY(tabTo(QStringLiteral("preview-aspect")));
        press(Qt::Key_Tab);
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("timeline-position"));

        const QString before = time->text();
        for (int i = 0; i < 10; ++i) press(Qt::Key_Right);
        QTRY_VERIFY_WITH_TIMEOUT(time->text() != before, kWait);
        QStringList visited;
        for (int i = 0; i < 5; ++i) {
            QWidget* from = QApplication::focusWidget();
            press(Qt::Key_Tab);
            QTRY_VERIFY2_WITH_TIMEOUT(QApplication::focusWidget() != from,
                                      qPrintable(describe(from)), kWait);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited.join(QStringLiteral(", ")),
                 QStringLiteral("project-new, project-open, project-save, project-settings, "
                                "sidebar-export"));
        QCOMPARE(accessibleName(QApplication::focusWidget()), text("Xuất video"));
        // The seeks went through, and the focus stays where the keys put it.
        QVERIFY(settled());
        QCOMPARE(editor->snapshot()->cursorMs(), editor->playheadMs());
        QVERIFY(editor->playheadMs() > 0);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("sidebar-export"));
    }

    void keyboardOnlyPath_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QStringLiteral("en-US");
        QTest::newRow("Vietnamese") << QStringLiteral("vi-VN");
    }

    void keyboardOnlyPath() {
        QFETCH(QString, language);
        startWithTwoClips(language);
        TimelineEditor* editor = _window->editor();
        auto* lanes = _window->findChild<TimelineLanes*>(QStringLiteral("timeline-lanes"));
        QVERIFY(lanes);
        // The empty timeline's button gave way to the lanes, which took the focus.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), lanes, kWait);

        // Select the second clip.
        QVERIFY(arrowTo(*lanes, QStringLiteral("timeline-clip-1")));
        press(Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(editor->selectedClip(), 1, kWait);
        QVERIFY(settled());
        const std::int64_t start = editor->playheadMs();
        QCOMPARE(start, 2000);

        // Into the clip with the position slider, then split it from its context menu.
        QVERIFY(tabTo(QStringLiteral("timeline-position")));
        press(Qt::Key_Right);
        QTRY_VERIFY_WITH_TIMEOUT(editor->snapshot()->cursorMs() > start + 100, kWait);
        QVERIFY(settled());
        QVERIFY(tabTo(QStringLiteral("timeline-lanes")));
        QCOMPARE(lanes->focusedElement(), QStringLiteral("timeline-clip-1"));
        press(Qt::Key_Menu);
        const QString split = text("Split here");
        QVERIFY(chooseByKeys([&](QAction* action) { return action->text() == split; }));
        QTRY_COMPARE_WITH_TIMEOUT(editor->snapshot()->clips().size(), std::size_t(3), kWait);
        QVERIFY(settled());
        // The menu closed: the focus is back on the element it was opened from.
        QVERIFY(focusBackOn(lanes));
        QCOMPARE(lanes->focusedElement(), QStringLiteral("timeline-clip-1"));

        // A transition at the first boundary, from its button's menu.
        QVERIFY(arrowTo(*lanes, QStringLiteral("clip-transition-0")));
        press(Qt::Key_Return);
        QVERIFY(chooseByKeys([](QAction* action) {
            return action->data().toString() == QLatin1String("fade_black");
        }));
        QTRY_COMPARE_WITH_TIMEOUT(editor->snapshot()->clips().front().transitionOut(),
                                  std::optional<QString>(QStringLiteral("fade_black")), kWait);
        QVERIFY(settled());
        QVERIFY(focusBackOn(lanes));
        QCOMPARE(lanes->focusedElement(), QStringLiteral("clip-transition-0"));

        // Open the export options with Return and cancel them with Escape.
        QVERIFY(tabTo(QStringLiteral("sidebar-export")));
        auto* exportButton = QApplication::focusWidget();
        press(Qt::Key_Return);
        QPointer<ExportOptionsDialog> options;
        QTRY_VERIFY_WITH_TIMEOUT(
            (options = _window->findChild<ExportOptionsDialog*>()) && options->isVisible(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(options->isAncestorOf(QApplication::focusWidget()), kWait);
        press(Qt::Key_Escape);
        QVERIFY(settled());
        QTRY_VERIFY_WITH_TIMEOUT(!options || !options->isVisible(), kWait);
        // The focus is back on the button that opened them, and nothing was exported.
        QVERIFY(focusBackOn(exportButton));
        QVERIFY(!editor->exportProgress());
        QVERIFY2(!editor->error(), qPrintable(editor->error().value_or(QString())));

        // What a screen reader reads for a clip, a transition button and the position slider.
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(lanes);
        QVERIFY(root);
        for (int i = 0; i < root->childCount(); ++i) {
            QAccessibleInterface* child = root->child(i);
            qInfo("lanes child %d: role %d, name \"%s\", description \"%s\", selected %d", i,
                  int(child->role()), qPrintable(child->text(QAccessible::Name)),
                  qPrintable(child->text(QAccessible::Description)), int(child->state().selected));
        }
        auto* slider = _window->findChild<QSlider*>(QStringLiteral("timeline-position"));
        QAccessibleInterface* sliderFace = QAccessible::queryAccessibleInterface(slider);
        qInfo("position slider: role %d, name \"%s\", value \"%s\"", int(sliderFace->role()),
              qPrintable(sliderFace->text(QAccessible::Name)),
              qPrintable(sliderFace->text(QAccessible::Value)));
    }
};

QTEST_MAIN(KeyboardPathTests)
#include "keyboard_path_tests.moc"
