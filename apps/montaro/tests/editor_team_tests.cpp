// The editor's collaborators, each alone against a fake editor (FakeEditorHost) and the
// scripted engine: the screen, playback, thumbnails, proxies, export button, projects panel,
// commands and menus.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "infrastructure/bridge/engine_failures.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/editor/editor_commands.h"
#include "presentation/editor/editor_menus.h"
#include "presentation/editor/editor_screen.h"
#include "presentation/editor/export_flow.h"
#include "presentation/editor/playback_controller.h"
#include "presentation/editor/projects_panel.h"
#include "presentation/editor/proxy_queue.h"
#include "presentation/editor/thumbnail_loader.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "tests/app_test_main.h"
#include "tests/fake_editor_host.h"
#include "tests/fakes.h"

using namespace montaro;
using namespace montaro::testing;

namespace {

// An upper limit in milliseconds for the waiting macros. They go on as soon as their condition
// holds, so a large value costs time just when a test fails.
constexpr int kWait = 20000;
// This text serves both as the message of a thrown failure and as the expected error line, since a
// media failure is shown in its own words.
const QString kWorkerBusy = QStringLiteral("Another media operation is running.");
const QString kNoFrame = QStringLiteral("No video frame exists at or after this timestamp.");
const QString kProxyUnavailable =
    QStringLiteral("Proxy unavailable. Preview can use the original.");

// Three clips of 1000 ms; the first goes to the second with `transition`.
TimelineSnapshotPtr threeClips(const QString& transition = QStringLiteral("cut")) {
    // The transition is stored on the clip that it leaves, so setting it on clip 0 places it at
    // the boundary at 1000 ms.
    Json document = projectDocument(3, 1000, 0);
    document["clips"][0]["transition_out"] = transition.toStdString();
    return snapshotOf(document);
}

// The logos are all alike and differ just by their index, which is what the removal test goes by.
// They end at 2900 ms, inside the single clip of 3000 ms.
TimelineSnapshotPtr withLogos(int count) {
    Json document = projectDocument(1, 3000, 0);
    document["overlays"] = Json::array();
    for (int i = 0; i < count; ++i) {
        document["overlays"].push_back(Json{{"kind", "logo"},
                                            {"label", "Logo"},
                                            {"start_ms", 0},
                                            {"end_ms", 2900},
                                            {"x", 50},
                                            {"y", 50},
                                            {"width", 20},
                                            {"png", smallPng().toBase64().toStdString()}});
    }
    return snapshotOf(document);
}

// A fault of the engine's client: 0 the engine is unreachable, 1 a media failure with its own
// message, 2 anything else.
std::exception_ptr clientFault(int kind) {
    // The exception is stored, not thrown, so that a test can put it on a task and clear it again
    // with nullptr. It keeps its exact type, which decides how it is shown.
    if (kind == 0) return std::make_exception_ptr(EngineFault(QStringLiteral("engine gone")));
    if (kind == 1) return std::make_exception_ptr(MediaFailure(kWorkerBusy));
    return std::make_exception_ptr(std::runtime_error("lost"));
}

// Shared by the proxy and export tests. A media failure shows its own message; the two other kinds
// show the caller's general sentence, so raw texts such as "engine gone" or "lost" must not reach
// the user.
void addClientFaultRows(const QString& otherwise) {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("engine fault") << 0 << otherwise;
    QTest::newRow("media failure") << 1 << kWorkerBusy;
    QTest::newRow("other failure") << 2 << otherwise;
}

// Counts the decodes asked for one source, refused ones included, as the engine records the call
// and not its result.
int previewCalls(const FakeEngine& engine, const QString& path) {
    int count = 0;
    for (const EngineCall& call : engine.callsOf(QStringLiteral("preview"))) {
        if (QString::fromStdString(call.arguments.at("path").get<std::string>()) == path) ++count;
    }
    return count;
}

}  // namespace

// Each slot builds its own host, so no engine call, error or selection carries over from one test
// or row to the next.
class EditorTeamTests : public QObject {
    Q_OBJECT

