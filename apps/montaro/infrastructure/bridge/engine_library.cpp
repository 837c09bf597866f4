#include "infrastructure/bridge/engine_library.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace montaro {

namespace {

// The runner that the engine's posting function reaches; it lives until the process ends,
// since worker threads may post at any time.
std::atomic<EngineTaskRunner*> g_runner{nullptr};

// The engine's shutdown callback, called once when the App's QCoreApplication goes away so
// that no reply is posted into a torn-down event loop.
std::atomic<void (*)()> g_shutdown{nullptr};

void shutDownEngine() {
    if (auto* shutdown = g_shutdown.exchange(nullptr)) shutdown();
}

EngineClientError stateError(QString message) {
    return EngineClientError(EngineClientError::Kind::state, std::move(message));
}

api::TimelineView readTimelineView(EngineReplyReader& r) {
    api::TimelineView view;
    view.projectJson = r.text();
    view.durationMs = r.u64();
    return view;
}

api::TimelineHit readTimelineHit(EngineReplyReader& r) {
    api::TimelineHit hit;
    hit.clipIndex = r.u32();
    hit.sourceMs = r.u64();
    return hit;
}

api::VideoMetadata readVideoMetadata(EngineReplyReader& r) {
    api::VideoMetadata metadata;
    metadata.width = r.u32();
    metadata.height = r.u32();
    metadata.codec = r.text();
    metadata.lengthMs = r.u64();
    metadata.proxyRequired = r.boolean();
    return metadata;
}

api::ExportReceipt readExportReceipt(EngineReplyReader& r) {
    api::ExportReceipt receipt;
    receipt.path = r.text();
    receipt.sizeBytes = r.u64();
    receipt.codec = r.text();
    receipt.elapsedMs = r.u64();
    return receipt;
}

api::WorkspaceRecord readWorkspaceRecord(EngineReplyReader& r) {
    api::WorkspaceRecord record;
    record.path = r.text();
    record.name = r.text();
    record.bookmark = r.optional([](EngineReplyReader& rr) { return rr.text(); });
    record.timestampMs = r.u64();
    return record;
}

QString readText(EngineReplyReader& r) {
    return r.text();
}

// An asynchronous reply decoded with the operation's error decoder.
template <typename Decode>
auto decodeAsync(const QByteArray& reply, Decode decode) {
    return decodeEngineReply(reinterpret_cast<const std::uint8_t*>(reply.constData()),
                             static_cast<std::size_t>(reply.size()), true, decode);
}

}  // namespace

void* engineSymbol(void* library, const char* name) {
    void* address = library != nullptr ? ::dlsym(library, name) : nullptr;
    if (address == nullptr) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("The engine library has no entry point %1; the "
                                               "library is likely not loaded correctly.")
                                    .arg(QLatin1String(name)));
    }
    return address;
}

// ---------------------------------------------------------------------------------------------
// Reply ports.

bool EngineTaskRunner::post(int64_t port, const uint8_t* message, int32_t length) noexcept {
    EngineTaskRunner* runner = g_runner.load();
    if (runner == nullptr || length < 0 || (message == nullptr && length > 0)) return false;
    try {
        QByteArray copy(reinterpret_cast<const char*>(message), length);
        return QMetaObject::invokeMethod(
            runner, [runner, port, copy = std::move(copy)] { runner->_deliver(port, copy); },
            Qt::QueuedConnection);
    } catch (...) {
        return false;
    }
}

std::int64_t EngineTaskRunner::openPort() {
    const std::int64_t port = _nextPort++;
    _pending.emplace(port, _PendingReply{});
    return port;
}

void EngineTaskRunner::_deliver(std::int64_t port, QByteArray message) {
    const auto it = _pending.find(port);
    if (it == _pending.end() || it->second.reply) return;  // no call of ours; a port takes one
    it->second.reply = std::move(message);
    if (auto waiter = std::exchange(it->second.waiter, nullptr)) waiter.resume();
}

bool EngineTaskRunner::ReplyAwaiter::await_ready() const {
    const auto it = _runner._pending.find(_port);
    return it != _runner._pending.end() && it->second.reply.has_value();
}

void EngineTaskRunner::ReplyAwaiter::await_suspend(std::coroutine_handle<> waiter) {
    _runner._pending[_port].waiter = waiter;
}

QByteArray EngineTaskRunner::ReplyAwaiter::await_resume() {
    const auto it = _runner._pending.find(_port);
    QByteArray reply = std::move(*it->second.reply);
    _runner._pending.erase(it);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Calls.

EngineApiImplPlatform::_Buffer EngineApiImplPlatform::_argumentBuffer(
    const EngineArguments& arguments) {
    const auto& bytes = arguments.bytes();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("The call's arguments are too long."));
    }
    const auto needed = static_cast<int32_t>(bytes.size());
    auto bufferNew = _binding.bufferNew();
    auto bufferResize = _binding.bufferResize();
    int32_t capacity = 8;
    uint8_t* data = bufferNew(capacity);
    if (data == nullptr) {
        throw EngineClientError(EngineClientError::Kind::state,
                                QStringLiteral("The engine gave no argument buffer."));
    }
    if (needed > capacity) {
        const int32_t grown =
            capacity > std::numeric_limits<int32_t>::max() / 2 ? needed : capacity * 2;
        const int32_t wanted = std::max(grown, needed);
        uint8_t* resized = bufferResize(data, wanted);
        if (resized == nullptr) {
            throw EngineClientError(
                EngineClientError::Kind::state,
                QStringLiteral("The engine could not grow an argument buffer."));
        }
        data = resized;
        capacity = wanted;
    }
    if (needed > 0) std::memcpy(data, bytes.data(), bytes.size());
    return _Buffer{data, capacity, needed};
}

