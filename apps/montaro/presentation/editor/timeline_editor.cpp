/*
 * Runs the timeline editing screen: it holds the current snapshot, playhead, selection and
 * messages, and pushes them to the widgets through _refresh(). User actions go through run(),
 * which admits one at a time, waits for running decodes and turns a failure into the error text.
 * edit() uses it to have the workflow compute a new snapshot, which showSnapshot() publishes first
 * and then completes with aspect, preview frame, waveforms and proxies. The widget can be
 * destroyed or the snapshot replaced during any wait, so code after a co_await checks a QPointer,
 * and compares _snapshot where a late result could be stale.
 */
#include "presentation/editor/timeline_editor.h"

#include <QEvent>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <set>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "presentation/dialogs/overlay_images.h"
#include "presentation/dialogs/unsaved_exit_dialog.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

const QString kJournalFault = QStringLiteral("Could not write the timeline journal.");

}  // namespace

TimelineEditor::TimelineEditor(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)) {
    setObjectName(QStringLiteral("timeline-editor"));
    _makeTeam();
    _buildScreen();
    _refresh();
    // A QCoro task runs at once up to its first suspension, so run() already uses _playback and
    // _screen inside this constructor. The helpers and the screen must exist by now.
    launchTask(_start());
}

TimelineEditor::~TimelineEditor() {
    _stopBackgroundWork();
}

void TimelineEditor::setWorkflow(TimelineWorkflow workflow) {
    _options.workflow = std::move(workflow);
}

void TimelineEditor::adoptSnapshot(TimelineSnapshotPtr snapshot) {
    // Swaps the snapshot alone: playhead, selection, frame, waveforms and proxies stay as they
    // are. showSnapshot() is the path that brings those in line.
    _snapshot = std::move(snapshot);
    _refresh();
}

void TimelineEditor::movePlayhead(std::int64_t ms) {
    _playheadMs = ms;
    _refresh();
}

void TimelineEditor::select(EditorSelection selection) {
    // Does not refresh, unlike the setters around it; the screen gets the new selection at the
    // next _refresh().
    _selection = selection;
}

void TimelineEditor::showError(QString message) {
    _error = std::move(message);
    _refresh();
}

void TimelineEditor::showNotice(QString message) {
    _notice = std::move(message);
    _refresh();
}

ExportAspect TimelineEditor::previewAspect() const {
    if (!_snapshot) return ExportAspect::landscape;
    if (auto aspect = _snapshot->exportAspect()) return *aspect;
    if (auto aspect = _snapshot->firstImportAspect()) return *aspect;
    const auto clips = _snapshot->clips();
    // The guess counts only for the clip it was made from. If it was made for a.mp4 and b.mp4 now
    // comes first, it is ignored and landscape is used until showSnapshot() has guessed again.
    if (_aspectGuess && !clips.empty() && _aspectGuess->first == clips.front().source().path) {
        return _aspectGuess->second;
    }
    return ExportAspect::landscape;
}

void TimelineEditor::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
        if (_screen && _screen->built()) {
            _screen->retranslate();
            _proxies->retranslate();
        }
        _refresh();
    }
}

bool TimelineEditor::focusNextPrevChild(bool next) {
    // A running action has disabled most of the screen's controls, and Qt would jump over
    // them: a press that would, waits for the action's end, so each one moves one stop.
    if (_busy && _screen->holdTab(next)) return true;
    return QWidget::focusNextPrevChild(next);
}

// ---------------------------------------------------------------------------------------------
// Start-up.

QCoro::Task<> TimelineEditor::_start() {
    QPointer<TimelineEditor> self(this);
    // Both run at once: the splash stays at least its minimum even when restoring is quick.
    auto restoring = run(QStringLiteral("Restoring workspace…"), [this] { return _restore(); });
    auto waiting = QCoro::sleepFor(std::chrono::milliseconds(_options.splashMinimumMs));
    // The order of the two waits does not matter, as both are already running: the splash lasts as
    // long as the longer one. With a minimum of 500 ms, a 200 ms restore gives 500 ms and a 2000
    // ms restore gives 2000 ms.
    co_await std::move(waiting);
    co_await std::move(restoring);
    if (!self) co_return;
    _starting = false;
    _refresh();
    if (_options.showFirstLaunchTutorial) _options.showFirstLaunchTutorial();
}

