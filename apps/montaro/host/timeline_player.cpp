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
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/mix_feed.h"
#include "host/picture_thread.h"
#include "host/playback_clock.h"
#include "host/timeline_mix.h"
#include "host/timeline_plan.h"

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;

// How often the player looks at its clock, and how often it reports the position.
constexpr int kTickMs = 10;
constexpr qint64 kReportEveryMs = 100;
// Sound buffered before the sink starts, so that playback does not begin with an underrun.
constexpr int kPrimeMs = 200;
// The sink's own buffer: long enough to ride out a busy moment of the UI thread that feeds it.
constexpr int kSinkBufferMs = 200;
// A picture player this far behind the clock is put back in place.
constexpr std::int64_t kBehindMs = 120;
// How far before a clip's in point a picture may start and still be the clip's first.
constexpr std::int64_t kEarlyFrameUs = 40000;
// No progress for this long while playing: the view has stalled.
constexpr qint64 kStallMs = 3000;

bool hasAudioOutput() {
    return !QMediaDevices::audioOutputs().isEmpty();
}

// One clip's picture, as the UI thread knows it. Its player runs on the picture thread, so
// that the next clip can wait loaded, paused at its in point, with its first frame ready for
// the boundary, without opening the file on the UI thread.
class ClipPlayer : public QObject {
  public:
    ClipPlayer(int clip, QObject* parent) : QObject(parent), clip(clip) {}

    const int clip;
    // Null once retired: what it still sends on the way is ignored.
    PictureSource* source = nullptr;
    // The latest frame decoded while waiting as the next clip.
    QVideoFrame preroll;
    // Where its pictures are: the last seek, then the frames that follow it.
    std::int64_t positionMs = 0;
    std::int64_t seekedTo = 0;
    bool playing = false;
    bool atEnd = false;
    bool loaded = false;
    bool failed = false;

    void seek(std::int64_t ms) {
        source->seek(ms);
        positionMs = seekedTo = ms;
        atEnd = false;
    }
    void run(bool play) {
        if (play == playing) return;
        playing = play;
        if (play) {
            source->play();
        } else {
            source->pause();
        }
    }
};

}  // namespace

class TimelinePlayer : public QObject {
  public:
    TimelinePlayer(Plan plan, QVideoSink* sink, std::weak_ptr<HostPreviewChannel> channel,
                   const QString& helpers, PictureThread& pictures, QObject* parent);
    ~TimelinePlayer() override;

    // A mix begun ahead for this very plan and position, used by start() in place of its own.
    void adoptSound(std::unique_ptr<MixFeed> feed) { _feed = std::move(feed); }
    void start();
    void pause();
    void resume();
    // Stops everything and frees it; nothing is reported afterwards.
    void release();

  private:
    enum class State { idle, playing, paused, ended, failed, released };

    void _startSound(std::int64_t position);
    void _soundEvent(MixFeed::Event event);
    ClipPlayer* _load(int clip);
    void _loaded(ClipPlayer* player);
    void _place(ClipPlayer* player);
    void _retire(ClipPlayer* player);
    void _receive(ClipPlayer* player, const QVideoFrame& frame);
    void _error(ClipPlayer* player);
    void _advanceTo(int clip);
    void _follow();
    void _tick();
    bool _soundDone() const;
    void _watch(std::int64_t now);
    void _finish();
    void _fail();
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
    QString _ffprobe;
    PictureThread& _pictures;
    State _state = State::idle;
    std::int64_t _origin = 0;  // timeline ms where the clock reads 0
    std::unique_ptr<MixFeed> _feed;
    QAudioSink* _sink = nullptr;
    std::unique_ptr<PlaybackClock> _clock;
    bool _soundEnded = false;
    ClipPlayer* _current = nullptr;
    ClipPlayer* _next = nullptr;
    QTimer _ticker;
    QElapsedTimer _sinceReport;
    QElapsedTimer _sinceClock;  // since the clock last moved (or a start-up step was taken)
    QElapsedTimer _sinceFrame;  // since the current clip last gave a picture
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
                               PictureThread& pictures, QObject* parent)
    : QObject(parent),
      _plan(std::move(plan)),
      _starts(_plan.starts()),
      _duration(_plan.duration()),
      _target(sink),
      _channel(std::move(channel)),
      _ffmpeg(helpers + QStringLiteral("/ffmpeg")),
      _ffprobe(helpers + QStringLiteral("/ffprobe")),
      _pictures(pictures) {
    _ticker.setInterval(kTickMs);
    _ticker.setTimerType(Qt::PreciseTimer);
    connect(&_ticker, &QTimer::timeout, this, &TimelinePlayer::_tick);
}

TimelinePlayer::~TimelinePlayer() {
    _stopAll();
}

