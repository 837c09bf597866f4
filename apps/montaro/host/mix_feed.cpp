#include "host/mix_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <utility>

#include "host/preview_log.h"
#include "host/timeline_mix.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

extern char** environ;

namespace montaro::host {

namespace {

// How much sound is kept ahead of the sink, and how often the worker looks for a stop.
constexpr qsizetype kAheadBytes = kMixRate * kMixBytesPerFrame;
constexpr int kPollMs = 20;
// What is kept of a failed helper's messages for the log.
constexpr qsizetype kMessagesKept = 16384;
// Where the first source lands in a helper: right after its standard streams.
constexpr int kFirstSourceFd = 3;

std::atomic<int> helpersStarted{0};

// An open descriptor, closed when dropped.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }

    bool valid() const { return _fd >= 0; }
    int get() const { return _fd; }
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
};

// What tells one version of a file from another.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;

    bool operator==(const Identity&) const = default;
};

// A source as the user named it, opened by us: only a regular file is taken.
struct Source {
    QString path;
    Descriptor file;
    Identity identity;
};

Source openSource(const QString& path) {
    Source source{path, {}, {}};
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        // Not blocking: a FIFO in a source's place must not hang the worker.
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    Descriptor file(fd);
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return source;
    source.identity = {st.st_dev, st.st_ino, st.st_size,
                       std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    source.file = std::move(file);
    return source;
}

// What the probe found in each source, for as long as the file stays the same: a play after
// the first, or one that was prepared, runs no probe again.
class ProbeMemo {
  public:
    std::optional<SourceSound> find(const Source& source) {
        std::lock_guard guard(_lock);
        const auto found = _known.find(source.path);
        if (found == _known.end() || !(found->second.first == source.identity)) return {};
        return found->second.second;
    }
    void keep(const Source& source, SourceSound sound) {
        std::lock_guard guard(_lock);
        _known[source.path] = {source.identity, sound};
    }

  private:
    std::mutex _lock;
    std::map<QString, std::pair<Identity, SourceSound>> _known;
};

ProbeMemo& probeMemo() {
    static ProbeMemo memo;
    return memo;
}

struct Child {
    pid_t pid = -1;
    Descriptor output;
    Descriptor messages;  // invalid when they go to /dev/null
};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    reap(pid);
}

// Starts a helper with an argument list: standard input from `input` (or /dev/null), output on
// a pipe, messages on a pipe when `keepMessages`, and each of `sources` as descriptor 3, 4, …
// in order. No other descriptor of ours reaches it.
std::optional<Child> spawnHelper(const QString& program, const QStringList& arguments, int input,
                                 const std::vector<int>& sources, bool keepMessages) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor outputRead(ends[0]);
    Descriptor outputWrite(ends[1]);
    Descriptor messagesRead;
    Descriptor messagesWrite;
    if (keepMessages) {
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
        messagesRead = Descriptor(ends[0]);
        messagesWrite = Descriptor(ends[1]);
    }
    Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) return std::nullopt;
    // Every source is first raised above the numbers the sources get in the child, so that
    // placing one never overwrites another still to be placed.
    const int above = kFirstSourceFd + static_cast<int>(sources.size());
    std::vector<Descriptor> raised;
    std::vector<int> placed;
    for (int fd : sources) {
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
    std::vector<char*> argv;
    for (QByteArray& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : null.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions,
                                              keepMessages ? messagesWrite.get() : null.get(), 2);
    }
    for (std::size_t k = 0; rc == 0 && k < placed.size(); ++k) {
        rc = posix_spawn_file_actions_adddup2(&actions, placed[k],
                                              kFirstSourceFd + static_cast<int>(k));
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, above);
    // Default signal handling and nothing blocked, whatever this worker thread has set.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::nullopt;
    return Child{pid, std::move(outputRead), std::move(messagesRead)};
}

