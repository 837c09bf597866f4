// Starting and waiting for helper programs.

#include "montaro/media/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/media/helper_spelling.h"

extern char** environ;

namespace montaro_media {

namespace {

constexpr std::string_view kCannotStart = "Could not start the media worker.";

// Read by whichever thread reports an event, the reader thread of capture included, so an observer
// may be called on two threads at once.
std::atomic<RunObserver> g_observer{nullptr};

Fd open_null() {
    return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

// The engine's environment without FFREPORT, which would make a helper write report files.
std::vector<char*> child_environment() {
    // The entries point at the strings of environ itself and are not copied, so the environment
    // must not change until the spawn is done.
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Nine characters take in the "=", so "FFREPORT=level=32" is dropped while "FFREPORTER=x"
        // stays.
        if (std::strncmp(*e, "FFREPORT=", 9) == 0 || std::strcmp(*e, "FFREPORT") == 0) continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

void set_run_observer(RunObserver observer) {
    g_observer.store(observer, std::memory_order_release);
}

// For a start event, command points at a local of start, so an observer must not keep the pointer
// after it returns.
void notify_run(RunEvent event, pid_t pid, const Command* command) {
    if (RunObserver observer = g_observer.load(std::memory_order_acquire)) {
        observer(event, pid, command);
    }
}

Fd duplicate(int fd) {
    if (fd < 0) return Fd();
    // The copy gets a number of 3 or higher, out of the way of the standard streams that start
    // fills. It shares its file offset with the original, so reading through one moves the other.
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

namespace {

// A pidfd (close-on-exec) of our own unreaped child always names that child; it becomes
// readable when the child exits. Called through syscall: the glibc header of this release
// declares the wrapper without C linkage.
int open_exit_signal(pid_t pid) {
    if (pid <= 0) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// A failed pidfd_open does not fail the construction; pause then falls back to sleeping.
Child::Child(pid_t pid) : exit_signal_(open_exit_signal(pid)), pid_(pid) {}

Child::Child(Child&& other) noexcept
    : exit_signal_(std::move(other.exit_signal_)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      succeeded_(other.succeeded_) {
    // With pid_ at -1, poll on the moved-from object answers unknown and kill_and_reap does
    // nothing, so one object alone answers for the process.
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first; once its pid is overwritten nothing here could
        // reap it, and it would stay a zombie.
        kill_and_reap();
        exit_signal_ = std::move(other.exit_signal_);
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        succeeded_ = other.succeeded_;
        other.pid_ = -1;
    }
    return *this;
}

Child::State Child::poll() {
    if (pid_ <= 0) return State::unknown;
    // A child can be waited for only once, so later calls answer from the stored result.
    if (reaped_) return succeeded_ ? State::succeeded : State::failed;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Reaped elsewhere: the pid may already belong to another process, so it must never
        // be signalled again.
        if (errno == ECHILD) reaped_ = true;
        return State::unknown;
    }
    if (r == 0) return State::running;
    reaped_ = true;
    notify_run(RunEvent::reaped, pid_);
    // A child ended by a signal has no exit code and counts as failed, like one with a nonzero
    // code.
    succeeded_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return succeeded_ ? State::succeeded : State::failed;
}

void Child::kill_and_reap() {
    // Signalling pid 0 or -1 would reach a whole group of processes instead of one child, and a
    // reaped pid may be in use again.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    succeeded_ = false;
    notify_run(RunEvent::reaped, pid_);
}

// Ends as soon as the child exits, because the pidfd turns readable, so await_exit notices a quick
// helper without using up the interval. With no pidfd, or when poll fails, it is a plain sleep.
void Child::pause(std::chrono::milliseconds interval) const {
    if (exit_signal_.valid()) {
        struct pollfd exited = {exit_signal_.get(), POLLIN, 0};
        // An interruption only ends the pause early; the callers poll again.
        if (::poll(&exited, 1, static_cast<int>(interval.count())) >= 0 || errno == EINTR) return;
    }
    std::this_thread::sleep_for(interval);
}

Result<Command> tool(const std::string& folder, std::string_view name) {
    std::string path = montaro::join_path(folder, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return montaro::fail(std::string(kMissingHelper));
    }
    Command command;
    command.program = std::move(path);
    return command;
}

Result<Fd> open_source(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return montaro::fail("Could not open the selected video.");
    // The type is checked before the open because opening a FIFO for reading can block until a
    // writer comes.
    if (!S_ISREG(st.st_mode)) return montaro::fail("Select a regular local video file.");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return montaro::fail("Could not open the selected video.");
    return Fd(fd);
}

Result<Command> decoder(const std::string& folder, Fd file, uint64_t at_ms) {
    // Duplicates share one offset, so a file read by a probe or an earlier encode may stand
    // anywhere, while the helper must begin at byte 0. Input that cannot seek is refused here.
    if (!file.valid() || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return montaro::fail("Could not seek the selected video.");
    }
    auto command = tool(folder, "ffmpeg");
    if (!command) return command;
    const auto in = spelling::stdin_input();
    // What stands before "-i" applies to the input: "-ss" placed here seeks in the source, and
    // 1500 ms becomes "-ss 1.500". Callers append their filters and output options afterwards.
    command->add({"-nostdin", "-v", "error", "-xerror", "-threads", "2", "-filter_threads", "1",
                  "-protocol_whitelist", in.protocol_whitelist, "-format_whitelist",
                  "mov,matroska,webm", "-max_alloc", "134217728", "-probesize", "5000000",
                  "-analyzeduration", "5000000", "-ss"});
    command->add(seconds(at_ms));
    command->add({"-i", in.url});
    command->input = std::move(file);
    return command;
}

// Takes over the command: cmd closes the parent's copies of the streams when this function
// returns. The reader in capture depends on that, since it sees end of file only after every write
// end is closed.
Result<Child> start(Command&& command, std::string_view failure_message) {
    Command cmd = std::move(command);
    Fd null_in, null_out, null_err;
    if (!cmd.input.valid()) null_in = open_null();
    if (!cmd.output.valid()) null_out = open_null();
    if (!cmd.error.valid()) null_err = open_null();
    const int in = cmd.input.valid() ? cmd.input.get() : null_in.get();
    const int out = cmd.output.valid() ? cmd.output.get() : null_out.get();
    const int err = cmd.error.valid() ? cmd.error.get() : null_err.get();
    if (in < 0 || out < 0 || err < 0) return montaro::fail(std::string(failure_message));

    // These pointers lead into the strings of cmd, which must stay unchanged until posix_spawn
    // returns. The two extra places hold the program name and the closing null.
    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(cmd.program.data());
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = child_environment();

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return montaro::fail(std::string(failure_message));
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return montaro::fail(std::string(failure_message));
    }
    // The three streams are duplicated onto 0-2 (which clears close-on-exec there); every other
    // descriptor is closed in the child, whatever its flags.
    int rc = posix_spawn_file_actions_adddup2(&fa, in, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, err, 2);
    // File actions run in the order they were added; closing from 3 up any earlier would close the
    // sources of the dup2 calls.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A helper starts with default signal handling and nothing blocked, whatever the worker
    // thread that starts it has set up.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0 || pid <= 0) return montaro::fail(std::string(failure_message));
    notify_run(RunEvent::started, pid, &cmd);
    return Child(pid);
}

// Asks the child first and looks at the clock after, so a child that has finished is reported as
// finished even past the limit, and a timeout of 0 still gets one look.
Status await_exit(Child& child, unsigned timeout_seconds, std::string_view message) {
    const auto begin = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(timeout_seconds);
    for (;;) {
        switch (child.poll()) {
            case Child::State::unknown:
                // After ECHILD the child is already marked reaped and this does nothing; after
                // another waitpid error it still ends the child.
                child.kill_and_reap();
                return montaro::fail(std::string(message));
            case Child::State::succeeded:
                return montaro::ok();
            case Child::State::failed:
                return montaro::fail(std::string(message));
            case Child::State::running:
                break;
        }
        if (std::chrono::steady_clock::now() - begin >= limit) {
            child.kill_and_reap();
            return montaro::fail(std::string(kTimedOut));
        }
        child.pause(std::chrono::milliseconds(15));
    }
}

namespace {

// What the reader thread of `capture` hands back.
struct ReadOutcome {
    std::string bytes;
    bool failed = false;
};

// Reads until end of file, limit + 1 bytes, or a stop request; closes the read end at the end so
// that a child still writing gets a broken pipe.
void read_output(Fd pipe_end, int stop_fd, size_t limit, ReadOutcome& out, pid_t pid) {
    // The one byte over the limit lets capture tell a full output from one that is too long: with
    // a limit of 10, 10 bytes pass and 11 do not.
    const size_t cap = limit + 1;
    try {
        for (;;) {
            if (out.bytes.size() >= cap) break;
            struct pollfd fds[2] = {{pipe_end.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.failed = true;
                break;
            }
            // Pending output goes first: a stop request counts only while the pipe has nothing to
            // report.
            if (fds[1].revents != 0 && fds[0].revents == 0) {
                // Given up on the child (its own failure is the answer); a descendant may
                // still hold the pipe open.
                break;
            }
            if (fds[0].revents == 0) continue;
            const size_t old = out.bytes.size();
            const size_t want = std::min<size_t>(cap - old, 65536);
            out.bytes.resize(old + want);
            ssize_t r = ::read(pipe_end.get(), out.bytes.data() + old, want);
            if (r < 0) {
                out.bytes.resize(old);
                if (errno == EINTR || errno == EAGAIN) continue;
                out.failed = true;
                break;
            }
            out.bytes.resize(old + static_cast<size_t>(r));
            if (r == 0) {
                notify_run(RunEvent::output_closed, pid);
                break;
            }
            if (old == 0) notify_run(RunEvent::first_output, pid);
        }
    } catch (...) {
        // An exception leaving a thread's function would end the whole process, so a failed
        // allocation becomes a failed outcome.
        out.failed = true;
    }
    pipe_end.reset();
}

}  // namespace

// The output is read on a second thread while this one waits for the exit; otherwise a child with
// more output than the pipe holds would block on its write until the time limit.
Result<std::string> capture(Command&& command, size_t limit, std::string_view message,
                            unsigned timeout_seconds) {
    Command cmd = std::move(command);
    Fd read_end, write_end, stop_read, stop_write;
    if (make_pipe(read_end, write_end) != 0 || make_pipe(stop_read, stop_write) != 0) {
        return montaro::fail(std::string(kCannotStart));
    }
    cmd.output = std::move(write_end);
    MONTARO_TRY_ASSIGN(Child child, start(std::move(cmd), kCannotStart));

    ReadOutcome outcome;
    std::thread reader;
    try {
        reader = std::thread(read_output, std::move(read_end), stop_read.get(), limit,
                             std::ref(outcome), child.pid());
    } catch (...) {
        child.kill_and_reap();
        return montaro::fail(std::string(message));
    }
    Status exited = await_exit(child, timeout_seconds, message);
    if (!exited) {
        // The child is gone; wake the reader in case something else still holds the pipe.
        (void)!::write(stop_write.get(), "x", 1);
    }
    // The reader writes to outcome, a local of this function, so it must have ended before outcome
    // is read or goes out of scope.
    reader.join();

    if (outcome.failed) return montaro::fail(std::string(message));
    MONTARO_TRY(std::move(exited));
    if (outcome.bytes.size() > limit) return montaro::fail(std::string(kOutputLimit));
    return std::move(outcome.bytes);
}

// Shared by all callers of worker; a second caller is refused, not queued.
TryLock MEDIA_WORKER;

LockGuard::LockGuard(LockGuard&& other) noexcept : lock_(other.lock_), uncaught_(other.uncaught_) {
    other.lock_ = nullptr;
}

LockGuard::~LockGuard() {
    if (lock_ == nullptr) return;
    // Unwinding from an internal fault: the state the lock protected may be half-done.
    if (std::uncaught_exceptions() > uncaught_) lock_->mark_broken();
    lock_->release();
}

Result<LockGuard> take(TryLock& lock, std::string_view busy_text) {
    if (!lock.try_acquire()) return montaro::fail(std::string(busy_text));
    // Looked at only once the lock is held, as a holder marks it broken just before releasing. The
    // caller gets the same text as for a busy lock.
    if (lock.broken()) {
        lock.release();
        return montaro::fail(std::string(busy_text));
    }
    // The count taken now lets the destructor tell an exception thrown under the lock from one
    // already under way when the lock was taken.
    return LockGuard(&lock, std::uncaught_exceptions());
}

Result<LockGuard> worker() {
    return take(MEDIA_WORKER, kMediaBusy);
}

// Keeps three decimals with their leading zeros: 61007 gives 61 and a rest of 7, which becomes
// "61.007".
std::string seconds(uint64_t ms) {
    std::string text = montaro::decimal(ms / 1000);
    const unsigned rest = static_cast<unsigned>(ms % 1000);
    text += '.';
    text += static_cast<char>('0' + rest / 100);
    text += static_cast<char>('0' + rest / 10 % 10);
    text += static_cast<char>('0' + rest % 10);
    return text;
}

}  // namespace montaro_media
