#pragma once
// Binding of the engine library that the App opened at run time: its entry points, the reply
// ports of asynchronous calls, the job handles and the client built on them.

#include <QByteArray>
#include <QObject>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <QCoro/QCoroTask>

#include "infrastructure/bridge/api.h"
#include "infrastructure/bridge/engine_codec.h"
#include "infrastructure/bridge/engine_failures.h"
#include "montaro/engine_abi.h"

namespace montaro {

// The address of an entry point; throws EngineClientError (argument) when the library lacks it.
void* engineSymbol(void* library, const char* name);

// One entry point of the opened library, looked up by name at its first use.
template <typename F>
class EngineSymbol {
  public:
    explicit EngineSymbol(const char* name) : _name(name) {}

    F get(void* library) {
        if (_function == nullptr) _function = reinterpret_cast<F>(engineSymbol(library, _name));
        return _function;
    }

  private:
    const char* _name;
    F _function = nullptr;
};

// The job handle entry points, looked up at their first use and kept.
class EngineWire {
  public:
    explicit EngineWire(void* library) : _library(library) {}

    using HandleFunction = void (*)(uintptr_t);
    HandleFunction retain() { return _retain.get(_library); }
    HandleFunction release() { return _release.get(_library); }

  private:
    void* _library;
    EngineSymbol<HandleFunction> _retain{"job_handle_retain"};
    EngineSymbol<HandleFunction> _release{"job_handle_release"};
};

// What every job object of the process shares: how to count references of a handle id.
struct JobHandleType {
    EngineWire::HandleFunction retain = nullptr;
    EngineWire::HandleFunction release = nullptr;
};

// A job made by the engine. It owns exactly one reference of its handle id and gives it back
// when it is destroyed; calls that pass the job carry one more reference each, which the
// engine gives back itself when the call is done.
class ProxyJobImpl final : public ProxyJob {
  public:
    ProxyJobImpl(std::uint64_t id, std::int32_t sizeHint, std::shared_ptr<const JobHandleType> type)
        : _holder(id, std::move(type)), _sizeHint(sizeHint) {}

    std::uint64_t handleId() const { return _holder.id; }
    std::int32_t sizeHint() const { return _sizeHint; }
    const JobHandleType& type() const { return *_holder.type; }

  private:
    struct Holder {
        Holder(std::uint64_t id, std::shared_ptr<const JobHandleType> type)
            : id(id), type(std::move(type)) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { type->release(static_cast<uintptr_t>(id)); }

        std::uint64_t id;
        std::shared_ptr<const JobHandleType> type;
    };

    Holder _holder;
    std::int32_t _sizeHint;
};

// Reply ports of asynchronous calls: a port is a number in a map of pending replies. The
// engine's worker threads post into it through `post`; the reply is handed to the UI thread,
// where the waiting call resumes.
class EngineTaskRunner : public QObject {
    Q_OBJECT

  public:
    EngineTaskRunner() = default;

    // The posting function handed to the engine: copies the message and queues it for the
    // runner's thread. Called on any thread.
    static bool post(int64_t port, const uint8_t* message, int32_t length) noexcept;

    std::int64_t openPort();

    // Awaits the one reply of a port; there is no time-out.
    class ReplyAwaiter {
      public:
        ReplyAwaiter(EngineTaskRunner& runner, std::int64_t port) : _runner(runner), _port(port) {}
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> waiter);
        QByteArray await_resume();

      private:
        EngineTaskRunner& _runner;
        std::int64_t _port;
    };
    ReplyAwaiter reply(std::int64_t port) { return ReplyAwaiter(*this, port); }

  private:
    struct PendingReply {
        std::optional<QByteArray> reply;
        std::coroutine_handle<> waiter;
    };

    void _deliver(std::int64_t port, QByteArray message);

    std::unordered_map<std::int64_t, PendingReply> _pending;
    std::int64_t _nextPort = 1;
};

// The bridge entry points of the opened library, each looked up at its first use.
class EngineBinding {
  public:
    explicit EngineBinding(void* library) : _library(library) {}

    void* library() const { return _library; }

    auto interfaceHash() { return _interfaceHash.get(_library); }
    auto dispatch() { return _dispatch.get(_library); }
    auto dispatchSync() { return _dispatchSync.get(_library); }
    auto storePostFn() { return _storePostFn.get(_library); }
    auto initRuntime() { return _initRuntime.get(_library); }
    auto shutdownCallback() { return _shutdownCallback.get(_library); }
    auto bufferNew() { return _bufferNew.get(_library); }
    auto bufferResize() { return _bufferResize.get(_library); }
    auto replyFree() { return _replyFree.get(_library); }

  private:
    void* _library;
    EngineSymbol<int32_t (*)()> _interfaceHash{"engine_interface_hash"};
    EngineSymbol<void (*)(int32_t, int64_t, uint8_t*, int32_t, int32_t)> _dispatch{
        "engine_dispatch"};
    EngineSymbol<EngineReply (*)(int32_t, uint8_t*, int32_t, int32_t)> _dispatchSync{
        "engine_dispatch_sync"};
    EngineSymbol<void (*)(EnginePostFn)> _storePostFn{"bridge_store_post_fn"};
    EngineSymbol<int32_t (*)(int32_t)> _initRuntime{"bridge_init_runtime"};
    EngineSymbol<void (*(*)())()> _shutdownCallback{"bridge_shutdown_callback"};
    EngineSymbol<uint8_t* (*)(int32_t)> _bufferNew{"bridge_buffer_new"};
    EngineSymbol<uint8_t* (*)(uint8_t*, int32_t)> _bufferResize{"bridge_buffer_resize"};
    EngineSymbol<void (*)(uint8_t*, int32_t)> _replyFree{"bridge_reply_free"};
};

