#include "host/timeline_player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace montaro::host {

namespace {

using Json = nlohmann::ordered_json;

// How often the player looks at its clocks, and how often it reports the position.
constexpr int kTickMs = 20;
constexpr qint64 kReportEveryMs = 100;

struct PlanClip {
    QString path;
    std::int64_t in = 0;
    std::int64_t out = 0;
    bool muted = false;
    std::optional<double> detachedVolume;
    std::optional<QString> audioPath;
    double audioVolume = 0;
    std::int64_t audioOffset = 0;
};

struct PlanTrack {
    QString path;
    double volume = 0;
    bool loop = false;
    std::int64_t start = 0;
    std::int64_t sourceStart = 0;
    std::optional<std::int64_t> sourceDuration;
};

struct Plan {
    std::int64_t position = 0;
    std::vector<PlanClip> clips;
    std::vector<PlanTrack> tracks;
};

std::optional<std::int64_t> integerAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<double> realAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_number()) return std::nullopt;
    return std::clamp(found->get<double>(), 0.0, 1.0e6);
}

std::optional<QString> pathAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

bool flagAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found != map.end() && found->is_boolean() && found->get<bool>();
}

std::optional<PlanClip> readClip(const Json& map) {
    if (!map.is_object()) return std::nullopt;
    const auto path = pathAt(map, "path");
    const auto in = integerAt(map, "in");
    const auto out = integerAt(map, "out");
    if (!path || !in || !out || *in < 0 || *out <= *in) return std::nullopt;
    PlanClip clip{*path, *in, *out, flagAt(map, "muted"), realAt(map, "detachedVolume"), {}, 0, 0};
    if (const auto audio = pathAt(map, "audioPath")) {
        clip.audioPath = audio;
        clip.audioVolume = realAt(map, "audioVolume").value_or(1.0);
        clip.audioOffset = std::max<std::int64_t>(0, integerAt(map, "audioOffset").value_or(0));
    }
    return clip;
}

std::optional<PlanTrack> readTrack(const Json& map) {
    if (!map.is_object()) return std::nullopt;
    const auto path = pathAt(map, "path");
    if (!path) return std::nullopt;
    PlanTrack track{*path,
                    realAt(map, "volume").value_or(1.0),
                    flagAt(map, "loop"),
                    std::max<std::int64_t>(0, integerAt(map, "start").value_or(0)),
                    std::max<std::int64_t>(0, integerAt(map, "sourceStart").value_or(0)),
                    integerAt(map, "sourceDuration")};
    if (track.sourceDuration && *track.sourceDuration <= 0) return std::nullopt;
    return track;
}

// None when the parameters name no playable clip; tracks that cannot be read are left out.
std::optional<Plan> readPlan(const Json& parameters) {
    if (!parameters.is_object()) return std::nullopt;
    Plan plan;
    plan.position = std::max<std::int64_t>(0, integerAt(parameters, "position").value_or(0));
    const auto clips = parameters.find("clips");
    if (clips == parameters.end() || !clips->is_array() || clips->empty()) return std::nullopt;
    for (const Json& item : *clips) {
        auto clip = readClip(item);
        if (!clip) return std::nullopt;
        plan.clips.push_back(std::move(*clip));
    }
    const auto tracks = parameters.find("audioTracks");
    if (tracks != parameters.end() && tracks->is_array()) {
        for (const Json& item : *tracks) {
            if (auto track = readTrack(item)) plan.tracks.push_back(std::move(*track));
        }
    }
    return plan;
}

bool hasAudioOutput() {
    return !QMediaDevices::audioOutputs().isEmpty();
}

// A player for sound or picture with an audio output attached when the machine has one
// (attaching one without a device crashes the backend) and the level is above 0. Its source is
// set by the caller once its signals are connected: a missing file fails at once.
QMediaPlayer* makePlayer(QObject* owner, double volume, bool withAudio) {
    auto* player = new QMediaPlayer(owner);
    if (withAudio && volume > 0) {
        auto* output = new QAudioOutput(QMediaDevices::defaultAudioOutput(), player);
        output->setVolume(static_cast<float>(volume));
        player->setAudioOutput(output);
    }
    return player;
}

// One clip's players: its picture (and own sound) and its attached audio. The picture goes
// to a sink of its own, so that the next clip can wait loaded, paused at its in point, and take
// over the view's sink at the boundary with its first frame ready.
class ClipPlayer : public QObject {
  public:
    ClipPlayer(int clip, QObject* parent) : QObject(parent), clip(clip) {}