  private slots:
    void screenFollowsItsState();
    void transitionWindowAtTheBoundary_data();
    void transitionWindowAtTheBoundary();
    void busyDecodesAreDeferredMissingOnesKeptUntilRetried();
    void proxiesAreTriedOnceAndAFailureIsNoticed();
    void proxyButtonsShowAClientFault_data();
    void proxyButtonsShowAClientFault();
    void exportPollAndCancelShowAClientFault_data();
    void exportPollAndCancelShowAClientFault();
    void exportButtonFollowsBusyAndClips_data();
    void exportButtonFollowsBusyAndClips();
    void projectsPanelShowsDraftsAndFollowsBusy();
    void removingAnOverlayKeepsTheSelectionOnTheSameOverlay_data();
    void removingAnOverlayKeepsTheSelectionOnTheSameOverlay();
    void menuSelectsItsElementAndStopsPlayback();
    void aTrimDialogFailureIsShownAfterTheFlowTidiedUp();
    void aReorderWhoseSnapshotIsNotShownDropsItsSlide();
};

// The screen paints what its state says and hands its controls' gestures to the actions.
void EditorTeamTests::screenFollowsItsState() {
    // The screen is declared before the root widget and so outlives it: the widgets go first,
    // while the screen and its actions still exist.
    int toggles = 0;
    EditorScreen::Actions actions;
    actions.togglePlayback = [&] { ++toggles; };
    EditorScreen screen(actions);
    QWidget root;
    EditorStrings::provide(&root, QStringLiteral("en"));
    EditorScreen::Parts parts;
    // Each factory receives the parent and returns a child of it, so the root ends up owning the
    // widgets.
    parts.exportButton = [](QWidget* card) { return new QWidget(card); };
    parts.projectCards = [](SidebarCard*, QLabel*, SidebarCard*, PreviewArea*) {};
    parts.proxyRow = [](QWidget* parent) { return new QWidget(parent); };
    screen.build(&root, parts);
    // The window gets a size and is shown because the simulated click further down needs a visible
    // button with a real area.
    root.resize(1280, 800);
    root.show();
    // Controls are looked up by object name, so renaming one in the screen breaks this test.
    const auto find = [&](const char* key) {
        return root.findChild<QAbstractButton*>(QString::fromLatin1(key));
    };

    ScreenState state;
    state.starting = false;
    state.hasDrafts = true;
    screen.refresh(state);
    // No project yet, but drafts: adding a video is the way on; nothing else is.
    QVERIFY(find("timeline-add-video")->isEnabled());
    QVERIFY(!find("add-marker")->isEnabled());
    QVERIFY(!find("timeline-play")->isEnabled());

    // With a project present, being busy is now the one thing that keeps these buttons disabled.
    // The aspect label and the lanes must follow the new state all the same.
    state.snapshot = threeClips();
    state.aspect = ExportAspect::portrait;
    state.busy = true;
    screen.refresh(state);
    QVERIFY(!find("add-marker")->isEnabled());
    QVERIFY(!find("timeline-play")->isEnabled());
    QCOMPARE(find("preview-aspect")->text(), QStringLiteral("9:16"));
    // This compares pointers: the lanes must hold the very snapshot of the state, not an equal
    // copy.
    QCOMPARE(screen.lanes()->model().snapshot, state.snapshot);

    state.busy = false;
    screen.refresh(state);
    QVERIFY(find("add-marker")->isEnabled());
    QTest::mouseClick(find("timeline-play"), Qt::LeftButton);
    QCOMPARE(toggles, 1);
}

void EditorTeamTests::transitionWindowAtTheBoundary_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("playheadMs");
    QTest::addColumn<int>("incoming");  // -1: no transition
    QTest::addColumn<double>("progress");
    // The window includes its start and excludes its end. For the fade, 1125 ms is 125 of 250 ms
    // past the boundary, hence 0.5, and at 1250 ms there is no transition any more.
    QTest::newRow("fade starts") << "fade_white" << qint64(1000) << 1 << 0.0;
    QTest::newRow("fade halfway") << "fade_white" << qint64(1125) << 1 << 0.5;
    QTest::newRow("fade over") << "fade_white" << qint64(1250) << -1 << 0.0;
    QTest::newRow("before the boundary") << "fade_white" << qint64(999) << -1 << 0.0;
    // The flash lasts 100 ms, so 50 ms after the boundary is already halfway, and it is over at
    // 1100 ms.
    QTest::newRow("flash is shorter") << "flash_white" << qint64(1050) << 1 << 0.5;
    QTest::newRow("flash over") << "flash_white" << qint64(1100) << -1 << 0.0;
    QTest::newRow("cut") << "cut" << qint64(1000) << -1 << 0.0;
}

