// The transition menu's kinds and labels, in menu order, pinned to the product's own list
// rather than to the table the menu is built from, so a change to that table shows here; its
// examples' frames, its width and what it tells assistive tools, in both languages.

#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>
#include <algorithm>
#include <string_view>

#include "presentation/preview/transition_example.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// The kind is compared with an action's data and the label with its text. The label is also the
// key that EditorStrings::text turns into the UI's language, so it has to match the English string
// exactly.
struct KindAndLabel {
    const char* kind;
    const char* label;
};

// Index i here is row i of the menu, of its transition examples' count and of its accessible
// children. The array's size is the expected row count throughout, so a transition added to or
// moved in the menu needs the same change here.
constexpr KindAndLabel kMenuKinds[] = {
    {"cut", "Cut"},
    {"fade_black", "Cross dissolve"},
    {"fade_white", "Fade through white"},
    {"fade_amber", "Fade through amber"},
    {"flash_white", "White flash"},
    {"spin_left", "Spin left"},
    {"spin_right", "Spin right"},
    {"page_turn", "Page turn"},
    {"zoom_spin_in", "Zoom and spin in"},
    {"zoom_spin_out", "Zoom and spin out"},
    {"iris_open", "Iris reveal"},
};

// Opens the transition menu of boundary 0 and waits for it.
QMenu* openTransitionMenu(TimelineEditor& editor) {
    // The signal is emitted directly on the lanes, so no pointer gesture is involved. The first
    // argument is the boundary, the second a position in global coordinates.
    emit editor.findChild<TimelineLanes*>()->transitionMenuRequested(
        0, editor.mapToGlobal(QPoint(100, 100)));
    // The condition assigns the menu as it polls, and qWaitFor keeps the event loop running, so
    // the menu may open some time after the signal. A timeout gives nullptr, which callers have to
    // check before using the result.
    QMenu* menu = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; },
        kWait);
    return shown ? menu : nullptr;
}

// Two clips joined by "fade_white".
TimelineSnapshotPtr fadedProject() {
    Json document = projectDocument(2);
    // Boundary 0 lies between clips 0 and 1, and its transition is stored as the outgoing one of
    // clip 0. That is the boundary openTransitionMenu asks for.
    document["clips"][0]["transition_out"] = "fade_white";
    return snapshotOf(document);
}

}  // namespace

class TransitionMenuTests : public QObject {
    Q_OBJECT

  private slots:
    // The actions are walked twice: first to compare kinds and labels as whole lists, then to
    // match each widget row's example with the kind in its action's data.
    void menuListsTheElevenKindsInOrder() {
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        emit editor.findChild<TimelineLanes*>()->transitionMenuRequested(
            0, editor.mapToGlobal(QPoint(100, 100)));
        QMenu* menu = nullptr;
        // On a timeout the macro returns from the test, so the menu is not null below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr, kWait);

        QStringList kinds;
        QStringList labels;
        for (QAction* action : menu->actions()) {
            // A separator has no kind or label of its own; counted, it would add empty entries and
            // shift the rows after it.
            if (action->isSeparator()) continue;
            kinds << action->data().toString();
            labels << action->text();
        }
        QStringList expectedKinds;
        QStringList expectedLabels;
        for (const KindAndLabel& row : kMenuKinds) {
            expectedKinds << QString::fromLatin1(row.kind);
            expectedLabels << QString::fromLatin1(row.label);
        }
        // Comparing whole lists catches a missing, repeated or misplaced kind as well as a wrong
        // one.
        QCOMPARE(kinds, expectedKinds);
        QCOMPARE(labels, expectedLabels);
        // Each row's example plays its own kind.
        const auto examples = menu->findChildren<TransitionExample*>();
        // The count is needed because the loop below skips actions that are not widget rows, and
        // would pass without looking at anything if there were none.
        QCOMPARE(examples.size(), qsizetype(std::size(kMenuKinds)));
        for (QAction* action : menu->actions()) {
            auto* row = action->parent() == menu ? qobject_cast<QWidgetAction*>(action) : nullptr;
            if (row == nullptr) continue;
            auto* example = row->defaultWidget()->findChild<TransitionExample*>();
            QVERIFY(example != nullptr);
            QCOMPARE(example->kind(), action->data().toString());
        }
        menu->hide();
        waitIdle(editor);
    }

