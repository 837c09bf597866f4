/*
 * Carries the App's calls into the dynamically loaded engine and brings the replies back. An
 * asynchronous call encodes its arguments, copies them into an engine buffer, opens a port and
 * suspends; the engine later posts to that port from whatever thread it likes, and the runner
 * queues the bytes to its own thread, where the waiting coroutine resumes and decodes them. A
 * synchronous call takes the same path without a port and decodes the returned reply. Steps that
 * can throw come before the job references are lent, since nothing takes those back.
 * EngineLibrary::initialize must succeed before api() gives out the client.
 */
#include "infrastructure/bridge/engine_library.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

namespace montaro {

namespace {

// The runner that the engine's posting function reaches; it lives until the process ends,
// since worker threads may post at any time.
std::atomic<EngineTaskRunner*> g_runner{nullptr};

// The engine's shutdown callback, called once when the App's QCoreApplication goes away so
// that no reply is posted into a torn-down event loop.
std::atomic<void (*)()> g_shutdown{nullptr};

// The exchange empties the slot as it reads it, so the callback runs at most once per store, and
// an empty slot does nothing.
void shutDownEngine() {
    if (auto* shutdown = g_shutdown.exchange(nullptr)) shutdown();
}

EngineClientError stateError(QString message) {
    return EngineClientError(EngineClientError::Kind::state, std::move(message));
}

// An asynchronous reply decoded with the operation's error decoder.
template <typename Decode>
auto decodeAsync(const QByteArray& reply, Decode decode) {
    // `true` lets action 1 through as an EngineError carrying the engine's sentence; with `false`
    // the same reply would be a protocol error.
    return decodeEngineReply(reinterpret_cast<const std::uint8_t*>(reply.constData()),
                             static_cast<std::size_t>(reply.size()), true, decode);
}

// A job argument: its handle id, given by `handleId`; other forms as the codec writes them.
template <typename HandleId>
void putValue(EngineArguments& arguments, wire::Job, const std::shared_ptr<ProxyJob>& job,
              HandleId& handleId) {
    // The codec has no putArgument for a job, so this overload, more specialised than the general
    // one below, must catch the form. EngineArguments::job also records the id, which is how
    // _lendJobs later knows what to retain.
    arguments.job(handleId(job));
}
template <typename Form, typename Value, typename HandleId>
void putValue(EngineArguments& arguments, Form form, const Value& value, HandleId&) {
    putArgument(arguments, form, value);
}

// The arguments of a declared operation, in its wire order.
template <typename Op, typename HandleId, typename... Values>
EngineArguments encodeArguments(HandleId handleId, const Values&... values) {
    // The null tuple pointer only carries the declared argument types into the lambda for
    // deduction; it is never dereferenced.
    return [&]<typename... Args>(std::tuple<Args...>*) {
        static_assert(sizeof...(Args) == sizeof...(Values), "the operation's declared arguments");
        // The types must match exactly, without conversions: a plain int passed for a wire::Byte
        // argument stops the build instead of being narrowed silently.
        static_assert((std::is_same_v<Values, api::AppValue<typename Args::form>> && ...),
                      "each argument of the App's type for its declared form");
        // The fold over the comma operator runs left to right, so the bytes land in the declared
        // order.
        EngineArguments arguments;
        (putValue(arguments, typename Args::form{}, values, handleId), ...);
        return arguments;
    }(static_cast<typename Op::arguments*>(nullptr));
}

}  // namespace

void* engineSymbol(void* library, const char* name) {
    // A null library counts as a missing entry point. Some platforms read a null dlsym handle as a
    // search through the whole process, which could find an unrelated symbol.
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
    // Runs on the engine's thread, so it touches no port state here. A false result tells the
    // engine that the message was not queued; an empty message is valid even with a null pointer.
    EngineTaskRunner* runner = g_runner.load();
    if (runner == nullptr || length < 0 || (message == nullptr && length > 0)) return false;
    try {
        // A deep copy, because the delivery runs after this function has returned and the engine's
        // bytes need not outlive the call.
        QByteArray copy(reinterpret_cast<const char*>(message), length);
        // The queued connection moves the work to the runner's thread even when the post comes
        // from that same thread. _pending is used without a lock, so a direct call from a worker
        // would race with openPort and the awaiter.
        return QMetaObject::invokeMethod(
            runner, [runner, port, copy = std::move(copy)] { runner->_deliver(port, copy); },
            Qt::QueuedConnection);
    } catch (...) {
        // The function is noexcept and called from foreign code: an exception leaving it, such as
        // a failed allocation, would end the process.
        return false;
    }
}

std::int64_t EngineTaskRunner::openPort() {
    // The entry exists before the port number reaches the engine, since _deliver drops messages
    // for ports it does not find.
    const std::int64_t port = _nextPort++;
    _pending.emplace(port, PendingReply{});
    return port;
}

void EngineTaskRunner::_deliver(std::int64_t port, QByteArray message) {
    const auto it = _pending.find(port);
    if (it == _pending.end() || it->second.reply) return;  // no call of ours; a port takes one
    it->second.reply = std::move(message);
    // The handle is taken out of the entry before resuming, because await_resume erases that entry
    // and `it` dangles afterwards. With no waiter yet, the reply stays stored and await_ready
    // finds it.
    if (auto waiter = std::exchange(it->second.waiter, nullptr)) waiter.resume();
}

bool EngineTaskRunner::ReplyAwaiter::await_ready() const {
    // With a reply already stored the coroutine carries on without suspending, so no waiter is
    // registered that nobody would resume.
    const auto it = _runner._pending.find(_port);
    return it != _runner._pending.end() && it->second.reply.has_value();
}

void EngineTaskRunner::ReplyAwaiter::await_suspend(std::coroutine_handle<> waiter) {
    _runner._pending[_port].waiter = waiter;
}

QByteArray EngineTaskRunner::ReplyAwaiter::await_resume() {
    const auto it = _runner._pending.find(_port);
    // The reply is moved out before the entry holding it is erased. Once erased, the port is
    // unknown, and a further message to it is ignored.
    QByteArray reply = std::move(*it->second.reply);
    _runner._pending.erase(it);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Calls.

EngineApiImplPlatform::ArgumentBuffer EngineApiImplPlatform::_argumentBuffer(
    const EngineArguments& arguments) {
    const auto& bytes = arguments.bytes();
    // Each text may fit its own 32-bit length while their sum does not, so the total needs a check
    // of its own.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("The call's arguments are too long."));
    }
    const auto needed = static_cast<int32_t>(bytes.size());
    // All three functions are looked up before the buffer exists; otherwise a failed lookup would
    // leave an allocated buffer with no way to free it.
    auto bufferNew = _binding.bufferNew();
    auto bufferResize = _binding.bufferResize();
    auto bufferFree = _binding.replyFree();
    int32_t capacity = 8;
    uint8_t* data = bufferNew(capacity);
    if (data == nullptr) {
        throw EngineClientError(EngineClientError::Kind::state,
                                QStringLiteral("The engine gave no argument buffer."));
    }
    if (needed > capacity) {
        // At least doubles the capacity: 12 bytes needed gives max(16, 12) = 16, and 100 needed
        // gives max(16, 100) = 100. Up to 8 bytes fit the first buffer as it is.
        const int32_t grown =
            capacity > std::numeric_limits<int32_t>::max() / 2 ? needed : capacity * 2;
        const int32_t wanted = std::max(grown, needed);
        uint8_t* resized = bufferResize(data, wanted);
        if (resized == nullptr) {
            // The old buffer stays valid and is still ours: the engine never got it.
            bufferFree(data, capacity);
            throw EngineClientError(
                EngineClientError::Kind::state,
                QStringLiteral("The engine could not grow an argument buffer."));
        }
        data = resized;
        capacity = wanted;
    }
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed > 0) std::memcpy(data, bytes.data(), bytes.size());
    return ArgumentBuffer{data, capacity, needed};
}