void TimelinePlayer::start() {
    if (_state != State::idle) return;
    _state = State::playing;
    _origin = std::min(_plan.position, _duration);
    if (_origin >= _duration) {
        _finish();
        return;
    }
    _startSound(_origin);
    _sinceReport.start();
    _sinceClock.start();
    _sinceFrame.start();
    _ticker.start();
    _current = _load(_plan.clipAt(_origin));
}

void TimelinePlayer::_startSound(std::int64_t position) {
    const bool helpers = QFileInfo(_ffmpeg).isExecutable() && QFileInfo(_ffprobe).isExecutable();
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
    _feed = std::make_unique<MixFeed>(_ffmpeg, _ffprobe, _plan, position, notify);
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
    if (_current != nullptr && _current->source != nullptr) _current->run(false);
}

void TimelinePlayer::resume() {
    if (_state != State::paused) return;
    _state = State::playing;
    if (_sink != nullptr) _sink->resume();
    _clock->resume();
    _sinceClock.restart();
    _sinceFrame.restart();
    _ticker.start();
}

void TimelinePlayer::release() {
    _state = State::released;
    _stopAll();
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
    for (ClipPlayer* player : {_current, _next}) {
        if (player != nullptr) _retire(player);
    }
    _current = _next = nullptr;
}

ClipPlayer* TimelinePlayer::_load(int clip) {
    auto* player = new ClipPlayer(clip, this);
    PictureSource* source = _pictures.make(_clip(clip).path);
    player->source = source;
    connect(source, &PictureSource::frame, player,
            [this, player](const QVideoFrame& frame) { _receive(player, frame); });
    connect(source, &PictureSource::loaded, player, [this, player] { _loaded(player); });
    connect(source, &PictureSource::failed, player, [this, player] { _error(player); });
    connect(source, &PictureSource::ended, player, [player] {
        player->atEnd = true;
        player->playing = false;
    });
    _pictures.open(source);
    return player;
}

// Start points are set only once the media is loaded: a player still loading ignores them.
void TimelinePlayer::_loaded(ClipPlayer* player) {
    if (player->source == nullptr || player->loaded || player->failed) return;
    player->loaded = true;
    _sinceClock.restart();
    if (player == _current) {
        _place(player);
    } else {
        player->seek(_clip(player->clip).in);
        player->run(false);
    }
}

// Puts the current clip where the clock is and lets it run while the clock does.
void TimelinePlayer::_place(ClipPlayer* player) {
    if (!player->loaded || _state == State::released) return;
    if (_sink == nullptr && !_clock->started()) {
        // No sound to wait for: the pictures start the clock.
        _clock->start();
    }
    const PlanClip& clip = _clip(player->clip);
    const std::int64_t now = _nowUs() / 1000;
    const std::int64_t wanted =
        clip.in + std::clamp<std::int64_t>(now - _clipStart(player->clip), 0, clip.length() - 1);
    if (std::abs(player->positionMs - wanted) > kTickMs) player->seek(wanted);
    // Pictures move once the sound is heard moving, not when it was merely handed over.
    player->run(_clock->running() && _clock->playedUs() > 0 && _state == State::playing);
    _sinceFrame.restart();
}

void TimelinePlayer::_retire(ClipPlayer* player) {
    if (player->source != nullptr) _pictures.close(player->source);
    player->source = nullptr;
    // Later: this may run inside one of the player's own signals.
    player->deleteLater();
}

void TimelinePlayer::_receive(ClipPlayer* player, const QVideoFrame& frame) {
    if (!frame.isValid() || player->source == nullptr) return;
    const PlanClip& clip = _clip(player->clip);
    // A picture decoded before the player reached its start point is not the clip's.
    if (frame.startTime() < clip.in * 1000 - kEarlyFrameUs) return;
    // One from before the last seek, still on its way, does not say where the player is.
    if (frame.startTime() >= player->seekedTo * 1000 - kEarlyFrameUs) {
        player->positionMs = frame.startTime() / 1000;
    }
    if (player == _next) {
        player->preroll = frame;
        return;
    }
    if (player != _current || (_state != State::playing && _state != State::paused)) return;
    if (frame.startTime() >= clip.out * 1000) return;
    _sinceFrame.restart();
    if (_target) _target->setVideoFrame(frame);
}

void TimelinePlayer::_error(ClipPlayer* player) {
    if (player->source == nullptr) return;
    // A clip loaded ahead fails only once it is reached.
    player->failed = true;
    if (player == _current) _fail();
}

void TimelinePlayer::_advanceTo(int clip) {
    while (_current != nullptr && _current->clip < clip && _state == State::playing) {
        ClipPlayer* ended = _current;
        ClipPlayer* following = _next != nullptr ? _next : _load(ended->clip + 1);
        _next = nullptr;
        _current = following;
        if (following->failed) {
            _retire(ended);
            _fail();
            return;
        }
        // The previous clip's last frame stays up until this one's first replaces it.
        if (following->preroll.isValid()) _receive(following, following->preroll);
        _place(following);
        // Freed after the following clip is told to play: freeing a player waits for its
        // threads, and the picture thread does one thing at a time.
        _retire(ended);
    }
}

