// Playback of the timeline in the preview and the transition layer at clip boundaries.

#include <QPromise>
#include <algorithm>

#include <QCoro/QCoroFuture>

#include "presentation/editor/timeline_editor.h"
#include "presentation/preview/transition_example.h"
#include "presentation/preview/video_frame_view.h"
#include "presentation/widgets/editor_panel.h"

namespace montaro {

namespace {

const QString kPlaybackFailed = QStringLiteral("Could not play this timeline.");

double volumeOf(bool muted, std::int64_t volume) {
    return muted ? 0.0 : double(volume) / 100.0;
}

// Bridges a coroutine to a QPromise. The promise is held by shared pointer in this coroutine's
// frame, so it lives until the task has ended, whether or not a caller still keeps the future.
template <typename T>
QCoro::Task<> fulfil(QCoro::Task<T> task, std::shared_ptr<QPromise<T>> promise) {
    try {
        promise->addResult(co_await std::move(task));
    } catch (...) {
        // The exception travels inside the future and is thrown again to whoever reads its result.
        promise->setException(std::current_exception());
    }
    // Reached after success and after failure alike; without it a waiter would never see the
    // future as finished.
    promise->finish();
}

// The task's result as a future that several callers may wait on.
template <typename T>
QFuture<T> shared(QCoro::Task<T> task) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // A QCoro task runs at once up to its first real suspension, so the returned future may
    // already be finished.
    launchTask(fulfil(std::move(task), promise));
    return future;
}

// An empty image with busy false means there is no picture to be had; busy true means the answer
// is provisional and must not be cached.
struct TransitionFrame {
    std::optional<QImage> image;
    bool busy = false;
};

using Thumbnails = QHash<std::pair<QString, std::int64_t>, std::optional<QImage>>;

// A thumbnail already made serves as the frame; a clip that cannot be decoded shows its
// one-cell thumbnail, when there is one.
QCoro::Task<TransitionFrame> transitionPreview(TimelineWorkflow workflow, TimelineClip clip,
                                               std::int64_t ms, Thumbnails thumbs) {
    TransitionFrame frame;
    const QString path = clip.source().path;
    // An entry may exist and yet hold no image; that case falls through to a fresh decode.
    if (const auto found = thumbs.find({path, ms}); found != thumbs.end() && found.value()) {
        frame.image = *found.value();
        co_return frame;
    }
    try {
        auto decoding = workflow.previewClipFrame(clip, ms);
        const QByteArray bytes = co_await std::move(decoding);
        // Bytes that are no readable PNG give a null image. The frame then stays empty without
        // being marked busy, so the pair is still cached.
        QImage image = QImage::fromData(bytes, "PNG");
        if (!image.isNull()) frame.image = std::move(image);
    } catch (const MediaFailure& failure) {
        // Another media call held the engine: worth asking again, unlike a real failure.
        frame.busy = failure.mediaWorkerBusy();
        // The fallback also applies to a busy answer, so a frame can carry both a picture and the
        // busy mark.
        const auto cell = thumbs.find({path, timelineFrameTime(clip, 0, 1)});
        if (cell != thumbs.end() && cell.value()) frame.image = *cell.value();
    } catch (...) {
    }
    co_return frame;
}

}  // namespace