void EngineApiImplPlatform::_lendJobs(const EngineArguments& arguments) {
    if (arguments.jobs().empty()) return;
    auto retain = _wire.retain();
    // One retain for each occurrence: a job passed twice in a call is retained twice.
    for (std::uint64_t id : arguments.jobs()) retain(static_cast<uintptr_t>(id));
}

QCoro::Task<QByteArray> EngineApiImplPlatform::callAsync(std::int32_t op,
                                                         EngineArguments arguments) {
    // Every entry point is found before anything is handed over, so a missing one leaves no
    // buffer or job reference behind.
    auto dispatch = _binding.dispatch();
    // Called only for its lookup, with the result dropped; _lendJobs asks for the function again
    // when it is too late to fail.
    if (!arguments.jobs().empty()) _wire.retain();
    const ArgumentBuffer buffer = _argumentBuffer(arguments);
    // Opened after the buffer is made, because a throw from _argumentBuffer would otherwise leave
    // a pending entry that no reply ever clears.
    const std::int64_t port = _runner.openPort();
    _lendJobs(arguments);
    dispatch(op, port, buffer.data, buffer.capacity, buffer.length);
    // Suspends until _deliver stores the reply for this port; what follows runs on the runner's
    // thread.
    QByteArray reply = co_await _runner.reply(port);
    co_return reply;
}