// The transition layer runs in a window after the boundary: 250 ms, a flash 100 ms.
void EditorTeamTests::transitionWindowAtTheBoundary() {
    QFETCH(QString, kind);
    QFETCH(qint64, playheadMs);
    QFETCH(int, incoming);
    QFETCH(double, progress);
    FakeEditorHost host;
    host.current = threeClips(kind);
    host.playhead = playheadMs;
    // Nothing is played here: the answer has to follow from the snapshot and the playhead set on
    // the host.
    PlaybackController playback(host, nullptr, {});
    const auto at = playback.transitionAt();
    QCOMPARE(at.has_value(), incoming >= 0);
    // Rows that expect no transition end here, as there is no value left to read.
    if (!at) return;
    QCOMPARE(at->incoming, incoming);
    QCOMPARE(at->kind, kind);
    // The comparison of doubles allows a tiny relative error, but against 0.0 that leaves no room:
    // the progress at the boundary must be exactly zero.
    QCOMPARE(at->t, progress);
}

// A decode refused because the engine was busy is not remembered; a frame that is not there
// is remembered as a plain cell. Once the proxies are done, both are asked again.
void EditorTeamTests::busyDecodesAreDeferredMissingOnesKeptUntilRetried() {
    FakeEditorHost host;
    host.current = snapshotOf(projectDocument(2, 1000, 0));
    const QString busyPath = clipSource(0).path;
    const QString missingPath = clipSource(1).path;
    // The engine's callback reads this flag by reference, so clearing it later lets the same
    // requests succeed.
    bool refuse = true;
    host.engine->onPreview = [&](const QString& path, std::int64_t) {
        if (refuse && path == busyPath) throw MediaFailure(kWorkerBusy);
        if (refuse && path == missingPath) throw MediaFailure(kNoFrame);
        return smallPng(Qt::green);
    };
    ThumbnailLoader loader(host, {});
    loader.setDelay(1);
    // With no lane width, each clip has a single cell. The keys below ask for cell 0 of 1 to
    // match.
    loader.setLaneWidth(0);
    const auto clips = host.current->clips();
    const ThumbnailLoader::Key busyKey{busyPath, timelineFrameTime(clips[0], 0, 1)};
    const ThumbnailLoader::Key missingKey{missingPath, timelineFrameTime(clips[1], 0, 1)};

    // The map has three states: no entry means not known yet, an entry without an image means the
    // frame is known not to exist, and an entry with an image is done. Here the second state is
    // awaited.
    QTRY_VERIFY_WITH_TIMEOUT(loader.thumbnails().contains(missingKey), kWait);
    QVERIFY(!loader.thumbnails().value(missingKey).has_value());
    QVERIFY(!loader.thumbnails().contains(busyKey));
    // One call shows that a busy refusal is not repeated at once in a loop; it waits for
    // retryFailed().
    QCOMPARE(previewCalls(*host.engine, busyPath), 1);

    refuse = false;
    loader.retryFailed();
    // For a key that is not in the map, value() gives an empty optional, so the wait can poll
    // before the entry exists.
    QTRY_VERIFY_WITH_TIMEOUT(loader.thumbnails().value(busyKey).has_value(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(loader.thumbnails().value(missingKey).has_value(), kWait);
    // Two calls in total, the refused one and the retry, so a successful retry asks no further.
    QCOMPARE(previewCalls(*host.engine, missingPath), 2);
}

// Each source is tried once, however often the project asks; a failed one leaves the notice,
// and the queue says when it has emptied.
void EditorTeamTests::proxiesAreTriedOnceAndAFailureIsNoticed() {
    FakeEditorHost host;
    int drained = 0;
    ProxyQueue queue(host, [&] { ++drained; });
    Json document = emptyProjectDocument();
    // Source 0 appears twice on purpose: three clips, but just two sources to build.
    for (int source : {0, 1, 0}) {
        document["clips"].push_back(clipFields(clipSource(source), 1000, true));
    }
    const TimelineSnapshotPtr snapshot = snapshotOf(document);
    queue.queue(*snapshot);
    QTRY_COMPARE_WITH_TIMEOUT(host.engine->proxyTasks.size(), std::size_t(1), kWait);
    // The source being worked on is no longer pending, and its second clip did not add it again.
    QCOMPARE(queue.pending(), QStringList{clipSource(1).path});

    // The failure has to be set before the first task finishes, because finishing it makes the
    // queue start the next source.
    host.engine->fail(QStringLiteral("startProxy"), MediaFailure(kNoFrame));
    host.engine->proxyTasks[0]->outcome.finish(QStringLiteral("/proxies/0.mp4"));
    QTRY_COMPARE_WITH_TIMEOUT(drained, 1, kWait);
    QCOMPARE(host.notices, QStringList{kProxyUnavailable});
    // Both sources count as tried, the finished one and the failed one, and that is what stops a
    // second attempt.
    QCOMPARE(queue.tried(), (QSet<QString>{clipSource(0).path, clipSource(1).path}));

    // Queueing the same project again starts nothing, yet the queue still reports that it is
    // empty. A caller waiting for that signal is not left hanging.
    queue.queue(*snapshot);
    QTRY_COMPARE_WITH_TIMEOUT(drained, 2, kWait);
    QCOMPARE(host.engine->callsOf(QStringLiteral("startProxy")).size(), std::size_t(2));
}

void EditorTeamTests::proxyButtonsShowAClientFault_data() {
    addClientFaultRows(QStringLiteral("The timeline operation could not be completed."));
}

// Pause, resume and cancel are slots: a fault of the client goes to the error line, the row
// keeps its state, and the buttons work again once the client does.
void EditorTeamTests::proxyButtonsShowAClientFault() {
    QFETCH(int, kind);
    QFETCH(QString, shown);
    FakeEditorHost host;
    int drained = 0;
    ProxyQueue queue(host, [&] { ++drained; });
    QWidget* row = queue.buildRow(&host.window);
    queue.retranslate();
    auto* pause = row->findChild<QPushButton*>(QStringLiteral("proxy-pause"));
    auto* cancel = row->findChild<QPushButton*>(QStringLiteral("proxy-cancel"));
    Json document = emptyProjectDocument();
    document["clips"].push_back(clipFields(clipSource(0), 1000, true));
    queue.queue(*snapshotOf(document));
    QTRY_COMPARE_WITH_TIMEOUT(host.engine->proxyTasks.size(), std::size_t(1), kWait);
    // Waiting for a refresh as well gives the queue time to react to the new task before a button
    // is pressed.
    QTRY_VERIFY_WITH_TIMEOUT(host.refreshes > 0, kWait);
    const auto task = host.engine->proxyTasks[0];

    // From here on the task answers calls with the fault until it is set back to null.
    task->fault = clientFault(kind);
    pause->click();
    QCOMPARE(host.errors, QStringList{shown});
    // The paused state may change just after the engine has accepted the request; otherwise the
    // row would claim a pause that did not happen.
    QVERIFY(!queue.paused());
    cancel->click();
    QCOMPARE(host.errors, (QStringList{shown, shown}));
    // Leaving the app meets the same fault and lets it go.
    queue.stop();

    task->fault = nullptr;
    // One button both pauses and resumes, depending on the current state. These clicks also show
    // that neither the faults nor stop() left the queue unusable.
    pause->click();
    QVERIFY(queue.paused());
    pause->click();
    QVERIFY(!queue.paused());
    cancel->click();
    // Just the accepted requests are listed: the two clicks that met the fault and the call to
    // stop() left no entry.
    QCOMPARE(task->actions, (QStringList{"pause", "resume", "cancel"}));
    // Cancelling the last task empties the queue, which is reported once and adds no error.
    QTRY_COMPARE_WITH_TIMEOUT(drained, 1, kWait);
    QCOMPARE(host.errors.size(), 2);
}

void EditorTeamTests::exportPollAndCancelShowAClientFault_data() {
    addClientFaultRows(QStringLiteral("The media operation could not be completed."));
}

// The progress poll (a timer) and "Cancel export" are slots: a fault of the client goes to the
// error line once, a refused cancel can be pressed again, and the render still ends.
void EditorTeamTests::exportPollAndCancelShowAClientFault() {
    QFETCH(int, kind);
    QFETCH(QString, shown);
    FakeEditorHost host;
    host.current = snapshotOf(projectDocument(1, 1000, 0));
    // The answer for the folder picker is laid ready in advance, because the export asks for it
    // while running.
    host.picks->folder.push_back(QStringLiteral("/out"));
    ExportFlow flow(host, {});
    flow.buildButton(&host.window);
    // The answer must be in place before the export starts, as the options dialog opens inside
    // that flow. Return in the name field accepts it.
    DialogAnswer<ExportOptionsDialog> options([](ExportOptionsDialog* dialog) {
        QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("_exportName")),
                        Qt::Key_Return);
    });
    // The task is launched and not waited for: it stays open until the progress dialog is closed
    // at the end of this test.
    launchTask(flow.exportProject());
    QTRY_COMPARE_WITH_TIMEOUT(host.engine->renders.size(), std::size_t(1), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(flow.progress(), kWait);
    const auto render = host.engine->renders.front();
    auto* dialog = host.window.findChild<QDialog*>(QStringLiteral("export-progress-dialog"));
    QVERIFY(dialog);
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("_cancelExport"));

    // The poll runs into the fault by itself, without any click. It repeats on a timer, so it must
    // report the fault once and not at each tick.
    render->fault = clientFault(kind);
    QTRY_COMPARE_WITH_TIMEOUT(host.errors, QStringList{shown}, kWait);
    cancel->click();
    QCOMPARE(host.errors, (QStringList{shown, shown}));
    // A refused cancel has to clear the cancelling mark and enable the button again, or the user
    // could not try a second time.
    QVERIFY(!flow.progress()->cancelling);
    QVERIFY(cancel->isEnabled());
    // Leaving the app meets the same fault and lets it go.
    flow.stop();

    render->fault = nullptr;
    cancel->click();
    // Just the accepted cancel is counted, not the refused click.
    QCOMPARE(render->cancels, 1);
    // The progress is optional, so it is tested for a value before its done flag is read. Polling
    // must have survived the faults for the end to be seen.
    QTRY_VERIFY_WITH_TIMEOUT(flow.progress() && flow.progress()->done, kWait);
    // Closing the dialog lets the export flow finish, and with it the editor's busy state ends.
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("close-export-progress")),
                      Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!host.isBusy, kWait);
    // A cancelled export is not an error: the two lines from the faults are still the only ones.
    QCOMPARE(host.errors.size(), 2);
}