void EngineApiImplPlatform::_lendJobs(const EngineArguments& arguments) {
    if (arguments.jobs().empty()) return;
    auto retain = _wire.retain();
    for (std::uint64_t id : arguments.jobs()) retain(static_cast<uintptr_t>(id));
}

QCoro::Task<QByteArray> EngineApiImplPlatform::callAsync(std::int32_t op,
                                                         EngineArguments arguments) {
    // Every entry point is found before anything is handed over, so a missing one leaves no
    // buffer or job reference behind.
    auto dispatch = _binding.dispatch();
    if (!arguments.jobs().empty()) _wire.retain();
    const _Buffer buffer = _argumentBuffer(arguments);
    const std::int64_t port = _runner.openPort();
    _lendJobs(arguments);
    dispatch(op, port, buffer.data, buffer.capacity, buffer.length);
    QByteArray reply = co_await _runner.reply(port);
    co_return reply;
}

EngineReply EngineApiImplPlatform::_handOverSync(std::int32_t op,
                                                 const EngineArguments& arguments) {
    auto dispatchSync = _binding.dispatchSync();
    if (!arguments.jobs().empty()) _wire.retain();
    const _Buffer buffer = _argumentBuffer(arguments);
    _lendJobs(arguments);
    return dispatchSync(op, buffer.data, buffer.capacity, buffer.length);
}

std::shared_ptr<const JobHandleType> EngineApiImplPlatform::jobHandleType() {
    if (!_jobType) {
        auto type = std::make_shared<JobHandleType>();
        type->retain = _wire.retain();
        type->release = _wire.release();
        _jobType = std::move(type);
    }
    return _jobType;
}

const ProxyJobImpl& EngineApiImplPlatform::_job(const std::shared_ptr<ProxyJob>& job) const {
    const auto* impl = dynamic_cast<const ProxyJobImpl*>(job.get());
    if (impl == nullptr) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("The job was not made by this engine."));
    }
    return *impl;
}

// ---------------------------------------------------------------------------------------------
// Operations.

void EngineApiImpl::changeProxyJob(const std::shared_ptr<ProxyJob>& job, std::uint8_t action) {
    EngineArguments a;
    a.job(_job(job).handleId());
    a.byte(action);
    callSync(MONTARO_OP_CHANGE_PROXY_JOB, a, [](EngineReplyReader&) {});
}

QCoro::Task<QByteArray> EngineApiImpl::decodePreview(QString path, std::uint64_t positionMs) {
    EngineArguments a;
    a.text(path);
    a.u64(positionMs);
    auto call = callAsync(MONTARO_OP_DECODE_PREVIEW, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) { return r.bytes(); });
}

QCoro::Task<api::TimelineView> EngineApiImpl::editTimeline(std::optional<QString> projectJson,
                                                           QString editJson) {
    EngineArguments a;
    a.optionalText(projectJson);
    a.text(editJson);
    auto call = callAsync(MONTARO_OP_EDIT_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, readTimelineView);
}

QCoro::Task<std::optional<QString>> EngineApiImpl::existingProxy(QString proxyFolder,
                                                                 QString sourcePath) {
    EngineArguments a;
    a.text(proxyFolder);
    a.text(sourcePath);
    auto call = callAsync(MONTARO_OP_EXISTING_PROXY, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) { return r.optional(readText); });
}

QCoro::Task<std::optional<QString>> EngineApiImpl::generateProxy(std::shared_ptr<ProxyJob> job,
                                                                 QString proxyFolder,
                                                                 QString sourcePath) {
    EngineArguments a;
    a.job(_job(job).handleId());
    a.text(proxyFolder);
    a.text(sourcePath);
    auto call = callAsync(MONTARO_OP_GENERATE_PROXY, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) { return r.optional(readText); });
}

QCoro::Task<api::VideoMetadata> EngineApiImpl::inspectVideo(QString path) {
    EngineArguments a;
    a.text(path);
    auto call = callAsync(MONTARO_OP_INSPECT_VIDEO, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, readVideoMetadata);
}

