/*
 * Plays the timeline through the preview host, seeks from the position slider, decodes still
 * frames for scrubbing and blends two pictures at the start of a clip that follows a transition.
 * `togglePlayback` sets up the parameters and the view, then launches `videoPlayback`; from then
 * on the channel's messages move the playhead, ask for a seek to the end or report a failure.
 * Callbacks of one play carry `_playToken` and scrub decodes carry `_previewGeneration`;
 * `stopPlayback` raises both, so late answers are recognised as outdated. `refresh` follows a
 * change of the screen: it redraws the transition layer, lets go of the stopped view once another
 * still frame shows, and readies the host for the next Play.
 */
#include "presentation/editor/playback_controller.h"

#include <QFileInfo>
#include <QPromise>
#include <QTimer>
#include <algorithm>

#include <QCoro/QCoroFuture>

#include "presentation/preview/transition_example.h"
#include "presentation/preview/video_frame_view.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

const QString kPlaybackFailed = QStringLiteral("Could not play this timeline.");

// How long the playhead rests before the host is told what Play would start: a drag's steps
// are not worth readying.
constexpr int kPrepareDelayMs = 150;
// The transition layer's redraws while playing, about the display's rate.
constexpr int kClockTickMs = 16;
// How far ahead of a boundary the clock starts to be followed.
constexpr std::int64_t kClockLeadMs = 700;

// Percent to a factor: 80 becomes 0.8, and a muted source gives 0.0 whatever its volume. Nothing
// is clamped here.
double volumeOf(bool muted, std::int64_t volume) {
    return muted ? 0.0 : double(volume) / 100.0;
}

// Carries the task's outcome into the promise. The task is taken by value so that it lives in this
// coroutine's frame for as long as the await lasts.
template <typename T>
QCoro::Task<> fulfil(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise) {
    try {
        promise->addResult(co_await std::move(task));
    } catch (...) {
        // This coroutine is launched with nobody awaiting it, so a failure has to travel through
        // the future to reach whoever reads the result.
        promise->setException(std::current_exception());
    }
    // Both paths end here: a QPromise destroyed unfinished cancels its future instead of
    // delivering what was added.
    promise->finish();
}

// The task's result as a future that several callers may wait on.
template <typename T>
QFuture<T> shared(QCoro::Task<T> task) {
    auto promise = std::make_shared<QPromise<T>>();
    // The promise is started and its future taken before the launch, because a QCoro task runs at
    // once up to its first suspension and may be over when `launchTask` returns.
    promise->start();
    QFuture<T> future = promise->future();
    launchTask(fulfil(std::move(task), promise));
    return future;
}

// `busy` marks a refusal that may pass. It can come together with an image, when a thumbnail
// stands in for the frame, and the answer still counts as busy then.
struct TransitionFrame {
    std::optional<QImage> image;
    bool busy = false;
};

using Thumbnails = PlaybackController::Thumbnails;
using FramePair = PlaybackController::FramePair;

// A thumbnail already made serves as the frame; a clip that cannot be decoded shows its
// one-cell thumbnail, when there is one.
QCoro::Task<TransitionFrame> transitionPreview(TimelineWorkflow workflow, TimelineClip clip,
                                               std::int64_t ms, Thumbnails thumbs) {
    TransitionFrame frame;
    const QString path = clip.source().path;
    // A key can be present with an empty picture, so the value is tested as well; such an entry
    // leads on to a decode.
    if (const auto found = thumbs.find({path, ms}); found != thumbs.end() && found.value()) {
        frame.image = *found.value();
        co_return frame;
    }
    // Failures end in here as a frame without an image, so `transitionFrames` goes on to the
    // second clip even when the first one failed.
    try {
        auto decoding = workflow.previewClipFrame(clip, ms);
        const QByteArray bytes = co_await std::move(decoding);
        QImage image = QImage::fromData(bytes, "PNG");
        if (!image.isNull()) frame.image = std::move(image);
    } catch (const MediaFailure& failure) {
        // Another media call held the engine: worth asking again, unlike a real failure.
        frame.busy = failure.mediaWorkerBusy();
        // Index 0 of 1 is the time the strips ask for as a clip's one-cell picture, so this key
        // can match one made there.
        const auto cell = thumbs.find({path, timelineFrameTime(clip, 0, 1)});
        if (cell != thumbs.end() && cell.value()) frame.image = *cell.value();
    } catch (...) {
    }
    co_return frame;
}

}  // namespace

