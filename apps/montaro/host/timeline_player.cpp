#include "host/timeline_player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/clip_decoder.h"
#include "host/mix_feed.h"
#include "host/playback_clock.h"
#include "host/player_probe.h"
#include "host/preview_log.h"
#include "host/timeline_mix.h"
#include "host/timeline_plan.h"
#include "presentation/preview/video_frame_view.h"

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;

// How often the player looks at its clock (and hands over the picture due), and how often it
// reports the position.
constexpr int kTickMs = 4;
constexpr qint64 kReportEveryMs = 100;
// Sound buffered before the sink starts, so that playback does not begin with an underrun.
constexpr int kPrimeMs = 200;
// The sink's own buffer: long enough to ride out a busy moment of the UI thread that feeds it.
constexpr int kSinkBufferMs = 500;
// A decoder whose newest picture is this far behind the clock cannot keep up: it jumps ahead.
constexpr std::int64_t kBehindUs = 120 * 1000;
// The clock standing still this long while playing: the view has stalled.
constexpr qint64 kStallMs = 3000;
// Before the clock first moves: the mix helper opens every source of the timeline first, which
// takes seconds for a long timeline on a busy machine, and is not a stall while it is alive.
constexpr qint64 kStartUpMs = 15000;
// The sound handed to the sink counts as played out this close to its end.
constexpr std::int64_t kPlayedOutSlackUs = 10 * 1000;
// At the end, how long the last pictures may still take to come before "ended" goes anyway.
constexpr qint64 kLastPicturesMs = 500;
// How long a host being destroyed waits for its decoders' threads to let go.
constexpr qint64 kDecodersEndMs = 3000;

bool hasAudioOutput() {
    return !QMediaDevices::audioOutputs().isEmpty();
}

ClipDecoder::Clip decodedClip(const PlanClip& clip) {
    return {clip.path, clip.proxy, clip.in, clip.out};
}

}  // namespace

class TimelinePlayer : public QObject {
  public:
    TimelinePlayer(Plan plan, QVideoSink* sink, std::weak_ptr<HostPreviewChannel> channel,
                   const QString& helpers, std::shared_ptr<std::atomic<int>> workers,
                   std::shared_ptr<PlayerProbe> probe, QObject* parent);
    ~TimelinePlayer() override;

    // A mix begun ahead for this very plan and position, used by start() in place of its own.
    void adoptSound(std::unique_ptr<MixFeed> feed) { _feed = std::move(feed); }
    void start();
    void pause();
    void resume();
    // Stops everything and frees it; nothing is reported afterwards.
    void release();
    std::optional<std::int64_t> clockPosition();

    // The clip and source position a decoder opened now would start from.
    int firstClip() const { return _plan.clipAt(_firstPosition()); }
    const PlanClip& firstClipOfPlan() const { return _clip(firstClip()); }
    std::int64_t firstSourceMs() const {
        return _clip(firstClip()).in + _firstPosition() - _clipStart(firstClip());
    }
    // A decoder readied for the first clip at firstSourceMs().
    void adopt(std::unique_ptr<ClipDecoder> decoder);

  private:
    enum class State { idle, playing, paused, ended, failed, released };

    // One clip's decoder and the clip it decodes.
    struct Pictures {
        std::unique_ptr<ClipDecoder> decoder;
        int clip = -1;
    };

    std::int64_t _firstPosition() const { return std::min(_plan.position, _duration); }
    void _startSound(std::int64_t position);
    void _soundEvent(MixFeed::Event event);
    Pictures _open(int clip, std::int64_t fromMs);
    void _showPictures();
    void _showAt(std::int64_t timelineUs);
    void _showFirst();
    void _advanceTo(int clip);
    void _follow(std::int64_t sourceUs);
    void _openNext();
    void _hand(const QVideoFrame& frame);
    bool _lastPicturesShown();
    std::int64_t _sourceUs(int clip, std::int64_t timelineUs) const;
    bool _soundDone();
    void _tick();
    void _watch(std::int64_t now);
    void _finish();
    void _fail(std::optional<int> clip = std::nullopt);
    void _stopAll();
    std::int64_t _clipStart(int clip) const { return _starts[static_cast<std::size_t>(clip)]; }
    const PlanClip& _clip(int clip) const { return _plan.clips[static_cast<std::size_t>(clip)]; }
    std::int64_t _nowUs();
    void _report(std::int64_t position);
    void _send(const char* method, Json argument);