void EditorTeamTests::exportButtonFollowsBusyAndClips_data() {
    QTest::addColumn<int>("clips");  // -1: no project
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no project") << -1 << false << false;
    QTest::newRow("empty project") << 0 << false << false;
    QTest::newRow("clips") << 2 << false << true;
    QTest::newRow("clips while busy") << 2 << true << false;
}

void EditorTeamTests::exportButtonFollowsBusyAndClips() {
    QFETCH(int, clips);
    QFETCH(bool, busy);
    QFETCH(bool, enabled);
    FakeEditorHost host;
    // For -1 the host keeps no snapshot at all, which differs from a project with 0 clips. The
    // button must be disabled in both cases.
    if (clips >= 0) host.current = snapshotOf(projectDocument(clips, 1000, 0));
    host.isBusy = busy;
    ExportFlow flow(host, {});
    QWidget* button = flow.buildButton(&host.window);
    flow.refreshButton();
    QCOMPARE(button->isEnabled(), enabled);
    // Building and refreshing the button must not start an export, so there is no progress yet.
    QVERIFY(!flow.progress());
}

// The drafts the engine lists become the grid's cells; the project buttons wait while the
// editor is busy.
void EditorTeamTests::projectsPanelShowsDraftsAndFollowsBusy() {
    FakeEditorHost host;
    host.engine->drafts = {TimelineDraft{"/drafts/Trip/Trip.montaro.json", "Trip", {}},
                           TimelineDraft{"/drafts/Sea/Sea.montaro.json", "Sea", {}}};
    ProjectsPanel panel(host, {});
    // The cards get their layouts here, before the panel is built into them.
    auto* drafts = new SidebarCard;
    new QVBoxLayout(drafts);
    auto* draftsText = new QLabel(drafts);
    auto* actions = new SidebarCard;
    new QVBoxLayout(actions);
    auto* preview = new EditorPanel(EditorIcon::video, QStringLiteral("Preview"));
    auto* area = new PreviewArea(drafts, actions, preview, &host.window);
    panel.build(drafts, draftsText, actions, area);

    // Loading fetches the list and asks the host for a refresh; the cells are looked for after the
    // panel's own refresh() below.
    runTask(panel.loadDrafts());
    QCOMPARE(panel.drafts().size(), std::size_t(2));
    QVERIFY(host.refreshes > 0);
    panel.refresh();
    for (const TimelineDraft& draft : host.engine->drafts) {
        // Each cell has the draft's path as its object name, so two drafts with the same title can
        // still be told apart.
        QVERIFY2(host.window.findChild<QWidget*>(draft.path), qPrintable(draft.path));
    }

    auto* save = host.window.findChild<QPushButton*>(QStringLiteral("project-save"));
    // Saving needs an open project as well as an idle editor, so the project is set first and busy
    // is the one thing that changes after it.
    host.current = snapshotOf(projectDocument(1, 1000, 0));
    panel.refresh();
    QVERIFY(save->isEnabled());
    host.isBusy = true;
    panel.refresh();
    QVERIFY(!save->isEnabled());
}

