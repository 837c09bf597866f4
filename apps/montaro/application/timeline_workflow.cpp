/*
 * Runs the editor's operations as coroutines. A public method hands its arguments and a copy of
 * the shared state pointer to a free function, which awaits the pickers and engine calls in turn
 * and ends with the result, so a running task keeps the pickers, engine and autosave alive by
 * itself. Edits, imports and opened projects are scheduled with the autosave as the last step; a
 * cancel or an exception before that leaves the pending snapshot as it was. Saving, exporting and
 * previewing schedule nothing themselves. Clip frames share one decode path that prefers a proxy,
 * and timeline previews add retries at earlier positions on top of it.
 */
#include "application/timeline_workflow.h"

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace montaro {

// Shared as a pointer to const by the workflow, its copies and the running tasks. The const fixes
// the members only; the autosave and engine behind the pointers still change.
struct TimelineWorkflow::State {
    // Must not be null once an operation changes or flushes something, as it is dereferenced
    // without a check.
    std::shared_ptr<TimelineAutosave> autosave;
    // Only handed out through audioOverview(); no operation here calls it.
    AudioOverviewFunction audioOverview;
    TimelineFiles pickers;
    Engine engine;
};

namespace {

using State = TimelineWorkflow::State;
using StatePtr = std::shared_ptr<const State>;

// Earlier source positions tried, in this order, when a position has no frame; the clip's
// first played position comes last.
constexpr std::array<std::int64_t, 3> kRetrySteps{50, 250, 1000};

// The write itself happens later, in the autosave.
void journal(const State& state, TimelineSnapshotPtr snapshot) {
    // Replaces a snapshot that is still waiting, so the journal gets the newest one. A write that
    // fails after the delay does not reach the operation that scheduled it; the snapshot stays
    // pending for the next schedule or flush.
    state.autosave->schedule(std::move(snapshot));
}

// Used to put the playhead back after an edit and, with 0, as the edit that starts a new project.
Json seekEdit(std::int64_t positionMs) {
    Json edit = Json::object();
    edit["op"] = "seek";
    edit["position_ms"] = positionMs;
    return edit;
}

// The comparison is strict, so a square video counts as landscape: 1080x1920 is portrait,
// 1080x1080 is not.
ExportAspect aspectOf(const VideoMetadata& metadata) {
    return metadata.width < metadata.height ? ExportAspect::portrait : ExportAspect::landscape;
}

// "add" for an import, "relink" when a clip's source is replaced (which keeps the project's
// aspect as it is).
Json importEdit(const MediaSource& source, const VideoMetadata& metadata,
                std::optional<std::int64_t> relinkIndex) {
    Json edit = Json::object();
    // Tests whether an index was given, not its value, so that clip 0 can be relinked too.
    if (relinkIndex) {
        edit["op"] = "relink";
        edit["index"] = *relinkIndex;
    } else {
        edit["op"] = "add";
    }
    edit["source"] = sourceFields(source);
    edit["length_ms"] = metadata.lengthMs;
    edit["proxy_required"] = metadata.proxyRequired;
    if (!relinkIndex) edit["aspect"] = std::string(exportAspectName(aspectOf(metadata)));
    return edit;
}

// Leaves "index" out entirely when there is no clip: "set_audio" on clip 2 carries index 2,
// "add_audio_track" carries only the operation and the source.
Json audioEdit(const char* op, const MediaSource& source,
               std::optional<std::int64_t> clipIndex = std::nullopt) {
    Json edit = Json::object();
    edit["op"] = op;
    if (clipIndex) edit["index"] = *clipIndex;
    edit["source"] = sourceFields(source);
    return edit;
}

// Applies one edit, corrects the playhead with a second edit if needed, and schedules the final
// snapshot.
QCoro::Task<TimelineSnapshotPtr> changeOn(StatePtr state, TimelineSnapshotPtr snapshot, Json edit,
                                          std::optional<std::int64_t> positionMs) {
    auto editing = state->engine.video->edit(std::move(snapshot), std::move(edit));
    TimelineSnapshotPtr changed = co_await std::move(editing);
    // The second engine call is made only when the edit moved the playhead: with positionMs 4000
    // and a cursor now at 0 it seeks, with a cursor still at 4000 it does not.
    if (positionMs && changed->cursorMs() != *positionMs) {
        auto seeking = state->engine.video->edit(changed, seekEdit(*positionMs));
        changed = co_await std::move(seeking);
    }
    // Scheduled once, after the seek, so the state with the displaced playhead is never
    // journalled. If the seek throws, the finished edit is not scheduled either and the caller
    // still has its old snapshot.
    journal(*state, changed);
    co_return changed;
}

// Brings both pickers to one result type: an empty list means cancelled, and the single picker
// gives at most one entry.
QCoro::Task<std::vector<MediaSource>> pickVideos(StatePtr state, bool several) {
    std::vector<MediaSource> sources;
    if (several) {
        auto picking = state->pickers.selectVideos();
        sources = co_await std::move(picking);
    } else {
        auto picking = state->pickers.selectVideo();
        std::optional<MediaSource> source = co_await std::move(picking);
        if (source) sources.push_back(std::move(*source));
    }
    co_return sources;
}

// A failure at any file ends the import: the snapshots of the earlier files are dropped and
// nothing is journalled.
QCoro::Task<TimelineSnapshotPtr> addOn(StatePtr state, TimelineSnapshotPtr snapshot,
                                       std::optional<std::int64_t> relinkIndex) {
    // Relinking asks for a single file, so the loop below runs at most once and cannot relink the
    // same clip twice.
    auto picking = pickVideos(state, !relinkIndex.has_value());
    const std::vector<MediaSource> sources = co_await std::move(picking);
    if (sources.empty()) co_return TimelineSnapshotPtr();
    TimelineSnapshotPtr current = std::move(snapshot);
    for (const MediaSource& source : sources) {
        // Has to come before the edit, which carries the length, the proxy need and, for an added
        // clip, the aspect found here.
        auto inspecting = state->engine.video->inspect(source.path);
        const VideoMetadata metadata = co_await std::move(inspecting);
        // Builds on the result of the previous file, so the edits for files A and B add up in the
        // order picked.
        auto editing =
            state->engine.video->edit(current, importEdit(source, metadata, relinkIndex));
        current = co_await std::move(editing);
    }
    journal(*state, current);
    co_return current;
}

// Attached clip audio (with a clip index) or a new audio track.
QCoro::Task<TimelineSnapshotPtr> addAudioOn(StatePtr state, TimelineSnapshotPtr snapshot,
                                            std::optional<std::int64_t> clipIndex) {
    auto picking = state->pickers.selectAudio();
    const std::optional<MediaSource> source = co_await std::move(picking);
    if (!source) co_return TimelineSnapshotPtr();
    // Only "set_audio" names a clip; without an index the source becomes a track of its own.
    Json edit = clipIndex ? audioEdit("set_audio", *source, clipIndex)
                          : audioEdit("add_audio_track", *source);
    // No position is passed, so the playhead stays wherever the edit leaves it. changeOn also does
    // the scheduling, which is why there is none here.
    auto changing = changeOn(state, std::move(snapshot), std::move(edit), std::nullopt);
    TimelineSnapshotPtr changed = co_await std::move(changing);
    co_return changed;
}

// Finds the path, opens the project, asks for confirmation and only then schedules the opened
// snapshot. A cancelled picker and a refused confirmation both give null.
QCoro::Task<TimelineSnapshotPtr> openOn(StatePtr state, TimelineWorkflow::ConfirmFunction confirm,
                                        std::optional<TimelineDraft> draft) {
    std::optional<QString> path;
    if (draft) {
        path = draft->path;
    } else {
        auto picking = state->pickers.selectProject();
        path = co_await std::move(picking);
    }
    if (!path) co_return TimelineSnapshotPtr();
    auto opening = state->engine.repository->openTimeline(*path);
    TimelineSnapshotPtr opened = co_await std::move(opening);
    // Asked only now, so a project that fails to open never asks to save the current one.
    if (confirm) {
        auto asking = confirm();
        const bool confirmed = co_await std::move(asking);
        if (!confirmed) co_return TimelineSnapshotPtr();
    }
    // Scheduling replaces whatever snapshot is still pending, so it has to wait until the user has
    // agreed to leave the current project.
    journal(*state, opened);
    co_return opened;
}

// The folder is asked for first, so a cancel ends the task before the repository is called.
QCoro::Task<std::optional<QString>> saveOn(StatePtr state, TimelineSnapshotPtr snapshot,
                                           QString name) {
    auto choosing = state->pickers.chooseFolder();
    const std::optional<QString> folder = co_await std::move(choosing);
    if (!folder) co_return std::nullopt;
    auto saving = state->engine.repository->saveTimeline(std::move(snapshot), *folder, name);
    QString path = co_await std::move(saving);
    co_return std::optional<QString>(std::move(path));
}

// Has two points where the user can back out, a null snapshot from `prepare` and no chosen folder;
// both end in a null render.
QCoro::Task<std::shared_ptr<TimelineRender>> exportOn(StatePtr state, TimelineSnapshotPtr snapshot,
                                                      std::function<void()> onStart,
                                                      TimelineWorkflow::PrepareFunction prepare) {
    // Without `prepare` the given snapshot is rendered as it is; the copy is needed because the
    // other branch moves `snapshot` away.
    TimelineSnapshotPtr prepared = snapshot;
    if (prepare) {
        auto preparing = prepare(std::move(snapshot));
        prepared = co_await std::move(preparing);
    }
    if (!prepared) co_return std::shared_ptr<TimelineRender>();
    auto choosing = state->pickers.chooseFolder();
    const std::optional<QString> folder = co_await std::move(choosing);
    if (!folder) co_return std::shared_ptr<TimelineRender>();
    // `onStart` reaches the engine only here, so it is not called when the export was cancelled
    // before.
    auto rendering = state->engine.video->renderTimeline(prepared, *folder, std::move(onStart));
    std::shared_ptr<TimelineRender> render = co_await std::move(rendering);
    co_return render;
}

// Decodes one frame at a position in the source's own time. Any MediaFailure on the proxy way, a
// missing frame included, leads to the source at the same position, so a MediaFailure that leaves
// this function comes from the source. Other exceptions from the proxy calls pass straight
// through.
QCoro::Task<QByteArray> clipFrameOn(StatePtr state, TimelineClip clip, std::int64_t sourceMs) {
    const MediaSource source = clip.source();
    if (clip.proxyRequired()) {
        try {
            auto looking = state->engine.proxies->existingProxy(source.path);
            const std::optional<QString> proxy = co_await std::move(looking);
            if (proxy) {
                auto decoding = state->engine.video->preview(*proxy, sourceMs);
                QByteArray frame = co_await std::move(decoding);
                co_return frame;
            }
        } catch (const MediaFailure&) {
            // No proxy folder, or the proxy cannot be read: the source still can be.
        }
    }
    // Stands after the handler because co_await is not allowed inside a catch block. It is reached
    // when no proxy is required, none exists, or the proxy attempt failed.
    auto decoding = state->engine.video->preview(source.path, sourceMs);
    QByteArray frame = co_await std::move(decoding);
    co_return frame;
}

// A position whose decode finds no frame (often just before a keyframe gap at a clip's end)
// is tried again a little earlier, down to the clip's first played position.
QCoro::Task<std::optional<QByteArray>> previewAtOn(StatePtr state, TimelineSnapshotPtr snapshot,
                                                   std::int64_t positionMs) {
    auto locating = state->engine.video->locate(snapshot, positionMs);
    const std::optional<TimelineLocation> location = co_await std::move(locating);
    if (!location) co_return std::nullopt;
    const std::vector<TimelineClip> clips = snapshot->clips();
    const std::int64_t index = location->first;
    // An index outside the project is no clip at that position either.
    if (index < 0 || index >= static_cast<std::int64_t>(clips.size())) co_return std::nullopt;
    const TimelineClip clip = clips[static_cast<std::size_t>(index)];
    // A position in the clip's source, not on the timeline, so it can be compared with inMs
    // directly.
    const std::int64_t sourceMs = location->second;
    const std::int64_t inMs = clip.inMs();

    // Keeps the failure at the position asked for, which is what the caller gets if no retry finds
    // a frame. The retries run after the handler, since co_await cannot be used within it.
    std::exception_ptr firstFailure;
    try {
        auto decoding = clipFrameOn(state, clip, sourceMs);
        QByteArray frame = co_await std::move(decoding);
        co_return std::optional<QByteArray>(std::move(frame));
    } catch (const MediaFailure& failure) {
        // Only a missing frame is worth a retry, and at or before the clip's start there is no
        // earlier played position left.
        if (!failure.hasNoPreviewFrame() || sourceMs <= inMs) throw;
        firstFailure = std::current_exception();
    }

    // With sourceMs 1200 and inMs 1000 the candidates are 1150, 950, 200 and 1000; 950 and 200 lie
    // before the clip, so 1150 and 1000 are tried. With sourceMs 1050 the first step already gives
    // 1000, and the final 1000 is skipped as a repeat.
    std::vector<std::int64_t> candidates;
    for (const std::int64_t step : kRetrySteps) candidates.push_back(sourceMs - step);
    candidates.push_back(inMs);
    std::int64_t lastTried = sourceMs;
    for (const std::int64_t candidate : candidates) {
        // Below the clip's start, or the same position again (the last steps can both land
        // on the clip's start).
        if (candidate < inMs || candidate >= lastTried) continue;
        // Set before the attempt, so a failed position counts as tried and the positions strictly
        // decrease.
        lastTried = candidate;
        try {
            auto decoding = clipFrameOn(state, clip, candidate);
            QByteArray frame = co_await std::move(decoding);
            co_return std::optional<QByteArray>(std::move(frame));
        } catch (const MediaFailure& failure) {
            // Any other failure ends the search at once and is reported instead of the first one.
            if (!failure.hasNoPreviewFrame()) throw;
        }
    }
    std::rethrow_exception(firstFailure);
}

// Takes the first answer available: the aspect stored for export, the one stored at the first
// import, then the shape of the first clip's video. An unknown stored name reads as none and moves
// on to the next step.
QCoro::Task<ExportAspect> preferredAspectOn(StatePtr state, TimelineSnapshotPtr snapshot) {
    if (const auto aspect = snapshot->exportAspect()) co_return *aspect;
    if (const auto aspect = snapshot->firstImportAspect()) co_return *aspect;
    const std::vector<TimelineClip> clips = snapshot->clips();
    // Nothing to look at: the default orientation.
    if (clips.empty()) co_return ExportAspect::landscape;
    // Reached only when the project stores no usable aspect. A source that cannot be inspected
    // fails the task instead of giving the default.
    auto inspecting = state->engine.video->inspect(clips.front().source().path);
    const VideoMetadata metadata = co_await std::move(inspecting);
    co_return aspectOf(metadata);
}

// Holds the state, and with it the autosave, until the flush has ended; a failed journal write
// fails this task too.
QCoro::Task<void> flushOn(StatePtr state) {
    auto flushing = state->autosave->flush();
    co_await std::move(flushing);
}

// The name without its last extension: a final "." followed by at least one character.
QString withoutExtension(const QString& name) {
    // "trip.final.mp4" gives "trip.final", "trip." stays whole, and ".mp4" gives an empty name.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == name.size() - 1) return name;
    return name.left(dot);
}

}  // namespace

// The three pointers share ownership of one engine, which lives until the last of them is gone.
TimelineWorkflow::Engine TimelineWorkflow::engineOf(std::shared_ptr<NativeVideoEngine> engine) {
    return Engine{engine, engine, engine};
}

TimelineWorkflow::TimelineWorkflow(std::shared_ptr<TimelineAutosave> autosave,
                                   AudioOverviewFunction audioOverview, TimelineFiles pickers,
                                   Engine engine)
    : _state(std::make_shared<const State>(State{std::move(autosave), std::move(audioOverview),
                                                 std::move(pickers), std::move(engine)})) {}

QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::change(
    TimelineSnapshotPtr snapshot, Json edit, std::optional<std::int64_t> positionMs) const {
    return changeOn(_state, std::move(snapshot), std::move(edit), positionMs);
}

QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::add(
    TimelineSnapshotPtr snapshot, std::optional<std::int64_t> relinkIndex) const {
    return addOn(_state, std::move(snapshot), relinkIndex);
}

// Always passes an index, so this sets the audio of an existing clip and never adds a track.
QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::addAudio(TimelineSnapshotPtr snapshot,
                                                            std::int64_t clipIndex) const {
    return addAudioOn(_state, std::move(snapshot), clipIndex);
}

QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::addAudioTrack(
    TimelineSnapshotPtr snapshot) const {
    return addAudioOn(_state, std::move(snapshot), std::nullopt);
}

// The engine starts from a new empty project when it gets none.
QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::newProject() const {
    // The empty project comes back as the result of a seek to 0. changeOn schedules it like any
    // other change, so it takes the place of a snapshot still pending.
    return changeOn(_state, nullptr, seekEdit(0), std::nullopt);
}

QCoro::Task<TimelineSnapshotPtr> TimelineWorkflow::open(ConfirmFunction confirm,
                                                        std::optional<TimelineDraft> draft) const {
    return openOn(_state, std::move(confirm), std::move(draft));
}

QCoro::Task<std::optional<QString>> TimelineWorkflow::save(TimelineSnapshotPtr snapshot,
                                                           QString name) const {
    return saveOn(_state, std::move(snapshot), std::move(name));
}

QCoro::Task<std::shared_ptr<TimelineRender>> TimelineWorkflow::exportTimeline(
    TimelineSnapshotPtr snapshot, std::function<void()> onStart, PrepareFunction prepare) const {
    return exportOn(_state, std::move(snapshot), std::move(onStart), std::move(prepare));
}

QCoro::Task<std::optional<QByteArray>> TimelineWorkflow::preview(
    TimelineSnapshotPtr snapshot) const {
    // Read before the call because the arguments are evaluated in no fixed order, and `snapshot`
    // might already be moved from. This is no coroutine, so a bad cursor throws here and not when
    // the task is awaited.
    const std::int64_t cursorMs = snapshot->cursorMs();
    return previewAtOn(_state, std::move(snapshot), cursorMs);
}

QCoro::Task<std::optional<QByteArray>> TimelineWorkflow::previewAt(TimelineSnapshotPtr snapshot,
                                                                   std::int64_t positionMs) const {
    return previewAtOn(_state, std::move(snapshot), positionMs);
}

// Tries only the given position; the steps back to earlier frames belong to the timeline previews.
QCoro::Task<QByteArray> TimelineWorkflow::previewClipFrame(TimelineClip clip,
                                                           std::int64_t sourceMs) const {
    return clipFrameOn(_state, std::move(clip), sourceMs);
}

QCoro::Task<ExportAspect> TimelineWorkflow::preferredExportAspect(
    TimelineSnapshotPtr snapshot) const {
    return preferredAspectOn(_state, std::move(snapshot));
}

QString TimelineWorkflow::draftName(const TimelineSnapshot& snapshot) {
    const QString fallback = QStringLiteral("Montaro");
    // The first clip names the draft, or the first audio track when there are no clips; it stays
    // empty when there are neither.
    std::optional<MediaSource> source;
    if (const auto clips = snapshot.clips(); !clips.empty()) {
        source = clips.front().source();
    } else if (const auto tracks = snapshot.audioTracks(); !tracks.empty()) {
        source = tracks.front().source();
    }
    QString candidate = snapshot.exportName();
    // "Montaro-timeline" is the name of a project whose export name was never chosen.
    if (candidate == QStringLiteral("Montaro-timeline")) {
        // A first clip called "holiday.mp4" suggests "holiday".
        candidate = source ? withoutExtension(source->name).trimmed() : fallback;
    }
    // A truthy result from validateName counts as a rejection, so a chosen export name can also
    // end up as the fallback.
    return TimelineDraft::validateName(candidate) ? fallback : candidate;
}

QCoro::Task<void> TimelineWorkflow::flushAutosave() const {
    return flushOn(_state);
}

// Like the accessors below, returns a reference into the shared state, valid only while something
// still holds that state.
const TimelineWorkflow::AudioOverviewFunction& TimelineWorkflow::audioOverview() const {
    return _state->audioOverview;
}

const TimelineFiles& TimelineWorkflow::files() const {
    return _state->pickers;
}

const TimelineWorkflow::Engine& TimelineWorkflow::engine() const {
    return _state->engine;
}

const std::shared_ptr<TimelineAutosave>& TimelineWorkflow::autosave() const {
    return _state->autosave;
}

}  // namespace montaro
