/*
 * Turns the App's calls for inspecting, previewing, editing, saving, recovering and rendering
 * video into calls on the engine client, loading the engine library when the first call needs it.
 * A public method refuses bad input, copies what it needs out of the snapshot and passes an action
 * to `_call`, which waits for the library through `reach`, runs the action and turns engine errors
 * into MediaFailure. The project travels to the engine as JSON text with each call, so the App's
 * snapshot is the state that counts. Proxy and render jobs take a second step: their start
 * completes with a task object, while the outcome arrives later through that object's future.
 * Calls share the immutable setup and the process-wide load slot.
 */
#include "infrastructure/engine_facade.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include <QCoro/QCoroFuture>

#include "infrastructure/bridge/engine_failures.h"
#include "infrastructure/bridge/engine_library.h"
#include "presentation/widgets/editor_strings_tables.h"

namespace montaro {

namespace {

using Json = nlohmann::ordered_json;
using Setup = NativeVideoEngine::Setup;
using SetupPtr = std::shared_ptr<const Setup>;

// The engine's unsigned milliseconds as the App's signed ones; larger values saturate.
std::int64_t engineMs(std::uint64_t value) {
    // The largest signed value, 9223372036854775807. An engine value one above it is cut to it,
    // where a plain cast would give a negative time; 1500 stays 1500.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Snapshots are shared as pointers to const, so an edit or a reopening makes a new one and holders
// of the old one see no change.
TimelineSnapshotPtr _timelineView(const api::TimelineView& view) {
    return std::make_shared<const TimelineSnapshot>(view.projectJson, engineMs(view.durationMs));
}

std::optional<QString> projectOf(const TimelineSnapshotPtr& snapshot) {
    // A null snapshot becomes "no project", which `editOn` hands on to the engine as an absent
    // value and not as an empty text.
    if (!snapshot) return std::nullopt;
    return snapshot->json();
}

// The engine's own sentences for what it would refuse: a missing project, a timeline position
// and a preview position out of range. A call without its project or with a negative position
// is refused with them before the engine is asked (a negative position would reach the engine
// as a huge unsigned one).
const QString kNoProject = QStringLiteral("Invalid Montaro project.");
const QString kInvalidTimelinePosition = QStringLiteral("Invalid timeline position.");
const QString kInvalidPreviewPosition = QStringLiteral("Choose a timestamp inside the video.");

// A call that fails with `message` without reaching the engine.
template <typename T>
QCoro::Task<T> refused(QString message) {
    // Since the body is a coroutine, this exception is stored in the task and reaches the caller
    // when the task is awaited, not at the call itself.
    throw MediaFailure(std::move(message));
    // Neither co_return is ever reached, but their presence is what makes the function a
    // coroutine. Without them the throw would leave `refused` directly.
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        co_return T{};
    }
}

// ---------------------------------------------------------------------------------------------
// Loading the library: one load at a time, shared by every call that waits for it.

struct EngineLoad {
    // Any number of callers can await copies of this future; it carries no value, only success or
    // the load's failure.
    QFuture<void> future;
};

// The process-wide slot: the load in progress or done; emptied when that load fails.
std::shared_ptr<EngineLoad>& loadSlot() {
    // No lock guards the slot, so `reach` and the code around it have to run on one thread. The
    // path of the call that filled it counts for the others too: a setup with a different library
    // path waits for the same load.
    static std::shared_ptr<EngineLoad> slot;
    return slot;
}

// What the opening thread hands back; a null handle means that dlopen failed.
struct OpenedLibrary {
    void* handle = nullptr;
};

// Runs on its own after `_initialize` drops the returned task, so no exception may leave it
// unnoticed: each failure ends in the promise, which the coroutine keeps alive through its shared
// pointer.
QCoro::Task<> runLoad(QString path, std::shared_ptr<QPromise<void>> promise) {
    bool loaded = false;
    try {
        // `bundledLibraryPath` gives an empty path when the executable cannot be resolved. This
        // throw comes before the first suspension, so the promise has already failed when
        // `_initialize` returns.
        if (path.isEmpty()) throw MediaFailure(QString::fromUtf8(kEngineLoadFailure));
        // Opening runs off the UI thread; everything after it runs back on the UI thread.
        auto opening = QtConcurrent::run([file = QFile::encodeName(path)] {
            // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
            // load and not some later call. RTLD_LOCAL keeps its symbols from being used to
            // resolve libraries loaded afterwards. The encoded path belongs to the lambda, so its
            // bytes outlive the call.
            return OpenedLibrary{::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL)};
        });
        const OpenedLibrary opened = co_await opening;
        if (opened.handle != nullptr) {
            try {
                // Throws when the library does not fit the App. After success the handle stays
                // open, because the binding keeps addresses of functions inside the library.
                EngineLibrary::instance().initialize(opened.handle);
                loaded = true;
            } catch (...) {
                // Nothing of the library has run, so it can go; a fixed file at the same
                // path is then really opened again by the next attempt.
                ::dlclose(opened.handle);
            }
        }
    } catch (...) {
    }
    // Whatever went wrong above, the waiting calls get this one sentence; the exact cause is
    // dropped.
    if (!loaded) promise->setException(MediaFailure(QString::fromUtf8(kEngineLoadFailure)));
    // Needed after success and failure alike: it is what completes the future for the calls
    // waiting in `reach`.
    promise->finish();
}

// Starts a load without waiting for it. The caller has to put the result into the slot, or the
// next call would start a second load.
std::shared_ptr<EngineLoad> _initialize(const Setup& setup) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto load = std::make_shared<EngineLoad>();
    load->future = promise->future();
    // The coroutine starts at once and runs up to its first suspension inside this call; dropping
    // the task does not stop it. The promise is therefore started, and its future taken,
    // beforehand.
    runLoad(setup.libraryPath.value_or(NativeVideoEngine::bundledLibraryPath()), promise);
    return load;
}