void EditorTeamTests::removingAnOverlayKeepsTheSelectionOnTheSameOverlay_data() {
    QTest::addColumn<int>("selected");  // -1: none
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("after");  // -1: none
    // Removing index 0 moves the later overlays down by one, so the selected overlay 2 is now
    // found at 1. Without that step the selection would jump to its neighbour or past the end.
    QTest::newRow("an earlier one") << 2 << 0 << 1;
    // When the selected overlay itself goes, the selection is emptied and does not pass to the
    // overlay that takes over its index.
    QTest::newRow("the selected one") << 1 << 1 << -1;
    QTest::newRow("a later one") << 0 << 2 << 0;
    QTest::newRow("none selected") << -1 << 1 << -1;
}

void EditorTeamTests::removingAnOverlayKeepsTheSelectionOnTheSameOverlay() {
    QFETCH(int, selected);
    QFETCH(int, removed);
    QFETCH(int, after);
    FakeEditorHost host;
    host.current = withLogos(3);
    if (selected >= 0) host.chosen.overlay = selected;
    EditorCommands commands(host, {});
    runTask(commands.removeOverlay(removed));
    QCOMPARE(host.chosen.overlay, after >= 0 ? std::optional<int>(after) : std::nullopt);
    const auto edits = host.engine->edits();
    QCOMPARE(edits.size(), std::size_t(1));
    // The engine gets the index of the removed overlay as it was before the removal, in a single
    // edit.
    COMPARE_JSON(edits.front(), (Json{{"op", "remove_overlay"}, {"index", removed}}));
}