    Plan _plan;
    std::vector<std::int64_t> _starts;
    std::int64_t _duration = 0;
    QPointer<QVideoSink> _target;
    std::weak_ptr<HostPreviewChannel> _channel;
    QString _ffmpeg;
    std::shared_ptr<std::atomic<int>> _workers;
    std::shared_ptr<PlayerProbe> _probe;
    State _state = State::idle;
    std::int64_t _origin = 0;  // timeline ms where the clock reads 0
    std::unique_ptr<MixFeed> _feed;
    QAudioSink* _sink = nullptr;
    std::unique_ptr<PlaybackClock> _clock;
    bool _soundEnded = false;
    Pictures _current;
    Pictures _next;
    std::unique_ptr<ClipDecoder> _adopted;
    QVideoFrame _shown;
    QSize _shownSize;
    bool _currentReady = false;
    QTimer _ticker;
    QElapsedTimer _sinceReport;
    QElapsedTimer _sinceClock;    // since the clock last moved (or a start-up step was taken)
    QElapsedTimer _sinceEnd;      // since the clock reached the end
    QElapsedTimer _sinceDrained;  // since the sink went idle with all the sound handed out
    std::int64_t _lastClockUs = -1;
    std::int64_t _reported = -1;
};

// The editor's end of one view's channel.
class HostPreviewChannel final : public PreviewChannel {
  public:
    HostPreviewChannel(TimelinePlayerHost* host, int viewId) : _host(host), _viewId(viewId) {}

    QCoro::Task<void> invoke(QString method) override {
        if (method == QLatin1String("stop")) {
            if (_host) _host->_release(_viewId);
            co_return;
        }
        const bool known = method == QLatin1String("start") || method == QLatin1String("pause") ||
                           method == QLatin1String("resume");
        if (!known) throw ChannelNotImplemented(method);
        TimelinePlayer* player = _host ? _host->_player(_viewId) : nullptr;
        if (player == nullptr) {
            throw ChannelPlatformFailure(QStringLiteral("view-released"),
                                         QStringLiteral("The preview view is gone."));
        }
        if (method == QLatin1String("start")) {
            player->start();
        } else if (method == QLatin1String("pause")) {
            player->pause();
        } else {
            player->resume();
        }
        co_return;
    }

    void setHandler(std::function<void(QString, Json)> handler) override {
        _handler = std::move(handler);
    }

    std::optional<std::int64_t> clockPosition() const override {
        TimelinePlayer* player = _host ? _host->_player(_viewId) : nullptr;
        return player == nullptr ? std::nullopt : player->clockPosition();
    }

    void deliver(const QString& method, const Json& argument) const {
        // A copy: the handler may replace or remove itself while it runs.
        const auto handler = _handler;
        if (handler) handler(method, argument);
    }

  private:
    QPointer<TimelinePlayerHost> _host;
    int _viewId;
    std::function<void(QString, Json)> _handler;
};

TimelinePlayer::TimelinePlayer(Plan plan, QVideoSink* sink,
                               std::weak_ptr<HostPreviewChannel> channel, const QString& helpers,
                               std::shared_ptr<std::atomic<int>> workers,
                               std::shared_ptr<PlayerProbe> probe, QObject* parent)
    : QObject(parent),
      _plan(std::move(plan)),
      _starts(_plan.starts()),
      _duration(_plan.duration()),
      _target(sink),
      _channel(std::move(channel)),
      _ffmpeg(helpers + QStringLiteral("/ffmpeg")),
      _workers(std::move(workers)),
      _probe(std::move(probe)) {
    _ticker.setInterval(kTickMs);
    _ticker.setTimerType(Qt::PreciseTimer);
    connect(&_ticker, &QTimer::timeout, this, &TimelinePlayer::_tick);
}

TimelinePlayer::~TimelinePlayer() {
    _stopAll();
}