// Describes the timeline as plain data. Optional keys are left out instead of being sent as null,
// and equal timelines give equal JSON, which `prepareNow` relies on to hold back repeats.
Json previewViewParameters(const TimelineSnapshot& snapshot, std::int64_t positionMs,
                           ExportAspect aspect, const ProxyPaths& proxies) {
    Json clips = Json::array();
    for (const TimelineClip& clip : snapshot.clips()) {
        Json map = Json::object();
        map["path"] = clip.source().path.toStdString();
        map["in"] = clip.inMs();
        map["out"] = clip.outMs();
        map["muted"] = clip.muted();
        // A clip without a transition is sent as "cut", the same default the boundary searches
        // below use.
        map["transition"] = clip.transitionOut().value_or(QStringLiteral("cut")).toStdString();
        if (const auto audio = clip.audio()) {
            // Audio with a source of its own sends path, volume and offset; audio without one
            // sends just `detachedVolume`. The two sets of keys never appear together on one clip.
            if (const auto source = audio->source()) {
                map["audioPath"] = source->path.toStdString();
                map["audioVolume"] = volumeOf(audio->muted(), audio->volume());
                map["audioOffset"] = audio->offsetMs();
            } else {
                map["detachedVolume"] = volumeOf(audio->muted(), audio->volume());
            }
        }
        // The proxy goes along beside `path`, which keeps naming the source.
        if (const auto proxy = proxies.find(clip.source().path); proxy != proxies.end()) {
            map["proxy"] = proxy.value().toStdString();
        }
        clips.push_back(std::move(map));
    }
    Json tracks = Json::array();
    for (const TimelineAudioTrack& track : snapshot.audioTracks()) {
        Json map = Json::object();
        map["path"] = track.source().path.toStdString();
        map["volume"] = volumeOf(track.muted(), track.volume());
        map["loop"] = track.looped();
        map["start"] = track.startMs();
        map["sourceStart"] = track.sourceStartMs();
        if (const auto duration = track.sourceDurationMs()) map["sourceDuration"] = *duration;
        tracks.push_back(std::move(map));
    }
    Json parameters = Json::object();
    parameters["position"] = positionMs;
    parameters["aspect"] = std::string(exportAspectName(aspect));
    parameters["clips"] = std::move(clips);
    parameters["audioTracks"] = std::move(tracks);
    return parameters;
}

PlaybackController::PlaybackController(EditorHost& host, std::shared_ptr<PreviewHost> previewHost,
                                       Hooks hooks)
    : _host(host), _previewHost(std::move(previewHost)), _hooks(std::move(hooks)) {
    _prepareTimer.setSingleShot(true);
    _prepareTimer.setInterval(kPrepareDelayMs);
    connect(&_prepareTimer, &QTimer::timeout, this, &PlaybackController::prepareNow);
    _clockTimer.setTimerType(Qt::PreciseTimer);
    _clockTimer.setInterval(kClockTickMs);
    connect(&_clockTimer, &QTimer::timeout, this, &PlaybackController::clockTick);
}

// An empty `_prepared` means that nothing was sent since the last Play, and a JSON null that the
// host was already told there is nothing to ready; neither needs withdrawing.
PlaybackController::~PlaybackController() {
    // What was readied for this editor is of no use to anyone else.
    if (_previewHost && _prepared && !_prepared->is_null()) _previewHost->prepare(nullptr);
}

void PlaybackController::refresh() {
    refreshTransitionLayer();
    releaseStoppedView();
    schedulePrepare();
}

// ---------------------------------------------------------------------------------------------
// Readying the host while nothing plays.

std::int64_t PlaybackController::playStart() const {
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    const std::int64_t duration = snapshot ? snapshot->durationMs() : 0;
    const std::int64_t playhead = _host.playheadMs();
    // The last position is duration - 1, where the end of a play leads, so Play from there starts
    // over: with 10000 ms, 9999 gives 0 while 9998 stays 9998. Without a snapshot the limit is -1,
    // and a playhead of 0 gives 0.
    return playhead >= duration - 1 ? 0 : playhead;
}

