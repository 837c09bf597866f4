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
    // Qt's PulseAudio sink answers the stream's played time here (the server's own timing, its
    // buffers already taken off): measured against a recording of the sink, subtracting what
    // the sink still held made the pictures trail the sound by about that much.
    return std::max<std::int64_t>(0, _sink->processedUSecs());
}

}  // namespace montaro::host
