#include "host/playback_clock.h"

#include <algorithm>

namespace montaro::host {

void PlaybackClock::start() {
    _started = true;
    _paused = false;
    _monotonic.start();
}

void PlaybackClock::pause() {
    if (!running()) return;
    _latest = std::max(_latest, _measure());
    _banked = _latest;
    _paused = true;
}

void PlaybackClock::resume() {
    if (!_started || !_paused) return;
    _paused = false;
    _monotonic.restart();
}

std::int64_t PlaybackClock::playedUs() {
    if (running()) _latest = std::max(_latest, _measure());
    return _latest;
}

std::int64_t PlaybackClock::_measure() const {
    if (!_withSink) return _banked + _monotonic.nsecsElapsed() / 1000;
    if (_sink.isNull()) return _latest;
    // What the sink has taken, less what still waits in its buffer to be heard.
    const QAudioFormat format = _sink->format();
    const std::int64_t waiting = std::max<qsizetype>(0, _sink->bufferSize() - _sink->bytesFree());
    return std::max<std::int64_t>(0, _sink->processedUSecs() - format.durationForBytes(waiting));
}

}  // namespace montaro::host