// Needs a snapshot, which is dereferenced unchecked: both callers test for one first.
Json PlaybackController::playParameters(std::int64_t start) const {
    return previewViewParameters(*_host.snapshot(), start, _host.previewAspect(),
                                 _hooks.proxies ? _hooks.proxies() : ProxyPaths());
}

void PlaybackController::schedulePrepare() {
    if (!_previewHost || _playing || _host.stopped()) {
        _prepareTimer.stop();
        return;
    }
    PrepareKey key{_host.snapshot().get(), playStart(), _host.previewAspect(),
                   _hooks.proxies ? _hooks.proxies() : ProxyPaths()};
    // The key is noted when the wait begins, not when it ends, so refreshes that change nothing
    // neither restart the timer nor prepare twice. A changed key restarts the wait.
    if (_prepareKey == key) return;
    _prepareKey = std::move(key);
    _prepareTimer.start();
}

void PlaybackController::prepareNow() {
    if (!_previewHost || _playing || _host.stopped()) return;
    // Dropping the key is what makes the later request work: `schedulePrepare` would otherwise
    // find it unchanged and never start the timer.
    if (_host.busy()) {
        // The action's end refreshes the screen, which asks again.
        _prepareKey.reset();
        return;
    }
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    // A timeline of 0 or 1 ms, or none at all, is sent as a JSON null.
    const bool playable = snapshot && snapshot->durationMs() > 1;
    Json parameters = playable ? playParameters(playStart()) : Json(nullptr);
    // The key compares the snapshot by address, this compares content: a new snapshot with the
    // same clips, position and aspect passes the key but is not sent again.
    if (_prepared == parameters) return;
    _prepared = parameters;
    _previewHost->prepare(std::move(parameters));
}

void PlaybackController::togglePlayback() {
    const std::int64_t playhead = _host.playheadMs();
    if (_playing) {
        // Pausing puts the engine's cursor and the still frame where playback stood.
        launchTask(_host.edit(QStringLiteral("seek"), Json{{"position_ms", playhead}}, true));
        return;
    }
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    const std::int64_t duration = snapshot ? snapshot->durationMs() : 0;
    if (!snapshot || duration == 0 || _host.busy() || !_previewHost) return;
    // The range reaches to the end of the timeline, so the next transition that is not a cut is
    // asked for however far ahead it lies.
    prefetchTransition(playhead, duration);
    const std::int64_t start = playStart();
    _playStartMs = start;
    // The same parameters as the last prepare when nothing changed since, so that the host can
    // adopt what it readied; it is told again after this play.
    _playParameters = playParameters(start);
    // A wait still running must not prepare over this play. The key and the parameters are both
    // cleared because either one alone would hold back the prepare that follows the play.
    _prepareTimer.stop();
    _prepareKey.reset();
    _prepared.reset();
    // A scrub decode still in flight now belongs to an older generation, and `previewAt` drops its
    // frame.
    ++_previewGeneration;
    // Has to be set before `videoPlayback` is launched: the task runs at once up to its first
    // suspension, and `startNativePlayback` gives up when this is false.
    _playing = true;
    _videoView = new VideoFrameView;
    _videoView->setObjectName(QStringLiteral("preview-playback"));
    // The still frame stays until the first moving picture replaces it.
    connect(_videoView, &VideoFrameView::firstPicture, this,
            [this, view = QPointer<VideoFrameView>(_videoView)] {
                // A first picture may arrive after its play was stopped or replaced; comparing
                // with the current view keeps it from revealing the wrong one.
                if (view && view == _videoView && _canvas) _canvas->revealVideoView();
            });
    _canvas->setVideoView(_videoView);
    // Puts the playhead back to 0 when Play was pressed at the end.
    _host.movePlayhead(start);
    launchTask(videoPlayback(_playToken));
}

QCoro::Task<> PlaybackController::videoPlayback(int token) {
    QPointer<PlaybackController> self(this);
    // The snapshot and its duration are fixed for this play, so reported positions are clamped
    // against the timeline that was started, not one that came later.
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    const std::int64_t duration = snapshot->durationMs();
    int viewId = 0;
    try {
        auto creating = _previewHost->createView(_playParameters, _videoView->videoSink());
        viewId = co_await std::move(creating);
    } catch (...) {
        if (self) playbackFailed(token);
        co_return;
    }
    // The controller may be destroyed during an await, so members are touched again only after
    // this test.
    if (!self) co_return;
    auto starting = startNativePlayback(viewId, token, duration);
    co_await std::move(starting);
}