void TimelinePlayer::adopt(std::unique_ptr<ClipDecoder> decoder) {
    if (_state == State::idle) _adopted = std::move(decoder);
}

void TimelinePlayer::start() {
    if (_state != State::idle) return;
    _state = State::playing;
    _origin = _firstPosition();
    if (_origin >= _duration) {
        _finish();
        return;
    }
    _startSound(_origin);
    _sinceReport.start();
    _sinceClock.start();
    _ticker.start();
    if (_adopted) {
        _current = {std::move(_adopted), firstClip()};
    } else {
        _current = _open(firstClip(), firstSourceMs());
    }
    _current.decoder->setPlaying(true);
    // The start position's own picture goes up as soon as it is decoded.
    _showPictures();
}

void TimelinePlayer::_startSound(std::int64_t position) {
    const bool helpers = QFileInfo(_ffmpeg).isExecutable();
    if (!helpers || !hasAudioOutput()) {
        _feed.reset();
        _clock = std::make_unique<PlaybackClock>(nullptr);
        return;
    }
    QAudioFormat format;
    format.setSampleRate(kMixRate);
    format.setChannelCount(kMixChannels);
    format.setSampleFormat(QAudioFormat::Int16);
    _sink = new QAudioSink(QMediaDevices::defaultAudioOutput(), format, this);
    _sink->setBufferSize(format.bytesForDuration(kSinkBufferMs * 1000));
    _clock = std::make_unique<PlaybackClock>(_sink);
    const auto notify = [this](MixFeed::Event event) { _soundEvent(event); };
    if (_feed != nullptr && _feed->position() == position) {
        // Begun ahead: its first second is buffered already.
        _feed->listen(notify);
        return;
    }
    _feed = std::make_unique<MixFeed>(_ffmpeg, _plan, position, notify, _workers, _probe);
    _feed->begin();
}

void TimelinePlayer::_soundEvent(MixFeed::Event event) {
    if (_state != State::playing && _state != State::paused) return;
    _sinceClock.restart();
    if (event == MixFeed::Event::failed) {
        _fail();
    } else if (event == MixFeed::Event::ended) {
        _soundEnded = true;
    }
}

void TimelinePlayer::pause() {
    if (_state != State::playing) return;
    _state = State::paused;
    _ticker.stop();
    _clock->pause();
    if (_sink != nullptr) _sink->suspend();
    if (_current.decoder) _current.decoder->setPlaying(false);
}

void TimelinePlayer::resume() {
    if (_state != State::paused) return;
    _state = State::playing;
    if (_sink != nullptr) _sink->resume();
    _clock->resume();
    _sinceClock.restart();
    if (_current.decoder) _current.decoder->setPlaying(true);
    _ticker.start();
}

void TimelinePlayer::release() {
    _state = State::released;
    _stopAll();
}

std::optional<std::int64_t> TimelinePlayer::clockPosition() {
    if (_state != State::playing && _state != State::paused) return std::nullopt;
    if (!_clock || !_clock->started()) return std::nullopt;
    return std::min(_nowUs() / 1000, _duration);
}

void TimelinePlayer::_stopAll() {
    _ticker.stop();
    // The sink reads from the feed: it goes first.
    if (_sink != nullptr) {
        _sink->stop();
        delete _sink;
        _sink = nullptr;
    }
    _feed.reset();
    // Dropping a decoder never waits for its thread.
    _current = {};
    _next = {};
    _adopted.reset();
}

TimelinePlayer::Pictures TimelinePlayer::_open(int clip, std::int64_t fromMs) {
    return {std::make_unique<ClipDecoder>(decodedClip(_clip(clip)), fromMs, _shownSize, _workers,
                                          _probe),
            clip};
}

// The source time of `clip` at timeline time `timelineUs`, inside the clip.
std::int64_t TimelinePlayer::_sourceUs(int clip, std::int64_t timelineUs) const {
    const PlanClip& c = _clip(clip);
    return std::clamp<std::int64_t>(c.in * 1000 + timelineUs - _clipStart(clip) * 1000, c.in * 1000,
                                    c.out * 1000 - 1);
}