QCoro::Task<void> EngineApiImpl::journalTimeline(QString projectJson, QString journalFolder) {
    EngineArguments a;
    a.text(projectJson);
    a.text(journalFolder);
    auto call = callAsync(MONTARO_OP_JOURNAL_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    decodeAsync(reply, [](EngineReplyReader&) {});
}

QCoro::Task<std::optional<api::WorkspaceRecord>> EngineApiImpl::loadWorkspace(
    QString journalFolder) {
    EngineArguments a;
    a.text(journalFolder);
    auto call = callAsync(MONTARO_OP_LOAD_WORKSPACE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply,
                          [](EngineReplyReader& r) { return r.optional(readWorkspaceRecord); });
}

std::uint8_t EngineApiImpl::mediaJobProgress(const std::shared_ptr<ProxyJob>& job) {
    EngineArguments a;
    a.job(_job(job).handleId());
    return callSync(MONTARO_OP_MEDIA_JOB_PROGRESS, a,
                    [](EngineReplyReader& r) { return r.byte(); });
}

std::shared_ptr<ProxyJob> EngineApiImpl::newProxyJob() {
    // Found before the call: the reference the engine creates must have a holder at once.
    auto type = jobHandleType();
    return callSync(MONTARO_OP_NEW_PROXY_JOB, EngineArguments(),
                    [&type](EngineReplyReader& r) -> std::shared_ptr<ProxyJob> {
                        const std::uint64_t id = r.u64();
                        const std::int32_t sizeHint = r.i32();
                        return std::make_shared<ProxyJobImpl>(id, sizeHint, type);
                    });
}

QCoro::Task<api::TimelineView> EngineApiImpl::openTimeline(QString path) {
    EngineArguments a;
    a.text(path);
    auto call = callAsync(MONTARO_OP_OPEN_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, readTimelineView);
}

QCoro::Task<std::optional<api::TimelineView>> EngineApiImpl::recoverTimeline(
    QString journalFolder) {
    EngineArguments a;
    a.text(journalFolder);
    auto call = callAsync(MONTARO_OP_RECOVER_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) { return r.optional(readTimelineView); });
}

QCoro::Task<std::optional<api::ExportReceipt>> EngineApiImpl::renderTimeline(
    std::shared_ptr<ProxyJob> job, QString projectJson, QString renderFolder,
    QString outputFolder) {
    EngineArguments a;
    a.job(_job(job).handleId());
    a.text(projectJson);
    a.text(renderFolder);
    a.text(outputFolder);
    auto call = callAsync(MONTARO_OP_RENDER_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply,
                          [](EngineReplyReader& r) { return r.optional(readExportReceipt); });
}

QCoro::Task<QString> EngineApiImpl::saveTimeline(QString projectJson, QString folder,
                                                 QString name) {
    EngineArguments a;
    a.text(projectJson);
    a.text(folder);
    a.text(name);
    auto call = callAsync(MONTARO_OP_SAVE_TIMELINE, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, readText);
}

QCoro::Task<std::optional<api::TimelineHit>> EngineApiImpl::timelinePosition(
    QString projectJson, std::uint64_t positionMs) {
    EngineArguments a;
    a.text(projectJson);
    a.u64(positionMs);
    auto call = callAsync(MONTARO_OP_TIMELINE_POSITION, std::move(a));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) { return r.optional(readTimelineHit); });
}

// ---------------------------------------------------------------------------------------------
// The library.

EngineLibrary& EngineLibrary::instance() {
    // Never destroyed: replies and job releases may still arrive while the process exits.
    static EngineLibrary* library = new EngineLibrary();
    return *library;
}

void EngineLibrary::initialize(void* library) {
    if (isInitialized()) {
        throw stateError(QStringLiteral("The engine client is already initialised."));
    }
    auto binding = std::make_unique<EngineBinding>(library);
    const int32_t engineValue = binding->interfaceHash()();
    const int32_t appValue = MONTARO_ENGINE_INTERFACE_HASH;
    if (engineValue != appValue) {
        throw stateError(QStringLiteral("The engine's interface value %1 differs from the App's "
                                        "%2: the App and the engine library are out of step.")
                             .arg(engineValue)
                             .arg(appValue));
    }

    // The runner outlives every attempt; it belongs to the thread of the first engine call.
    static EngineTaskRunner* runner = new EngineTaskRunner();
    auto client = std::make_unique<EngineApiImpl>(*runner, EngineWire(library), *binding);

    g_runner.store(runner);
    binding->storePostFn()(&EngineTaskRunner::post);
    if (const int32_t code = binding->initRuntime()(MONTARO_ENGINE_ABI_VERSION); code != 0) {
        throw stateError(QStringLiteral("The engine library refused the bridge version %1.")
                             .arg(MONTARO_ENGINE_ABI_VERSION));
    }
    static bool watching = false;
    if (!watching) {
        g_shutdown.store(binding->shutdownCallback()());
        qAddPostRoutine(&shutDownEngine);
        watching = true;
    }

    _binding = std::move(binding);
    _client = std::move(client);
}

EngineApi& EngineLibrary::api() {
    if (!isInitialized()) {
        throw stateError(
            QStringLiteral("The engine client has not been initialised; await its "
                           "initialisation first."));
    }
    return *_client;
}

}  // namespace montaro