QCoro::Task<> TimelineEditor::_restore() {
    QPointer<TimelineEditor> self(this);
    // Started before the journal is read, so the two loads overlap. Both are awaited even if one
    // fails, and the journal's failure takes precedence over the drafts'.
    auto drafts = _projects->loadDrafts();
    std::exception_ptr failure;
    try {
        auto recovering = _options.journal->recoverTimeline();
        TimelineSnapshotPtr snapshot = co_await std::move(recovering);
        if (snapshot && snapshot->hasContent() && self) {
            auto showing = showSnapshot(snapshot);
            co_await std::move(showing);
        }
    } catch (...) {
        // Stored rather than handled here, because co_await is not allowed inside a catch handler
        // and the drafts still have to be awaited.
        failure = std::current_exception();
    }
    try {
        co_await std::move(drafts);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// Actions.

QCoro::Task<> TimelineEditor::run(std::optional<QString> status,
                                  std::function<QCoro::Task<>()> action) {
    // A call during a running action is dropped, not queued. An action that itself called run() or
    // edit() would do nothing here, which is why inner steps await showSnapshot() directly.
    if (_busy) co_return;
    QPointer<TimelineEditor> self(this);
    // The busy screen disables the control that started the action, and Qt moves the focus
    // on; it comes back when the action (and any dialog or menu it opened) is over, unless the
    // user has moved it since, or pressed Tab meanwhile.
    const QPointer<QWidget> opener = window()->focusWidget();
    _playback->stopPlayback();
    // Set before the first co_await, so a second call arriving during the waits below is turned
    // away by the check above.
    _busy = true;
    _activity = std::move(status);
    _error.reset();
    _refresh();
    // Read after the refresh has disabled the controls, so it is where Qt put the focus by itself.
    // Finding the focus still there at the end means the user has not moved it.
    const QPointer<QWidget> movedTo = window()->focusWidget();
    // No preview or thumbnail decode of the editor's own may overlap the action.
    if (const auto& previewJob = _playback->previewJob()) {
        QFuture<void> job = *previewJob;
        co_await job;
    }
    if (self && _thumbnails->job()) {
        // Copied because the loader resets its own _job before it finishes the promise; a
        // reference into that optional would be left without a future.
        QFuture<void> job = *_thumbnails->job();
        co_await job;
    }
    // Nor a transition frame asked for just before.
    while (self) {
        // Asked again after every wait, since another request may be pending by then.
        std::optional<QFuture<FramePair>> pending = _playback->pendingTransitionFrames();
        if (!pending) break;
        co_await *pending;
    }
    if (self) {
        try {
            // A lambda coroutine reads its captures from the closure object. `action` is a
            // parameter kept in this coroutine's frame, so the captures stay valid until the
            // action has ended.
            auto running = action();
            co_await std::move(running);
        } catch (...) {
            if (self) _error = failureMessage(timelineFault());
        }
    }
    if (!self) co_return;
    _activity.reset();
    _busy = false;
    _refresh();
    QWidget* focus = window()->focusWidget();
    // Comes after the refresh that enables the controls again, as a disabled widget cannot take
    // the focus. Tab presses held during the action win over returning to the opener.
    if (!_screen->releaseHeldTabs() && (focus == nullptr || focus == movedTo)) {
        _screen->returnFocus(opener);
    }
    // Needs _busy to be false already: the loader starts no timer while its host is busy.
    _thumbnails->schedule();
}

QCoro::Task<> TimelineEditor::edit(QString op, Json args, bool preview) {
    auto work = [this, self = QPointer<TimelineEditor>(this), op = std::move(op),
                 args = std::move(args), preview]() -> QCoro::Task<> {
        Json map = Json::object();
        map["op"] = op.toStdString();
        // Copied after `op`, so an argument of that name would replace it. Calling with op x and
        // {"a": 1} sends {"op": "x", "a": 1}.
        for (auto it = args.begin(); it != args.end(); ++it) map[it.key()] = it.value();
        // _snapshot is read here, after run() has waited for the decodes, not when edit() was
        // called. If the change throws, showSnapshot() is not reached and the old snapshot stays.
        auto changing = _options.workflow.change(_snapshot, std::move(map));
        TimelineSnapshotPtr result = co_await std::move(changing);
        if (!self) co_return;
        auto showing = showSnapshot(result, preview);
        co_await std::move(showing);
    };
    auto running = run(QStringLiteral("Updating timeline…"), std::move(work));
    co_await std::move(running);
}

QCoro::Task<> TimelineEditor::showSnapshot(TimelineSnapshotPtr snapshot, bool preview) {
    QPointer<TimelineEditor> self(this);
    if (!snapshot) co_return;
    if (!snapshot->overlays().empty()) {
        // Re-rendering old titles is image work: never on the UI thread.
        auto sharpening = sharpenLegacyTitlesAsync(snapshot);
        snapshot = co_await std::move(sharpening);
    }
    if (!self) co_return;

    // From here the new snapshot is current and is drawn before the slower steps. Those compare
    // _snapshot with their own pointer after waiting, so a result for a replaced snapshot is
    // discarded.
    _snapshot = snapshot;
    _playheadMs = snapshot->cursorMs();
    const auto clips = snapshot->clips();
    // Keeps the selected index inside the new list: index 4 with three clips left becomes 2. An
    // empty list is handled apart because std::clamp would get an upper bound of -1, below its
    // lower one. A track index out of range is dropped instead of moved to a neighbour.
    _selection.clip = clips.empty() ? 0 : std::clamp(_selection.clip, 0, int(clips.size()) - 1);
    if (_selection.track && *_selection.track >= int(snapshot->audioTracks().size())) {
        _selection.track.reset();
    }
    _refresh();

    // A guess is worth its cost only when previewAspect() would get as far as using it, and it is
    // kept for as long as the same file comes first.
    if (!clips.empty() && !snapshot->exportAspect() && !snapshot->firstImportAspect()) {
        const QString firstPath = clips.front().source().path;
        if (!_aspectGuess || _aspectGuess->first != firstPath) {
            try {
                auto guessing = _options.workflow.preferredExportAspect(snapshot);
                const ExportAspect aspect = co_await std::move(guessing);
                if (self && _snapshot == snapshot) {
                    _aspectGuess = std::make_pair(firstPath, aspect);
                    _refresh();
                }
            } catch (const MediaFailure&) {
                // Landscape stands in until the first clip can be read.
            }
            if (!self) co_return;
        }
    }

    if (preview) {
        auto locating = _options.workflow.engine().video->locate(snapshot, snapshot->cursorMs());
        const std::optional<TimelineLocation> hit = co_await std::move(locating);
        // A newer snapshot has taken over, and the call that showed it does the remaining steps
        // for it.
        if (!self || _snapshot != snapshot) co_return;
        if (hit) {
            _selection.clip = int(hit->first);
            _refresh();
        }
        try {
            auto previewing = _options.workflow.preview(snapshot);
            std::optional<QByteArray> bytes = co_await std::move(previewing);
            if (self && _snapshot == snapshot) _display(std::move(bytes));
        } catch (const MediaFailure& failure) {
            // Some failures allow the frame on screen to stay and end here. The others blank it
            // and are passed on to the caller.
            if (!failure.canKeepPreviewFrame()) {
                if (self && _snapshot == snapshot) _display(std::nullopt);
                throw;
            }
        }
        if (!self) co_return;
    }

    _refreshOverviews(*snapshot);
    // Comes after the preview has been awaited, so the proxies this snapshot asks for are queued
    // once its own frame has been read.
    _proxies->queue(*snapshot);
}

QCoro::Task<> TimelineEditor::_replaceProject(TimelineSnapshotPtr snapshot) {
    _selection = EditorSelection{};
    _aspectGuess.reset();
    _notice.reset();
    // Blanked first, because showSnapshot() can leave the old frame in place when the preview
    // fails, and that picture would belong to the previous project.
    _display(std::nullopt);
    auto showing = showSnapshot(std::move(snapshot), true);
    co_await std::move(showing);
}

void TimelineEditor::_display(std::optional<QByteArray> bytes) {
    // Missing bytes and bytes that do not decode as PNG end the same way, with no frame.
    _frame.reset();
    if (bytes) {
        QImage image = QImage::fromData(*bytes, "PNG");
        if (!image.isNull()) _frame = std::move(image);
    }
    _refresh();
}

void TimelineEditor::_refreshOverviews(const TimelineSnapshot& snapshot) {
    QSet<QString> paths;
    for (const TimelineAudioTrack& track : snapshot.audioTracks()) {
        paths.insert(track.source().path);
    }
    for (const TimelineClip& clip : snapshot.clips()) {
        if (auto audio = clip.audio()) {
            const auto source = audio->source();
            // Clip audio without a source of its own is read from the clip's file, so that path is
            // the one to load.
            paths.insert(source ? source->path : clip.source().path);
        }
    }
    for (auto it = _overviews.begin(); it != _overviews.end();) {
        it = paths.contains(it.key()) ? std::next(it) : _overviews.erase(it);
    }
    for (const QString& path : paths) {
        if (_overviews.contains(path)) continue;
        // The empty entry must exist before the load starts: _loadAudioOverview() discards its
        // result when it finds none. It also stops later calls from loading the path twice, and
        // after a failure it remains, so the path is not tried again while the timeline uses it.
        _overviews.insert(path, std::nullopt);
        launchTask(_loadAudioOverview(path));
    }
}

QCoro::Task<> TimelineEditor::_loadAudioOverview(QString path) {
    QPointer<TimelineEditor> self(this);
    const auto& overview = _options.workflow.audioOverview();
    if (!overview) co_return;
    try {
        auto loading = overview(path);
        std::optional<AudioOverview> result = co_await std::move(loading);
        if (!self) co_return;
        // Looked up after the wait, since the entry may have been erased meanwhile because no clip
        // or track uses the path now.
        auto it = _overviews.find(path);
        if (it == _overviews.end()) co_return;
        it.value() = std::move(result);
        _refresh();
    } catch (...) {
        // A strip without its waveform is all the user loses.
    }
}

void TimelineEditor::_refresh() {
    // Refreshes can be asked for before the screen is built, for instance by a palette change;
    // they are skipped, and the constructor refreshes once after building.
    if (!_screen || !_screen->built()) return;
    ScreenState state;
    state.starting = _starting;
    state.busy = _busy;
    state.playing = _playback->playing();
    state.activity = _activity;
    state.error = _error;
    state.notice = _notice;
    state.snapshot = _snapshot;
    state.hasDrafts = !_projects->drafts().empty();
    state.playheadMs = _playheadMs;
    state.selection = _selection;
    state.aspect = previewAspect();
    state.frame = _frame;
    state.thumbnails = _thumbnails->thumbnails();
    state.overviews = _overviews;
    _screen->refresh(state);
    _projects->refresh();
    _export->refreshButton();
    _proxies->refreshRow();
    _playback->refresh();
    _screen->orderFocus();
}

void TimelineEditor::_stopBackgroundWork() {
    if (_stopped) return;
    // Set first, so anything the calls below trigger already sees the editor as stopped. It also
    // makes a second call harmless: an accepted exit runs this, and so does the destructor.
    _stopped = true;
    _playback->stopPlayback();
    _thumbnails->pause();
    _proxies->stop();
    _export->stop();
}

// ---------------------------------------------------------------------------------------------
// Leaving the app.

QCoro::Task<bool> TimelineEditor::requestExit() {
    QPointer<TimelineEditor> self(this);
    // True from the second request after a refusal. First request with a failing journal: the
    // message is shown and the exit refused. Second one, still failing: the dialog decides, and
    // only `stay` refuses again.
    const bool insist = _exitRefused;
    std::optional<QString> failure;
    try {
        auto flushing = _options.workflow.flushAutosave();
        co_await std::move(flushing);
    } catch (const MediaFailure& error) {
        failure = error.message();
    } catch (...) {
        failure = kJournalFault;
    }
    if (!self) co_return true;
    if (failure) {
        _error = failure;
        _refresh();
        if (!insist) {
            _exitRefused = true;
            co_return false;
        }
        // Asked again and the journal still cannot be written: leaving would lose the latest
        // changes, so the user decides. A journal broken for good never traps them here.
        auto asking = askUnsavedExit(this);
        const UnsavedExitChoice choice = co_await std::move(asking);
        if (!self) co_return true;
        if (choice == UnsavedExitChoice::stay) co_return false;
    }
    // Reached only when the exit goes ahead, so a refused one leaves playback, proxies and exports
    // as they were.
    _stopBackgroundWork();
    co_return true;
}

}  // namespace montaro
