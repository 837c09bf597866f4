// How the editor makes its collaborators and wires them to each other and to the screen's
// gestures. Each collaborator gets the editor as an EditorHost and a few hooks, never the
// editor itself.

#include <QPointer>
#include <utility>

#include <QCoro/QCoroFuture>

#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"

namespace montaro {

// The hooks capture `this` and look up their collaborator when they are called, so a hook may name
// a member that is made further down: the thumbnails' hooks use _playback and _menus, which do not
// exist yet at that point. *_commands is different: it is dereferenced right here, so the commands
// must be made before the menus.
void TimelineEditor::_makeTeam() {
    EditorHost& host = *this;
    _screen = std::make_unique<EditorScreen>(_screenActions());
    _export = std::make_unique<ExportFlow>(host, _options.revealFile);
    _thumbnails = std::make_unique<ThumbnailLoader>(
        host, ThumbnailLoader::Hooks{[this] { return _playback->playing() || _menus->trimming(); },
                                     [this] { return _playback->previewJob().has_value(); }});
    // The proxies are made last, so this hook checks the pointer and answers with empty ProxyPaths
    // until they exist. The other two hooks have no such check and rely on _thumbnails, made just
    // above.
    _playback = std::make_unique<PlaybackController>(
        host, _options.previewHost,
        PlaybackController::Hooks{
            [this]() -> const ThumbnailLoader::Thumbnails& { return _thumbnails->thumbnails(); },
            [this] { return _thumbnails->job(); },
            [this] { return _proxies ? _proxies->ready() : ProxyPaths(); }});
    _projects = std::make_unique<ProjectsPanel>(
        host, ProjectsPanel::Hooks{[this](TimelineSnapshotPtr snapshot) {
                                       return _replaceProject(std::move(snapshot));
                                   },
                                   [this] { _proxies->forget(); }});
    // The lane width is asked for at the time of the command, so it follows the current layout and
    // is not a value from start-up.
    _commands = std::make_unique<EditorCommands>(
        host, EditorCommands::Hooks{
                  [this] { return _screen->lanes()->laneWidth(); },
                  [this](std::vector<double> offsets) { _screen->slideClips(std::move(offsets)); },
                  [this] { return _playback->playing(); }, [this] { togglePlayback(); },
                  [this] { _screen->dropSlide(); }});
    // _quietMedia pauses the thumbnails and does not schedule them again itself; the last hook
    // gives the menus the means to do that.
    _menus = std::make_unique<EditorMenus>(
        host, *_commands, _options.previewHost,
        EditorMenus::Hooks{[this] {
                               if (_playback->playing()) _playback->stopPlayback();
                           },
                           [this](int outgoing, int incoming) {
                               return _playback->transitionFrames(outgoing, incoming);
                           },
                           [this] { return _quietMedia(); }, [this] { _thumbnails->schedule(); }});
    _proxies = std::make_unique<ProxyQueue>(host, [this] { _thumbnails->retryFailed(); });
}

// Runs while _makeTeam is making its first collaborator, so nothing here may call into the team;
// the lambdas reach it later, when a gesture fires them.
EditorScreen::Actions TimelineEditor::_screenActions() {
    EditorScreen::Actions actions;
    actions.togglePlayback = [this] { togglePlayback(); };
    // Ignored during a busy action. Playback stops before the playhead is set, so the scrub
    // position is written after whatever stopping does.
    actions.scrub = [this](std::int64_t ms) {
        if (_busy) return;
        _playback->stopPlayback();
        _scrubTo(ms);
    };
    // Goes to the engine as an edit command, unlike a scrub, and so needs a project on screen.
    // launchTask starts the coroutine without waiting for it.
    actions.seek = [this](std::int64_t ms) {
        if (_busy || !_snapshot) return;
        launchTask(edit(QStringLiteral("seek"), Json{{"position_ms", ms}}));
    };
    actions.jump = [this](std::int64_t ms) { _playback->seekTo(ms); };
    actions.removeSelectedOverlay = [this] {
        if (_selection.overlay) launchTask(_commands->removeOverlay(*_selection.overlay));
    };
    actions.togglePreviewAspect = [this] { launchTask(_commands->togglePreviewAspect()); };
    actions.selectOverlay = [this](std::optional<int> overlay) {
        // A click on the frame itself clears the selection, if there is one.
        if (!overlay && !_selection.overlay) return;
        // Takes over an empty value as well: with overlay 2 selected, a click on overlay 3 selects
        // 3 and a click on the frame selects none. Unlike a selection in the lanes, this does not
        // move the playhead.
        _selection.overlay = overlay;
        _refresh();
    };
    // Hands the task back and does not launch it, so the caller can wait until the change is done.
    actions.changeOverlay = [this](TimelineSnapshotPtr snapshot, int index, Json change) {
        return _commands->changeOverlay(std::move(snapshot), index, std::move(change));
    };
    actions.addOverlay = [this](TimelineOverlayKind kind) {
        launchTask(_commands->configureOverlay(kind));
    };
    actions.addMarker = [this] { launchTask(_commands->configureMarker()); };
    actions.addVideo = [this] { launchTask(_commands->add()); };
    actions.addAudioTrack = [this] { launchTask(_commands->addAudioTrack()); };
    return actions;
}

// Needs the team from _makeTeam. The parts let the collaborators put their own widgets into the
// layout while build() runs; the canvas and the lanes are handed out after it, so attach() and
// both connectLanes calls must stay below it.
void TimelineEditor::_buildScreen() {
    EditorScreen::Parts parts;
    parts.exportButton = [this](QWidget* card) { return _export->buildButton(card); };
    parts.projectCards = [this](SidebarCard* drafts, QLabel* draftsText, SidebarCard* actions,
                                PreviewArea* area) {
        _projects->build(drafts, draftsText, actions, area);
    };
    parts.proxyRow = [this](QWidget* parent) { return _proxies->buildRow(parent); };
    _screen->build(this, parts);
    _proxies->retranslate();
    _playback->attach(_screen->canvas());
    _connectLanes(_screen->lanes());
    _menus->connectLanes(_screen->lanes());
}

// The playhead follows a scrub and the preview asks its frame.
void TimelineEditor::_scrubTo(std::int64_t ms) {
    // Written straight into the field with no edit command, so a drag does not send a seek to the
    // engine for every position it passes.
    _playheadMs = ms;
    _refresh();
    _playback->requestPreview(ms);
}

// The editor is the context object of these connections, so they end with it. Indexes that are
// looked up in the snapshot are checked first, because the snapshot may have changed since the
// lanes were painted.
void TimelineEditor::_connectLanes(TimelineLanes* lanes) {
    connect(lanes, &TimelineLanes::seekRequested, this, [this](qint64 ms) {
        launchTask(edit(QStringLiteral("seek"), Json{{"position_ms", ms}}));
    });
    connect(lanes, &TimelineLanes::scrubbed, this, [this](qint64 ms) {
        if (_playback->playing()) _playback->stopPlayback();
        _scrubTo(ms);
    });
    connect(lanes, &TimelineLanes::playbackStopRequested, this, [this] {
        if (!_playback->playing()) return;
        _playback->stopPlayback();
        _refresh();
    });
    // The track selection is dropped and painted at once, before the engine answers. The clip
    // index is not set here; it goes out with the select command.
    connect(lanes, &TimelineLanes::clipSelected, this, [this](int index) {
        _selection.track.reset();
        _refresh();
        launchTask(edit(QStringLiteral("select"), Json{{"index", index}}));
    });
    connect(lanes, &TimelineLanes::clipReorderRequested, this,
            [this](int from, int to) { launchTask(_commands->reorderClip(from, to)); });
    // Selecting a track leaves playback running; a drag of it stops playback as it starts.
    connect(lanes, &TimelineLanes::trackSelected, this, [this](int index) {
        _selection.track = index;
        _refresh();
    });
    // The last argument turns off edit's `preview`, which is on by default: moving an audio track
    // does not change the picture.
    connect(lanes, &TimelineLanes::audioTrackMoved, this, [this](int index, qint64 startMs) {
        launchTask(edit(QStringLiteral("move_audio_track"),
                        Json{{"index", index}, {"start_ms", startMs}}, false));
    });
    // Selecting an overlay also seeks to its start: one that starts at 4000 ms puts the playhead
    // at 4000.
    connect(lanes, &TimelineLanes::overlaySelected, this, [this](int index) {
        if (!_snapshot || index < 0 || index >= int(_snapshot->overlays().size())) return;
        _selection.overlay = index;
        _refresh();
        const std::int64_t start = _snapshot->overlays()[std::size_t(index)].startMs();
        launchTask(edit(QStringLiteral("seek"), Json{{"position_ms", start}}));
    });
    // With an index the command is given an existing overlay; the addOverlay action passes the
    // kind alone.
    connect(lanes, &TimelineLanes::overlayActivated, this, [this](int index) {
        if (!_snapshot || index < 0 || index >= int(_snapshot->overlays().size())) return;
        launchTask(
            _commands->configureOverlay(_snapshot->overlays()[std::size_t(index)].kind(), index));
    });
    connect(lanes, &TimelineLanes::markerActivated, this, [this](int index, QPoint) {
        if (!_snapshot || index < 0 || index >= int(_snapshot->markers().size())) return;
        const std::int64_t position = _snapshot->markers()[std::size_t(index)].positionMs();
        launchTask(edit(QStringLiteral("seek"), Json{{"position_ms", position}}));
    });
    connect(lanes, &TimelineLanes::laneWidthChanged, this,
            [this](double width) { _thumbnails->setLaneWidth(width); });
}

// The pause comes first, so that no new thumbnail decode takes the place of the one being waited
// for. Without a job in flight the matching wait is skipped.
QCoro::Task<> TimelineEditor::_quietMedia() {
    QPointer<TimelineEditor> self(this);
    _thumbnails->pause();
    if (const auto& previewJob = _playback->previewJob()) {
        // A copy, because previewJob() returns a reference into the playback controller, whose job
        // may change while this coroutine is suspended.
        QFuture<void> job = *previewJob;
        co_await job;
    }
    // The editor may have been destroyed during the first wait, so its members are read again only
    // when `self` still holds. The thumbnail job is looked up now, not before that wait, so a job
    // that has ended meanwhile is not waited for.
    if (self && _thumbnails->job()) {
        QFuture<void> job = *_thumbnails->job();
        co_await job;
    }
}

}  // namespace montaro