// Reads what is there; false at the end of the stream.
bool readSome(int fd, QByteArray& into) {
    char chunk[65536];
    ssize_t got;
    do {
        got = ::read(fd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got < 0 && errno == EAGAIN;
    into.append(chunk, got);
    return true;
}

// A source read in this process through its descriptor, at offsets of our own (the descriptor
// is handed to the mix helper afterwards). No name is ever given to FFmpeg, and a demuxer that
// asks for another file or address (a playlist, a reference) is refused.
struct SourceReader {
    int fd;
    std::int64_t size;
    std::int64_t at = 0;

    static int read(void* opaque, std::uint8_t* buffer, int length) {
        auto* self = static_cast<SourceReader*>(opaque);
        ssize_t got;
        do {
            got = ::pread(self->fd, buffer, static_cast<std::size_t>(length), self->at);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return AVERROR(EIO);
        if (got == 0) return AVERROR_EOF;
        self->at += got;
        return static_cast<int>(got);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<SourceReader*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return self->size;
            case SEEK_SET:
                self->at = offset;
                break;
            case SEEK_CUR:
                self->at += offset;
                break;
            case SEEK_END:
                self->at = self->size + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        return self->at;
    }
};

int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// What the first sound stream of a source holds, read in this process: a helper start per
// source costs a large part of a second, far too much for a long timeline.
SourceSound probeSound(const Source& source) {
    constexpr int kBuffer = 65536;
    SourceReader reader{source.file.get(), source.identity.size};
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    AVIOContext* io = buffer == nullptr
                          ? nullptr
                          : avio_alloc_context(buffer, kBuffer, 0, &reader, &SourceReader::read,
                                               nullptr, &SourceReader::seek);
    AVFormatContext* format = io == nullptr ? nullptr : avformat_alloc_context();
    const auto release = [&] {
        avformat_close_input(&format);
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
    };
    if (format == nullptr) {
        if (io == nullptr) av_free(buffer);
        release();
        return {};
    }
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = &refuseOtherFiles;
    format->format_whitelist = av_strdup(kSourceFormats);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "max_alloc", "134217728", 0);
    const int opened = avformat_open_input(&format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        format = nullptr;  // freed by the failed open
        release();
        return {};
    }
    const auto channels = [&]() -> std::optional<int> {
        // The first sound stream, the one the mix takes.
        for (unsigned k = 0; k < format->nb_streams; ++k) {
            const AVCodecParameters* stream = format->streams[k]->codecpar;
            if (stream->codec_type == AVMEDIA_TYPE_AUDIO) return stream->ch_layout.nb_channels;
        }
        return std::nullopt;
    };
    // The container's header tells most sources' channels; the others are read a little.
    auto count = channels();
    if (!count || *count <= 0) {
        if (avformat_find_stream_info(format, nullptr) < 0) {
            release();
            return {};
        }
        count = channels();
    }
    release();
    return {true, count.has_value(), count.has_value() && *count == 1};
}

// The sources' sounds: remembered answers for unchanged files, a probe for the others. False
// when asked to stop first.
bool probeAll(const std::vector<Source>& sources, SourceSounds& sounds,
              const std::atomic<bool>& stopping) {
    for (const Source& source : sources) {
        if (stopping) return false;
        if (!source.file.valid()) {
            sounds[source.path] = SourceSound{};
            continue;
        }
        if (const auto known = probeMemo().find(source)) {
            sounds[source.path] = *known;
            continue;
        }
        const SourceSound sound = probeSound(source);
        sounds[source.path] = sound;
        probeMemo().keep(source, sound);
    }
    return true;
}

}  // namespace

MixFeed::MixFeed(QString ffmpeg, Plan plan, std::int64_t position,
                 std::function<void(Event)> notify, QObject* parent)
    : QIODevice(parent),
      _ffmpeg(std::move(ffmpeg)),
      _plan(std::move(plan)),
      _position(position),
      _notify(std::move(notify)) {}

MixFeed::~MixFeed() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _roomLeft.notify_all();
    if (_worker.joinable()) _worker.join();
}

int MixFeed::helperStarts() {
    return helpersStarted;
}

void MixFeed::begin() {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    _worker = std::thread([this] { _work(); });
}

void MixFeed::listen(std::function<void(Event)> notify) {
    _notify = std::move(notify);
    for (Event event : std::exchange(_unheard, {})) _post(event);
}