QCoro::Task<> PlaybackController::startNativePlayback(int viewId, int token,
                                                      std::int64_t duration) {
    // Playback may have stopped, or stopped and started anew, while the view was being made. The
    // flag alone would miss the second case; the token catches it.
    if (!_playing || token != _playToken) co_return;
    QPointer<PlaybackController> self(this);
    std::shared_ptr<PreviewChannel> channel = _previewHost->channel(viewId);
    _playChannel = channel;
    // Set before "start" is sent, so that the first messages find a handler. It carries the token,
    // which tells this play's messages from those of another.
    channel->setHandler([self, token, duration](QString method, Json argument) {
        if (self) self->onChannelMessage(token, duration, method, argument);
    });
    // A play that begins inside a transition or just ahead of one needs the clock before the first
    // position report arrives.
    followClock();
    try {
        auto starting = channel->invoke(QStringLiteral("start"));
        co_await std::move(starting);
    } catch (const ChannelPlatformFailure&) {
        if (self) playbackFailed(token);
    }
}

void PlaybackController::onChannelMessage(int token, std::int64_t duration, const QString& method,
                                          const Json& argument) {
    if (!_playing || token != _playToken) return;
    if (method == QLatin1String("position")) {
        if (!argument.is_number()) return;
        // For a duration of 5000 ms a report of 5000 becomes 4999 and -3 becomes 0. The inner max
        // keeps the upper bound from falling below the lower one, which std::clamp does not allow.
        const auto position = std::clamp<std::int64_t>(argument.get<std::int64_t>(), 0,
                                                       std::max<std::int64_t>(0, duration - 1));
        if (position == _host.playheadMs()) return;
        _host.movePlayhead(position);
        // Asks for the frames of a transition up to 700 ms ahead, the same lead at which
        // `followClock` starts the timer.
        prefetchTransition(position, position + kClockLeadMs);
        followClock();
    } else if (method == QLatin1String("ended")) {
        launchTask(_host.edit(QStringLiteral("seek"), Json{{"position_ms", duration - 1}}, true));
    } else if (method == QLatin1String("failed")) {
        playbackFailed(token, argument.is_number_integer()
                                  ? std::optional<std::int64_t>(argument.get<std::int64_t>())
                                  : std::nullopt);
    }
}

void PlaybackController::playbackFailed(int token, std::optional<std::int64_t> clip) {
    if (!_playing || token != _playToken) return;
    // Stopping raises the token, so a second failure reported for the same play returns at the
    // check above and the error is shown once.
    stopPlayback();
    // The clip named as the lanes name it: its number on the timeline and its file.
    QString message = kPlaybackFailed;
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    const auto clips = snapshot ? snapshot->clips() : std::vector<TimelineClip>();
    // The index counts from 0 and the message from 1, so 2 names clip 3. An absent, negative or
    // too large index keeps the general message.
    if (clip && *clip >= 0 && *clip < std::int64_t(clips.size())) {
        const MediaSource source = clips[std::size_t(*clip)].source();
        const QString name =
            source.name.isEmpty() ? QFileInfo(source.path).fileName() : source.name;
        message = clipPlaybackFailure(int(*clip) + 1, name);
    }
    _host.showError(message);
}

void PlaybackController::stopPlayback() {
    if (_playChannel) {
        // The handler goes first, so that nothing the channel sends while stopping comes back into
        // this controller.
        _playChannel->setHandler({});
        // The channel is passed as a parameter, not captured: a coroutine keeps its parameters in
        // its own frame, while captures would die with this temporary lambda at the first
        // suspension. The task also holds the channel alive until "stop" has ended.
        launchTask([](std::shared_ptr<PreviewChannel> channel) -> QCoro::Task<> {
            try {
                auto stopping = channel->invoke(QStringLiteral("stop"));
                co_await std::move(stopping);
            } catch (...) {
            }
        }(_playChannel));
        _playChannel.reset();
    }
    if (_videoView) {
        // No black at the stop: the last moving picture stays until the still frame of where
        // playback stood (or the next play's picture) takes its place.
        if (_canvas) {
            // The still frame shown at this moment is remembered by its cache key, 0 for none, and
            // `releaseStoppedView` waits until another one shows.
            _canvas->stopVideoView(true);
            if (_canvas->stoppedView())
                _frameAtStop = _host.frame() ? _host.frame()->cacheKey() : 0;
        } else {
            delete _videoView;
        }
        _videoView = nullptr;
    }
    _clockTimer.stop();
    _playing = false;
    // Outdates what this play left waiting: message and failure handlers compare the token, and
    // `previewAt` compares the generation before it shows a frame.
    ++_playToken;
    ++_previewGeneration;
}

