#pragma once
// The editor screen's coordinator: it owns what is the editor's own (the project on screen,
// the selection and the playhead, one action at a time with its status, error and notice
// lines, start-up and exit) and the team that does the rest, each behind EditorHost:
//   EditorScreen        layout, panels and widgets, painted from a ScreenState
//   PlaybackController  native playback, scrub preview, transition layer and its cache
//   ThumbnailLoader     the clip strips' thumbnails
//   ProxyQueue          the proxies the engine makes, and the proxy row
//   ExportFlow          export options, render, progress dialog, poll and cancel
//   ProjectsPanel       project actions, drafts grid and their flows
//   EditorCommands      the commands of the screen's buttons
//   EditorMenus         context menus, transition menu, trim and audio flows

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "application/timeline_workflow.h"
#include "domain/timeline.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/preview_host.h"
#include "presentation/editor/editor_commands.h"
#include "presentation/editor/editor_host.h"
#include "presentation/editor/editor_menus.h"
#include "presentation/editor/editor_screen.h"
#include "presentation/editor/export_flow.h"
#include "presentation/editor/playback_controller.h"
#include "presentation/editor/projects_panel.h"
#include "presentation/editor/proxy_queue.h"
#include "presentation/editor/thumbnail_loader.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

class TimelineEditor : public QWidget, private EditorHost {
    Q_OBJECT

  public:
    struct Options {
        explicit Options(TimelineWorkflow workflow) : workflow(std::move(workflow)) {}

        TimelineWorkflow workflow;
        // The facade's own operations the editor calls directly (start-up recovery).
        std::shared_ptr<ProjectJournal> journal;
        std::function<QCoro::Task<void>(QString path)> revealFile;
        ThemeMode themeMode = ThemeMode::system;
        std::function<void(ThemeMode)> setAppearance;
        std::function<void(QString language)> setLanguage;
        std::function<void()> showFirstLaunchTutorial;
        // Makes the views that play the timeline in the preview.
        std::shared_ptr<PreviewHost> previewHost;
        // The splash stays at least this long; tests shorten it.
        int splashMinimumMs = 450;
    };

    static constexpr int kSplashMs = 450;

    explicit TimelineEditor(Options options, QWidget* parent = nullptr);
    ~TimelineEditor() override;

    // A language switch gives the pickers new confirm texts: the editor keeps its state and
    // continues with the new workflow.
    void setWorkflow(TimelineWorkflow workflow);
    void setThemeMode(ThemeMode mode) { _options.themeMode = mode; }

    // The platform asks whether the app may quit: flushes the autosave first. True: quit.
    // A failed flush keeps the app open with its message; a later request in the same run,
    // after that message was shown, tries once more and, when that fails too, asks whether to
    // stay or to quit without the latest changes, so a journal that is broken for good never
    // makes the app impossible to leave.
    QCoro::Task<bool> requestExit();

    // Runs one user action under the busy flag; ignored while another runs.
    QCoro::Task<> run(std::optional<QString> status,
                      std::function<QCoro::Task<>()> action) override;
    // Sends one edit command ("op" first, then `args` in their order).
    QCoro::Task<> edit(QString op, Json args = Json::object(), bool preview = true) override;
    // Installs a snapshot that came back from the engine.
    QCoro::Task<> showSnapshot(TimelineSnapshotPtr snapshot, bool preview = true) override;

    // What the screen shows, for the app shell and tests.
    const TimelineSnapshotPtr& snapshot() const override { return _snapshot; }
    bool starting() const { return _starting; }
    bool busy() const override { return _busy; }
    const std::optional<QString>& activity() const { return _activity; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }
    std::int64_t playheadMs() const override { return _playheadMs; }
    int selectedClip() const { return _selection.clip; }
    std::optional<int> selectedTrack() const { return _selection.track; }
    std::optional<int> selectedOverlay() const { return _selection.overlay; }
    const std::optional<QImage>& frame() const override { return _frame; }
    const std::vector<TimelineDraft>& drafts() const { return _projects->drafts(); }
    ExportAspect previewAspect() const override;
    bool playing() const { return _playback->playing(); }

    // Starts playback at the playhead, or pauses it (a seek to where it stood).
    void togglePlayback() { _playback->togglePlayback(); }

