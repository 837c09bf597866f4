#pragma once
// Running the helper programs (ffmpeg, ffprobe): finding them, preparing a command, handing a
// source over on standard input, reading a child's output with a limit and a time-out, waiting
// for a child, the two process-wide try-locks and the seconds text of a time.
//
// Children are started with posix_spawn from argument lists only; every descriptor the engine
// opens is close-on-exec, so no pipe end leaks into another worker's child.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "montaro/base/fd.h"
#include "montaro/base/result.h"

namespace montaro_media {

using montaro::Result;
using montaro::Status;

// Output limits of `capture`, in bytes.
inline constexpr size_t kProbeOutputLimit = 1048576;
inline constexpr size_t kPreviewOutputLimit = 3145728;
// Time-outs, in whole seconds.
inline constexpr unsigned kCaptureTimeoutSeconds = 30;
inline constexpr unsigned kSampleTimeoutSeconds = 120;

inline constexpr std::string_view kMissingHelper =
    "The Montaro app is missing its bundled media helper.";
inline constexpr std::string_view kMediaBusy = "Another media operation is running.";
inline constexpr std::string_view kTimedOut = "The media operation timed out.";
inline constexpr std::string_view kOutputLimit = "The media operation exceeded its output limit.";

using montaro::Fd;

// A close-on-exec duplicate of `fd` (shares the file position); invalid on failure.
Fd duplicate(int fd);
// A close-on-exec pipe; answers 0 or an errno value.
int make_pipe(Fd& read_end, Fd& write_end);

// A prepared, not yet started child: program, arguments and its three standard streams.
// A stream left empty is connected to the null device. The child inherits the engine's
// environment without FFREPORT, and its working folder.
struct Command {
    std::string program;
    std::vector<std::string> args;
    Fd input;
    Fd output;
    Fd error;

    Command& add(std::string_view arg) {
        args.emplace_back(arg);
        return *this;
    }
    Command& add(std::initializer_list<std::string_view> list) {
        for (auto a : list) args.emplace_back(a);
        return *this;
    }
};

// A started child. Dropping a child that was not reaped kills and reaps it, so no path that
// gives up on a child leaves it running.
class Child {
  public:
    enum class State { running, succeeded, failed, unknown };

    Child() = default;
    explicit Child(pid_t pid);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    // Whether the child was started and not yet reaped.
    bool alive() const { return pid_ > 0 && !reaped_; }
    // Non-blocking query of this child only (never any other child of the process); an exited
    // child is reaped by the query. `unknown` when the query fails.
    State poll();
    // SIGKILL and a blocking reap of this child; errors are ignored.
    void kill_and_reap();
    // Sleeps for `interval`, or less: returns as soon as the child has exited, so the pollers
    // see an exit at once instead of at their next tick. Reaps nothing.
    void pause(std::chrono::milliseconds interval) const;

  private:
    Fd exit_signal_;  // readable once the child has exited; invalid when it could not be made
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool succeeded_ = false;
};

// What a measurement sees of the helper runs: each start (with its command), the first bytes
// and the end of its output pipe, and its reap. Null unless a benchmark sets one; the engine
// never does.
enum class RunEvent { started, first_output, output_closed, reaped };
using RunObserver = void (*)(RunEvent event, pid_t pid, const Command* command);
void set_run_observer(RunObserver observer);
// Tells the observer, if there is one; `command` only with `started`.
void notify_run(RunEvent event, pid_t pid, const Command* command = nullptr);

// `tool`: the helper `name` in `folder`, prepared with no arguments and standard error on the
// null device.
Result<Command> tool(const std::string& folder, std::string_view name);

// Opens a source video read-only (close-on-exec).
Result<Fd> open_source(const std::string& path);

// An ffmpeg command carrying the common input arguments, reading `file` on standard input from
// `at_ms`. The file is consumed in every case.
Result<Command> decoder(const std::string& folder, Fd file, uint64_t at_ms);

// Starts the command; `failure_message` when it cannot be started. The command is consumed.
Result<Child> start(Command&& command, std::string_view failure_message);

// Waits for the child, polling every 15 ms and at once when it exits.
Status await_exit(Child& child, unsigned timeout_seconds, std::string_view message);

// Runs the command and answers what it wrote to standard output (at most `limit` bytes).
// `timeout_seconds` is 30 everywhere in the engine; tests shorten it.
Result<std::string> capture(Command&& command, size_t limit, std::string_view message,
                            unsigned timeout_seconds = kCaptureTimeoutSeconds);

// A process-wide lock that is only ever tried, never waited for. An operation that ends through
// an exception while holding it marks it broken, and from then on it can never be taken.
class TryLock {
  public:
    bool try_acquire() { return !held_.exchange(true, std::memory_order_acquire); }
    void release() { held_.store(false, std::memory_order_release); }
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    void mark_broken() { broken_.store(true, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
    std::atomic<bool> broken_{false};
};

// Holds a TryLock until dropped; dropped during exception unwinding, it marks the lock broken.
class LockGuard {
  public:
    LockGuard(LockGuard&& other) noexcept;
    LockGuard& operator=(LockGuard&&) = delete;
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard();

  private:
    friend Result<LockGuard> take(TryLock& lock, std::string_view busy_text);
    LockGuard(TryLock* lock, int uncaught) : lock_(lock), uncaught_(uncaught) {}
    TryLock* lock_;
    int uncaught_;
};

// Tries `lock`; `busy_text` when it is held or broken.
Result<LockGuard> take(TryLock& lock, std::string_view busy_text);

// Guards inspect, preview, sample export and the timeline export.
extern TryLock MEDIA_WORKER;

// `worker`: takes MEDIA_WORKER or answers "Another media operation is running."
Result<LockGuard> worker();

// Milliseconds as whole seconds, a full stop and three digits: 61005 -> "61.005".
std::string seconds(uint64_t ms);

}  // namespace montaro_media
