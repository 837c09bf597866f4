#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/timeline_plan.h"

namespace montaro::host {

// The timeline's mixed sound as a device an audio sink reads from. A worker thread opens and
// probes the sources, runs the helper ffmpeg on them and keeps up to a second of sound ahead;
// reads never wait. It may be begun before anyone listens (a prepared start): what it reports
// meanwhile is kept for the listener set later.
class MixFeed final : public QIODevice {
  public:
    enum class Event { started, ended, failed };

    // `ffmpeg` is the helper's path. `notify` is called on this object's thread.
    MixFeed(QString ffmpeg, Plan plan, std::int64_t position,
            std::function<void(Event)> notify = {}, QObject* parent = nullptr);
    // Ends the helper (killed and reaped) and its thread.
    ~MixFeed() override;

    void begin();
    // Replaces the listener; events reported before any listener was set reach it now (queued).
    void listen(std::function<void(Event)> notify);
    const Plan& plan() const { return _plan; }
    std::int64_t position() const { return _position; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    // The sound has all been handed out.
    bool drained() const;
    // How much sound has been handed out so far, in microseconds.
    std::int64_t handedOutUs() const;

    // Mix helpers started in this process so far (for tests and measurements).
    static int helperStarts();

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    void _work();
    bool _pump(int output, int messages, QByteArray& errors);
    void _post(Event event);
    void _deliver(Event event);
    void _push(const QByteArray& bytes);

    const QString _ffmpeg;
    const Plan _plan;
    const std::int64_t _position;
    std::function<void(Event)> _notify;
    std::vector<Event> _unheard;

    mutable std::mutex _lock;
    std::condition_variable _roomLeft;
    QByteArray _buffer;
    qint64 _handedOut = 0;  // bytes
    bool _finished = false;
    std::atomic<bool> _stopping{false};
    std::thread _worker;
};

}  // namespace montaro::host