// The client, once the library is loaded (or the given client).
QCoro::Task<EngineApi*> reach(SetupPtr setup) {
    // With a given client neither the slot nor the library is touched.
    if (setup->client) co_return setup->client.get();
    std::shared_ptr<EngineLoad> load = loadSlot();
    if (!load) {
        load = _initialize(*setup);
        // No suspension lies between reading the empty slot and filling it, so two calls on the
        // same thread cannot both start a load.
        loadSlot() = load;
    }
    QFuture<void> future = load->future;
    std::exception_ptr failure;
    try {
        co_await future;
    } catch (...) {
        // Kept so that the slot is cleared before the failure goes on to the caller.
        failure = std::current_exception();
    }
    if (failure) {
        // Several calls may wait for the same failed load. Say A and B wait for load 1: A clears
        // the slot and a retry stores load 2 before B resumes. B then finds a different load in
        // the slot and leaves it alone.
        if (loadSlot() == load) loadSlot().reset();  // the next call loads again
        std::rethrow_exception(failure);
    }
    co_return &EngineLibrary::instance().api();
}

// Runs one engine action once the library is loaded; the engine's error sentences become
// MediaFailure, every other failure passes unchanged.
template <typename T>
QCoro::Task<T> _call(SetupPtr setup, std::function<QCoro::Task<T>(EngineApi&)> action) {
    // Awaited outside the try block below, so a failed load passes on just as `reach` threw it.
    auto reaching = reach(setup);
    EngineApi* client = co_await std::move(reaching);
    try {
        // The action lives in this coroutine's frame until the call is done, so what its lambda
        // captured stays valid across the suspensions.
        auto running = action(*client);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(running);
        } else {
            T value = co_await std::move(running);
            co_return value;
        }
    } catch (const EngineError& error) {
        // An action may itself contain a `_call`. The inner one has then already turned the
        // engine's error into a MediaFailure, which goes through the outer one unchanged.
        throw MediaFailure(error.text());
    }
}

