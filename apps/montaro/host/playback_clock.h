#pragma once

#include <QAudioSink>
#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>

namespace montaro::host {

// The one time a preview keeps: the sound the audio sink has played, or, with no sink, a
// monotonic clock. Pictures are shown against it, never against a player's own idea of time.
//
// A sink reports its played time now and then, and some report it in jumps, so the clock moves
// on with the monotonic clock between reports and is set again at each one, never backwards.
// It runs at most kAheadUs past the last report: a sound that really stops (an underrun, a
// suspended sink) stops the clock within that much, and it goes on with the sound.
class PlaybackClock {
  public:
    static constexpr std::int64_t kAheadUs = 100 * 1000;

    // Null: no sound device; the monotonic clock stands in.
    explicit PlaybackClock(QAudioSink* sink) : _sink(sink), _withSink(sink != nullptr) {}

    // Counting begins (the sink has started, or the pictures are ready). With a sink, the clock
    // reads 0 until the sink first reports sound played.
    void start();
    void pause();
    void resume();
    bool running() const { return _started && !_paused; }
    bool started() const { return _started; }

    // Microseconds played since start; never moves backwards.
    std::int64_t playedUs();

  private:
    std::int64_t _fromSink(std::int64_t nowUs);
    void _settle(std::int64_t aheadUs);

    QPointer<QAudioSink> _sink;
    bool _withSink;
    bool _started = false;
    bool _paused = false;
    QElapsedTimer _monotonic;  // restarted at each start and resume
    std::int64_t _banked = 0;  // without a sink: time counted before the last pause
    std::int64_t _latest = 0;
    std::int64_t _readAtUs = 0;  // when the clock was last read
    // The sink's last report, and when (on the monotonic clock) it came.
    std::int64_t _report = 0;
    std::int64_t _reportAtUs = 0;
    // A sink that takes sound in large blocks (PulseAudio's null sink with nobody recording
    // it) lets its reports stand still for up to a block early in a play. Until its reports
    // have kept pace with time for a while, the monotonic clock runs on through that; what it
    // ran ahead of the reports is kept for the rest of the play, so that the pictures never
    // wait for a sound that no one hears.
    bool _settling = true;
    bool _jumps = false;  // the sink reports in jumps: its short stands are no stop
    std::int64_t _firstReportAtUs = -1;
    std::int64_t _steadySinceUs = -1;
    std::int64_t _lead = 0;
    bool _resumed = false;  // the next read goes on from where the pause stood
};

}  // namespace montaro::host
