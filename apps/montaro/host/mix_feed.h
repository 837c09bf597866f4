#pragma once

#include <QIODevice>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/timeline_plan.h"

namespace montaro::host {

struct PlayerProbe;

// The timeline's mixed sound as a device an audio sink reads from. A worker thread opens and
// probes the sources, runs the helper ffmpeg on them and keeps up to a second of sound ahead;
// reads never wait. It may be begun before anyone listens (a prepared start): what it reports
// meanwhile is kept for the listener set later.
class MixFeed final : public QIODevice {
  public:
    enum class Event { started, ended, failed };

    // `ffmpeg` is the helper's path. `notify` is called on this object's thread. `threads`,
    // when given, counts the worker until it has freed everything it held, so that an owner can
    // let the program end only after it; `probe` is a test's.
    MixFeed(QString ffmpeg, Plan plan, std::int64_t position,
            std::function<void(Event)> notify = {},
            std::shared_ptr<std::atomic<int>> threads = nullptr,
            std::shared_ptr<PlayerProbe> probe = nullptr, QObject* parent = nullptr);
    // Never waits: the worker is told to stop, and ends its helper (killed and reaped) and
    // itself on its own, freeing what it holds.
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

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    struct Shared;
    class Worker;

    void _post(Event event);
    void _deliver(Event event);

    const QString _ffmpeg;
    const Plan _plan;
    const std::int64_t _position;
    std::function<void(Event)> _notify;
    std::vector<Event> _unheard;
    std::shared_ptr<std::atomic<int>> _threads;
    std::shared_ptr<PlayerProbe> _probe;
    // What the worker and this feed both hold; the worker may outlive the feed.
    std::shared_ptr<Shared> _shared;
};

}  // namespace montaro::host