// A started task as a future that any number of callers can wait for.
template <typename T>
QCoro::Task<> fulfil(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise) {
    // Both outcomes go into the promise, since nobody awaits this coroutine itself. An exception
    // left outside it would be lost to those who hold the future.
    try {
        T value = co_await std::move(task);
        promise->addResult(std::move(value));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

// A task has one consumer, while a QFuture can be copied and awaited by many, as the `result` of
// the job objects needs. The work goes on even if the returned future is dropped.
template <typename T>
QFuture<T> detach(QCoro::Task<T> task) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // The dropped task runs on: its frame owns both the inner task and the promise.
    fulfil(std::move(task), promise);
    return future;
}

// ---------------------------------------------------------------------------------------------
// Jobs.

constexpr std::uint8_t kPause = wire::job_action::pause;
constexpr std::uint8_t kResume = wire::job_action::resume;
constexpr std::uint8_t kCancel = wire::job_action::cancel;

// The handle of a running proxy generation. The controls act on the job only and tell nothing of
// the outcome, which comes through the future. They call the client directly and not through
// `_call`, so its translation of engine errors does not apply to them.
class EngineProxyTask final : public ProxyTask {
  public:
    EngineProxyTask(SetupPtr setup, EngineApi& client, std::shared_ptr<ProxyJob> job,
                    QFuture<std::optional<QString>> result)
        : _setup(std::move(setup)), _client(client), _job(std::move(job)), _result(result) {}

    const std::shared_ptr<ProxyJob>& job() const override { return _job; }
    QFuture<std::optional<QString>> result() const override { return _result; }
    void pause() override { _client.changeProxyJob(_job, kPause); }
    void resume() override { _client.changeProxyJob(_job, kResume); }
    void cancel() override { _client.changeProxyJob(_job, kCancel); }

  private:
    SetupPtr _setup;  // keeps a given client alive
    // A plain reference: the client belongs either to the setup held above or to the process-wide
    // EngineLibrary.
    EngineApi& _client;
    std::shared_ptr<ProxyJob> _job;
    QFuture<std::optional<QString>> _result;
};

// The handle of a running export, built like EngineProxyTask but with a progress query in place of
// pause and resume.
class EngineTimelineRender final : public TimelineRender {
  public:
    EngineTimelineRender(SetupPtr setup, EngineApi& client, std::shared_ptr<ProxyJob> job,
                         QFuture<std::optional<ExportReceipt>> result)
        : _setup(std::move(setup)), _client(client), _job(std::move(job)), _result(result) {}

    const std::shared_ptr<ProxyJob>& job() const override { return _job; }
    QFuture<std::optional<ExportReceipt>> result() const override { return _result; }
    int progress() override { return _client.mediaJobProgress(_job); }
    void cancel() override { _client.changeProxyJob(_job, kCancel); }

  private:
    // Keeps a given client alive for the reference below, also after the facade is gone.
    SetupPtr _setup;
    EngineApi& _client;
    std::shared_ptr<ProxyJob> _job;
    QFuture<std::optional<ExportReceipt>> _result;
};

// ---------------------------------------------------------------------------------------------
// The operations. Each runs inside `_call`; they take everything by value, since a call may
// outlive the facade that started it.

QCoro::Task<VideoMetadata> inspectOn(EngineApi& client, QString path) {
    // Converts the bridge's record into the App's own type, with the unsigned length saturated by
    // `engineMs`.
    auto inspecting = client.inspectVideo(path);
    const api::VideoMetadata m = co_await std::move(inspecting);
    co_return VideoMetadata{m.width, m.height, engineMs(m.lengthMs), m.proxyRequired};
}

QCoro::Task<VideoMetadata> inspectGuarded(SetupPtr setup, QString path) {
    return _call<VideoMetadata>(setup,
                                [path](EngineApi& client) { return inspectOn(client, path); });
}

QCoro::Task<TimelineSnapshotPtr> editOn(EngineApi& client, std::optional<QString> project,
                                        QString edit) {
    auto editing = client.editTimeline(project, edit);
    const api::TimelineView view = co_await std::move(editing);
    co_return _timelineView(view);
}

QCoro::Task<TimelineSnapshotPtr> editGuarded(SetupPtr setup, TimelineSnapshotPtr snapshot,
                                             Json edit) {
    // The edit and the project are turned into text before the call is queued, so the action holds
    // plain strings and depends on neither the snapshot nor the JSON object. A null snapshot is
    // allowed and means an edit without a project, which `recoverTimelineOn` uses to begin one.
    const QString text = QString::fromStdString(edit.dump());
    const std::optional<QString> project = projectOf(snapshot);
    return _call<TimelineSnapshotPtr>(
        setup, [project, text](EngineApi& client) { return editOn(client, project, text); });
}

QCoro::Task<void> journalOn(SetupPtr setup, EngineApi& client, QString project) {
    // The folder is asked for only once the engine is reached; if that fails, nothing is journaled
    // and the failure passes through `_call`.
    auto asking = setup->workspace.journalFolder();
    const QString folder = co_await std::move(asking);
    auto journalling = client.journalTimeline(project, folder);
    co_await std::move(journalling);
}

QCoro::Task<void> journalGuarded(SetupPtr setup, TimelineSnapshotPtr snapshot) {
    // The snapshot must not be null here; `journalTimeline` refuses null before it calls this.
    const QString project = snapshot->json();
    return _call<void>(
        setup, [setup, project](EngineApi& client) { return journalOn(setup, client, project); });
}

// Points the project's media at where their bookmarks resolve now: bookmarks, not paths,
// survive between runs of the App.
QCoro::Task<TimelineSnapshotPtr> _reopenProject(SetupPtr setup, TimelineSnapshotPtr snapshot) {
    // A working copy: the given snapshot stays as it was. It lives in the coroutine's frame, so
    // the pointers collected below survive the suspensions.
    Json document = snapshot->document();
    // The pointers stay valid only while no member is added to the document, a clip, an audio
    // object or a track, because ordered_json keeps members in a vector that may move. The loop
    // below changes only the inside of each source object, and no source contains another.
    std::vector<Json*> sources;
    // The clip list and each clip's source are required: `at` throws when one is missing. The
    // audio part is optional, and so is the source inside it.
    for (Json& clip : document.at("clips")) {
        sources.push_back(&clip.at("source"));
        const auto audio = clip.find("audio");
        if (audio != clip.end() && audio->is_object()) {
            const auto source = audio->find("source");
            if (source != audio->end() && !source->is_null()) sources.push_back(&*source);
        }
    }
    // A project without this member simply has no track sources to add.
    if (const auto tracks = document.find("audio_tracks"); tracks != document.end()) {
        for (Json& track : *tracks) sources.push_back(&track.at("source"));
    }

    // One resolution per bookmark (or path) and call.
    std::map<QString, MediaSource> resolved;
    // Only answers are kept in the map. Three clips with the same bookmark cause one `reopen` when
    // it succeeds; when it fails, each of the three asks again.
    for (Json* object : sources) {
        const MediaSource source = sourceFromFields(*object);
        // The bookmark identifies the file when there is one, so two sources with the same
        // bookmark but different stored paths share an answer.
        const QString key = source.bookmark.value_or(source.path);
        auto found = resolved.find(key);
        if (found == resolved.end()) {
            std::optional<MediaSource> answer;
            try {
                auto reopening = setup->workspace.reopen(source);
                answer = co_await std::move(reopening);
            } catch (const MediaFailure&) {
                // A bookmark that no longer resolves leaves the stored path in place.
            }
            // Leaves this source untouched, path and bookmark alike, and goes on with the others:
            // one lost file does not keep the project from opening.
            if (!answer) continue;
            found = resolved.emplace(key, *answer).first;
        }
        (*object)["path"] = found->second.path.toStdString();
        (*object)["bookmark"] =
            found->second.bookmark ? Json(found->second.bookmark->toStdString()) : Json(nullptr);
    }
    // Only the places of the media changed, so the duration is carried over without asking the
    // engine again.
    co_return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()),
                                                       snapshot->durationMs());
}