void TimelinePlayer::_hand(const QVideoFrame& frame) {
    if (frame == _shown) return;
    _shown = frame;
    if (_target) _target->setVideoFrame(frame);
}

// Keeps the decoders at the view's size and hands over the picture due at the clock.
void TimelinePlayer::_showPictures() {
    if (!_current.decoder || _state != State::playing) return;
    const QSize shown = shownPictureSize(_target);
    if (shown != _shownSize) {
        _shownSize = shown;
        for (Pictures* pictures : {&_current, &_next}) {
            if (pictures->decoder) pictures->decoder->setShownSize(shown);
        }
    }
    // With sound, the first picture goes up with the first sound played, not before: otherwise
    // it stays up for the sink's start on top of its own time.
    if (!_clock->started() || (_sink != nullptr && _clock->playedUs() == 0)) {
        _showFirst();
        return;
    }
    _showAt(std::min(_nowUs(), _duration * 1000));
}

// Hands over the picture due at `nowUs`, puts a late decoder back in place and opens the next
// clip's decoder ahead of its boundary.
void TimelinePlayer::_showAt(std::int64_t nowUs) {
    _advanceTo(_plan.clipAt(std::min(nowUs / 1000, _duration - 1)));
    if (_state != State::playing) return;
    if (_current.decoder->status() == ClipDecoder::Status::failed) {
        _fail(_current.clip);
        return;
    }
    const std::int64_t sourceUs = _sourceUs(_current.clip, nowUs);
    if (const auto picture = _current.decoder->pictureAt(sourceUs)) _hand(picture->frame);
    _follow(sourceUs);
    _openNext();
}

// Before the clock runs: without sound, the start position's picture goes up and the clock
// starts once it is there.
void TimelinePlayer::_showFirst() {
    const ClipDecoder::Status status = _current.decoder->status();
    if (status == ClipDecoder::Status::failed) {
        _fail(_current.clip);
        return;
    }
    if (status == ClipDecoder::Status::ready && !_currentReady) {
        // A start-up step: the watchdog counts from here.
        _currentReady = true;
        _sinceClock.restart();
    }
    if (_sink != nullptr) return;
    const auto picture = _current.decoder->firstPicture();
    if (!picture) return;
    _hand(picture->frame);
    _clock->start();
}

void TimelinePlayer::_advanceTo(int clip) {
    while (_current.clip < clip && _state == State::playing) {
        const int following = _current.clip + 1;
        Pictures next = _next.clip == following && _next.decoder
                            ? std::move(_next)
                            : _open(following, _clip(following).in);
        _next = {};
        // The previous clip's last picture stays up until this one's first is due.
        _current = std::move(next);
        _current.decoder->setPlaying(true);
    }
}

// A decoder fallen behind the clock jumps ahead rather than showing late pictures.
void TimelinePlayer::_follow(std::int64_t sourceUs) {
    if (_current.decoder->lagUs(sourceUs) > kBehindUs) _current.decoder->skipTo(sourceUs);
}

// The next clip is opened and readied at its in point well before its boundary, never at it.
void TimelinePlayer::_openNext() {
    const int following = _current.clip + 1;
    if (_next.decoder || following >= static_cast<int>(_plan.clips.size())) return;
    if (!_current.decoder->firstPicture()) return;
    _next = _open(following, _clip(following).in);
}

// At the end: the last clip's last pictures are handed over before "ended" goes.
bool TimelinePlayer::_lastPicturesShown() {
    if (!_sinceEnd.isValid()) _sinceEnd.start();
    // The sound may run out a moment before the clock reaches the end: the end's picture is due.
    if (_current.decoder) _showAt(_duration * 1000);
    if (_state != State::playing) return true;
    if (_sinceEnd.elapsed() >= kLastPicturesMs) return true;
    return _current.clip == static_cast<int>(_plan.clips.size()) - 1 &&
           _current.decoder->holds(_sourceUs(_current.clip, _duration * 1000));
}

