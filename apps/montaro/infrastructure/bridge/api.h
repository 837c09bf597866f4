#pragma once
// The engine's wire records and the client's interface: one method per engine operation that
// the App uses. The records and the byte forms come from the declaration of the operations in
// montaro/engine_operations.h. Texts are UTF-8 on the wire; u64 and u32 fields keep the
// engine's unsigned values, and the facade turns them into the App's own domain values.

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include <QCoro/QCoroTask>

#include "montaro/engine_operations.h"

namespace montaro {

// An engine job (proxy generation or export) as the App holds it. The engine keeps the job
// alive while this object exists; dropping the last share gives the App's reference back.
class ProxyJob {
  public:
    virtual ~ProxyJob() = default;
};

namespace api {

// The App's value of each wire form of montaro/engine_operations.h.
template <typename Form>
struct AppValueOf;
template <typename Form>
using AppValue = typename AppValueOf<Form>::type;

template <>
struct AppValueOf<wire::None> {
    using type = void;
};
template <>
struct AppValueOf<wire::Byte> {
    using type = std::uint8_t;
};
template <>
struct AppValueOf<wire::Bool> {
    using type = bool;
};
template <>
struct AppValueOf<wire::U32> {
    using type = std::uint32_t;
};
template <>
struct AppValueOf<wire::U64> {
    using type = std::uint64_t;
};
template <>
struct AppValueOf<wire::Text> {
    using type = QString;
};
template <>
struct AppValueOf<wire::Bytes> {
    using type = QByteArray;
};
template <>
struct AppValueOf<wire::Job> {
    using type = std::shared_ptr<ProxyJob>;
};
template <typename T>
struct AppValueOf<wire::Optional<T>> {
    using type = std::optional<AppValue<T>>;
};
// The App's struct of each declared record.
template <typename R>
struct AppRecordOf;
template <typename R>
struct AppValueOf<wire::Record<R>> {
    using type = typename AppRecordOf<R>::type;
};

// The wire records with the App's names and types, generated from the declaration:
// TimelineView (edit_timeline, open_timeline, recover_timeline), TimelineHit
// (timeline_position), VideoMetadata (inspect_video), ExportReceipt (the exports) and
// WorkspaceRecord (load_workspace). Each has value equality and a hash over all its fields;
// visitFields hands each field with its form, in wire order.
namespace records {
using namespace montaro::wire;

#define MONTARO_APP_FIELD(engine_name, app_name, F) AppValue<F> app_name{};
#define MONTARO_APP_RECORD(Name, FIELDS)              \
    struct Name {                                     \
        FIELDS                                        \
        bool operator==(const Name&) const = default; \
    };
MONTARO_WIRE_RECORDS(MONTARO_APP_RECORD, MONTARO_APP_FIELD)
#undef MONTARO_APP_RECORD
#undef MONTARO_APP_FIELD

template <typename T>
size_t hashField(size_t seed, const T& value) {
    return qHashMulti(seed, value);
}
inline size_t hashField(size_t seed, const std::optional<QString>& value) {
    return qHashMulti(seed, value.has_value(), value.value_or(QString()));
}

#define MONTARO_APP_FIELD(engine_name, app_name, F) seed = hashField(seed, v.app_name);
#define MONTARO_APP_RECORD(Name, FIELDS)                     \
    inline size_t qHash(const Name& v, size_t seed = 0) {    \
        FIELDS                                               \
        return seed;                                         \
    }
MONTARO_WIRE_RECORDS(MONTARO_APP_RECORD, MONTARO_APP_FIELD)
#undef MONTARO_APP_RECORD
#undef MONTARO_APP_FIELD

#define MONTARO_APP_FIELD(engine_name, app_name, F) visit(F{}, v.app_name);
#define MONTARO_APP_RECORD(Name, FIELDS)                          \
    template <typename V, typename Visit>                         \
        requires std::is_same_v<std::remove_const_t<V>, Name>     \
    void visitFields(V& v, Visit&& visit) {                       \
        FIELDS                                                    \
    }
MONTARO_WIRE_RECORDS(MONTARO_APP_RECORD, MONTARO_APP_FIELD)
#undef MONTARO_APP_RECORD
#undef MONTARO_APP_FIELD
}  // namespace records

#define MONTARO_APP_RECORD(Name, FIELDS)       \
    template <>                                \
    struct AppRecordOf<wire::record::Name> {   \
        using type = records::Name;            \
    };                                         \
    using records::Name;
#define MONTARO_APP_NO_FIELD(engine_name, app_name, F)
MONTARO_WIRE_RECORDS(MONTARO_APP_RECORD, MONTARO_APP_NO_FIELD)
#undef MONTARO_APP_RECORD
#undef MONTARO_APP_NO_FIELD

}  // namespace api

// The engine client. Asynchronous methods complete on the UI event loop; synchronous ones
// return at once. Failures: EngineError (the engine's own sentence), EngineFault (an internal
// fault) and EngineClientError (the client's own problems).
class EngineApi {
  public:
    virtual ~EngineApi() = default;

    // The action: montaro::wire::job_action (pause, resume or cancel).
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