QCoro::Task<TimelineSnapshotPtr> openOn(SetupPtr setup, EngineApi& client, QString path) {
    // The engine reads the file first; the bookmarks are resolved afterwards in the App's copy.
    // Later calls send that copy, so the engine need not be told of the new paths.
    auto opening = client.openTimeline(path);
    const api::TimelineView view = co_await std::move(opening);
    auto reopening = _reopenProject(setup, _timelineView(view));
    TimelineSnapshotPtr snapshot = co_await std::move(reopening);
    co_return snapshot;
}

// Whether the engine can open the project file; the opened project is dropped.
QCoro::Task<void> verifyOn(EngineApi& client, QString path) {
    // A refusal arrives as an exception, so completing without one is the whole answer. The
    // bookmarks are not resolved here, unlike in `openOn`.
    auto opening = client.openTimeline(path);
    co_await std::move(opening);
}

QCoro::Task<std::optional<WorkspaceRecord>> recoverWorkspaceOn(SetupPtr setup, EngineApi& client) {
    auto asking = setup->workspace.journalFolder();
    const QString folder = co_await std::move(asking);
    auto loading = client.loadWorkspace(folder);
    const std::optional<api::WorkspaceRecord> record = co_await std::move(loading);
    // No record is a normal outcome and not a failure; `recoverTimelineOn` then answers with a
    // null snapshot.
    if (!record) co_return std::nullopt;
    // Unlike a project's media, a recovered source that no longer resolves fails the recovery.
    auto reopening =
        setup->workspace.reopen(MediaSource{record->path, record->name, record->bookmark});
    MediaSource source = co_await std::move(reopening);
    co_return WorkspaceRecord{std::move(source), engineMs(record->timestampMs)};
}