// The sink goes idle as soon as the feed has nothing more to give, with its buffer still to
// play: the sound is done once the clock has played what was handed out (or stands still there).
bool TimelinePlayer::_soundDone() {
    if (!_soundEnded || !_feed->drained() || _sink->state() == QAudio::ActiveState) {
        _sinceDrained.invalidate();
        return false;
    }
    if (!_sinceDrained.isValid()) _sinceDrained.start();
    return _clock->playedUs() + kPlayedOutSlackUs >= _feed->handedOutUs() ||
           _sinceDrained.elapsed() >= kSinkBufferMs + kLastPicturesMs;
}

void TimelinePlayer::_tick() {
    if (_state != State::playing) return;
    if (_sink != nullptr && _sink->state() == QAudio::StoppedState && !_clock->started() &&
        (_feed->bytesAvailable() >= _sink->format().bytesForDuration(kPrimeMs * 1000) ||
         _soundEnded)) {
        _sink->start(_feed.get());
        _clock->start();
    }
    const std::int64_t now = _nowUs() / 1000;
    if (now >= _duration || (_sink != nullptr && _soundDone())) {
        if (_lastPicturesShown()) _finish();
        return;
    }
    _watch(now);
    if (_state != State::playing) return;
    _showPictures();
    if (_state != State::playing) return;
    if (_sinceReport.elapsed() >= kReportEveryMs) {
        _sinceReport.restart();
        _report(now);
    }
}

// A view whose clock stands still for a while has stalled. Pictures that stop coming while the
// clock runs are not a stall: a frozen or ended picture is held.
void TimelinePlayer::_watch(std::int64_t now) {
    const std::int64_t clockUs = _nowUs();
    if (clockUs != _lastClockUs) {
        _lastClockUs = clockUs;
        _sinceClock.restart();
    }
    if (_sinceClock.elapsed() >= (_clock->started() ? kStallMs : kStartUpMs)) {
        qCWarning(previewLog, "preview stalled at %lld ms", static_cast<long long>(now));
        _fail();
    }
}

std::int64_t TimelinePlayer::_nowUs() {
    return _origin * 1000 + _clock->playedUs();
}

void TimelinePlayer::_finish() {
    // A failure on the way to the end (the last clip unreadable) has said all there is to say.
    if (_state != State::playing) return;
    _state = State::ended;
    _stopAll();
    _report(_duration);
    _send("ended", nullptr);
}

void TimelinePlayer::_fail(std::optional<int> clip) {
    if (_state == State::failed || _state == State::ended || _state == State::released) return;
    _state = State::failed;
    // Silenced at once: nothing plays on until the editor hears of the failure.
    _stopAll();
    _send("failed", clip ? Json(*clip) : Json(nullptr));
}

void TimelinePlayer::_report(std::int64_t position) {
    if (position == _reported) return;
    _reported = position;
    _send("position", position);
}

void TimelinePlayer::_send(const char* method, Json argument) {
    // Queued, as a channel message would be: the handler may stop this very player.
    QMetaObject::invokeMethod(
        this,
        [channel = _channel, method = QString::fromLatin1(method), argument = std::move(argument)] {
            if (const auto target = channel.lock()) target->deliver(method, argument);
        },
        Qt::QueuedConnection);
}

namespace {

QString bundledHelpers() {
    QDir bundle(QCoreApplication::applicationDirPath());
    bundle.cdUp();
    return bundle.absoluteFilePath(QStringLiteral("Helpers"));
}

}  // namespace

TimelinePlayerHost::TimelinePlayerHost(QObject* parent, QString helpersFolder,
                                       std::shared_ptr<PlayerProbe> probe)
    : QObject(parent),
      _helpers(helpersFolder.isEmpty() ? bundledHelpers() : std::move(helpersFolder)),
      _probe(std::move(probe)),
      _workers(std::make_shared<std::atomic<int>>(0)) {}

TimelinePlayerHost::~TimelinePlayerHost() {
    while (!_views.empty()) _release(_views.begin()->first);
    _prepared.reset();
    _preparedSound.reset();
    // The decoders' and mixes' threads free their files, codecs and helpers on their own; the
    // program does not end under them.
    QElapsedTimer waited;
    waited.start();
    while (*_workers > 0 && waited.elapsed() < kDecodersEndMs) QThread::msleep(2);
}

