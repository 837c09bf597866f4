#pragma once
// What the engine keeps for the whole process besides the locks its parts own: where replies
// go, the worker pool, and the overrides that only the test build of the library sets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "montaro/engine_abi.h"

namespace montaro_ffi {

class Writer;

// One decoded asynchronous call with its owned arguments; `run` writes the whole reply.
class Work {
  public:
    virtual ~Work() = default;
    virtual void run(Writer& reply) = 0;
};

class Pool;

class Runtime {
  public:
    // The one runtime of the process, made by bridge_init_runtime, or by whichever entry point
    // comes first (App stores its posting function before it initialises the runtime). Never
    // destroyed: workers may still post while the process exits.
    static Runtime& get();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Reply ports.
    void store_post_fn(EnginePostFn fn) noexcept;
    // After this returns no reply is posted any more.
    void close_replies() noexcept;
    bool replies_closed() noexcept;
    // Delivers one reply unless replies are closed or no posting function was stored.
    void post(int64_t port, const uint8_t* msg, int32_t len) noexcept;

    // Queues one call on the worker pool, which starts with the first call.
    void queue(int64_t port, std::unique_ptr<Work> work);

    // The helper folder that replaces the computed one (tests only), or none.
    std::optional<std::string> helper_folder();
    void set_helper_folder(std::optional<std::string> folder);
    // Whether looking up the helper folder throws (tests only): it makes the operations that
    // need the helpers fault while they run on a worker.
    bool helper_lookup_faults() const noexcept {
        return helper_lookup_faults_.load(std::memory_order_relaxed);
    }
    void set_helper_lookup_faults(bool faults) noexcept {
        helper_lookup_faults_.store(faults, std::memory_order_relaxed);
    }

  private:
    Runtime() = default;
    Pool& pool();

    std::shared_mutex post_lock_;
    EnginePostFn post_fn_ = nullptr;
    bool closed_ = false;

    std::once_flag pool_once_;
    Pool* pool_ = nullptr;

    std::mutex helper_lock_;
    std::optional<std::string> helper_folder_;
    std::atomic<bool> helper_lookup_faults_{false};
};

}  // namespace montaro_ffi