// The picture follows the clock: a player that has fallen behind is put back.
void TimelinePlayer::_follow() {
    ClipPlayer* player = _current;
    if (player == nullptr || !player->loaded) return;
    if (!_clock->running()) {
        // Without sound the first loaded picture starts the clock.
        if (_sink == nullptr && !_clock->started()) _place(player);
        return;
    }
    // A clip whose source ran out shows its last picture until the clock leaves it.
    if (player->atEnd) return;
    if (!player->playing) {
        _place(player);
        return;
    }
    const PlanClip& clip = _clip(player->clip);
    const std::int64_t wanted = clip.in + _nowUs() / 1000 - _clipStart(player->clip);
    if (player->positionMs < wanted - kBehindMs && wanted < clip.out) player->seek(wanted);
}

bool TimelinePlayer::_soundDone() const {
    return _soundEnded && _feed->drained() && _sink->state() != QAudio::ActiveState;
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
        _finish();
        return;
    }
    _watch(now);
    if (_state != State::playing) return;
    _advanceTo(_plan.clipAt(now));
    if (_state != State::playing) return;
    _follow();
    // The next clip is opened well before its boundary, never at it.
    const int following = _current != nullptr ? _current->clip + 1 : 0;
    if (_next == nullptr && _current != nullptr && _current->loaded &&
        following < static_cast<int>(_plan.clips.size())) {
        _next = _load(following);
    }
    if (_sinceReport.elapsed() >= kReportEveryMs) {
        _sinceReport.restart();
        _report(now);
    }
}

// A view whose clock stands still, or whose clip gives no pictures, for a while has stalled.
void TimelinePlayer::_watch(std::int64_t now) {
    const std::int64_t clockUs = _nowUs();
    if (clockUs != _lastClockUs) {
        _lastClockUs = clockUs;
        _sinceClock.restart();
    }
    const bool picturesDue = _current != nullptr && _current->loaded && _clock->running();
    if (!picturesDue) _sinceFrame.restart();
    if (_sinceClock.elapsed() >= kStallMs || _sinceFrame.elapsed() >= kStallMs) {
        qWarning("preview stalled at %lld ms", static_cast<long long>(now));
        _fail();
    }
}

std::int64_t TimelinePlayer::_nowUs() {
    return _origin * 1000 + _clock->playedUs();
}

void TimelinePlayer::_finish() {
    _state = State::ended;
    _stopAll();
    _report(_duration);
    _send("ended", nullptr);
}

void TimelinePlayer::_fail() {
    if (_state == State::failed || _state == State::ended || _state == State::released) return;
    _state = State::failed;
    // Silenced at once: nothing plays on until the editor hears of the failure.
    _stopAll();
    _send("failed", nullptr);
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

TimelinePlayerHost::TimelinePlayerHost(QObject* parent, QString helpersFolder)
    : QObject(parent),
      _helpers(helpersFolder.isEmpty() ? bundledHelpers() : std::move(helpersFolder)),
      _pictures(std::make_unique<PictureThread>()) {}

TimelinePlayerHost::~TimelinePlayerHost() {
    while (!_views.empty()) _release(_views.begin()->first);
}

void TimelinePlayerHost::prepare(Json parameters) {
    const auto plan = parameters.is_null() ? std::nullopt : readPlan(parameters);
    _prepareSound(plan);
    // The pictures are readied here as well.
}

int TimelinePlayerHost::soundHelperStarts() {
    return MixFeed::helperStarts();
}

void TimelinePlayerHost::_prepareSound(const std::optional<Plan>& plan) {
    if (plan && _preparedSound != nullptr && sameMix(_preparedSound->plan(), *plan)) return;
    _preparedSound.reset();
    const bool helpers = QFileInfo(_helpers + QStringLiteral("/ffmpeg")).isExecutable() &&
                         QFileInfo(_helpers + QStringLiteral("/ffprobe")).isExecutable();
    if (!plan || !helpers || plan->position >= plan->duration() || !hasAudioOutput()) return;
    _preparedSound =
        std::make_unique<MixFeed>(_helpers + QStringLiteral("/ffmpeg"),
                                  _helpers + QStringLiteral("/ffprobe"), *plan, plan->position);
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
    auto* player = new TimelinePlayer(std::move(*plan), sink, channel, _helpers, *_pictures, this);
    if (sound != nullptr) player->adoptSound(std::move(sound));
    _views.emplace(id, View{player, channel});
    // The view goes with the widget that shows it, as a native view does.
    connect(sink, &QObject::destroyed, player, [this, id] { _release(id); });
    co_return id;
}

int TimelinePlayerHost::pictureSources() const {
    return _pictures->counts().live;
}

int TimelinePlayerHost::playingPictures() const {
    return _pictures->counts().playing;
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