// ---------------------------------------------------------------------------------------------
// Seeks from the position slider.

void PlaybackController::seekTo(std::int64_t ms) {
    if (!_host.snapshot() || (_host.busy() && !_seeking)) {
        // Another action holds the editor: the knob goes back to the playhead.
        _host.refresh();
        return;
    }
    // Moving the slider ends playback before the target is set, so no position report can pull the
    // playhead away from it.
    if (_playing) stopPlayback();
    // A running seek loop picks the new target up by itself. If 200 and then 300 arrive while 100
    // is being sent, the loop sends 300 next and 200 is never sent.
    _seekTarget = ms;
    _host.movePlayhead(ms);
    if (!_seeking) launchTask(seekToTarget());
}

QCoro::Task<> PlaybackController::seekToTarget() {
    QPointer<PlaybackController> self(this);
    // Set before the first suspension, so a further `seekTo` just moves the target and starts no
    // second loop.
    _seeking = true;
    auto seeking = _host.run(QStringLiteral("Updating timeline…"), [this]() -> QCoro::Task<> {
        QPointer<PlaybackController> self(this);
        while (true) {
            const std::int64_t sent = _seekTarget;
            Json seek = Json::object();
            seek["op"] = "seek";
            seek["position_ms"] = sent;
            // The host's snapshot is read afresh in each round, because a round that was passed
            // over hands its result to the host first.
            auto changing = _host.workflow().change(_host.snapshot(), std::move(seek));
            TimelineSnapshotPtr result = co_await std::move(changing);
            if (!self || !result) co_return;
            if (_seekTarget != sent) {
                // Passed over already: its frame would only hold up the next position's.
                _host.adoptSnapshot(std::move(result));
                continue;
            }
            auto showing = _host.showSnapshot(std::move(result), true);
            co_await std::move(showing);
            // The target may also have moved while the frame was being shown; then another round
            // follows.
            if (!self || _seekTarget == sent) co_return;
        }
    });
    co_await std::move(seeking);
    if (self) _seeking = false;
}

// ---------------------------------------------------------------------------------------------
// The transition layer.

std::optional<PlaybackController::TransitionAt> PlaybackController::transitionAt() const {
    return transitionAt(_host.playheadMs());
}

// Finds the clip under the playhead and how far its opening blend has come. The kind is stored on
// the clip before it, and `t` runs from 0 up to but not including 1.
std::optional<PlaybackController::TransitionAt> PlaybackController::transitionAt(
    std::int64_t playhead) const {
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    if (!snapshot) return std::nullopt;
    const auto clips = snapshot->clips();
    std::int64_t start = 0;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        const std::int64_t length = clips[k].outMs() - clips[k].inMs();
        // A position exactly on a boundary belongs to the clip that starts there. Past the last
        // clip the loop runs out and there is no transition.
        if (start + length > playhead) {
            if (k == 0) return std::nullopt;
            const QString kind = clips[k - 1].transitionOut().value_or(QStringLiteral("cut"));
            if (kind == QLatin1String("cut")) return std::nullopt;
            const std::int64_t limit = kind == QLatin1String("flash_white") ? 100 : 250;
            // Half the incoming clip, up to the limit: a 400 ms clip blends for 200 ms, so 50 ms
            // into it `t` is 0.25, while a 2000 ms clip stops at 250, or 100 for "flash_white".
            // The lower bound of 1 keeps the division below from dividing by zero on a 1 ms clip.
            const std::int64_t window = std::clamp<std::int64_t>(length / 2, 1, limit);
            if (playhead - start >= window) return std::nullopt;
            return TransitionAt{int(k), kind, double(playhead - start) / double(window)};
        }
        start += length;
    }
    return std::nullopt;
}

