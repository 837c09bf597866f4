/*
 * Builds a TimelineEditor over fakes that the rig keeps shared pointers to, so a test can prepare
 * them beforehand and inspect them afterwards. A test fills the fakes, calls ready(), or start()
 * to skip the wait, then reaches widgets through find(). After an action, waitIdle() waits until
 * the editor is no longer busy.
 */
#pragma once
// The editor screen with fakes of the engine, the pickers, the autosave's timers and the
// preview host, built the way the app shell builds it.

#include <QTest>
#include <memory>

#include "presentation/widgets/editor_strings.h"
#include "presentation/editor/timeline_editor.h"
#include "tests/fake_engine.h"
#include "tests/fake_preview_host.h"
#include "tests/fakes.h"

namespace montaro::testing {

constexpr int kWait = 20000;

struct EditorRig {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakePicks> picks = std::make_shared<FakePicks>();
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    // Members initialize in declaration order, so engine and timers must stay above this line.
    std::shared_ptr<TimelineAutosave> autosave = makeAutosave(engine, timers);
    std::shared_ptr<FakePreviewHost> previewHost = std::make_shared<FakePreviewHost>();
    // Declared before editor so that it outlives the editor, whose callback increments it through
    // this.
    int tutorialRequests = 0;
    std::unique_ptr<TimelineEditor> editor;

    TimelineWorkflow workflow() {
        return TimelineWorkflow(autosave, {}, fakeFiles(picks),
                                TimelineWorkflow::Engine{engine, engine, engine});
    }

    TimelineEditor& start(int splashMs = 0) {
        TimelineEditor::Options options(workflow());
        options.journal = engine;
        options.showFirstLaunchTutorial = [this] { ++tutorialRequests; };
        options.splashMinimumMs = splashMs;
        options.previewHost = previewHost;
        editor = std::make_unique<TimelineEditor>(std::move(options));
        EditorStrings::provide(editor.get(), QStringLiteral("en"));
        editor->resize(1280, 800);
        editor->show();
        return *editor;
    }

    // Starts and waits until the workspace is shown.
    TimelineEditor& ready() {
        TimelineEditor& shown = start();
        if (!QTest::qWaitFor([&] { return !shown.starting() && !shown.busy(); }, kWait)) {
            // Aborts because a reference must be returned; QVERIFY's bare return would not compile
            // here.
            qFatal("the editor did not start");
        }
        return shown;
    }

    template <typename T = QWidget>
    T* find(const QString& key) const {
        // Null if no child has both this name and type T; start() must have run.
        return editor->findChild<T*>(key);
    }
};

inline void waitIdle(TimelineEditor& editor) {
    // On timeout this returns only from waitIdle, so the calling test continues.
    QTRY_VERIFY_WITH_TIMEOUT(!editor.busy(), kWait);
}

}  // namespace montaro::testing