// A right click selects what it was on and stops playback; nothing while the editor is busy.
void EditorTeamTests::menuSelectsItsElementAndStopsPlayback() {
    FakeEditorHost host;
    Json document = projectDocument(2, 1000, 0);
    document["audio_tracks"] = Json::array();
    for (int i = 0; i < 2; ++i) {
        // Two audio tracks give the valid indices 0 and 1; the last check of this test relies on
        // that.
        document["audio_tracks"].push_back(Json{{"source", sourceFields(clipSource(9))},
                                                {"volume", 70},
                                                {"muted", false},
                                                {"looped", false},
                                                {"start_ms", 0}});
    }
    host.current = snapshotOf(document);
    int stops = 0;
    EditorCommands commands(host, {});
    EditorMenus::Hooks hooks;
    hooks.stopPlayback = [&] { ++stops; };
    EditorMenus menus(host, commands, nullptr, hooks);

    host.isBusy = true;
    // An empty list means that no menu is to be shown. Playback must go on in that case, so the
    // hook stays uncalled.
    QVERIFY(menus.prepareMenu(EditorMenus::MenuElement::track, 1).empty());
    QCOMPARE(stops, 0);

    host.isBusy = false;
    QVERIFY(!menus.prepareMenu(EditorMenus::MenuElement::track, 1).empty());
    QCOMPARE(host.chosen.track, std::optional<int>(1));
    QCOMPARE(stops, 1);
    QVERIFY(!menus.prepareMenu(EditorMenus::MenuElement::clip, 1).empty());
    QCOMPARE(host.chosen.clip, 1);
    // Selecting a clip clears the track chosen before, so that one element at a time is the target
    // of commands.
    QCOMPARE(host.chosen.track, std::nullopt);
    // Index 2 lies just past the last track. It gives an empty menu instead of an item that acts
    // on nothing.
    QVERIFY(menus.prepareMenu(EditorMenus::MenuElement::track, 2).empty());
}