EngineReply EngineApiImplPlatform::_handOverSync(std::int32_t op,
                                                 const EngineArguments& arguments) {
    // Same order as in callAsync: lookups, then the buffer, then the job references, then the
    // hand-over. There is no port, as the reply is the return value.
    auto dispatchSync = _binding.dispatchSync();
    if (!arguments.jobs().empty()) _wire.retain();
    const ArgumentBuffer buffer = _argumentBuffer(arguments);
    _lendJobs(arguments);
    return dispatchSync(op, buffer.data, buffer.capacity, buffer.length);
}

std::shared_ptr<const JobHandleType> EngineApiImplPlatform::jobHandleType() {
    if (!_jobType) {
        // Filled completely before it is cached, so a failed lookup leaves _jobType empty and the
        // next call tries again. Later calls share the one object.
        auto type = std::make_shared<JobHandleType>();
        type->retain = _wire.retain();
        type->release = _wire.release();
        _jobType = std::move(type);
    }
    return _jobType;
}

const ProxyJobImpl& EngineApiImplPlatform::_job(const std::shared_ptr<ProxyJob>& job) const {
    // The cast gives null both for an empty pointer and for another implementation of ProxyJob, so
    // one check refuses both before any handle id is read.
    const auto* impl = dynamic_cast<const ProxyJobImpl*>(job.get());
    if (impl == nullptr) {
        throw EngineClientError(EngineClientError::Kind::argument,
                                QStringLiteral("The job was not made by this engine."));
    }
    return *impl;
}

template <typename Op, typename... Values>
QCoro::Task<api::AppValue<typename Op::result>> EngineApiImplPlatform::_callAsync(
    Values... values) {
    static_assert(Op::kind == wire::Kind::async);
    // The values are parameters by value and so live in this coroutine's frame: a job passed in
    // keeps its share until the reply has been decoded, even if the caller drops its own. Errors
    // thrown while encoding reach the caller through the awaited task, like those from decoding.
    auto handleId = [this](const std::shared_ptr<ProxyJob>& job) { return _job(job).handleId(); };
    auto call = callAsync(Op::id, encodeArguments<Op>(handleId, values...));
    const QByteArray reply = co_await std::move(call);
    co_return decodeAsync(reply, [](EngineReplyReader& r) {
        return takeResult(r, typename Op::result{});
    });
}

template <typename Op, typename... Values>
api::AppValue<typename Op::result> EngineApiImplPlatform::_callSync(const Values&... values) {
    static_assert(Op::kind == wire::Kind::sync);
    auto handleId = [this](const std::shared_ptr<ProxyJob>& job) { return _job(job).handleId(); };
    const EngineArguments arguments = encodeArguments<Op>(handleId, values...);
    // A job result is handled apart because takeResult has no overload for it: the reply holds a
    // handle id and a size hint, and the object made from them needs the retain and release
    // functions too.
    if constexpr (std::is_same_v<typename Op::result, wire::Job>) {
        // Found before the call: the reference the engine creates must have a holder at once.
        auto type = jobHandleType();
        return callSync(Op::id, arguments,
                        [&type](EngineReplyReader& r) -> std::shared_ptr<ProxyJob> {
                            // Read in separate statements to fix the wire order, id first; as
                            // arguments of one call the two reads could run in either order.
                            const std::uint64_t id = r.u64();
                            const std::int32_t sizeHint = r.i32();
                            return std::make_shared<ProxyJobImpl>(id, sizeHint, type);
                        });
    } else {
        return callSync(Op::id, arguments,
                        [](EngineReplyReader& r) { return takeResult(r, typename Op::result{}); });
    }
}

// ---------------------------------------------------------------------------------------------
// Operations.

namespace operation = wire::operation;

void EngineApiImpl::changeProxyJob(const std::shared_ptr<ProxyJob>& job, std::uint8_t action) {
    // A null or foreign job throws while the arguments are encoded, before the engine is called.
    _callSync<operation::change_proxy_job>(job, action);
}

QCoro::Task<QByteArray> EngineApiImpl::decodePreview(QString path, std::uint64_t positionMs) {
    // Not a coroutine itself: it passes on the task of _callAsync, whose frame owns the moved
    // strings across the suspension. The other asynchronous operations work the same way.
    return _callAsync<operation::decode_preview>(std::move(path), positionMs);
}

QCoro::Task<api::TimelineView> EngineApiImpl::editTimeline(std::optional<QString> projectJson,
                                                           QString editJson) {
    return _callAsync<operation::edit_timeline>(std::move(projectJson), std::move(editJson));
}

QCoro::Task<std::optional<QString>> EngineApiImpl::existingProxy(QString proxyFolder,
                                                                 QString sourcePath) {
    return _callAsync<operation::existing_proxy>(std::move(proxyFolder), std::move(sourcePath));
}

