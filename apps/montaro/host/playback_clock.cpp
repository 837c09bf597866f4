#include "host/playback_clock.h"

#include <algorithm>

namespace montaro::host {

namespace {

// A sink's reports have settled once they kept pace with time this long ...
constexpr std::int64_t kSteadyUs = 300 * 1000;
// ... each within this much; or, at the latest, this long after the first report (PulseAudio's
// null sink takes up to two seconds of sound at once).
constexpr std::int64_t kPaceSlackUs = 20 * 1000;
constexpr std::int64_t kSettledAfterUs = 3000 * 1000;
// A clock ahead of the sound runs at this pace (percent) until the sound catches up: a picture
// of a 30 fps source then stays up 42 ms.
constexpr std::int64_t kSlewPercent = 80;

}  // namespace

void PlaybackClock::start() {
    _started = true;
    _paused = false;
    _monotonic.start();
}

void PlaybackClock::pause() {
    if (!running()) return;
    playedUs();
    _banked = _latest;
    _paused = true;
    // The sound goes on from where it stood at the resume: nothing more to settle.
    if (_settling) _settle(_latest - _report);
}

void PlaybackClock::resume() {
    if (!_started || !_paused) return;
    _paused = false;
    _monotonic.restart();
    // The time paused is no time played, and the clock goes on from where it stood: a sink's
    // first report after a pause may have moved on by the block it held.
    _readAtUs = 0;
    _reportAtUs = 0;
    _resumed = true;
}

std::int64_t PlaybackClock::playedUs() {
    if (!running()) return _latest;
    const std::int64_t nowUs = _monotonic.nsecsElapsed() / 1000;
    if (!_withSink) {
        _latest = std::max(_latest, _banked + nowUs);
    } else if (!_sink.isNull()) {
        _latest = std::max(_latest, _fromSink(nowUs));
    }
    _readAtUs = nowUs;
    return _latest;
}

std::int64_t PlaybackClock::_fromSink(std::int64_t nowUs) {
    // Qt's PulseAudio sink answers the stream's played time here (the server's own timing, its
    // buffers already taken off): measured against a recording of the sink, subtracting what
    // the sink still held made the pictures trail the sound by about that much.
    const std::int64_t report = std::max<std::int64_t>(0, _sink->processedUSecs());
    const bool reported = report != _report;
    if (reported) {
        const std::int64_t stoodUs = nowUs - _reportAtUs;
        const bool keptPace = report - _report >= stoodUs - kPaceSlackUs;
        if (!keptPace || _steadySinceUs < 0) _steadySinceUs = nowUs;
        // A report that stood still for less than the clock may run on is a sink reporting in
        // jumps, not a sound that stopped: the clock does not wait for it to catch up.
        if (!keptPace && stoodUs <= kAheadUs && _jumps) {
            _lead = std::max(_lead, _latest - report);
        }
        _report = report;
        _reportAtUs = nowUs;
    }
    // Nothing is played before the sink's first report of sound.
    if (_report == 0) return 0;
    if (_resumed) {
        _resumed = false;
        _lead = _latest - _report;
        return _latest;
    }
    if (_settling) {
        if (_firstReportAtUs < 0) _firstReportAtUs = nowUs;
        const bool settled = (reported && nowUs - _steadySinceUs >= kSteadyUs) ||
                             nowUs - _firstReportAtUs >= kSettledAfterUs;
        if (!settled) return std::max(_latest + nowUs - _readAtUs, _report);
        _settle(_latest - _report - (nowUs - _reportAtUs));
    }
    const std::int64_t sinceReport = nowUs - _reportAtUs;
    const std::int64_t sound = _report + _lead + sinceReport;
    const std::int64_t limit = _report + _lead + kAheadUs;
    const std::int64_t step = nowUs - _readAtUs;
    // Behind the sound: caught up at once. Ahead of it (it stood still a moment, or the clock
    // ran on through a stop): slowed until the sound catches up, rather than held, so that no
    // picture stays up much longer than its time.
    if (_latest + step <= sound) return std::min(sound, limit);
    return std::min(_latest + step * kSlewPercent / 100, limit);
}

// `aheadUs`: how far the clock ran ahead of the sink's reports while they settled. Far ahead:
// the sink reports in jumps. Otherwise the pictures wait for the sound to catch up, a few
// milliseconds.
void PlaybackClock::_settle(std::int64_t aheadUs) {
    _settling = false;
    _jumps = aheadUs > kAheadUs;
    if (_jumps) _lead = aheadUs;
}

}  // namespace montaro::host