    void play() {
        video->play();
        if (audio != nullptr) audio->play();
    }
    void pause() {
        video->pause();
        if (audio != nullptr) audio->pause();
    }

    const int clip;
    QMediaPlayer* video = nullptr;
    QVideoSink* sink = nullptr;
    QMediaPlayer* audio = nullptr;
    // The latest frame decoded while waiting as the next clip.
    QVideoFrame preroll;
    bool failed = false;
};

// An audio track: waits for its start on the timeline, then plays its source range (looping
// it when asked) until the range ends or the timeline does.
struct TrackPlayer {
    const PlanTrack* track;
    QMediaPlayer* player;
    bool started = false;
    bool done = false;
};

}  // namespace

class TimelinePlayer : public QObject {
  public:
    TimelinePlayer(Plan plan, QVideoSink* sink, std::weak_ptr<HostPreviewChannel> channel,
                   QObject* parent);

    void start();
    void pause();
    void resume();
    // Stops every player and frees them; nothing is reported afterwards.
    void release();

  private:
    enum class State { idle, playing, paused, ended, failed, released };

    ClipPlayer* _load(int clip, std::int64_t offset);
    void _makeCurrent(ClipPlayer* player);
    void _retire(ClipPlayer* player);
    void _receive(ClipPlayer* player, const QVideoFrame& frame);
    void _status(ClipPlayer* player, QMediaPlayer::MediaStatus status);
    void _error(ClipPlayer* player);
    void _advance();
    void _tick();
    void _startTracks(std::int64_t position);
    void _placeLoop(TrackPlayer& track, std::int64_t into);
    void _trackEnded(TrackPlayer& track);
    void _eachActive(bool play);
    void _finish();
    void _fail();
    std::int64_t _clipStart(int clip) const { return _starts[static_cast<std::size_t>(clip)]; }
    const PlanClip& _clip(int clip) const { return _plan.clips[static_cast<std::size_t>(clip)]; }
    std::int64_t _currentTime();
    void _report(std::int64_t position);
    void _send(const char* method, Json argument);

    Plan _plan;
    std::vector<std::int64_t> _starts;
    std::int64_t _duration = 0;
    QPointer<QVideoSink> _target;
    std::weak_ptr<HostPreviewChannel> _channel;
    bool _withAudio;
    State _state = State::idle;
    ClipPlayer* _current = nullptr;
    ClipPlayer* _next = nullptr;
    std::vector<TrackPlayer> _tracks;
    QTimer _ticker;
    QElapsedTimer _sinceReport;
    std::int64_t _time = 0;  // timeline ms shown, never moving backwards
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
                               std::weak_ptr<HostPreviewChannel> channel, QObject* parent)
    : QObject(parent),
      _plan(std::move(plan)),
      _target(sink),
      _channel(std::move(channel)),
      _withAudio(hasAudioOutput()) {
    for (const PlanClip& clip : _plan.clips) {
        _starts.push_back(_duration);
        _duration += clip.out - clip.in;
    }
    _ticker.setInterval(kTickMs);
    connect(&_ticker, &QTimer::timeout, this, &TimelinePlayer::_tick);
}

void TimelinePlayer::start() {
    if (_state != State::idle) return;
    _state = State::playing;
    const std::int64_t position = std::min(_plan.position, _duration);
    _time = position;
    if (position >= _duration) {
        _finish();
        return;
    }
    int clip = 0;
    while (_clipStart(clip) + _clip(clip).out - _clip(clip).in <= position) ++clip;
    _startTracks(position);
    _ticker.start();
    _sinceReport.start();
    _makeCurrent(_load(clip, position - _clipStart(clip)));
}

void TimelinePlayer::pause() {
    if (_state != State::playing) return;
    _state = State::paused;
    _ticker.stop();
    _eachActive(false);
}

void TimelinePlayer::resume() {
    if (_state != State::paused) return;
    _state = State::playing;
    _eachActive(true);
    _ticker.start();
}

void TimelinePlayer::release() {
    _state = State::released;
    _ticker.stop();
    for (ClipPlayer* player : {_current, _next}) {
        if (player != nullptr) _retire(player);
    }
    _current = _next = nullptr;
    for (TrackPlayer& track : _tracks) {
        track.player->stop();
        track.player->deleteLater();
    }
    _tracks.clear();
}