// The mechanics shared by all operations: argument buffers from the engine, the hand-over,
// the reply port or the synchronous reply, and the reply's action byte.
class EngineApiImplPlatform {
  public:
    EngineApiImplPlatform(EngineTaskRunner& runner, EngineWire wire, EngineBinding& binding)
        : _runner(runner), _wire(std::move(wire)), _binding(binding) {}

    // One asynchronous call; completes with the raw reply.
    QCoro::Task<QByteArray> callAsync(std::int32_t op, EngineArguments arguments);

    // One synchronous call; the reply buffer goes back to the engine on every path.
    template <typename Decode>
    auto callSync(std::int32_t op, const EngineArguments& arguments, Decode decode) {
        auto freeReply = _binding.replyFree();
        const EngineReply reply = _handOverSync(op, arguments);
        struct Release {
            decltype(freeReply) free;
            EngineReply reply;
            ~Release() { free(reply.ptr, reply.len); }
        } release{freeReply, reply};
        if (reply.ptr == nullptr || reply.len < 0) {
            throw EngineClientError(EngineClientError::Kind::protocol,
                                    QStringLiteral("The engine gave no synchronous reply."));
        }
        return decodeEngineReply(reply.ptr, static_cast<std::size_t>(reply.len), false, decode);
    }

    // Reference counting of job handle ids, shared by all job objects of the process.
    std::shared_ptr<const JobHandleType> jobHandleType();

  protected:
    const ProxyJobImpl& _job(const std::shared_ptr<ProxyJob>& job) const;

    // One call of a declared operation (montaro/engine_operations.h): the arguments are
    // encoded and the reply decoded as the declaration says.
    template <typename Op, typename... Values>
    QCoro::Task<api::AppValue<typename Op::result>> _callAsync(Values... values);
    template <typename Op, typename... Values>
    api::AppValue<typename Op::result> _callSync(const Values&... values);

  private:
    struct ArgumentBuffer {
        uint8_t* data;
        int32_t capacity;
        int32_t length;
    };
    ArgumentBuffer _argumentBuffer(const EngineArguments& arguments);
    void _lendJobs(const EngineArguments& arguments);
    EngineReply _handOverSync(std::int32_t op, const EngineArguments& arguments);

    EngineTaskRunner& _runner;
    EngineWire _wire;
    EngineBinding& _binding;
    std::shared_ptr<const JobHandleType> _jobType;
};

// The engine client: each method calls its declared operation, which encodes the arguments,
// calls the operation by number and decodes the reply.
class EngineApiImpl final : public EngineApi, public EngineApiImplPlatform {
  public:
    using EngineApiImplPlatform::EngineApiImplPlatform;

    void changeProxyJob(const std::shared_ptr<ProxyJob>& job, std::uint8_t action) override;
    QCoro::Task<QByteArray> decodePreview(QString path, std::uint64_t positionMs) override;
    QCoro::Task<api::TimelineView> editTimeline(std::optional<QString> projectJson,
                                                QString editJson) override;
    QCoro::Task<std::optional<QString>> existingProxy(QString proxyFolder,
                                                      QString sourcePath) override;
    QCoro::Task<std::optional<QString>> generateProxy(std::shared_ptr<ProxyJob> job,
                                                      QString proxyFolder,
                                                      QString sourcePath) override;
    QCoro::Task<api::VideoMetadata> inspectVideo(QString path) override;
    QCoro::Task<void> journalTimeline(QString projectJson, QString journalFolder) override;
    QCoro::Task<std::optional<api::WorkspaceRecord>> loadWorkspace(QString journalFolder) override;
    std::uint8_t mediaJobProgress(const std::shared_ptr<ProxyJob>& job) override;
    std::shared_ptr<ProxyJob> newProxyJob() override;
    QCoro::Task<api::TimelineView> openTimeline(QString path) override;
    QCoro::Task<std::optional<api::TimelineView>> recoverTimeline(QString journalFolder) override;
    QCoro::Task<std::optional<api::ExportReceipt>> renderTimeline(std::shared_ptr<ProxyJob> job,
                                                                  QString projectJson,
                                                                  QString renderFolder,
                                                                  QString outputFolder) override;
    QCoro::Task<QString> saveTimeline(QString projectJson, QString folder, QString name) override;
    QCoro::Task<std::optional<api::TimelineHit>> timelinePosition(
        QString projectJson, std::uint64_t positionMs) override;
};

// The one engine binding of the process. It goes from not initialised to initialised once;
// a failed initialisation leaves it as it was, so a later attempt starts afresh.
class EngineLibrary {
  public:
    static EngineLibrary& instance();

    bool isInitialized() const { return _client != nullptr; }

    // Binds the opened library (a dlopen handle), compares its interface value with the one
    // built into the App and sets up the reply ports. Throws EngineClientError.
    void initialize(void* library);

    // The client; a state error before initialisation.
    EngineApi& api();

  private:
    EngineLibrary() = default;

    std::unique_ptr<EngineBinding> _binding;
    std::unique_ptr<EngineApiImpl> _client;
};

}  // namespace montaro