QCoro::Task<std::optional<WorkspaceRecord>> recoverWorkspaceGuarded(SetupPtr setup) {
    return _call<std::optional<WorkspaceRecord>>(
        setup, [setup](EngineApi& client) { return recoverWorkspaceOn(setup, client); });
}

QCoro::Task<TimelineSnapshotPtr> recoverTimelineOn(SetupPtr setup, EngineApi& client) {
    auto asking = setup->workspace.journalFolder();
    const QString folder = co_await std::move(asking);
    auto recovering = client.recoverTimeline(folder);
    const std::optional<api::TimelineView> view = co_await std::move(recovering);
    // The usual case: the journal holds a whole project and only its media have to be found again.
    if (view) {
        auto reopening = _reopenProject(setup, _timelineView(*view));
        TimelineSnapshotPtr snapshot = co_await std::move(reopening);
        co_return snapshot;
    }

    // An older journal record holds only the source and the playhead: rebuild the project
    // from them and journal it at once.
    auto loading = recoverWorkspaceGuarded(setup);
    const std::optional<WorkspaceRecord> record = co_await std::move(loading);
    if (!record) co_return TimelineSnapshotPtr();
    auto inspecting = inspectGuarded(setup, record->source.path);
    const VideoMetadata metadata = co_await std::move(inspecting);
    // For a record at 4000 ms this becomes two edits: an "add" with the source and its inspected
    // length, then a "seek" with position_ms 4000. The order matters, since the seek works on the
    // project that the add returned.
    Json add = Json::object();
    add["op"] = "add";
    add["source"] = sourceFields(record->source);
    add["length_ms"] = metadata.lengthMs;
    add["proxy_required"] = metadata.proxyRequired;
    auto adding = editGuarded(setup, nullptr, std::move(add));
    const TimelineSnapshotPtr added = co_await std::move(adding);
    Json seek = Json::object();
    seek["op"] = "seek";
    seek["position_ms"] = record->positionMs;
    auto seeking = editGuarded(setup, added, std::move(seek));
    TimelineSnapshotPtr sought = co_await std::move(seeking);
    // Comes last, so a failure in an earlier step leaves the journal as it was. If the journaling
    // itself fails, the recovery fails with it.
    auto journalling = journalGuarded(setup, sought);
    co_await std::move(journalling);
    co_return sought;
}