qint64 MixFeed::bytesAvailable() const {
    std::lock_guard guard(_lock);
    return _buffer.size() + QIODevice::bytesAvailable();
}

bool MixFeed::drained() const {
    std::lock_guard guard(_lock);
    return _finished && _buffer.isEmpty();
}

std::int64_t MixFeed::handedOutUs() const {
    std::lock_guard guard(_lock);
    return _handedOut / kMixBytesPerFrame * 1000000 / kMixRate;
}

qint64 MixFeed::readData(char* data, qint64 maxSize) {
    qsizetype taken = 0;
    {
        std::lock_guard guard(_lock);
        // Whole frames only, so the sink never splits a sample.
        taken = std::min<qsizetype>(_buffer.size(), maxSize);
        taken -= taken % kMixBytesPerFrame;
        std::copy_n(_buffer.constData(), taken, data);
        _buffer.remove(0, taken);
        _handedOut += taken;
    }
    if (taken > 0) _roomLeft.notify_all();
    return taken;
}

void MixFeed::_work() {
    // Opened here, once: the helpers are handed these descriptors, never the paths.
    std::vector<Source> sources;
    for (const QString& path : mixSources(_plan, _position)) sources.push_back(openSource(path));
    SourceSounds sounds;
    if (!probeAll(sources, sounds, _stopping)) return;
    if (mixUnplayable(_plan, _position, sounds)) {
        for (const auto& [path, sound] : sounds) {
            if (!sound.readable)
                qCWarning(previewLog, "timeline sound: cannot read %s", qPrintable(path));
        }
        _post(Event::failed);
        return;
    }
    std::vector<int> files;
    SourceUrls urls;
    for (const Source& source : sources) {
        if (!source.file.valid()) continue;
        urls[source.path] =
            QStringLiteral("file:/dev/fd/%1").arg(kFirstSourceFd + static_cast<int>(files.size()));
        files.push_back(source.file.get());
    }
    auto child =
        spawnHelper(_ffmpeg, mixArguments(_plan, _position, sounds, urls), -1, files, true);
    sources.clear();
    if (!child) {
        _post(Event::failed);
        return;
    }
    ++helpersStarted;
    _post(Event::started);
    QByteArray messages;
    const bool whole = _pump(child->output.get(), child->messages.get(), messages);
    if (!whole) {
        killAndReap(child->pid);
        return;
    }
    const int status = reap(child->pid);
    {
        std::lock_guard guard(_lock);
        _finished = true;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) qCWarning(previewLog, "timeline sound mix failed: %s", messages.constData());
    _post(clean ? Event::ended : Event::failed);
}

bool MixFeed::_pump(int output, int messages, QByteArray& errors) {
    while (!_stopping) {
        pollfd watched[2] = {{output, POLLIN, 0}, {messages, POLLIN, 0}};
        if (::poll(watched, messages >= 0 ? 2 : 1, kPollMs) <= 0) continue;
        // Its messages are few, but a full pipe would stop it.
        if (messages >= 0 && watched[1].revents != 0) {
            if (!readSome(messages, errors)) messages = -1;
            if (errors.size() > kMessagesKept) errors.remove(0, errors.size() - kMessagesKept);
        }
        if (watched[0].revents == 0) continue;
        QByteArray bytes;
        const bool more = readSome(output, bytes);
        _push(bytes);
        if (!more) {
            if (messages >= 0) readSome(messages, errors);
            return !_stopping;
        }
    }
    return false;
}

void MixFeed::_push(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    std::unique_lock guard(_lock);
    _roomLeft.wait(guard, [this] { return _stopping || _buffer.size() < kAheadBytes; });
    if (!_stopping) _buffer.append(bytes);
}

void MixFeed::_post(Event event) {
    QMetaObject::invokeMethod(
        this, [this, event] { _deliver(event); }, Qt::QueuedConnection);
}

void MixFeed::_deliver(Event event) {
    if (_notify) {
        _notify(event);
    } else {
        _unheard.push_back(event);
    }
}

}  // namespace montaro::host
