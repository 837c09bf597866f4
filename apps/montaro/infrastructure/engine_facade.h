#pragma once
// NativeVideoEngine: the one object through which the App uses the engine library. It loads
// the library at the first call, turns the engine's error sentences into MediaFailure, asks
// the host for the folders the engine needs and turns the engine's records into the App's
// domain values.

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"
#include "domain/video_media.h"
#include "domain/workspace.h"
#include "infrastructure/bridge/api.h"
#include "infrastructure/timeline_draft_store.h"
#include "infrastructure/workspace_access.h"

namespace montaro {

using TimelineSnapshotPtr = std::shared_ptr<const TimelineSnapshot>;

// A running proxy generation: the path of the proxy, or none when the source needs none or
// the job was cancelled.
class ProxyTask {
  public:
    virtual ~ProxyTask() = default;
    virtual const std::shared_ptr<ProxyJob>& job() const = 0;
    virtual QFuture<std::optional<QString>> result() const = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
};

// A running export: its receipt, or none when it was cancelled.
class TimelineRender {
  public:
    virtual ~TimelineRender() = default;
    virtual const std::shared_ptr<ProxyJob>& job() const = 0;
    virtual QFuture<std::optional<ExportReceipt>> result() const = 0;
    // Percent, 0 to 100; it only rises.
    virtual int progress() = 0;
    virtual void cancel() = 0;
};

// (clip index, position in that clip's source in ms)
using TimelineLocation = std::pair<std::int64_t, std::int64_t>;

class VideoEngine {
  public:
    virtual ~VideoEngine() = default;
    virtual QCoro::Task<VideoMetadata> inspect(QString path) const = 0;
    virtual QCoro::Task<QByteArray> preview(QString path, std::int64_t positionMs) const = 0;
    virtual QCoro::Task<std::optional<TimelineLocation>> locate(TimelineSnapshotPtr snapshot,
                                                                std::int64_t positionMs) const = 0;
    // Without a snapshot the engine starts from a new empty project.
    virtual QCoro::Task<TimelineSnapshotPtr> edit(TimelineSnapshotPtr snapshot,
                                                  nlohmann::ordered_json edit) const = 0;
    // `onStart` runs once the job exists, right before the export is handed to the engine.
    virtual QCoro::Task<std::shared_ptr<TimelineRender>> renderTimeline(
        TimelineSnapshotPtr snapshot, QString outputFolder,
        std::function<void()> onStart) const = 0;
};

class ProxyCache {
  public:
    virtual ~ProxyCache() = default;
    virtual QCoro::Task<std::optional<QString>> existingProxy(QString sourcePath) const = 0;
    virtual QCoro::Task<std::shared_ptr<ProxyTask>> startProxy(QString sourcePath) const = 0;
};

class TimelineRepository {
  public:
    virtual ~TimelineRepository() = default;
    // The path of the written project file.
    virtual QCoro::Task<QString> saveTimeline(TimelineSnapshotPtr snapshot, QString folder,
                                              QString name) const = 0;
    // The opened project with its media resolved again.
    virtual QCoro::Task<TimelineSnapshotPtr> openTimeline(QString path) const = 0;

    // The drafts: project files kept under the journal folder.
    virtual QCoro::Task<std::vector<TimelineDraft>> listTimelineDrafts() const = 0;
    virtual QCoro::Task<void> saveTimelineDraft(TimelineSnapshotPtr snapshot,
                                                QString name) const = 0;
    virtual QCoro::Task<void> replaceTimelineDraft(TimelineSnapshotPtr snapshot,
                                                   TimelineDraft draft) const = 0;
    virtual QCoro::Task<void> deleteTimelineDraft(TimelineDraft draft) const = 0;
    virtual QCoro::Task<std::vector<QDateTime>> timelineDraftHistory(TimelineDraft draft) const = 0;
};

class ProjectJournal {
  public:
    virtual ~ProjectJournal() = default;
    virtual QCoro::Task<void> journalTimeline(TimelineSnapshotPtr snapshot) const = 0;
    // The last project, or null when there is none to recover.
    virtual QCoro::Task<TimelineSnapshotPtr> recoverTimeline() const = 0;
    virtual QCoro::Task<std::optional<WorkspaceRecord>> recoverWorkspace() const = 0;
};

class NativeVideoEngine final : public VideoEngine,
                                public ProxyCache,
                                public TimelineRepository,
                                public ProjectJournal {
  public:
    // Loads the engine from the bundle: <executable's parent's parent>/lib/libmontaro_ffi.so.
    explicit NativeVideoEngine(WorkspaceAccess workspace);
    // Loads the engine from `libraryPath` instead.
    NativeVideoEngine(WorkspaceAccess workspace, QString libraryPath);
    // Works with `client` as it is; no library is loaded.
    NativeVideoEngine(WorkspaceAccess workspace, std::shared_ptr<EngineApi> client);

    static QString bundledLibraryPath();

    // Every call that needs a project (all but `edit`) fails with MediaFailure "Invalid Montaro
    // project." when its snapshot is null; a negative position fails with "Invalid timeline
    // position." (locate) or "Choose a timestamp inside the video." (preview). The engine is
    // not asked then.

    QCoro::Task<VideoMetadata> inspect(QString path) const override;
    QCoro::Task<QByteArray> preview(QString path, std::int64_t positionMs) const override;
    QCoro::Task<std::optional<QString>> existingProxy(QString sourcePath) const override;
    QCoro::Task<std::shared_ptr<ProxyTask>> startProxy(QString sourcePath) const override;
    QCoro::Task<std::optional<TimelineLocation>> locate(TimelineSnapshotPtr snapshot,
                                                        std::int64_t positionMs) const override;
    QCoro::Task<TimelineSnapshotPtr> edit(TimelineSnapshotPtr snapshot,
                                          nlohmann::ordered_json edit) const override;
    QCoro::Task<void> journalTimeline(TimelineSnapshotPtr snapshot) const override;
    QCoro::Task<QString> saveTimeline(TimelineSnapshotPtr snapshot, QString folder,
                                      QString name) const override;
    QCoro::Task<TimelineSnapshotPtr> openTimeline(QString path) const override;
    QCoro::Task<std::vector<TimelineDraft>> listTimelineDrafts() const override;
    QCoro::Task<void> saveTimelineDraft(TimelineSnapshotPtr snapshot, QString name) const override;
    QCoro::Task<void> replaceTimelineDraft(TimelineSnapshotPtr snapshot,
                                           TimelineDraft draft) const override;
    QCoro::Task<void> deleteTimelineDraft(TimelineDraft draft) const override;
    QCoro::Task<std::vector<QDateTime>> timelineDraftHistory(TimelineDraft draft) const override;
    QCoro::Task<TimelineSnapshotPtr> recoverTimeline() const override;
    QCoro::Task<std::optional<WorkspaceRecord>> recoverWorkspace() const override;
    QCoro::Task<std::shared_ptr<TimelineRender>> renderTimeline(
        TimelineSnapshotPtr snapshot, QString outputFolder,
        std::function<void()> onStart) const override;

    // What every call needs; shared with the calls in flight so they may outlive the facade.
    struct Setup {
        WorkspaceAccess workspace;
        std::optional<QString> libraryPath;  // none: the bundle's library
        std::shared_ptr<EngineApi> client;   // set: no library to load
    };

  private:
    // A fresh store for each use.
    TimelineDraftStore _drafts() const;

    std::shared_ptr<const Setup> _setup;
};

}  // namespace montaro