QCoro::Task<std::optional<QString>> existingProxyOn(SetupPtr setup, EngineApi& client,
                                                    QString sourcePath) {
    auto asking = setup->workspace.proxyFolder();
    const QString folder = co_await std::move(asking);
    auto looking = client.existingProxy(folder, sourcePath);
    std::optional<QString> proxy = co_await std::move(looking);
    co_return proxy;
}

QCoro::Task<std::optional<TimelineLocation>> locateOn(EngineApi& client, QString project,
                                                      std::uint64_t position) {
    auto locating = client.timelinePosition(project, position);
    const std::optional<api::TimelineHit> hit = co_await std::move(locating);
    // The engine found no clip at this position; the caller gets no location and no error.
    if (!hit) co_return std::nullopt;
    co_return TimelineLocation{hit->clipIndex, engineMs(hit->sourceMs)};
}

QCoro::Task<std::shared_ptr<ProxyTask>> startProxyOn(SetupPtr setup, EngineApi& client,
                                                     QString sourcePath) {
    auto asking = setup->workspace.proxyFolder();
    const QString folder = co_await std::move(asking);
    // Made only after the folder is known, so a failing folder request leaves no job behind.
    std::shared_ptr<ProxyJob> job = client.newProxyJob();
    // A separate `_call`, because this work outlasts the one that `startProxyOn` runs in. Engine
    // errors of the generation thus become MediaFailure inside the future, while starting it has
    // already succeeded.
    auto generating =
        _call<std::optional<QString>>(setup, [job, folder, sourcePath](EngineApi& engine) {
            return engine.generateProxy(job, folder, sourcePath);
        });
    QFuture<std::optional<QString>> result = detach(std::move(generating));
    co_return std::make_shared<EngineProxyTask>(setup, client, job, result);
}

QCoro::Task<std::optional<ExportReceipt>> renderOn(EngineApi& client, std::shared_ptr<ProxyJob> job,
                                                   QString project, QString renderFolder,
                                                   QString outputFolder,
                                                   std::function<void()> onStart) {
    // Runs right before the export is handed to the engine. As the library is already loaded, this
    // can happen before the caller holds its TimelineRender, so the callback must not count on
    // having it. If it throws, the export is not started and the failure lands in the render's
    // result.
    if (onStart) onStart();
    auto rendering = client.renderTimeline(job, project, renderFolder, outputFolder);
    const std::optional<api::ExportReceipt> receipt = co_await std::move(rendering);
    if (!receipt) co_return std::nullopt;
    co_return ExportReceipt{receipt->path};
}

QCoro::Task<std::shared_ptr<TimelineRender>> startRenderOn(SetupPtr setup, EngineApi& client,
                                                           QString project, QString outputFolder,
                                                           std::function<void()> onStart) {
    auto asking = setup->workspace.renderFolder();
    const QString renderFolder = co_await std::move(asking);
    // The job exists before the export starts, so progress and cancel work from here on.
    std::shared_ptr<ProxyJob> job = client.newProxyJob();
    auto rendering = _call<std::optional<ExportReceipt>>(
        setup, [job, project, renderFolder, outputFolder, onStart](EngineApi& engine) {
            return renderOn(engine, job, project, renderFolder, outputFolder, onStart);
        });
    // From here failures go to the future. Those of the render folder or of making the job fail
    // the task returned by `renderTimeline` instead.
    QFuture<std::optional<ExportReceipt>> result = detach(std::move(rendering));
    co_return std::make_shared<EngineTimelineRender>(setup, client, job, result);
}

}  // namespace

// Without a path or a client, the library is looked for beside the executable.
NativeVideoEngine::NativeVideoEngine(WorkspaceAccess workspace)
    : _setup(std::make_shared<const Setup>(Setup{std::move(workspace), std::nullopt, nullptr})) {}