    using TransitionAt = PlaybackController::TransitionAt;
    std::optional<TransitionAt> transitionAt() const { return _playback->transitionAt(); }
    using FramePair = PlaybackController::FramePair;
    bool stopped() const override { return _stopped; }

    // The parts of the editor, for the app shell and tests.
    using MenuItem = EditorMenus::MenuItem;
    using MenuElement = EditorMenus::MenuElement;
    // Selects the element as its right click does and returns its menu; empty while busy or
    // when the element is not on screen.
    std::vector<MenuItem> prepareMenu(MenuElement element, int index) {
        return _menus->prepareMenu(element, index);
    }

    using ThumbnailKey = ThumbnailLoader::Key;
    // What the background work holds; none marks a thumbnail that could not be decoded.
    const ThumbnailLoader::Thumbnails& thumbnails() const { return _thumbnails->thumbnails(); }
    const QStringList& pendingProxies() const { return _proxies->pending(); }
    const QSet<QString>& triedProxies() const { return _proxies->tried(); }
    bool proxyPaused() const { return _proxies->paused(); }
    // The quiet time before each thumbnail decode; tests shorten it.
    void setThumbnailDelay(int ms) { _thumbnails->setDelay(ms); }

    using ExportProgress = montaro::ExportProgress;
    // The progress of the export in progress, or none.
    std::optional<ExportProgress> exportProgress() const { return _export->progress(); }

    // What the settings button opens; empty: it opens nothing.
    void setSettingsOpener(std::function<QCoro::Task<>()> open) {
        _projects->setSettingsOpener(std::move(open));
    }
    // The draft the project on screen was opened from or saved into.
    const std::optional<TimelineDraft>& currentDraft() const { return _projects->currentDraft(); }

  protected:
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    // What the collaborators may ask of the editor.
    QWidget* screen() override { return this; }
    const TimelineWorkflow& workflow() const override { return _options.workflow; }
    void adoptSnapshot(TimelineSnapshotPtr snapshot) override;
    void movePlayhead(std::int64_t ms) override;
    const EditorSelection& selection() const override { return _selection; }
    void select(EditorSelection selection) override;
    void showFrame(std::optional<QByteArray> png) override { _display(std::move(png)); }
    void showError(QString message) override;
    void showNotice(QString message) override;
    void refresh() override { _refresh(); }

    // Start-up, snapshots and the screen (timeline_editor.cpp).
    QCoro::Task<> _start();
    QCoro::Task<> _restore();
    void _display(std::optional<QByteArray> bytes);
    void _refreshOverviews(const TimelineSnapshot& snapshot);
    QCoro::Task<> _loadAudioOverview(QString path);
    // Another project on screen: a fresh selection, frame and aspect guess.
    QCoro::Task<> _replaceProject(TimelineSnapshotPtr snapshot);
    void _stopBackgroundWork();
    void _refresh();

    // The team and the wiring between them and the screen (timeline_editor_wiring.cpp).
    void _makeTeam();
    EditorScreen::Actions _screenActions();
    void _buildScreen();
    void _connectLanes(TimelineLanes* lanes);
    void _scrubTo(std::int64_t ms);
    // Holds the background decodes and waits for those in flight.
    QCoro::Task<> _quietMedia();

    Options _options;

    bool _starting = true;
    bool _stopped = false;
    TimelineSnapshotPtr _snapshot;
    std::optional<std::pair<QString, ExportAspect>> _aspectGuess;
    std::optional<QImage> _frame;
    EditorSelection _selection;
    std::int64_t _playheadMs = 0;
    // Shared with the lanes as it is, so they redraw only what changed.
    QHash<QString, std::optional<AudioOverview>> _overviews;
    std::optional<QString> _activity;
    bool _busy = false;
    std::optional<QString> _notice;
    std::optional<QString> _error;
    // A refused exit whose message the user has seen: the next failed request asks.
    bool _exitRefused = false;

    // The collaborators, each owning its state and widgets.
    std::unique_ptr<EditorScreen> _screen;
    std::unique_ptr<ThumbnailLoader> _thumbnails;
    std::unique_ptr<ProxyQueue> _proxies;
    std::unique_ptr<PlaybackController> _playback;
    std::unique_ptr<ExportFlow> _export;
    std::unique_ptr<ProjectsPanel> _projects;
    std::unique_ptr<EditorCommands> _commands;
    std::unique_ptr<EditorMenus> _menus;
};

}  // namespace montaro
