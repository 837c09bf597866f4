#pragma once
// A scripted engine facade for tests of the workflow and the editor: it records every call in
// order, answers from scripted values or per-method handlers (which may throw), and can hold
// the calls of a method until the test releases them. Also: project documents and snapshots
// to start from, fake autosave timers and pickers answering from scripted lists.

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QException>
#include <QFuture>
#include <QImage>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "application/timeline_autosave.h"
#include "domain/timeline.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/native_media_files.h"

namespace montaro::testing {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Documents and snapshots.

// What the engine writes for a new empty project.
inline Json emptyProjectDocument() {
    Json document = Json::object();
    document["version"] = 1;
    document["clips"] = Json::array();
    document["cursor_ms"] = 0;
    return document;
}

inline MediaSource clipSource(int index) {
    const QString name = QStringLiteral("clip%1.mp4").arg(index);
    return MediaSource{QStringLiteral("/media/") + name, name, std::nullopt};
}

// One clip as the engine writes it; `outMs` defaults to the whole source.
inline Json clipFields(const MediaSource& source, std::int64_t lengthMs, bool proxyRequired = false,
                       std::int64_t inMs = 0, std::optional<std::int64_t> outMs = std::nullopt) {
    Json clip = Json::object();
    clip["source"] = sourceFields(source);
    clip["length_ms"] = lengthMs;
    clip["in_ms"] = inMs;
    clip["out_ms"] = outMs.value_or(lengthMs);
    clip["proxy_required"] = proxyRequired;
    clip["muted"] = false;
    clip["audio"] = nullptr;
    return clip;
}

// The timeline duration: the clips' played lengths one after another.
inline std::int64_t documentDurationMs(const Json& document) {
    std::int64_t duration = 0;
    for (const Json& clip : document.at("clips")) {
        duration += clip.at("out_ms").get<std::int64_t>() - clip.at("in_ms").get<std::int64_t>();
    }
    return duration;
}

inline TimelineSnapshotPtr snapshotOf(const Json& document) {
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()),
                                                    documentDurationMs(document));
}

// `clipCount` whole clips of `clipLengthMs` each, from clipSource(0), clipSource(1), ...
inline Json projectDocument(int clipCount, std::int64_t clipLengthMs = 1000,
                            std::int64_t cursorMs = 0) {
    Json document = emptyProjectDocument();
    for (int i = 0; i < clipCount; ++i) {
        document["clips"].push_back(clipFields(clipSource(i), clipLengthMs));
    }
    document["cursor_ms"] = cursorMs;
    return document;
}

inline TimelineSnapshotPtr makeSnapshot(int clipCount, std::int64_t clipLengthMs = 1000,
                                        std::int64_t cursorMs = 0) {
    return snapshotOf(projectDocument(clipCount, clipLengthMs, cursorMs));
}