// The path is used only if this facade's call is the one that starts the load; see `loadSlot`.
NativeVideoEngine::NativeVideoEngine(WorkspaceAccess workspace, QString libraryPath)
    : _setup(std::make_shared<const Setup>(
          Setup{std::move(workspace), std::move(libraryPath), nullptr})) {}

// All calls go to the given client, and this facade never loads the library.
NativeVideoEngine::NativeVideoEngine(WorkspaceAccess workspace, std::shared_ptr<EngineApi> client)
    : _setup(std::make_shared<const Setup>(
          Setup{std::move(workspace), std::nullopt, std::move(client)})) {}

QString NativeVideoEngine::bundledLibraryPath() {
    // Symbolic links are resolved first. If /usr/bin/montaro links to /opt/montaro/bin/montaro,
    // the bundle is /opt/montaro and the result /opt/montaro/lib/libmontaro_ffi.so; the link's own
    // folder would lead to /usr/lib.
    const QString executable =
        QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    if (executable.isEmpty()) return {};
    // <bundle>/bin/montaro -> <bundle>/lib/libmontaro_ffi.so
    const QString bundle = QFileInfo(QFileInfo(executable).absolutePath()).absolutePath();
    return bundle + QStringLiteral("/lib/libmontaro_ffi.so");
}

QCoro::Task<VideoMetadata> NativeVideoEngine::inspect(QString path) const {
    return inspectGuarded(_setup, std::move(path));
}

QCoro::Task<QByteArray> NativeVideoEngine::preview(QString path, std::int64_t positionMs) const {
    if (positionMs < 0) return refused<QByteArray>(kInvalidPreviewPosition);
    // The cast is exact only because negative values were refused above; -1 would become
    // 18446744073709551615.
    const auto position = static_cast<std::uint64_t>(positionMs);
    return _call<QByteArray>(_setup, [path, position](EngineApi& client) {
        return client.decodePreview(path, position);
    });
}

QCoro::Task<std::optional<QString>> NativeVideoEngine::existingProxy(QString sourcePath) const {
    // Copied into a local so that the lambda can capture the shared setup without capturing
    // `this`.
    auto setup = _setup;
    return _call<std::optional<QString>>(setup, [setup, sourcePath](EngineApi& client) {
        return existingProxyOn(setup, client, sourcePath);
    });
}

QCoro::Task<std::shared_ptr<ProxyTask>> NativeVideoEngine::startProxy(QString sourcePath) const {
    auto setup = _setup;
    return _call<std::shared_ptr<ProxyTask>>(setup, [setup, sourcePath](EngineApi& client) {
        return startProxyOn(setup, client, sourcePath);
    });
}

QCoro::Task<std::optional<TimelineLocation>> NativeVideoEngine::locate(
    TimelineSnapshotPtr snapshot, std::int64_t positionMs) const {
    if (!snapshot) return refused<std::optional<TimelineLocation>>(kNoProject);
    if (positionMs < 0) return refused<std::optional<TimelineLocation>>(kInvalidTimelinePosition);
    const QString project = snapshot->json();
    const auto position = static_cast<std::uint64_t>(positionMs);
    return _call<std::optional<TimelineLocation>>(_setup, [project, position](EngineApi& client) {
        return locateOn(client, project, position);
    });
}

QCoro::Task<TimelineSnapshotPtr> NativeVideoEngine::edit(TimelineSnapshotPtr snapshot,
                                                         nlohmann::ordered_json edit) const {
    // Null is not refused here, unlike in the methods that need an existing project; it stands for
    // an edit that starts without one.
    return editGuarded(_setup, std::move(snapshot), std::move(edit));
}

QCoro::Task<void> NativeVideoEngine::journalTimeline(TimelineSnapshotPtr snapshot) const {
    if (!snapshot) return refused<void>(kNoProject);
    return journalGuarded(_setup, std::move(snapshot));
}

