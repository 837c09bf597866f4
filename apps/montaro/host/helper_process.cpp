/*
 * Starts a child program with a controlled set of descriptors and ties its lifetime to a move-only
 * object. Pipes and raised file copies are prepared in the parent, then recorded as spawn actions
 * that run in order in the child. The object keeps the pid and the read ends, and a pid of -1
 * means there is no child left to wait for or kill.
 */
#include "host/helper_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QFile>
#include <cerrno>
#include <csignal>
#include <utility>

extern char** environ;

namespace montaro::host {

namespace {

// Blocks until the child ends, retrying when a signal interrupts the wait. The result is the raw
// waitpid status, not an exit code.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The spawn's file actions and attributes, destroyed when dropped.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Set only when both initialisations succeeded, so the destructor never destroys an
    // uninitialised half.
    bool ready = false;

    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ready = true;
    }
    ~SpawnSetup() {
        if (!ready) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool makePipe(Descriptor& read, Descriptor& write) {
    int ends[2];
    // Close-on-exec keeps the ends out of other programs started meanwhile; dup2 in the child
    // yields copies without the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = Descriptor(ends[0]);
    write = Descriptor(ends[1]);
    return true;
}

}  // namespace

std::optional<HelperProcess> HelperProcess::start(const QString& program,
                                                  const QStringList& arguments,
                                                  const std::vector<int>& files,
                                                  bool keepMessages) {
    Descriptor outputRead;
    Descriptor outputWrite;
    Descriptor messagesRead;
    Descriptor messagesWrite;
    if (!makePipe(outputRead, outputWrite)) return std::nullopt;
    if (keepMessages && !makePipe(messagesRead, messagesWrite)) return std::nullopt;
    Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) return std::nullopt;
    // Every file is first raised above the numbers the files get in the child, so that placing
    // one never overwrites another still to be placed.
    const int above = kFirstFileFd + static_cast<int>(files.size());
    // Owns the copies until the spawn is done, while `placed` also holds the caller's own numbers,
    // which stay open.
    std::vector<Descriptor> raised;
    std::vector<int> placed;
    for (int fd : files) {
        // With three files the targets are kFirstFileFd to kFirstFileFd + 2, so a descriptor at
        // kFirstFileFd + 3 or higher can stay where it is.
        if (fd >= above) {
            placed.push_back(fd);
            continue;
        }
        Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, above));
        if (!copy.valid()) return std::nullopt;
        placed.push_back(copy.get());
        raised.push_back(std::move(copy));
    }

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> words{path};
    for (const QString& argument : arguments) words.push_back(argument.toUtf8());
    // These pointers lead into `words`, which must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (QByteArray& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.ready) return std::nullopt;
    // The first failing step leaves its error in `rc` and skips the rest. Standard streams come
    // before the files because the pipe ends were not raised and may occupy a file's target
    // number.
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, null.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outputWrite.get(), 1);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions,
                                              keepMessages ? messagesWrite.get() : null.get(), 2);
    }
    for (std::size_t k = 0; rc == 0 && k < placed.size(); ++k) {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, placed[k],
                                              kFirstFileFd + static_cast<int>(k));
    }
    // Runs last, since it closes the sources that the files were just copied from.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, above);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask would otherwise be inherited through exec.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawn(&pid, path.constData(), &setup.actions, &setup.attributes, argv.data(),
                         environ);
    }
    if (rc != 0) return std::nullopt;
    // The parent's write ends close on return, so readers see end of file once no process holds
    // the child's ends.
    return HelperProcess(pid, std::move(outputRead), std::move(messagesRead));
}

HelperProcess::HelperProcess(pid_t pid, Descriptor output, Descriptor messages)
    : _pid(pid), _output(std::move(output)), _messages(std::move(messages)) {}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _output(std::move(other._output)),
      _messages(std::move(other._messages)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
    if (this != &other) {
        // The current child is ended first, or overwriting its pid would leave it running and
        // unreaped.
        kill();
        _pid = std::exchange(other._pid, -1);
        _output = std::move(other._output);
        _messages = std::move(other._messages);
    }
    return *this;
}

HelperProcess::~HelperProcess() {
    kill();
}

// Gives -1 when no child is left. Drain the pipes before calling, as a helper blocked on a full
// one never ends.
int HelperProcess::wait() {
    if (_pid < 0) return -1;
    return reap(std::exchange(_pid, -1));
}

// Reaping after the signal leaves no zombie, and clearing the pid keeps a later call from
// signalling a reused number.
void HelperProcess::kill() {
    if (_pid < 0) return;
    ::kill(_pid, SIGKILL);
    reap(std::exchange(_pid, -1));
}

}  // namespace montaro::host