void PlaybackController::prefetchTransition(std::int64_t from, std::int64_t to) {
    if (!_host.snapshot() || _host.busy()) return;
    const auto clips = _host.snapshot()->clips();
    std::int64_t boundary = 0;
    for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
        boundary += clips[i].outMs() - clips[i].inMs();
        if (boundary < from) continue;
        if (boundary > to) return;
        if (clips[i].transitionOut().value_or(QStringLiteral("cut")) != QLatin1String("cut")) {
            // The future is not needed here: the pair stays in `_transitionPairs`, where the layer
            // finds it. One call asks for one pair at most.
            transitionFrames(int(i), int(i + 1));
            return;
        }
    }
}

std::optional<QFuture<FramePair>> PlaybackController::pendingTransitionFrames() const {
    std::optional<QFuture<FramePair>> pending;
    for (const auto& entry : _transitionPairs) {
        // Later entries overwrite earlier ones, so the unfinished pair that was asked for last
        // wins.
        if (!entry.second.isFinished()) pending = entry.second;
    }
    return pending;
}

// Needs a snapshot and two valid indexes. Pairs are matched by files and times, not by position,
// so an edit elsewhere on the timeline leaves them usable.
std::optional<QFuture<FramePair>> PlaybackController::cachedPair(int outgoing, int incoming) const {
    const auto clips = _host.snapshot()->clips();
    const PairKey key = pairKey(clips[std::size_t(outgoing)], clips[std::size_t(incoming)]);
    for (const auto& [cached, future] : _transitionPairs) {
        if (cached == key) return future;
    }
    return std::nullopt;
}

// The outgoing frame lies 34 ms before the clip's end but never before its start: a clip from 1000
// to 3000 gives 2966, one from 1000 to 1020 gives 1000. The inner max keeps the clamp's bounds in
// order for a clip of no length.
PlaybackController::PairKey PlaybackController::pairKey(const TimelineClip& out,
                                                        const TimelineClip& in) {
    return PairKey{out.source().path,
                   std::clamp(out.outMs() - 34, out.inMs(), std::max(out.inMs(), out.outMs() - 1)),
                   in.source().path, in.inMs()};
}

void PlaybackController::forgetPair(const PairKey& key) {
    _transitionPairs.erase(std::remove_if(_transitionPairs.begin(), _transitionPairs.end(),
                                          [&](const auto& entry) { return entry.first == key; }),
                           _transitionPairs.end());
}

QFuture<FramePair> PlaybackController::transitionFrames(int outgoing, int incoming) {
    // A pair still being decoded is returned too, so several callers share one decode.
    if (auto cached = cachedPair(outgoing, incoming)) return *cached;
    const auto clips = _host.snapshot()->clips();
    const TimelineClip& out = clips[std::size_t(outgoing)];
    const TimelineClip& in = clips[std::size_t(incoming)];
    const PairKey key = pairKey(out, in);
    // At eight pairs the one asked for first makes room. Whoever holds its future still gets the
    // result.
    if (_transitionPairs.size() >= 8) _transitionPairs.erase(_transitionPairs.begin());
    QPointer<PlaybackController> self(this);
    // One decode after the other: the engine's media lock admits one at a time.
    auto busy = std::make_shared<bool>(false);
    auto decoding = [](QPointer<PlaybackController> self, TimelineWorkflow workflow,
                       TimelineClip out, TimelineClip in, PairKey key, std::shared_ptr<bool> busy,
                       Thumbnails thumbs) -> QCoro::Task<FramePair> {
        auto first = transitionPreview(workflow, out, key.outMs, thumbs);
        const TransitionFrame outgoing = co_await std::move(first);
        auto second = transitionPreview(workflow, in, key.inMs, thumbs);
        const TransitionFrame incoming = co_await std::move(second);
        *busy = outgoing.busy || incoming.busy;
        // A busy answer is never kept: the pair is asked again next time.
        if (*busy && self) self->forgetPair(key);
        // Not after a busy answer: the refresh would ask again at once, and again, for as long
        // as the engine is busy; the next refresh of the screen asks instead.
        if (self && !*busy) {
            // Queued, because the pair's future is finished only after this coroutine returns, and
            // the pair may not be stored yet. A direct refresh would find it unfinished and show
            // nothing.
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self) self->refreshTransitionLayer();
                },
                Qt::QueuedConnection);
        }
        co_return FramePair{outgoing.image, incoming.image};
    };
    const Thumbnails thumbs = _hooks.thumbnails ? _hooks.thumbnails() : Thumbnails();
    QFuture<FramePair> future =
        shared(decoding(self, _host.workflow(), out, in, key, busy, thumbs));
    // The decoding may have ended before this line. A busy answer has then already called
    // `forgetPair`, with no entry to remove, so storing the pair now would keep it for good.
    if (!*busy) _transitionPairs.emplace_back(key, future);
    return future;
}

