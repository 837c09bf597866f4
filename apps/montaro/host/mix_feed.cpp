#include "host/mix_feed.h"

#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <algorithm>
#include <memory>
#include <vector>

#include "host/timeline_mix.h"

namespace montaro::host {

namespace {

// How much sound is kept ahead of the sink, and how often the worker looks for a stop.
constexpr qsizetype kAheadBytes = kMixRate * kMixBytesPerFrame;
constexpr int kPollMs = 20;

// Runs every probe at once (each helper start costs a noticeable fraction of a second) and
// waits for them all; false when asked to stop first.
bool probeAll(const QString& ffprobe, const QStringList& paths, SourceSounds& sounds,
              const std::atomic<bool>& stopping) {
    std::vector<std::unique_ptr<QProcess>> probes;
    for (const QString& path : paths) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(ffprobe);
        process->setArguments(probeArguments(path));
        process->setStandardInputFile(QProcess::nullDevice());
        process->start();
        probes.push_back(std::move(process));
    }
    for (std::size_t k = 0; k < probes.size(); ++k) {
        QProcess& process = *probes[k];
        while (!process.waitForFinished(kPollMs)) {
            if (stopping || process.state() == QProcess::NotRunning) break;
        }
        if (stopping) return false;
        // (A wait that timed out leaves its mark in error(): only how it ended counts.)
        const bool clean =
            process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit;
        sounds[paths[static_cast<qsizetype>(k)]] =
            readProbe(clean ? process.exitCode() : -1, process.readAllStandardOutput());
    }
    return true;
}

}  // namespace

MixFeed::MixFeed(QString ffmpeg, QString ffprobe, Plan plan, std::int64_t position,
                 std::function<void(Event)> notify, QObject* parent)
    : QIODevice(parent),
      _ffmpeg(std::move(ffmpeg)),
      _ffprobe(std::move(ffprobe)),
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

void MixFeed::begin() {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    _worker = std::thread([this] { _work(); });
}

qint64 MixFeed::bytesAvailable() const {
    std::lock_guard guard(_lock);
    return _buffer.size() + QIODevice::bytesAvailable();
}

bool MixFeed::drained() const {
    std::lock_guard guard(_lock);
    return _finished && _buffer.isEmpty();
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
    }
    if (taken > 0) _roomLeft.notify_all();
    return taken;
}

void MixFeed::_work() {
    SourceSounds sounds;
    if (!probeAll(_ffprobe, mixSources(_plan, _position), sounds, _stopping)) return;
    if (mixUnplayable(_plan, _position, sounds)) {
        _post(Event::failed);
        return;
    }
    QProcess process;
    process.setProgram(_ffmpeg);
    process.setArguments(mixArguments(_plan, _position, sounds));
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(-1)) {
        _post(Event::failed);
        return;
    }
    _post(Event::started);
    const bool whole = _pump(process);
    if (_stopping) {
        process.kill();
        process.waitForFinished(-1);
        return;
    }
    {
        std::lock_guard guard(_lock);
        _finished = true;
    }
    const bool clean =
        whole && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!clean) {
        qWarning("timeline sound mix failed: %s", process.readAllStandardError().constData());
    }
    _post(clean ? Event::ended : Event::failed);
}

bool MixFeed::_pump(QProcess& process) {
    while (!_stopping) {
        if (process.waitForReadyRead(kPollMs) || process.bytesAvailable() > 0) {
            _push(process.readAllStandardOutput());
        } else if (process.state() == QProcess::NotRunning) {
            _push(process.readAllStandardOutput());
            return true;
        }
        // Its messages are few, but a full pipe would stop it.
        process.readAllStandardError();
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
        this, [this, event] { _notify(event); }, Qt::QueuedConnection);
}

}  // namespace montaro::host