void TimelinePlayerHost::prepare(Json parameters) {
    const auto plan = parameters.is_null() ? std::nullopt : readPlan(parameters);
    _prepareSound(plan);
    _preparePictures(plan);
}

void TimelinePlayerHost::_prepareSound(const std::optional<Plan>& plan) {
    if (plan && _preparedSound != nullptr && sameMix(_preparedSound->plan(), *plan)) return;
    _preparedSound.reset();
    const bool helpers = QFileInfo(_helpers + QStringLiteral("/ffmpeg")).isExecutable();
    if (!plan || !helpers || plan->position >= plan->duration() || !hasAudioOutput()) return;
    _preparedSound = std::make_unique<MixFeed>(_helpers + QStringLiteral("/ffmpeg"), *plan,
                                               plan->position, nullptr, _workers, _probe);
    _preparedSound->begin();
}

std::unique_ptr<MixFeed> TimelinePlayerHost::_takePreparedSound(const Plan& plan) {
    auto sound = std::move(_preparedSound);
    if (sound != nullptr && !sameMix(sound->plan(), plan)) sound.reset();
    return sound;
}

QCoro::Task<int> TimelinePlayerHost::createView(Json parameters, QVideoSink* sink) {
    auto plan = readPlan(parameters);
    if (!plan || sink == nullptr) {
        throw ChannelPlatformFailure(QStringLiteral("invalid-parameters"),
                                     QStringLiteral("The preview names no playable clip."));
    }
    auto sound = _takePreparedSound(*plan);
    const int id = _nextId++;
    auto channel = std::make_shared<HostPreviewChannel>(this, id);
    auto* player =
        new TimelinePlayer(std::move(*plan), sink, channel, _helpers, _workers, _probe, this);
    _adoptPictures(*player);
    if (sound != nullptr) player->adoptSound(std::move(sound));
    _shownSize = shownPictureSize(sink);
    _views.emplace(id, View{player, channel});
    // The view goes with the widget that shows it, as a native view does.
    connect(sink, &QObject::destroyed, player, [this, id] { _release(id); });
    co_return id;
}

// The first clip's decoder, opened and waiting at the play position with its first picture
// decoded.
void TimelinePlayerHost::_preparePictures(const std::optional<Plan>& plan) {
    _prepared.reset();
    if (!plan || plan->position >= plan->duration()) return;
    const int clip = plan->clipAt(plan->position);
    const PlanClip& c = plan->clips[static_cast<std::size_t>(clip)];
    const std::int64_t from =
        c.in + plan->position - plan->starts()[static_cast<std::size_t>(clip)];
    _prepared = std::make_unique<ClipDecoder>(ClipDecoder::Clip{c.path, c.proxy, c.in, c.out}, from,
                                              _shownSize, _workers, _probe);
}

// The prepared decoder goes to the view when it is the one the view starts with; otherwise it
// is freed: a play does not keep a decoder it will never use.
void TimelinePlayerHost::_adoptPictures(TimelinePlayer& player) {
    if (!_prepared) return;
    const ClipDecoder::Clip& ready = _prepared->clip();
    const ClipDecoder::Clip wanted = decodedClip(player.firstClipOfPlan());
    if (ready.path == wanted.path && ready.proxy == wanted.proxy && ready.inMs == wanted.inMs &&
        ready.outMs == wanted.outMs && _prepared->fromMs() == player.firstSourceMs()) {
        player.adopt(std::move(_prepared));
    }
    _prepared.reset();
}

std::shared_ptr<PreviewChannel> TimelinePlayerHost::channel(int viewId) {
    const auto found = _views.find(viewId);
    if (found != _views.end()) return found->second.channel;
    return std::make_shared<HostPreviewChannel>(nullptr, viewId);
}

TimelinePlayer* TimelinePlayerHost::_player(int viewId) const {
    const auto found = _views.find(viewId);
    return found == _views.end() ? nullptr : found->second.player;
}

void TimelinePlayerHost::_release(int viewId) {
    const auto found = _views.find(viewId);
    if (found == _views.end()) return;
    TimelinePlayer* player = found->second.player;
    _views.erase(found);
    player->release();
    player->deleteLater();
}

}  // namespace montaro::host
