#include "host/mix_feed.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "host/helper_process.h"
#include "host/player_probe.h"
#include "host/preview_log.h"
#include "host/sound_probe.h"
#include "host/source_file.h"
#include "host/timeline_mix.h"

namespace montaro::host {

namespace {

// How much sound is kept ahead of the sink, and how often the worker looks for a stop.
constexpr qsizetype kAheadBytes = kMixRate * kMixBytesPerFrame;
constexpr int kPollMs = 20;
// What is kept of a failed helper's messages for the log.
constexpr qsizetype kMessagesKept = 16384;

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

}  // namespace

struct MixFeed::Shared {
    mutable std::mutex lock;
    std::condition_variable roomLeft;
    QByteArray buffer;
    qint64 handedOut = 0;  // bytes
    bool finished = false;
    std::atomic<bool> stopping{false};
    // Where events go, under `lock`; null once the feed is gone.
    MixFeed* feed = nullptr;
};

// The feed's thread: everything it needs is its own or shared, so it may run on after the feed
// is dropped, until it sees the stop.
class MixFeed::Worker {
  public:
    Worker(std::shared_ptr<Shared> shared, QString ffmpeg, Plan plan, std::int64_t position,
           std::shared_ptr<PlayerProbe> probe)
        : _shared(std::move(shared)),
          _ffmpeg(std::move(ffmpeg)),
          _plan(std::move(plan)),
          _position(position),
          _probe(std::move(probe)) {}

    void run();

  private:
    bool _stopping() const { return _shared->stopping; }
    std::vector<SourceFile> _openSources();
    bool _pump(const HelperProcess& helper, QByteArray& errors);
    void _push(const QByteArray& bytes);
    void _post(Event event);

    std::shared_ptr<Shared> _shared;
    QString _ffmpeg;
    Plan _plan;
    std::int64_t _position;
    std::shared_ptr<PlayerProbe> _probe;
};

// Opened here, once: the helper is handed these descriptors, never the paths.
std::vector<SourceFile> MixFeed::Worker::_openSources() {
    std::vector<SourceFile> sources;
    for (const QString& path : mixSources(_plan, _position)) {
        if (_probe && _probe->beforeOpen) _probe->beforeOpen(path);
        if (_stopping()) return {};
        sources.push_back(openSourceFile(path));
    }
    return sources;
}

void MixFeed::Worker::run() {
    std::vector<SourceFile> sources = _openSources();
    SourceSounds sounds;
    if (_stopping() || !probeSounds(sources, sounds, _shared->stopping)) return;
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
    for (const SourceFile& source : sources) {
        if (!source.valid()) continue;
        urls[source.path] = QStringLiteral("file:/dev/fd/%1")
                                .arg(HelperProcess::kFirstFileFd + static_cast<int>(files.size()));
        files.push_back(source.file.get());
    }
    auto helper =
        HelperProcess::start(_ffmpeg, mixArguments(_plan, _position, sounds, urls), files, true);
    sources.clear();
    if (!helper) {
        _post(Event::failed);
        return;
    }
    if (_probe) ++_probe->soundHelperStarts;
    _post(Event::started);
    QByteArray messages;
    // Stopped: the helper is killed and reaped as it is dropped.
    if (!_pump(*helper, messages)) return;
    const int status = helper->wait();
    {
        std::lock_guard guard(_shared->lock);
        _shared->finished = true;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) qCWarning(previewLog, "timeline sound mix failed: %s", messages.constData());
    _post(clean ? Event::ended : Event::failed);
}

// Moves the helper's sound into the buffer until its output ends (true) or a stop (false).
bool MixFeed::Worker::_pump(const HelperProcess& helper, QByteArray& errors) {
    const int output = helper.output();
    int messages = helper.messages();
    while (!_stopping()) {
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
            return !_stopping();
        }
    }
    return false;
}

void MixFeed::Worker::_push(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    std::unique_lock guard(_shared->lock);
    _shared->roomLeft.wait(
        guard, [this] { return _shared->stopping || _shared->buffer.size() < kAheadBytes; });
    if (!_shared->stopping) _shared->buffer.append(bytes);
}

void MixFeed::Worker::_post(Event event) {
    // Under the lock, so the feed cannot go while the event is posted; one that goes before it
    // is delivered takes the event with it.
    std::lock_guard guard(_shared->lock);
    if (_shared->feed != nullptr) _shared->feed->_post(event);
}

MixFeed::MixFeed(QString ffmpeg, Plan plan, std::int64_t position,
                 std::function<void(Event)> notify, std::shared_ptr<std::atomic<int>> threads,
                 std::shared_ptr<PlayerProbe> probe, QObject* parent)
    : QIODevice(parent),
      _ffmpeg(std::move(ffmpeg)),
      _plan(std::move(plan)),
      _position(position),
      _notify(std::move(notify)),
      _threads(std::move(threads)),
      _probe(std::move(probe)),
      _shared(std::make_shared<Shared>()) {
    _shared->feed = this;
}

MixFeed::~MixFeed() {
    {
        std::lock_guard guard(_shared->lock);
        _shared->stopping = true;
        _shared->feed = nullptr;
    }
    _shared->roomLeft.notify_all();
}

void MixFeed::begin() {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (_threads) ++*_threads;
    if (_probe) ++_probe->mixesLive;
    auto worker = std::make_unique<Worker>(_shared, _ffmpeg, _plan, _position, _probe);
    std::thread([worker = std::move(worker), threads = _threads, probe = _probe]() mutable {
        worker->run();
        // Everything it held is freed before the counts drop.
        worker.reset();
        if (probe) --probe->mixesLive;
        if (threads) --*threads;
    }).detach();
}

void MixFeed::listen(std::function<void(Event)> notify) {
    _notify = std::move(notify);
    for (Event event : std::exchange(_unheard, {})) _post(event);
}

qint64 MixFeed::bytesAvailable() const {
    std::lock_guard guard(_shared->lock);
    return _shared->buffer.size() + QIODevice::bytesAvailable();
}

bool MixFeed::drained() const {
    std::lock_guard guard(_shared->lock);
    return _shared->finished && _shared->buffer.isEmpty();
}

std::int64_t MixFeed::handedOutUs() const {
    std::lock_guard guard(_shared->lock);
    return _shared->handedOut / kMixBytesPerFrame * 1000000 / kMixRate;
}

qint64 MixFeed::readData(char* data, qint64 maxSize) {
    qsizetype taken = 0;
    {
        std::lock_guard guard(_shared->lock);
        QByteArray& buffer = _shared->buffer;
        // Whole frames only, so the sink never splits a sample.
        taken = std::min<qsizetype>(buffer.size(), maxSize);
        taken -= taken % kMixBytesPerFrame;
        std::copy_n(buffer.constData(), taken, data);
        buffer.remove(0, taken);
        _shared->handedOut += taken;
    }
    if (taken > 0) _shared->roomLeft.notify_all();
    return taken;
}

// Queued to this feed's thread: safe from the worker's.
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