QCoro::Task<std::optional<QString>> EngineApiImpl::generateProxy(std::shared_ptr<ProxyJob> job,
                                                                 QString proxyFolder,
                                                                 QString sourcePath) {
    return _callAsync<operation::generate_proxy>(std::move(job), std::move(proxyFolder),
                                                 std::move(sourcePath));
}

QCoro::Task<api::VideoMetadata> EngineApiImpl::inspectVideo(QString path) {
    return _callAsync<operation::inspect_video>(std::move(path));
}

QCoro::Task<void> EngineApiImpl::journalTimeline(QString projectJson, QString journalFolder) {
    // The declared result is wire::None, so decoding a success reply reads nothing after the
    // action byte; errors and faults still throw.
    return _callAsync<operation::journal_timeline>(std::move(projectJson),
                                                   std::move(journalFolder));
}

QCoro::Task<std::optional<api::WorkspaceRecord>> EngineApiImpl::loadWorkspace(
    QString journalFolder) {
    return _callAsync<operation::load_workspace>(std::move(journalFolder));
}

std::uint8_t EngineApiImpl::mediaJobProgress(const std::shared_ptr<ProxyJob>& job) {
    return _callSync<operation::media_job_progress>(job);
}

std::shared_ptr<ProxyJob> EngineApiImpl::newProxyJob() {
    return _callSync<operation::new_proxy_job>();
}

QCoro::Task<api::TimelineView> EngineApiImpl::openTimeline(QString path) {
    return _callAsync<operation::open_timeline>(std::move(path));
}

QCoro::Task<std::optional<api::TimelineView>> EngineApiImpl::recoverTimeline(
    QString journalFolder) {
    // An absent presence byte in the reply becomes nullopt, which is a normal answer and not a
    // failure.
    return _callAsync<operation::recover_timeline>(std::move(journalFolder));
}

QCoro::Task<std::optional<api::ExportReceipt>> EngineApiImpl::renderTimeline(
    std::shared_ptr<ProxyJob> job, QString projectJson, QString renderFolder,
    QString outputFolder) {
    return _callAsync<operation::render_timeline>(std::move(job), std::move(projectJson),
                                                  std::move(renderFolder),
                                                  std::move(outputFolder));
}

QCoro::Task<QString> EngineApiImpl::saveTimeline(QString projectJson, QString folder,
                                                 QString name) {
    return _callAsync<operation::save_timeline>(std::move(projectJson), std::move(folder),
                                                std::move(name));
}

QCoro::Task<std::optional<api::TimelineHit>> EngineApiImpl::timelinePosition(
    QString projectJson, std::uint64_t positionMs) {
    return _callAsync<operation::timeline_position>(std::move(projectJson), positionMs);
}

// ---------------------------------------------------------------------------------------------
// The library.

EngineLibrary& EngineLibrary::instance() {
    // Never destroyed: replies and job releases may still arrive while the process exits.
    static EngineLibrary* library = new EngineLibrary();
    return *library;
}

// Builds everything in locals and sets the members last, so a throw on the way leaves _binding and
// _client as they were.
void EngineLibrary::initialize(void* library) {
    if (isInitialized()) {
        throw stateError(QStringLiteral("The engine client is already initialised."));
    }
    auto binding = std::make_unique<EngineBinding>(library);
    // Compared before the client is built or the runtime started, because differing declarations
    // would make both sides misread each other's bytes. The first call finds the entry point, the
    // second runs it.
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

    // Set before the engine learns the posting function, since post refuses messages while there
    // is no runner.
    g_runner.store(runner);
    binding->storePostFn()(&EngineTaskRunner::post);
    if (const int32_t code = binding->initRuntime()(MONTARO_ENGINE_ABI_VERSION); code != 0) {
        throw stateError(QStringLiteral("The engine library refused the bridge version %1.")
                             .arg(MONTARO_ENGINE_ABI_VERSION));
    }
    // Keeps the exit routine from being registered twice. The flag is set last, so if finding the
    // shutdown callback throws, a later attempt registers it.
    static bool watching = false;
    if (!watching) {
        g_shutdown.store(binding->shutdownCallback()());
        qAddPostRoutine(&shutDownEngine);
        watching = true;
    }

    // Moving the unique_ptr does not move the EngineBinding itself, so the object the client was
    // built with keeps its address.
    _binding = std::move(binding);
    _client = std::move(client);
}

EngineApi& EngineLibrary::api() {
    // Throws rather than initialising on demand, because the library handle arrives only through
    // initialize.
    if (!isInitialized()) {
        throw stateError(
            QStringLiteral("The engine client has not been initialised; await its "
                           "initialisation first."));
    }
    return *_client;
}

}  // namespace montaro