void PlaybackController::refreshTransitionLayer() {
    drawTransitionLayer(layerPosition());
}

std::int64_t PlaybackController::layerPosition() const {
    if (_playing && _playChannel) {
        if (const auto clock = _playChannel->clockPosition()) {
            const TimelineSnapshotPtr& snapshot = _host.snapshot();
            const std::int64_t last = snapshot ? snapshot->durationMs() - 1 : 0;
            // The clock may read before the start or past the end of the timeline; both are
            // brought back to a position that exists.
            return std::clamp<std::int64_t>(*clock, 0, std::max<std::int64_t>(0, last));
        }
    }
    return _host.playheadMs();
}

// Whether a transition runs at `position` or starts within the lead after it.
bool PlaybackController::transitionNear(std::int64_t position) const {
    if (transitionAt(position)) return true;
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    if (!snapshot) return false;
    const auto clips = snapshot->clips();
    std::int64_t boundary = 0;
    for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
        boundary += clips[i].outMs() - clips[i].inMs();
        if (boundary < position) continue;
        // Boundaries only grow, so the first one past the lead ends the search: with a boundary at
        // 5000, position 4400 reaches it and 4200 does not.
        if (boundary > position + kClockLeadMs) return false;
        if (clips[i].transitionOut().value_or(QStringLiteral("cut")) != QLatin1String("cut")) {
            return true;
        }
    }
    return false;
}

// The "position" reports come a few times a second, too seldom for a blend: near a
// transition the layer follows the view's clock instead, at the display's rate.
void PlaybackController::followClock() {
    if (!_playing || !_playChannel || _clockTimer.isActive()) return;
    if (transitionNear(layerPosition())) _clockTimer.start();
}

void PlaybackController::clockTick() {
    if (!_playing || !_playChannel) {
        _clockTimer.stop();
        return;
    }
    const std::int64_t position = layerPosition();
    // Without a clock the reports move the playhead, and each refresh draws the layer.
    if (!_playChannel->clockPosition()) {
        if (!transitionNear(position)) _clockTimer.stop();
        return;
    }
    const auto at = transitionAt(position);
    // `_drawn` is empty whenever the last draw put up no picture, so a pair still being decoded is
    // tried again at each tick, while an unchanged picture is not built twice.
    const bool same = at && _drawn && _drawn->first == at->incoming && _drawn->second == at->t;
    if (!same) drawTransitionLayer(position);
    // Checked after the draw, so the tick that finds the blend over clears the layer before the
    // timer stops.
    if (!transitionNear(position)) _clockTimer.stop();
}

void PlaybackController::drawTransitionLayer(std::int64_t position) {
    if (_canvas == nullptr) return;  // the screen is still being built
    TransitionOverlay* layer = _canvas->transitionLayer();
    // Cleared up front, so each early return below leaves it empty, matching the empty layer.
    _drawn.reset();
    const auto at = transitionAt(position);
    if (!at || !_canvas->isVisible()) {
        layer->setPicture({});
        return;
    }
    // While an action runs its own media calls hold the engine: show only pairs already asked.
    const auto cached = cachedPair(at->incoming - 1, at->incoming);
    if (_host.busy() && !cached) {
        layer->setPicture({});
        return;
    }
    QFuture<FramePair> pair = cached ? *cached : transitionFrames(at->incoming - 1, at->incoming);
    // A finished future without a result was cancelled or holds an exception, and asking it for
    // the result would fail. An unfinished pair brings a refresh of its own once decoded.
    if (!pair.isFinished() || pair.resultCount() == 0) {
        layer->setPicture({});
        return;
    }
    const FramePair frames = pair.result();
    const std::optional<QImage>& frame = _host.frame();
    // While playing, the host's still frame does not follow the picture, so the decoded start of
    // the incoming clip is blended in; otherwise the still frame is used when there is one.
    const std::optional<QImage> incoming = !_playing && frame ? frame : frames.second;
    if (!frames.first || !incoming) {
        layer->setPicture({});
        return;
    }
    layer->setPicture(
        transitionVisual(at->kind, imagePicture(*frames.first), imagePicture(*incoming), at->t));
    _drawn = std::make_pair(at->incoming, at->t);
}

