// The transition menu's kinds and labels, in menu order, pinned to the product's own list
// rather than to the table the menu is built from, so a change to that table shows here.

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include "presentation/preview/transition_example.h"
#include "presentation/timeline/timeline_lanes.h"
#include "tests/editor_rig.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

struct KindAndLabel {
    const char* kind;
    const char* label;
};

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

}  // namespace

class TransitionMenuTests : public QObject {
    Q_OBJECT

  private slots:
    void menuListsTheElevenKindsInOrder() {
        EditorRig rig;
        rig.engine->recovered = snapshotOf(projectDocument(2));
        TimelineEditor& editor = rig.ready();
        emit editor.findChild<TimelineLanes*>()->transitionMenuRequested(
            0, editor.mapToGlobal(QPoint(100, 100)));
        QMenu* menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr, kWait);

        QStringList kinds;
        QStringList labels;
        for (QAction* action : menu->actions()) {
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
        QCOMPARE(kinds, expectedKinds);
        QCOMPARE(labels, expectedLabels);
        // Each row's example plays its own kind.
        const auto examples = menu->findChildren<TransitionExample*>();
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
};

QTEST_MAIN(TransitionMenuTests)
#include "transition_menu_tests.moc"