// A dialog that cannot open (here: a clip the dialog cannot read) ends the flow as every
// action's failure does, on the error line, once the flow has tidied up.
void EditorTeamTests::aTrimDialogFailureIsShownAfterTheFlowTidiedUp() {
    FakeEditorHost host;
    Json document = projectDocument(2, 1000, 0);
    // Text where a number belongs makes reading the length fail. The snapshot is still built and
    // the menu still opens, so the failure comes up inside the trim flow.
    document["clips"][1]["length_ms"] = "long";
    host.current = snapshotOf(document);
    int resumed = 0;
    EditorCommands commands(host, {});
    EditorMenus::Hooks hooks;
    hooks.stopPlayback = [] {};
    // The flow awaits this hook, so it has to be a coroutine even though it has nothing to wait
    // for.
    hooks.quietMedia = []() -> QCoro::Task<> { co_return; };
    hooks.resumeMedia = [&] { ++resumed; };
    EditorMenus menus(host, commands, nullptr, hooks);
    // The list is kept in a variable because the iterator found below points into it and is used
    // after the search.
    const auto items = menus.prepareMenu(EditorMenus::MenuElement::clip, 1);
    const auto trim = std::find_if(items.begin(), items.end(),
                                   [](const auto& item) { return item.key == "Trim"; });
    QVERIFY(trim != items.end());
    runTask(trim->action());
    // The reading failure is neither an engine fault nor a media failure, so the general sentence
    // is shown.
    QCOMPARE(host.errors,
             QStringList{QStringLiteral("The timeline operation could not be completed.")});
    QVERIFY(!menus.trimming());
    // Exactly one resume must follow the quieting, also on failure, or the media would stay
    // stopped after the dialog is gone.
    QCOMPARE(resumed, 1);
    QVERIFY(host.engine->edits().empty());
}

// The slide of a reorder waits for its snapshot; when that is not shown, the slide must not
// play on the next snapshot the screen shows.
void EditorTeamTests::aReorderWhoseSnapshotIsNotShownDropsItsSlide() {
    FakeEditorHost host;
    const TimelineSnapshotPtr before = threeClips();
    host.current = before;
    // An empty value means that no slide is waiting. The hooks below set and clear it, so the test
    // can see what a screen would play next.
    std::optional<std::vector<double>> pending;
    EditorCommands::Hooks hooks;
    // The offsets of a slide are measured along the lane, so the command has to ask for its width.
    hooks.laneWidth = [] { return 600.0; };
    hooks.slideClips = [&](std::vector<double> offsets) { pending = std::move(offsets); };
    hooks.dropSlide = [&] { pending.reset(); };
    EditorCommands commands(host, hooks);
    // The reorder itself is accepted; it is showing the resulting snapshot that fails.
    host.showFailure = std::make_exception_ptr(MediaFailure(kWorkerBusy));
    runTask(commands.reorderClip(0, 2));
    QCOMPARE(host.errors, QStringList{kWorkerBusy});
    QCOMPARE(host.current, before);
    // Whether the slide was handed over before the failure or not, none may be left waiting now.
    QVERIFY(!pending);

    host.showFailure = nullptr;
    runTask(commands.reorderClip(0, 2));
    // The same reorder with a snapshot that is shown keeps its slide, with one offset for each of
    // the three clips. This proves that the check above did not pass merely because slides are
    // never made.
    QVERIFY(pending);
    QCOMPARE(pending->size(), std::size_t(3));
}

int main(int argc, char** argv) {
    // The test object is created inside the callback, so it exists just while runInPrivateHome is
    // running it. The callback returns qExec's result, which is 0 when every test passed.
    return runInPrivateHome(argc, argv, [&] {
        EditorTeamTests tests;
        return QTest::qExec(&tests, argc, argv);
    });
}

#include "editor_team_tests.moc"