// A tiny PNG, distinct per colour.
inline QByteArray smallPng(QColor colour = Qt::black) {
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Holding calls and long jobs.

// Calls that meet an unreleased gate wait until the test releases it.
class Gate {
  public:
    Gate() { _promise.start(); }
    ~Gate() { release(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    QFuture<void> future() const { return _future; }
    bool released() const { return _released; }
    void release() {
        if (_released) return;
        _released = true;
        _promise.finish();
    }

    int waiting = 0;  // calls held here right now

  private:
    QPromise<void> _promise;
    QFuture<void> _future = _promise.future();
    bool _released = false;
};

// The future result of a long job, finished by the test (or with none when dropped).
template <typename T>
class ScriptedResult {
  public:
    ScriptedResult() { _promise.start(); }
    ~ScriptedResult() { finish(T{}); }
    ScriptedResult(const ScriptedResult&) = delete;
    ScriptedResult& operator=(const ScriptedResult&) = delete;

    QFuture<T> future() const { return _future; }
    bool done() const { return _done; }
    void finish(T value) {
        if (_done) return;
        _done = true;
        _promise.addResult(std::move(value));
        _promise.finish();
    }
    void fail(const QException& failure) {
        if (_done) return;
        _done = true;
        _promise.setException(failure);
        _promise.finish();
    }

  private:
    QPromise<T> _promise;
    QFuture<T> _future = _promise.future();
    bool _done = false;
};

class FakeProxyTask final : public ProxyTask {
  public:
    const std::shared_ptr<ProxyJob>& job() const override { return _job; }
    QFuture<std::optional<QString>> result() const override { return outcome.future(); }
    void pause() override {
        if (fault) std::rethrow_exception(fault);
        actions << QStringLiteral("pause");
    }
    void resume() override {
        if (fault) std::rethrow_exception(fault);
        actions << QStringLiteral("resume");
    }
    // Like the engine's: the generation ends with none.
    void cancel() override {
        if (fault) std::rethrow_exception(fault);
        actions << QStringLiteral("cancel");
        outcome.finish(std::nullopt);
    }

    QString sourcePath;
    QStringList actions;
    // Thrown by pause, resume and cancel while set, as a client that lost the engine would.
    std::exception_ptr fault;
    ScriptedResult<std::optional<QString>> outcome;

  private:
    std::shared_ptr<ProxyJob> _job;
};

class FakeRender final : public TimelineRender {
  public:
    const std::shared_ptr<ProxyJob>& job() const override { return _job; }
    QFuture<std::optional<ExportReceipt>> result() const override { return outcome.future(); }
    int progress() override {
        if (fault) std::rethrow_exception(fault);
        return percent;
    }
    void cancel() override {
        if (fault) std::rethrow_exception(fault);
        ++cancels;
        if (cancelEnds) outcome.finish(std::nullopt);
    }

    QString outputFolder;
    int percent = 0;
    int cancels = 0;
    // Thrown by progress and cancel while set, as a client that lost the engine would.
    std::exception_ptr fault;
    // False: a cancel comes too late, and the render still ends with the result it is given.
    bool cancelEnds = true;
    ScriptedResult<std::optional<ExportReceipt>> outcome;

  private:
    std::shared_ptr<ProxyJob> _job;
};

// ---------------------------------------------------------------------------------------------
// The engine facade.

struct EngineCall {
    QString method;
    // The edit itself for "edit"; for the other methods an object of their arguments, e.g.
    // {"path": ..., "position_ms": ...} for "preview".
    Json arguments;
    TimelineSnapshotPtr snapshot;  // the snapshot the call was given, if any
};

// Create it with std::make_shared. A method answers, in this order: with the failure in
// `failures` for its name, else through its handler when one is set, else with the default
// (the scripted values below). The answer is made when the call is made; a held call then
// waits at its gate.
class FakeEngine : public VideoEngine,
                   public ProxyCache,
                   public TimelineRepository,
                   public ProjectJournal {
  public:
    // Every call, in the order made.
    std::vector<EngineCall> calls;

    // Scripted values of the defaults.
    VideoMetadata defaultMetadata{1920, 1080, 5000, false};
    std::map<QString, VideoMetadata> metadata;            // by source path
    std::map<QString, QString> proxies;                   // source path -> proxy path
    std::map<QString, TimelineSnapshotPtr> projects;      // by path; others open as one clip
    TimelineSnapshotPtr recovered;                        // recoverTimeline's answer
    std::optional<WorkspaceRecord> workspaceRecord;       // recoverWorkspace's answer
    std::vector<TimelineDraft> drafts;                    // listTimelineDrafts' answer
    std::map<QString, std::vector<QDateTime>> histories;  // by draft path
    // Made by the defaults of startProxy and renderTimeline.
    std::vector<std::shared_ptr<FakeProxyTask>> proxyTasks;
    std::vector<std::shared_ptr<FakeRender>> renders;

    // Failures, thrown by every call of the method named until erased.
    std::map<QString, std::exception_ptr> failures;

    // Handlers; unset ones leave the method to its default.
    std::function<TimelineSnapshotPtr(TimelineSnapshotPtr, const Json&)> onEdit;
    std::function<VideoMetadata(const QString&)> onInspect;
    std::function<QByteArray(const QString&, std::int64_t)> onPreview;
    std::function<std::optional<TimelineLocation>(TimelineSnapshotPtr, std::int64_t)> onLocate;
    std::function<std::optional<QString>(const QString&)> onExistingProxy;
    std::function<std::shared_ptr<ProxyTask>(const QString&)> onStartProxy;
    std::function<std::shared_ptr<TimelineRender>(TimelineSnapshotPtr, const QString&,
                                                  std::function<void()>)>
        onRenderTimeline;
    std::function<QString(TimelineSnapshotPtr, const QString&, const QString&)> onSaveTimeline;
    std::function<TimelineSnapshotPtr(const QString&)> onOpenTimeline;
    std::function<std::vector<TimelineDraft>()> onListTimelineDrafts;
    std::function<void(TimelineSnapshotPtr, const QString&)> onSaveTimelineDraft;
    std::function<void(TimelineSnapshotPtr, const TimelineDraft&)> onReplaceTimelineDraft;
    std::function<void(const TimelineDraft&)> onDeleteTimelineDraft;
    std::function<std::vector<QDateTime>(const TimelineDraft&)> onTimelineDraftHistory;
    std::function<void(TimelineSnapshotPtr)> onJournalTimeline;
    std::function<TimelineSnapshotPtr()> onRecoverTimeline;
    std::function<std::optional<WorkspaceRecord>()> onRecoverWorkspace;

    // Every later call of `method` throws `failure`.
    template <typename Failure>
    void fail(const QString& method, Failure failure) {
        failures[method] = std::make_exception_ptr(std::move(failure));
    }

    // Calls of `method` wait from now on until the gate is released.
    std::shared_ptr<Gate> hold(const QString& method) {
        auto gate = std::make_shared<Gate>();
        _gates[method] = gate;
        return gate;
    }
    void release(const QString& method) {
        const auto found = _gates.find(method);
        if (found == _gates.end()) return;
        found->second->release();
        _gates.erase(found);
    }

    // --- Reading the record.

    QStringList methods() const {
        QStringList names;
        for (const EngineCall& call : calls) names << call.method;
        return names;
    }
    std::vector<EngineCall> callsOf(const QString& method) const {
        std::vector<EngineCall> found;
        for (const EngineCall& call : calls) {
            if (call.method == method) found.push_back(call);
        }
        return found;
    }
    // The edits sent, in order.
    std::vector<Json> edits() const {
        std::vector<Json> sent;
        for (const EngineCall& call : callsOf(QStringLiteral("edit")))
            sent.push_back(call.arguments);
        return sent;
    }
    // The snapshots journalled, in order.
    std::vector<TimelineSnapshotPtr> journalled() const {
        std::vector<TimelineSnapshotPtr> written;
        for (const EngineCall& call : callsOf(QStringLiteral("journalTimeline"))) {
            written.push_back(call.snapshot);
        }
        return written;
    }

    // --- The defaults, for handlers that change only part of an answer.

    // The previous document (or the empty project): "seek" moves the playhead, "add" appends
    // a clip as the engine does, every other edit leaves the project as it was.
    static TimelineSnapshotPtr applyEdit(const TimelineSnapshotPtr& snapshot, const Json& edit) {
        Json document = snapshot ? snapshot->document() : emptyProjectDocument();
        const std::string op = edit.value("op", std::string());
        if (op == "seek") {
            document["cursor_ms"] = edit.at("position_ms");
        } else if (op == "add") {
            Json& clips = document["clips"];
            if (clips.empty()) {
                const auto aspect = edit.find("aspect");
                if (aspect != edit.end() && !aspect->is_null()) {
                    document["first_import_aspect"] = *aspect;
                } else {
                    document.erase("first_import_aspect");
                }
            }
            document["cursor_ms"] = documentDurationMs(document);
            Json clip = clipFields(MediaSource{}, edit.at("length_ms").get<std::int64_t>(),
                                   edit.at("proxy_required").get<bool>());
            clip["source"] = edit.at("source");
            clips.push_back(std::move(clip));
        }
        return snapshotOf(document);
    }

    // The clip under `positionMs` and the source position there.
    static std::optional<TimelineLocation> locateIn(const TimelineSnapshot& snapshot,
                                                    std::int64_t positionMs) {
        std::int64_t start = 0;
        std::int64_t index = 0;
        for (const TimelineClip& clip : snapshot.clips()) {
            const std::int64_t length = clip.outMs() - clip.inMs();
            if (positionMs >= start && positionMs < start + length) {
                return TimelineLocation{index, clip.inMs() + positionMs - start};
            }
            start += length;
            ++index;
        }
        return std::nullopt;
    }

    // --- VideoEngine

    QCoro::Task<VideoMetadata> inspect(QString path) const override {
        return answer<VideoMetadata>(
            QStringLiteral("inspect"), Json{{"path", path.toStdString()}}, nullptr, [this, path] {
                if (onInspect) return onInspect(path);
                const auto found = metadata.find(path);
                return found == metadata.end() ? defaultMetadata : found->second;
            });
    }

    QCoro::Task<QByteArray> preview(QString path, std::int64_t positionMs) const override {
        return answer<QByteArray>(QStringLiteral("preview"),
                                  Json{{"path", path.toStdString()}, {"position_ms", positionMs}},
                                  nullptr, [this, path, positionMs] {
                                      return onPreview ? onPreview(path, positionMs) : smallPng();
                                  });
    }

    QCoro::Task<std::optional<TimelineLocation>> locate(TimelineSnapshotPtr snapshot,
                                                        std::int64_t positionMs) const override {
        return answer<std::optional<TimelineLocation>>(
            QStringLiteral("locate"), Json{{"position_ms", positionMs}}, snapshot,
            [this, snapshot, positionMs] {
                return onLocate ? onLocate(snapshot, positionMs) : locateIn(*snapshot, positionMs);
            });
    }

    QCoro::Task<TimelineSnapshotPtr> edit(TimelineSnapshotPtr snapshot,
                                          nlohmann::ordered_json edit) const override {
        return answer<TimelineSnapshotPtr>(
            QStringLiteral("edit"), edit, snapshot, [this, snapshot, edit] {
                return onEdit ? onEdit(snapshot, edit) : applyEdit(snapshot, edit);
            });
    }

    QCoro::Task<std::shared_ptr<TimelineRender>> renderTimeline(
        TimelineSnapshotPtr snapshot, QString outputFolder,
        std::function<void()> onStart) const override {
        return answer<std::shared_ptr<TimelineRender>>(
            QStringLiteral("renderTimeline"), Json{{"folder", outputFolder.toStdString()}},
            snapshot, [this, snapshot, outputFolder, onStart]() -> std::shared_ptr<TimelineRender> {
                if (onRenderTimeline) return onRenderTimeline(snapshot, outputFolder, onStart);
                auto render = std::make_shared<FakeRender>();
                render->outputFolder = outputFolder;
                mutableSelf().renders.push_back(render);
                if (onStart) onStart();
                return render;
            });
    }

    // --- ProxyCache

    QCoro::Task<std::optional<QString>> existingProxy(QString sourcePath) const override {
        return answer<std::optional<QString>>(QStringLiteral("existingProxy"),
                                              Json{{"path", sourcePath.toStdString()}}, nullptr,
                                              [this, sourcePath]() -> std::optional<QString> {
                                                  if (onExistingProxy)
                                                      return onExistingProxy(sourcePath);
                                                  const auto found = proxies.find(sourcePath);
                                                  if (found == proxies.end()) return std::nullopt;
                                                  return found->second;
                                              });
    }

    QCoro::Task<std::shared_ptr<ProxyTask>> startProxy(QString sourcePath) const override {
        return answer<std::shared_ptr<ProxyTask>>(
            QStringLiteral("startProxy"), Json{{"path", sourcePath.toStdString()}}, nullptr,
            [this, sourcePath]() -> std::shared_ptr<ProxyTask> {
                if (onStartProxy) return onStartProxy(sourcePath);
                auto task = std::make_shared<FakeProxyTask>();
                task->sourcePath = sourcePath;
                mutableSelf().proxyTasks.push_back(task);
                return task;
            });
    }

    // --- TimelineRepository

    QCoro::Task<QString> saveTimeline(TimelineSnapshotPtr snapshot, QString folder,
                                      QString name) const override {
        return answer<QString>(QStringLiteral("saveTimeline"),
                               Json{{"folder", folder.toStdString()}, {"name", name.toStdString()}},
                               snapshot, [this, snapshot, folder, name] {
                                   if (onSaveTimeline)
                                       return onSaveTimeline(snapshot, folder, name);
                                   return folder + QLatin1Char('/') + name +
                                          QStringLiteral(".montaro.json");
                               });
    }

    QCoro::Task<TimelineSnapshotPtr> openTimeline(QString path) const override {
        return answer<TimelineSnapshotPtr>(
            QStringLiteral("openTimeline"), Json{{"path", path.toStdString()}}, nullptr,
            [this, path] {
                if (onOpenTimeline) return onOpenTimeline(path);
                const auto found = projects.find(path);
                return found == projects.end() ? makeSnapshot(1) : found->second;
            });
    }

    QCoro::Task<std::vector<TimelineDraft>> listTimelineDrafts() const override {
        return answer<std::vector<TimelineDraft>>(
            QStringLiteral("listTimelineDrafts"), Json::object(), nullptr,
            [this] { return onListTimelineDrafts ? onListTimelineDrafts() : drafts; });
    }

    QCoro::Task<void> saveTimelineDraft(TimelineSnapshotPtr snapshot, QString name) const override {
        return answer<void>(QStringLiteral("saveTimelineDraft"), Json{{"name", name.toStdString()}},
                            snapshot, [this, snapshot, name] {
                                if (onSaveTimelineDraft) onSaveTimelineDraft(snapshot, name);
                            });
    }

    QCoro::Task<void> replaceTimelineDraft(TimelineSnapshotPtr snapshot,
                                           TimelineDraft draft) const override {
        return answer<void>(QStringLiteral("replaceTimelineDraft"),
                            Json{{"path", draft.path.toStdString()}}, snapshot,
                            [this, snapshot, draft] {
                                if (onReplaceTimelineDraft) onReplaceTimelineDraft(snapshot, draft);
                            });
    }

    QCoro::Task<void> deleteTimelineDraft(TimelineDraft draft) const override {
        return answer<void>(QStringLiteral("deleteTimelineDraft"),
                            Json{{"path", draft.path.toStdString()}}, nullptr, [this, draft] {
                                if (onDeleteTimelineDraft) onDeleteTimelineDraft(draft);
                            });
    }

    QCoro::Task<std::vector<QDateTime>> timelineDraftHistory(TimelineDraft draft) const override {
        return answer<std::vector<QDateTime>>(
            QStringLiteral("timelineDraftHistory"), Json{{"path", draft.path.toStdString()}},
            nullptr, [this, draft] {
                if (onTimelineDraftHistory) return onTimelineDraftHistory(draft);
                const auto found = histories.find(draft.path);
                return found == histories.end() ? std::vector<QDateTime>() : found->second;
            });
    }

    // --- ProjectJournal

    QCoro::Task<void> journalTimeline(TimelineSnapshotPtr snapshot) const override {
        return answer<void>(QStringLiteral("journalTimeline"), Json::object(), snapshot,
                            [this, snapshot] {
                                if (onJournalTimeline) onJournalTimeline(snapshot);
                            });
    }

    QCoro::Task<TimelineSnapshotPtr> recoverTimeline() const override {
        return answer<TimelineSnapshotPtr>(
            QStringLiteral("recoverTimeline"), Json::object(), nullptr,
            [this] { return onRecoverTimeline ? onRecoverTimeline() : recovered; });
    }

    QCoro::Task<std::optional<WorkspaceRecord>> recoverWorkspace() const override {
        return answer<std::optional<WorkspaceRecord>>(
            QStringLiteral("recoverWorkspace"), Json::object(), nullptr,
            [this] { return onRecoverWorkspace ? onRecoverWorkspace() : workspaceRecord; });
    }

  private:
    // The facade's methods are const; the fake is never a const object, it only records.
    FakeEngine& mutableSelf() const { return const_cast<FakeEngine&>(*this); }

    // Records the call and makes the answer at once; only then waits at the method's gate,
    // touching nothing of the fake afterwards.
    template <typename T, typename Compute>
    QCoro::Task<T> answer(QString method, Json arguments, TimelineSnapshotPtr snapshot,
                          Compute compute) const {
        FakeEngine& self = mutableSelf();
        self.calls.push_back(EngineCall{method, std::move(arguments), snapshot});
        using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
        std::optional<Stored> value;
        std::exception_ptr failure;
        try {
            if (const auto found = failures.find(method); found != failures.end()) {
                std::rethrow_exception(found->second);
            }
            if constexpr (std::is_void_v<T>) {
                compute();
                value.emplace(true);
            } else {
                value.emplace(compute());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::shared_ptr<Gate> gate;
        if (const auto found = _gates.find(method); found != _gates.end()) gate = found->second;
        if (gate && !gate->released()) {
            ++gate->waiting;
            QFuture<void> released = gate->future();
            co_await released;
            --gate->waiting;
        }
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) co_return std::move(*value);
    }

    std::map<QString, std::shared_ptr<Gate>> _gates;
};

// ---------------------------------------------------------------------------------------------
// The autosave's timers, fired by the test.

struct FakeTimers {
    class Timer final : public AutosaveTimer {
      public:
        void cancel() override { cancelled = true; }
        std::chrono::milliseconds delay{};
        std::function<void()> fire;
        bool cancelled = false;
        bool fired = false;
    };

    std::vector<std::shared_ptr<Timer>> started;

    // Timers started and neither cancelled nor fired.
    int pending() const {
        int count = 0;
        for (const auto& timer : started) count += !timer->cancelled && !timer->fired;
        return count;
    }
    // Fires every pending timer; returns how many fired.
    int fireAll() {
        int count = 0;
        const auto timers = started;
        for (const auto& timer : timers) {
            if (timer->cancelled || timer->fired) continue;
            timer->fired = true;
            timer->fire();
            ++count;
        }
        return count;
    }
};

inline AutosaveTimerStart fakeTimerStart(std::shared_ptr<FakeTimers> timers) {
    return [timers](std::chrono::milliseconds delay,
                    std::function<void()> fire) -> std::shared_ptr<AutosaveTimer> {
        auto timer = std::make_shared<FakeTimers::Timer>();
        timer->delay = delay;
        timer->fire = std::move(fire);
        timers->started.push_back(timer);
        return timer;
    };
}

// A real autosave that journals into `journal` and waits for the test to fire its timers.
inline std::shared_ptr<TimelineAutosave> makeAutosave(std::shared_ptr<ProjectJournal> journal,
                                                      std::shared_ptr<FakeTimers> timers) {
    return std::make_shared<TimelineAutosave>(
        [journal](TimelineSnapshotPtr snapshot) { return journal->journalTimeline(snapshot); },
        fakeTimerStart(std::move(timers)));
}

// ---------------------------------------------------------------------------------------------
// Pickers answering from scripted lists.

// Each picker answers with the front of its list and drops it; an empty list answers as a
// cancelled picker (none, or no files). A failure in `failures` under a picker's name is
// thrown by every call of it.
struct FakePicks {
    std::vector<std::optional<MediaSource>> video;
    std::vector<std::vector<MediaSource>> videos;
    std::vector<std::optional<MediaSource>> audio;
    std::vector<std::optional<PickedImage>> image;
    std::vector<std::optional<QString>> project;
    std::vector<std::optional<QString>> folder;
    std::map<QString, std::exception_ptr> failures;
    // The pickers asked, in order: "selectVideo", "selectVideos", "selectAudio", "selectImage",
    // "selectProject", "chooseFolder".
    QStringList asked;
};

template <typename T>
QCoro::Task<T> nextPick(std::shared_ptr<FakePicks> picks, std::vector<T> FakePicks::*list,
                        QString name) {
    picks->asked << name;
    if (const auto found = picks->failures.find(name); found != picks->failures.end()) {
        std::rethrow_exception(found->second);
    }
    std::vector<T>& answers = (*picks).*list;
    if (answers.empty()) co_return T{};
    T answer = std::move(answers.front());
    answers.erase(answers.begin());
    co_return answer;
}

inline TimelineFiles fakeFiles(std::shared_ptr<FakePicks> picks) {
    TimelineFiles files;
    files.selectVideo = [picks] {
        return nextPick(picks, &FakePicks::video, QStringLiteral("selectVideo"));
    };
    files.selectVideos = [picks] {
        return nextPick(picks, &FakePicks::videos, QStringLiteral("selectVideos"));
    };
    files.selectAudio = [picks] {
        return nextPick(picks, &FakePicks::audio, QStringLiteral("selectAudio"));
    };
    files.selectImage = [picks] {
        return nextPick(picks, &FakePicks::image, QStringLiteral("selectImage"));
    };
    files.selectProject = [picks] {
        return nextPick(picks, &FakePicks::project, QStringLiteral("selectProject"));
    };
    files.chooseFolder = [picks] {
        return nextPick(picks, &FakePicks::folder, QStringLiteral("chooseFolder"));
    };
    return files;
}

}  // namespace montaro::testing
