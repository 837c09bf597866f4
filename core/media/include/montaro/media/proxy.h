#pragma once
// The proxy cache (smaller MPEG-4 copies of 4K-and-larger sources), its jobs, and the wait loop
// through which long media runs are paused, resumed and cancelled.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "montaro/media/probe.h"
#include "montaro/media/runner.h"

namespace montaro_media::proxy {

// Shared state of one long media job: a state byte and a progress byte, touched only with
// relaxed single-byte atomics from any thread.
class Job {
  public:
    static constexpr uint8_t kRunning = 0;
    static constexpr uint8_t kPaused = 1;
    static constexpr uint8_t kCancelled = 2;

    // running -> paused; any other state is left alone.
    void pause() {
        uint8_t expected = kRunning;
        state_.compare_exchange_strong(expected, kPaused, std::memory_order_relaxed);
    }
    // paused -> running; any other state is left alone.
    void resume() {
        uint8_t expected = kPaused;
        state_.compare_exchange_strong(expected, kRunning, std::memory_order_relaxed);
    }
    // Final: a racing pause or resume can never undo it.
    void cancel() { state_.store(kCancelled, std::memory_order_relaxed); }

    uint8_t state() const { return state_.load(std::memory_order_relaxed); }
    uint8_t progress() const { return progress_.load(std::memory_order_relaxed); }
    // Progress only rises.
    void raise_progress(uint8_t percent) {
        uint8_t cur = progress_.load(std::memory_order_relaxed);
        while (cur < percent &&
               !progress_.compare_exchange_weak(cur, percent, std::memory_order_relaxed)) {
        }
    }

  private:
    std::atomic<uint8_t> state_{kRunning};
    std::atomic<uint8_t> progress_{0};
};

// Guards generate and remove.
extern TryLock PROXY_WORKER;

inline constexpr uint64_t kCacheBudget = 2147483648ull;
inline constexpr uint64_t kMinimumLeft = 1048576;

// Waits for a running child while honouring the job: pause stops the child (SIGSTOP), resume
// continues it (SIGCONT), cancel kills it. true = completed with status 0, false = cancelled.
// Every failure kills and reaps the child first.
Result<bool> wait(Child& child, const Job& job);

// The identity of a source that its cache name is derived from.
struct SourceIdentity {
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    int64_t device = 0;
    uint64_t inode = 0;
};

// The bytes the cache name hashes, and the name ("proxy-v2-" + 16 hex digits + ".mp4").
std::string cache_key_bytes(std::string_view source_path, const SourceIdentity& id);
std::string cache_name(std::string_view source_path, const SourceIdentity& id);

// SipHash-1-3 with a zero key, 64-bit result.
uint64_t siphash13(std::string_view bytes);

// The proxy picture box for a coded size: 1280x720 (1920x1080 from 7680 up), turned for
// portrait sources.
struct PictureSize {
    uint32_t width;
    uint32_t height;
};
PictureSize picture_size(uint32_t width, uint32_t height);

Result<std::string> cache_path(const std::string& folder, const std::string& source,
                               const struct stat& metadata);

// The proxy path when the cached file exists; nullopt otherwise.
Result<std::optional<std::string>> existing(const std::string& folder, const std::string& source);

// Makes (or finds) the proxy; nullopt when the source needs none or the job was cancelled.
Result<std::optional<std::string>> generate(const std::string& helpers, const std::string& folder,
                                            const std::string& source, const Job& job);

Status remove(const std::string& folder, const std::string& source);

}  // namespace montaro_media::proxy
