#pragma once
// TimelineWorkflow: the steps the editor asks for (change, import, open, save, export, preview
// frames), each made of pickers, engine calls and the autosave. It holds no project: every
// operation takes the current snapshot and returns the new one, or none when the user
// cancelled and nothing changed.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "application/timeline_autosave.h"
#include "domain/timeline.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/native_media_files.h"
#include "infrastructure/timeline_draft_store.h"

namespace montaro {

class TimelineWorkflow {
  public:
    using AudioOverviewFunction =
        std::function<QCoro::Task<std::optional<AudioOverview>>(QString path)>;
    using ConfirmFunction = std::function<QCoro::Task<bool>()>;
    // Null: the user cancelled.
    using PrepareFunction = std::function<QCoro::Task<TimelineSnapshotPtr>(TimelineSnapshotPtr)>;

    // The engine facade under the three interfaces the workflow uses it through.
    struct Engine {
        std::shared_ptr<VideoEngine> video;
        std::shared_ptr<ProxyCache> proxies;
        std::shared_ptr<TimelineRepository> repository;
    };
    static Engine engineOf(std::shared_ptr<NativeVideoEngine> engine);

    TimelineWorkflow(std::shared_ptr<TimelineAutosave> autosave,
                     AudioOverviewFunction audioOverview, TimelineFiles pickers, Engine engine);

    // The tasks keep what they need, so they may outlive the workflow.

    // Applies `edit`; with `positionMs`, the playhead is put back there afterwards when the
    // edit moved it.
    QCoro::Task<TimelineSnapshotPtr> change(
        TimelineSnapshotPtr snapshot, Json edit,
        std::optional<std::int64_t> positionMs = std::nullopt) const;
    // Null results below: the user cancelled, nothing changed.
    // Imports the picked videos, or replaces the source of clip `relinkIndex` with one.
    QCoro::Task<TimelineSnapshotPtr> add(
        TimelineSnapshotPtr snapshot, std::optional<std::int64_t> relinkIndex = std::nullopt) const;
    QCoro::Task<TimelineSnapshotPtr> addAudio(TimelineSnapshotPtr snapshot,
                                              std::int64_t clipIndex) const;
    QCoro::Task<TimelineSnapshotPtr> addAudioTrack(TimelineSnapshotPtr snapshot) const;
    QCoro::Task<TimelineSnapshotPtr> newProject() const;
    // Opens the draft, or a picked project file; `confirm` is asked only once the project
    // opened, and a false answer drops it.
    QCoro::Task<TimelineSnapshotPtr> open(ConfirmFunction confirm,
                                          std::optional<TimelineDraft> draft = std::nullopt) const;
    // The path of the written project file.
    QCoro::Task<std::optional<QString>> save(TimelineSnapshotPtr snapshot, QString name) const;
    // `export` is a keyword in C++.
    QCoro::Task<std::shared_ptr<TimelineRender>> exportTimeline(TimelineSnapshotPtr snapshot,
                                                                std::function<void()> onStart,
                                                                PrepareFunction prepare) const;
    // PNG bytes of the frame under the playhead; none when no clip lies there.
    QCoro::Task<std::optional<QByteArray>> preview(TimelineSnapshotPtr snapshot) const;
    QCoro::Task<std::optional<QByteArray>> previewAt(TimelineSnapshotPtr snapshot,
                                                     std::int64_t positionMs) const;
    // From the clip's proxy when it needs one and has one, else from its source.
    QCoro::Task<QByteArray> previewClipFrame(TimelineClip clip, std::int64_t sourceMs) const;
    QCoro::Task<ExportAspect> preferredExportAspect(TimelineSnapshotPtr snapshot) const;
    // The suggested name of a new draft.
    static QString draftName(const TimelineSnapshot& snapshot);
    // Completes when the autosave has written everything pending.
    QCoro::Task<void> flushAutosave() const;

    const AudioOverviewFunction& audioOverview() const;
    const TimelineFiles& files() const;
    const Engine& engine() const;
    const std::shared_ptr<TimelineAutosave>& autosave() const;

    struct State;

  private:
    std::shared_ptr<const State> _state;
};

}  // namespace montaro