// Builds the description that createView receives for one playback. It is a copy taken at the
// start: later edits of the timeline do not reach it.
Json previewViewParameters(const TimelineSnapshot& snapshot, std::int64_t positionMs,
                           ExportAspect aspect) {
    Json clips = Json::array();
    for (const TimelineClip& clip : snapshot.clips()) {
        Json map = Json::object();
        map["path"] = clip.source().path.toStdString();
        map["in"] = clip.inMs();
        map["out"] = clip.outMs();
        map["muted"] = clip.muted();
        map["transition"] = clip.transitionOut().value_or(QStringLiteral("cut")).toStdString();
        // Three cases: a clip without an audio entry sends no audio keys, an entry with its own
        // source sends path, volume and offset, and an entry without a source sends detachedVolume
        // alone.
        if (const auto audio = clip.audio()) {
            if (const auto source = audio->source()) {
                map["audioPath"] = source->path.toStdString();
                map["audioVolume"] = volumeOf(audio->muted(), audio->volume());
                map["audioOffset"] = audio->offsetMs();
            } else {
                map["detachedVolume"] = volumeOf(audio->muted(), audio->volume());
            }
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
        // An unknown duration is left out of the map instead of being sent as zero.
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

// Starts playback, or pauses it through the seek command. Starting does nothing while an action
// runs, on an empty timeline or without a preview host.
void TimelineEditor::togglePlayback() {
    if (_playing) {
        // Pausing puts the engine's cursor and the still frame where playback stood.
        launchTask(edit(QStringLiteral("seek"), Json{{"position_ms", _playheadMs}}));
        return;
    }
    const std::int64_t duration = _snapshot ? _snapshot->durationMs() : 0;
    if (!_snapshot || duration == 0 || _busy || !_options.previewHost) return;
    _prefetchTransition(_playheadMs, duration);
    // At the last millisecond playback starts over: with a duration of 10000, a playhead at 9999
    // restarts from 0, while 9998 plays on from there.
    const std::int64_t start = _playheadMs >= duration - 1 ? 0 : _playheadMs;
    _playStartMs = start;
    _playheadMs = start;
    ++_previewGeneration;
    _playing = true;
    delete _videoView;
    _videoView = new VideoFrameView;
    _videoView->setObjectName(QStringLiteral("preview-playback"));
    _canvas->setVideoView(_videoView);
    _refresh();
    // The token is the number of the current play. _stopPlayback raises it, which turns this
    // coroutine and its callbacks stale.
    launchTask(_videoPlayback(_playToken));
}

QCoro::Task<> TimelineEditor::_videoPlayback(int token) {
    // The editor may be destroyed while the view is being created, so self is tested after the
    // wait before a member is touched.
    QPointer<TimelineEditor> self(this);
    const TimelineSnapshotPtr snapshot = _snapshot;
    const std::int64_t duration = snapshot->durationMs();
    int viewId = 0;
    try {
        auto creating = _options.previewHost->createView(
            previewViewParameters(*snapshot, _playStartMs, previewAspect()),
            _videoView->videoSink());
        viewId = co_await std::move(creating);
    } catch (...) {
        if (self) _playbackFailed(token);
        co_return;
    }
    if (!self) co_return;
    auto starting = _startNativePlayback(viewId, token, duration);
    co_await std::move(starting);
}

QCoro::Task<> TimelineEditor::_startNativePlayback(int viewId, int token, std::int64_t duration) {
    // Playback may have been stopped during the creation of the view, or stopped and started
    // again; the token tells the second case, where _playing is true once more.
    if (!_playing || token != _playToken) co_return;
    QPointer<TimelineEditor> self(this);
    std::shared_ptr<PreviewChannel> channel = _options.previewHost->channel(viewId);
    _playChannel = channel;
    // Installed before "start" is sent, so the first events already find a handler. Events from an
    // earlier play fail the token test.
    channel->setHandler([self, token, duration](QString method, Json argument) {
        if (!self || !self->_playing || token != self->_playToken) return;
        TimelineEditor* editor = self.data();
        if (method == QLatin1String("position")) {
            if (!argument.is_number()) return;
            // The playhead stays inside the timeline: with a duration of 5000, a reported 5200
            // becomes 4999. The inner max keeps the upper bound from falling below the lower one,
            // which std::clamp requires.
            const auto position = std::clamp<std::int64_t>(argument.get<std::int64_t>(), 0,
                                                           std::max<std::int64_t>(0, duration - 1));
            if (position == editor->_playheadMs) return;
            editor->_playheadMs = position;
            editor->_refresh();
            // Looks 700 ms ahead, so a boundary at 10000 has its frames requested from about 9300
            // on, before the layer needs them.
            editor->_prefetchTransition(position, position + 700);
        } else if (method == QLatin1String("ended")) {
            launchTask(editor->edit(QStringLiteral("seek"), Json{{"position_ms", duration - 1}}));
        } else if (method == QLatin1String("failed")) {
            editor->_playbackFailed(token);
        }
    });
    try {
        auto starting = channel->invoke(QStringLiteral("start"));
        co_await std::move(starting);
    } catch (const ChannelPlatformFailure&) {
        if (self) _playbackFailed(token);
    }
}

// A failure can be reported both by the channel's event and by the start call. The first one stops
// playback, so the second fails this test and changes nothing.
void TimelineEditor::_playbackFailed(int token) {
    if (!_playing || token != _playToken) return;
    _stopPlayback();
    _error = kPlaybackFailed;
    _refresh();
}

void TimelineEditor::_stopPlayback() {
    if (_playChannel) {
        // The handler goes first, so events that arrive while the engine is still stopping are not
        // delivered.
        _playChannel->setHandler({});
        // The stop runs on its own and its failure is ignored. The channel is a parameter, not a
        // capture, because the coroutine's frame must own it after the temporary lambda is gone.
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
        _videoView->hide();
        _videoView->deleteLater();
        _videoView = nullptr;
    }
    _playing = false;
    ++_playToken;
    ++_previewGeneration;
}

// ---------------------------------------------------------------------------------------------
// The transition layer.

std::optional<TimelineEditor::TransitionAt> TimelineEditor::transitionAt() const {
    if (!_snapshot) return std::nullopt;
    const auto clips = _snapshot->clips();
    std::int64_t start = 0;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        const std::int64_t length = clips[k].outMs() - clips[k].inMs();
        // The first clip that ends after the playhead holds it. With clips of 3000 and 2000 ms, a
        // playhead at 3000 belongs to the second clip, at offset 0.
        if (start + length > _playheadMs) {
            if (k == 0) return std::nullopt;
            const QString kind = clips[k - 1].transitionOut().value_or(QStringLiteral("cut"));
            if (kind == QLatin1String("cut")) return std::nullopt;
            const std::int64_t limit = kind == QLatin1String("flash_white") ? 100 : 250;
            // The window is half the incoming clip, up to the limit: a 300 ms clip gives 150, a
            // 2000 ms clip 250, or 100 for flash_white. The lower bound of 1 keeps the division
            // below from dividing by zero.
            const std::int64_t window = std::clamp<std::int64_t>(length / 2, 1, limit);
            if (_playheadMs - start >= window) return std::nullopt;
            return TransitionAt{int(k), kind, double(_playheadMs - start) / double(window)};
        }
        start += length;
    }
    return std::nullopt;
}

// Requests the frames of the first boundary between from and to, both included, that is not a
// plain cut. Later boundaries wait for a later call.
void TimelineEditor::_prefetchTransition(std::int64_t from, std::int64_t to) {
    if (!_snapshot || _busy) return;
    const auto clips = _snapshot->clips();
    std::int64_t boundary = 0;
    for (std::size_t i = 0; i + 1 < clips.size(); ++i) {
        boundary += clips[i].outMs() - clips[i].inMs();
        if (boundary < from) continue;
        if (boundary > to) return;
        if (clips[i].transitionOut().value_or(QStringLiteral("cut")) != QLatin1String("cut")) {
            _transitionFrames(int(i), int(i + 1));
            return;
        }
    }
}

// Both indexes must be valid in the current snapshot, which must exist; neither is checked here.
std::optional<QFuture<TimelineEditor::FramePair>> TimelineEditor::_cachedPair(int outgoing,
                                                                              int incoming) const {
    const auto clips = _snapshot->clips();
    const PairKey key = _pairKey(clips[std::size_t(outgoing)], clips[std::size_t(incoming)]);
    for (const auto& [cached, future] : _transitionPairs) {
        if (cached == key) return future;
    }
    return std::nullopt;
}

// Keys are paths and times, not clip indexes, so a cached pair survives a reordering. A clip
// ending at 5000 is sampled at 4966; one running from 1000 to 1020 would give 986 and is held at
// 1000.
TimelineEditor::PairKey TimelineEditor::_pairKey(const TimelineClip& out, const TimelineClip& in) {
    return PairKey{out.source().path,
                   std::clamp(out.outMs() - 34, out.inMs(), std::max(out.inMs(), out.outMs() - 1)),
                   in.source().path, in.inMs()};
}

QFuture<TimelineEditor::FramePair> TimelineEditor::_transitionFrames(int outgoing, int incoming) {
    if (auto cached = _cachedPair(outgoing, incoming)) return *cached;
    const auto clips = _snapshot->clips();
    const TimelineClip& out = clips[std::size_t(outgoing)];
    const TimelineClip& in = clips[std::size_t(incoming)];
    const PairKey key = _pairKey(out, in);
    // New pairs go to the back, so the front is the oldest; the cache holds at most eight.
    if (_transitionPairs.size() >= 8) _transitionPairs.erase(_transitionPairs.begin());
    QPointer<TimelineEditor> self(this);
    // One decode after the other: the engine's media lock admits one at a time.
    auto busy = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its state as parameters: they are kept in the
    // coroutine's frame, while the lambda object dies when this method returns.
    auto decoding = [](QPointer<TimelineEditor> self, TimelineWorkflow workflow, TimelineClip out,
                       TimelineClip in, PairKey key, std::shared_ptr<bool> busy,
                       Thumbnails thumbs) -> QCoro::Task<FramePair> {
        auto first = transitionPreview(workflow, out, key.outMs, thumbs);
        const TransitionFrame outgoing = co_await std::move(first);
        auto second = transitionPreview(workflow, in, key.inMs, thumbs);
        const TransitionFrame incoming = co_await std::move(second);
        *busy = outgoing.busy || incoming.busy;
        if (*busy && self) {
            // A busy answer is never kept: the pair is asked again next time.
            auto& pairs = self->_transitionPairs;
            pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                       [&](const auto& entry) { return entry.first == key; }),
                        pairs.end());
        }
        // Not after a busy answer: the refresh would ask again at once, and again, for as long
        // as the engine is busy; the next refresh of the screen asks instead.
        if (self && !*busy)
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    // Queued so that it runs after the result has been stored and the future
                    // finished; a direct call would still find the pair unfinished and clear the
                    // layer.
                    if (self) self->_refreshTransitionLayer();
                },
                Qt::QueuedConnection);
        co_return FramePair{outgoing.image, incoming.image};
    };
    QFuture<FramePair> future =
        shared(decoding(self, _options.workflow, out, in, key, busy, _thumbnails->thumbnails()));
    // The decode may have ended busy before this line. Its own erase then found nothing to remove,
    // so the pair must not be added now.
    if (!*busy) _transitionPairs.emplace_back(key, future);
    return future;
}

void TimelineEditor::_refreshTransitionLayer() {
    TransitionOverlay* layer = _canvas->transitionLayer();
    const auto at = transitionAt();
    if (!at || !_stage->canvas()->isVisible()) {
        layer->setPicture({});
        return;
    }
    // While an action runs its own media calls hold the engine: show only pairs already asked.
    const auto cached = _cachedPair(at->incoming - 1, at->incoming);
    if (_busy && !cached) {
        layer->setPicture({});
        return;
    }
    QFuture<FramePair> pair = cached ? *cached : _transitionFrames(at->incoming - 1, at->incoming);
    // A decode that ended in an exception is finished but has no result, and reading it would
    // throw.
    if (!pair.isFinished() || pair.resultCount() == 0) {
        layer->setPicture({});
        return;
    }
    const FramePair frames = pair.result();
    // When paused, the still frame at the playhead is the incoming picture; during playback the
    // first frame of the incoming clip stands in for it.
    const std::optional<QImage> incoming = !_playing && _frame ? _frame : frames.second;
    if (!frames.first || !incoming) {
        layer->setPicture({});
        return;
    }
    layer->setPicture(
        transitionVisual(at->kind, imagePicture(*frames.first), imagePicture(*incoming), at->t));
}

}  // namespace montaro