void PlaybackController::releaseStoppedView() {
    if (!_canvas || !_canvas->stoppedView()) return;
    const qint64 shown = _host.frame() ? _host.frame()->cacheKey() : 0;
    // The still frame is the one from the moment of the stop, so the last moving picture has to
    // stay. A different key means that another image has arrived.
    if (_frameAtStop == shown) return;
    _canvas->releaseStoppedView();
    _frameAtStop.reset();
}

// ---------------------------------------------------------------------------------------------
// Scrub preview: at most one decode in flight, and the last position always gets its frame.

void PlaybackController::requestPreview(std::int64_t ms) {
    // An action's own preview must never collide with a scrub decode.
    if (!_host.snapshot() || _previewJob || _host.busy()) return;
    if (const auto thumbnailJob = _hooks.thumbnailJob ? _hooks.thumbnailJob() : std::nullopt) {
        // The playhead still gets its frame once the thumbnail in flight is done.
        if (_previewAfterThumbnail) return;
        // One waiter is enough: it reads the playhead when the thumbnail is done, so positions
        // asked for in between need not be kept.
        _previewAfterThumbnail = true;
        launchTask([](QPointer<PlaybackController> self, QFuture<void> job) -> QCoro::Task<> {
            co_await job;
            if (!self) co_return;
            self->_previewAfterThumbnail = false;
            if (!self->_playing) self->requestPreview(self->_host.playheadMs());
        }(QPointer<PlaybackController>(this), *thumbnailJob));
        return;
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // Set before the launch: the task may run to its end at once, and its reset would otherwise
    // come before this assignment and leave the slot taken.
    _previewJob = promise->future();
    launchTask([](PlaybackController* playback, std::int64_t ms, TimelineSnapshotPtr snapshot,
                  int generation, std::shared_ptr<QPromise<void>> promise) -> QCoro::Task<> {
        QPointer<PlaybackController> self(playback);
        auto decoding = playback->previewAt(ms, std::move(snapshot), generation);
        co_await std::move(decoding);
        // The slot is freed before the promise finishes, so whoever waits on the future finds it
        // free.
        if (self) playback->_previewJob.reset();
        promise->finish();
        // Requests made during a decode return at the top of `requestPreview`. If the playhead
        // went from 1000 to 1200 and 1500 meanwhile, this asks for 1500 and skips 1200. A play
        // started or stopped since then ends the chain.
        if (self && generation == playback->_previewGeneration &&
            playback->_host.playheadMs() != ms) {
            // Goes through the event loop, so the next request starts outside this coroutine, and
            // it is dropped if the controller is destroyed first.
            QTimer::singleShot(0, playback, [playback] {
                playback->requestPreview(playback->_host.playheadMs());
            });
        }
    }(this, ms, _host.snapshot(), _previewGeneration, promise));
}

QCoro::Task<> PlaybackController::previewAt(std::int64_t ms, TimelineSnapshotPtr snapshot,
                                            int generation) {
    QPointer<PlaybackController> self(this);
    try {
        auto decoding = _host.workflow().previewAt(snapshot, ms);
        std::optional<QByteArray> bytes = co_await std::move(decoding);
        // The frame is shown only if no play began or ended since the request and the host still
        // has the very snapshot it was decoded from; otherwise it would replace a newer picture.
        if (self && generation == _previewGeneration && _host.snapshot() == snapshot) {
            _host.showFrame(std::move(bytes));
        }
    } catch (const MediaFailure&) {
        // The old frame stays while scrubbing.
    } catch (...) {
    }
}

}  // namespace montaro