ClipPlayer* TimelinePlayer::_load(int clip, std::int64_t offset) {
    const PlanClip& plan = _clip(clip);
    auto* player = new ClipPlayer(clip, this);
    // Made before its sink, so that it goes first when the clip is freed.
    player->video =
        makePlayer(player, plan.detachedVolume.value_or(plan.muted ? 0.0 : 1.0), _withAudio);
    player->sink = new QVideoSink(player);
    player->video->setVideoSink(player->sink);
    connect(player->sink, &QVideoSink::videoFrameChanged, player,
            [this, player](const QVideoFrame& frame) { _receive(player, frame); });
    connect(player->video, &QMediaPlayer::mediaStatusChanged, player,
            [this, player](QMediaPlayer::MediaStatus status) { _status(player, status); });
    connect(player->video, &QMediaPlayer::errorOccurred, player,
            [this, player] { _error(player); });
    player->video->setSource(QUrl::fromLocalFile(plan.path));
    player->video->setPosition(plan.in + offset);
    // Attached audio without an output to play it on is left alone.
    if (plan.audioPath && _withAudio && plan.audioVolume > 0) {
        player->audio = makePlayer(player, plan.audioVolume, true);
        connect(player->audio, &QMediaPlayer::errorOccurred, player,
                [this, player] { _error(player); });
        connect(player->audio, &QMediaPlayer::mediaStatusChanged, player,
                [this, player](QMediaPlayer::MediaStatus status) {
                    if (status == QMediaPlayer::InvalidMedia) _error(player);
                });
        player->audio->setSource(QUrl::fromLocalFile(*plan.audioPath));
        player->audio->setPosition(plan.audioOffset + offset);
    }
    return player;
}

void TimelinePlayer::_makeCurrent(ClipPlayer* player) {
    _current = player;
    if (player->failed) {
        _fail();
        return;
    }
    // The previous clip's last frame stays up until this one's first frame replaces it.
    if (player->preroll.isValid()) _receive(player, player->preroll);
    player->play();
    const int following = player->clip + 1;
    if (following < static_cast<int>(_plan.clips.size())) {
        _next = _load(following, 0);
        _next->pause();
    }
}

void TimelinePlayer::_retire(ClipPlayer* player) {
    player->video->stop();
    if (player->audio != nullptr) player->audio->stop();
    // Later: this may run inside one of the player's own signals.
    player->deleteLater();
}

void TimelinePlayer::_receive(ClipPlayer* player, const QVideoFrame& frame) {
    if (!frame.isValid()) return;
    if (player == _next) {
        player->preroll = frame;
        return;
    }
    if (player != _current || (_state != State::playing && _state != State::paused)) return;
    if (frame.startTime() >= _clip(player->clip).out * 1000) {
        if (_state == State::playing) _advance();
        return;
    }
    if (_target) _target->setVideoFrame(frame);
}

void TimelinePlayer::_status(ClipPlayer* player, QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::InvalidMedia) {
        _error(player);
    } else if (status == QMediaPlayer::EndOfMedia && player == _current &&
               _state == State::playing) {
        _advance();
    }
}

void TimelinePlayer::_error(ClipPlayer* player) {
    // A clip loaded ahead fails only once it is reached.
    player->failed = true;
    if (player == _current) _fail();
}

void TimelinePlayer::_advance() {
    ClipPlayer* ended = _current;
    _current = nullptr;
    _retire(ended);
    if (ended->clip + 1 >= static_cast<int>(_plan.clips.size())) {
        _finish();
        return;
    }
    ClipPlayer* following = _next != nullptr ? _next : _load(ended->clip + 1, 0);
    _next = nullptr;
    _time = std::max(_time, _clipStart(following->clip));
    _makeCurrent(following);
}

std::int64_t TimelinePlayer::_currentTime() {
    if (_current != nullptr) {
        const PlanClip& clip = _clip(_current->clip);
        const std::int64_t inClip =
            std::clamp<std::int64_t>(_current->video->position() - clip.in, 0, clip.out - clip.in);
        // Right after a seek the player may still tell its old position.
        _time = std::max(_time, _clipStart(_current->clip) + inClip);
    }
    return _time;
}

