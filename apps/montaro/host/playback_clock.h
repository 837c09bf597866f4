#pragma once

#include <QAudioSink>
#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>

namespace montaro::host {

// The one time a preview keeps: how much of the mixed sound the audio sink has played, or,
// with no sink, a monotonic clock. Pictures are shown against it, never against a player's own
// idea of time.
class PlaybackClock {
  public:
    // Null: no sound device; the monotonic clock stands in.
    explicit PlaybackClock(QAudioSink* sink) : _sink(sink), _withSink(sink != nullptr) {}

    // Counting begins (the sink has started, or the pictures are ready).
    void start();
    void pause();
    void resume();
    bool running() const { return _started && !_paused; }
    bool started() const { return _started; }

    // Microseconds played since start; never moves backwards.
    std::int64_t playedUs();

  private:
    std::int64_t _measure() const;

    QPointer<QAudioSink> _sink;
    bool _withSink;
    bool _started = false;
    bool _paused = false;
    QElapsedTimer _monotonic;
    std::int64_t _banked = 0;  // monotonic time counted before the last pause
    std::int64_t _latest = 0;
};

}  // namespace montaro::host