    // The pair of frames is still decoding when the menu opens: once it arrives, every row has
    // both its outgoing and its incoming frame.
    void examplesGetBothFramesOfAPairDecodedLater() {
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        // The gate is in place before the menu opens, so preview work that the menu asks for is
        // held instead of finishing first.
        auto gate = rig.engine->hold(QStringLiteral("preview"));
        QMenu* menu = openTransitionMenu(editor);
        QVERIFY(menu);
        const auto examples = menu->findChildren<TransitionExample*>();
        QCOMPARE(examples.size(), qsizetype(std::size(kMenuKinds)));
        // Waiting for a call to reach the gate shows that the frames were asked for. The missing
        // frame checked next is then a pending one, not one that nobody requested.
        QTRY_VERIFY_WITH_TIMEOUT(gate->waiting > 0, kWait);
        QVERIFY(!examples.front()->outgoingFrame());
        gate->release();
        // The outcome is kept and checked after the menu is hidden, because a failing QVERIFY2
        // returns at once and would leave the popup open.
        const bool framed = QTest::qWaitFor(
            [&] {
                return std::all_of(examples.begin(), examples.end(), [](TransitionExample* row) {
                    return row->outgoingFrame() && row->incomingFrame();
                });
            },
            kWait);
        menu->hide();
        QVERIFY2(framed, examples.front()->outgoingFrame() ? "an incoming frame is missing"
                                                           : "an outgoing frame is missing");
        waitIdle(editor);
    }

    // Each row gives the menu's accessible name and the first label as literals; the other labels
    // are looked up during the test.
    void menuSpeaksTheUiLanguageAndFitsItsLabels_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("menuName");
        QTest::addColumn<QString>("cutLabel");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("Choose transition")
                            << QStringLiteral("Cut");
        QTest::newRow("vi") << QStringLiteral("vi") << QStringLiteral("Chọn chuyển cảnh")
                            << QStringLiteral("Cắt thẳng");
    }

    // The labels shown and the names told are in the UI's language, the labels are whole
    // within the menu's 160 to 336 px, and the transition that is set is the checked item.
    void menuSpeaksTheUiLanguageAndFitsItsLabels() {
        QFETCH(QString, language);
        QFETCH(QString, menuName);
        QFETCH(QString, cutLabel);
        EditorRig rig;
        rig.engine->recovered = fadedProject();
        TimelineEditor& editor = rig.ready();
        // The language is set before the menu opens, since the labels are read from the menu as it
        // was opened.
        EditorStrings::provide(&editor, language);
        QMenu* menu = openTransitionMenu(editor);
        QVERIFY(menu);
        QVERIFY2(menu->width() >= 160 && menu->width() <= 336,
                 qPrintable(QString::number(menu->width())));

        QStringList shown;
        for (QAction* action : menu->actions()) {
            auto* row = qobject_cast<QWidgetAction*>(action);
            if (row == nullptr) continue;
            auto* label = row->defaultWidget()->findChild<EditorText*>();
            QVERIFY(label);
            shown << label->text();
            QCOMPARE(label->text(), action->text());
            // The width is measured in the label's own font. A label narrower than this could not
            // show its text whole; the message gives both widths.
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            QVERIFY2(label->width() >= needed, qPrintable(QStringLiteral("%1: %2 < %3")
                                                              .arg(label->text())
                                                              .arg(label->width())
                                                              .arg(needed)));
            // A label can be wide enough and still stick out of the menu, so its rectangle is also
            // mapped to menu coordinates and has to lie wholly inside.
            const QRect inMenu(label->mapTo(menu, QPoint(0, 0)), label->size());
            QVERIFY(menu->rect().contains(inMenu));
        }
        // This also guards the loop below, which uses an index into shown for kMenuKinds.
        QCOMPARE(shown.size(), qsizetype(std::size(kMenuKinds)));
        QCOMPARE(shown.front(), cutLabel);
        for (int i = 0; i < shown.size(); ++i) {
            // A lookup that fell back to the English key would agree with an untranslated menu
            // here. The literal cutLabel compared above catches that for the Vietnamese row.
            QCOMPARE(shown[i],
                     EditorStrings::text(&editor, QString::fromLatin1(kMenuKinds[i].label)));
        }

        QAccessibleInterface* popup = QAccessible::queryAccessibleInterface(menu);
        QVERIFY(popup);
        QCOMPARE(popup->text(QAccessible::Name), menuName);
        // With one accessible child per kind, a child's index is also its row's index in shown and
        // kMenuKinds.
        QCOMPARE(popup->childCount(), int(std::size(kMenuKinds)));
        for (int i = 0; i < popup->childCount(); ++i) {
            QAccessibleInterface* item = popup->child(i);
            QVERIFY(item);
            QCOMPARE(item->text(QAccessible::Name), shown[i]);
            QVERIFY(item->state().checkable);
            // The string_view makes this a comparison of characters; two plain char pointers would
            // compare addresses. It is true for index 2 alone, so this checks both that
            // "fade_white" is checked and that the other ten are not.
            QCOMPARE(bool(item->state().checked),
                     kMenuKinds[i].kind == std::string_view("fade_white"));
        }
        menu->hide();
        waitIdle(editor);
    }
};

QTEST_MAIN(TransitionMenuTests)
#include "transition_menu_tests.moc"