void TimelinePlayer::_tick() {
    if (_state != State::playing || _current == nullptr) return;
    const PlanClip& clip = _clip(_current->clip);
    if (_current->video->position() >= clip.out) {
        _advance();
        if (_state != State::playing) return;
    }
    const std::int64_t now = _currentTime();
    for (TrackPlayer& track : _tracks) {
        if (track.done) continue;
        if (!track.started && now >= track.track->start) {
            track.started = true;
            track.player->play();
        }
        const auto& range = track.track->sourceDuration;
        if (track.started && range &&
            track.player->position() >= track.track->sourceStart + *range) {
            _trackEnded(track);
        }
    }
    if (_sinceReport.elapsed() >= kReportEveryMs) {
        _sinceReport.restart();
        _report(now);
    }
}

void TimelinePlayer::_startTracks(std::int64_t position) {
    if (!_withAudio) return;
    for (const PlanTrack& plan : _plan.tracks) {
        if (plan.volume <= 0 || plan.start >= _duration) continue;
        std::int64_t into = position - plan.start;
        if (into >= 0 && plan.sourceDuration) {
            if (!plan.loop && into >= *plan.sourceDuration) continue;
            into %= *plan.sourceDuration;
        }
        auto* player = makePlayer(this, plan.volume, true);
        _tracks.push_back({&plan, player, into >= 0, false});
        const std::size_t index = _tracks.size() - 1;
        connect(player, &QMediaPlayer::errorOccurred, player, [this] { _fail(); });
        connect(player, &QMediaPlayer::mediaStatusChanged, player,
                [this, index, into](QMediaPlayer::MediaStatus status) {
                    if (index >= _tracks.size()) return;
                    if (status == QMediaPlayer::InvalidMedia) _fail();
                    if (status == QMediaPlayer::EndOfMedia) _trackEnded(_tracks[index]);
                    if (status == QMediaPlayer::LoadedMedia) _placeLoop(_tracks[index], into);
                });
        player->setSource(QUrl::fromLocalFile(plan.path));
        player->setPosition(plan.sourceStart + std::max<std::int64_t>(0, into));
        if (into >= 0) {
            player->play();
        } else {
            player->pause();
        }
    }
}

void TimelinePlayer::_placeLoop(TrackPlayer& track, std::int64_t into) {
    // A whole source on a loop: where in its round the timeline's position falls is known only
    // once its length is.
    const PlanTrack& plan = *track.track;
    const std::int64_t round = track.player->duration() - plan.sourceStart;
    if (!plan.loop || plan.sourceDuration || round <= 0 || into < round) return;
    track.player->setPosition(plan.sourceStart + into % round);
}

void TimelinePlayer::_trackEnded(TrackPlayer& track) {
    if (track.done || _state == State::released) return;
    if (track.track->loop) {
        track.player->setPosition(track.track->sourceStart);
        if (_state == State::playing) track.player->play();
    } else {
        track.done = true;
        track.player->pause();
    }
}

void TimelinePlayer::_eachActive(bool play) {
    if (_current != nullptr) {
        if (play) {
            _current->play();
        } else {
            _current->pause();
        }
    }
    for (TrackPlayer& track : _tracks) {
        if (!track.started || track.done) continue;
        if (play) {
            track.player->play();
        } else {
            track.player->pause();
        }
    }
}

void TimelinePlayer::_finish() {
    _eachActive(false);
    _state = State::ended;
    _ticker.stop();
    _time = _duration;
    _report(_duration);
    _send("ended", nullptr);
}

void TimelinePlayer::_fail() {
    if (_state == State::failed || _state == State::ended || _state == State::released) return;
    _eachActive(false);
    _state = State::failed;
    _ticker.stop();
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

TimelinePlayerHost::TimelinePlayerHost(QObject* parent) : QObject(parent) {}

TimelinePlayerHost::~TimelinePlayerHost() {
    while (!_views.empty()) _release(_views.begin()->first);
}

QCoro::Task<int> TimelinePlayerHost::createView(Json parameters, QVideoSink* sink) {
    auto plan = readPlan(parameters);
    if (!plan || sink == nullptr) {
        throw ChannelPlatformFailure(QStringLiteral("invalid-parameters"),
                                     QStringLiteral("The preview names no playable clip."));
    }
    const int id = _nextId++;
    auto channel = std::make_shared<HostPreviewChannel>(this, id);
    auto* player = new TimelinePlayer(std::move(*plan), sink, channel, this);
    _views.emplace(id, View{player, channel});
    // The view goes with the widget that shows it, as a native view does.
    connect(sink, &QObject::destroyed, player, [this, id] { _release(id); });
    co_return id;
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
