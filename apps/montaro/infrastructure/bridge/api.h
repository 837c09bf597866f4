#pragma once
// The engine's wire records and the client's interface: one method per engine operation that
// the App uses. Texts are UTF-8 on the wire; u64 and u32 fields keep the engine's unsigned
// values, and the facade turns them into the App's own domain values.

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

namespace montaro {

namespace api {

// The result of edit_timeline, open_timeline and recover_timeline.
struct TimelineView {
    QString projectJson;
    std::uint64_t durationMs = 0;

    bool operator==(const TimelineView&) const = default;
};

// The result of timeline_position.
struct TimelineHit {
    std::uint32_t clipIndex = 0;
    std::uint64_t sourceMs = 0;

    bool operator==(const TimelineHit&) const = default;
};

// The result of inspect_video.
struct VideoMetadata {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    QString codec;
    std::uint64_t lengthMs = 0;
    bool proxyRequired = false;

    bool operator==(const VideoMetadata&) const = default;
};

// The result of an export.
struct ExportReceipt {
    QString path;
    std::uint64_t sizeBytes = 0;
    QString codec;
    std::uint64_t elapsedMs = 0;

    bool operator==(const ExportReceipt&) const = default;
};

// A journal record as load_workspace answers it.
struct WorkspaceRecord {
    QString path;
    QString name;
    std::optional<QString> bookmark;
    std::uint64_t timestampMs = 0;

    bool operator==(const WorkspaceRecord&) const = default;
};

inline size_t qHash(const TimelineView& v, size_t seed = 0) {
    return qHashMulti(seed, v.projectJson, v.durationMs);
}
inline size_t qHash(const TimelineHit& v, size_t seed = 0) {
    return qHashMulti(seed, v.clipIndex, v.sourceMs);
}
inline size_t qHash(const VideoMetadata& v, size_t seed = 0) {
    return qHashMulti(seed, v.width, v.height, v.codec, v.lengthMs, v.proxyRequired);
}
inline size_t qHash(const ExportReceipt& v, size_t seed = 0) {
    return qHashMulti(seed, v.path, v.sizeBytes, v.codec, v.elapsedMs);
}
inline size_t qHash(const WorkspaceRecord& v, size_t seed = 0) {
    return qHashMulti(seed, v.path, v.name, v.bookmark.has_value(), v.bookmark.value_or(QString()),
                      v.timestampMs);
}

}  // namespace api

// An engine job (proxy generation or export) as the App holds it. The engine keeps the job
// alive while this object exists; dropping the last share gives the App's reference back.
class ProxyJob {
  public:
    virtual ~ProxyJob() = default;
};

// The engine client. Asynchronous methods complete on the UI event loop; synchronous ones
// return at once. Failures: EngineError (the engine's own sentence), EngineFault (an internal
// fault) and EngineClientError (the client's own problems).
class EngineApi {
  public:
    virtual ~EngineApi() = default;

    // action 0 pauses, 1 resumes, 2 cancels.
    virtual void changeProxyJob(const std::shared_ptr<ProxyJob>& job, std::uint8_t action) = 0;
    // PNG bytes of the frame at or after the position.
    virtual QCoro::Task<QByteArray> decodePreview(QString path, std::uint64_t positionMs) = 0;
    // Without a project the engine starts from a new empty one.
    virtual QCoro::Task<api::TimelineView> editTimeline(std::optional<QString> projectJson,
                                                        QString editJson) = 0;
    virtual QCoro::Task<std::optional<QString>> existingProxy(QString proxyFolder,
                                                              QString sourcePath) = 0;
    // None when the source needs no proxy or the job was cancelled.
    virtual QCoro::Task<std::optional<QString>> generateProxy(std::shared_ptr<ProxyJob> job,
                                                              QString proxyFolder,
                                                              QString sourcePath) = 0;
    virtual QCoro::Task<api::VideoMetadata> inspectVideo(QString path) = 0;
    virtual QCoro::Task<void> journalTimeline(QString projectJson, QString journalFolder) = 0;
    virtual QCoro::Task<std::optional<api::WorkspaceRecord>> loadWorkspace(
        QString journalFolder) = 0;
    // Percent, 0 to 100.
    virtual std::uint8_t mediaJobProgress(const std::shared_ptr<ProxyJob>& job) = 0;
    virtual std::shared_ptr<ProxyJob> newProxyJob() = 0;
    virtual QCoro::Task<api::TimelineView> openTimeline(QString path) = 0;
    virtual QCoro::Task<std::optional<api::TimelineView>> recoverTimeline(
        QString journalFolder) = 0;
    // None when the job was cancelled.
    virtual QCoro::Task<std::optional<api::ExportReceipt>> renderTimeline(
        std::shared_ptr<ProxyJob> job, QString projectJson, QString renderFolder,
        QString outputFolder) = 0;
    // The path of the written project file.
    virtual QCoro::Task<QString> saveTimeline(QString projectJson, QString folder,
                                              QString name) = 0;
    virtual QCoro::Task<std::optional<api::TimelineHit>> timelinePosition(
        QString projectJson, std::uint64_t positionMs) = 0;
};

}  // namespace montaro