QCoro::Task<QString> NativeVideoEngine::saveTimeline(TimelineSnapshotPtr snapshot, QString folder,
                                                     QString name) const {
    if (!snapshot) return refused<QString>(kNoProject);
    // Read only after the null check, and before the call, so the text saved is that of the moment
    // of the request.
    const QString project = snapshot->json();
    return _call<QString>(_setup, [project, folder, name](EngineApi& client) {
        return client.saveTimeline(project, folder, name);
    });
}

QCoro::Task<TimelineSnapshotPtr> NativeVideoEngine::openTimeline(QString path) const {
    auto setup = _setup;
    return _call<TimelineSnapshotPtr>(
        setup, [setup, path](EngineApi& client) { return openOn(setup, client, path); });
}

// Makes a new store for each call and gives it three functions: where the journal folder is, how
// to save a project and how to check that a saved file opens. The setup they capture is all that
// the stores have in common.
TimelineDraftStore NativeVideoEngine::_drafts() const {
    auto setup = _setup;
    return TimelineDraftStore(
        [setup] { return setup->workspace.journalFolder(); },
        [setup](TimelineSnapshotPtr snapshot, QString folder, QString name) {
            // The draft methods below that take a snapshot refuse null earlier; this check
            // protects the dereference in the next line whichever way the store calls it.
            if (!snapshot) return refused<QString>(kNoProject);
            const QString project = snapshot->json();
            return _call<QString>(setup, [project, folder, name](EngineApi& client) {
                return client.saveTimeline(project, folder, name);
            });
        },
        [setup](QString path) {
            return _call<void>(setup, [path](EngineApi& client) { return verifyOn(client, path); });
        });
}

QCoro::Task<std::vector<TimelineDraft>> NativeVideoEngine::listTimelineDrafts() const {
    return _drafts().listTimelineDrafts();
}

QCoro::Task<void> NativeVideoEngine::saveTimelineDraft(TimelineSnapshotPtr snapshot,
                                                       QString name) const {
    // Refused before the store makes the draft's folder.
    if (!snapshot) return refused<void>(kNoProject);
    return _drafts().saveTimelineDraft(std::move(snapshot), std::move(name));
}

QCoro::Task<void> NativeVideoEngine::replaceTimelineDraft(TimelineSnapshotPtr snapshot,
                                                          TimelineDraft draft) const {
    if (!snapshot) return refused<void>(kNoProject);
    return _drafts().replaceTimelineDraft(std::move(snapshot), std::move(draft));
}

QCoro::Task<void> NativeVideoEngine::deleteTimelineDraft(TimelineDraft draft) const {
    return _drafts().deleteTimelineDraft(std::move(draft));
}

QCoro::Task<std::vector<QDateTime>> NativeVideoEngine::timelineDraftHistory(
    TimelineDraft draft) const {
    return _drafts().timelineDraftHistory(std::move(draft));
}

// Completes with a null snapshot when there is nothing to recover, so callers have to test the
// result.
QCoro::Task<TimelineSnapshotPtr> NativeVideoEngine::recoverTimeline() const {
    auto setup = _setup;
    return _call<TimelineSnapshotPtr>(
        setup, [setup](EngineApi& client) { return recoverTimelineOn(setup, client); });
}

// Gives only the source and the playhead position, and neither builds nor journals a project as
// `recoverTimeline` may do.
QCoro::Task<std::optional<WorkspaceRecord>> NativeVideoEngine::recoverWorkspace() const {
    return recoverWorkspaceGuarded(_setup);
}

// The returned task completes once the export is under way, not when it is finished; the receipt
// comes through the render's `result`.
QCoro::Task<std::shared_ptr<TimelineRender>> NativeVideoEngine::renderTimeline(
    TimelineSnapshotPtr snapshot, QString outputFolder, std::function<void()> onStart) const {
    if (!snapshot) return refused<std::shared_ptr<TimelineRender>>(kNoProject);
    auto setup = _setup;
    const QString project = snapshot->json();
    return _call<std::shared_ptr<TimelineRender>>(
        setup, [setup, project, outputFolder, onStart](EngineApi& client) {
            return startRenderOn(setup, client, project, outputFolder, onStart);
        });
}

}  // namespace montaro
