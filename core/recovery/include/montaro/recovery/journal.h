#pragma once
// The recovery journal: "workspace.jsonl", one JSON line per committed workspace, newest last.
// Commits rewrite the file through a temporary copy and a replacing rename, so a crash at any
// moment leaves either the old journal or the new one.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "montaro/base/result.h"

namespace montaro_recovery {

inline constexpr std::string_view kJournalFileName = "workspace.jsonl";
inline constexpr uint32_t kJournalVersion = 1;
// The journal file never grows past this, and every line stays below it.
inline constexpr size_t kJournalLimit = 4'194'304;

inline constexpr const char* kLockFailed = "Workspace journal lock failed";
inline constexpr const char* kTooLong = "Workspace journal exceeds its limit";
inline constexpr const char* kUnsupported = "Unsupported workspace journal";
inline constexpr const char* kTransactionTooLarge = "Workspace transaction is too large";
// A line that is not a readable transaction (bad JSON, a missing or mistyped key, ...).
inline constexpr const char* kUnreadable = "Unreadable workspace journal";

struct Workspace {
    std::string path;
    std::string name;
    std::optional<std::string> bookmark;
    uint64_t timestamp_ms = 0;
    std::optional<std::string> timeline;  // a whole encoded project
    bool operator==(const Workspace&) const = default;
};

struct Transaction {
    uint32_t version = kJournalVersion;
    uint64_t sequence = 0;
    Workspace workspace;
    bool operator==(const Transaction&) const = default;
};

// A mutex that remembers a holder dying by an exception: from then on nobody may take it,
// since the journal work it guarded stopped at an unknown point.
class WriterLock {
  public:
    constexpr WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Runs `body` holding the lock and answers its result; a broken lock answers kLockFailed
    // without running it. An exception escaping `body` breaks the lock and propagates.
    template <typename R, typename F>
    R hold(F&& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (broken_) return montaro::fail(kLockFailed);
        Breaker breaker{broken_};
        R result = body();
        breaker.armed = false;
        return result;
    }

    bool broken() {
        std::lock_guard<std::mutex> guard(mutex_);
        return broken_;
    }

  private:
    struct Breaker {
        bool& broken;
        bool armed = true;
        ~Breaker() {
            if (armed) broken = true;
        }
    };

    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
};

// The process-wide journal writer lock: every commit and recover holds it throughout.
extern WriterLock WRITER;

// The bytes of the folder's journal; empty when there is none.
montaro::Result<std::string> read(const std::string& folder);

// The newest transaction of journal bytes, or none when they hold no complete line. A torn
// last piece (no line feed) is ignored; any bad complete line fails the whole replay.
montaro::Result<std::optional<Transaction>> replay(std::string_view bytes);

// Appends the workspace as the next transaction, starting the file afresh when the line would
// not fit within the limit.
montaro::Status commit(const std::string& folder, const Workspace& workspace);

// The newest committed workspace, or none.
montaro::Result<std::optional<Workspace>> recover(const std::string& folder);

// One transaction as its compact JSON line, without the line feed.
std::string encode(const Transaction& transaction);

}  // namespace montaro_recovery
