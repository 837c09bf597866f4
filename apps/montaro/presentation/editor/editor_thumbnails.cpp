// Background work of the editor: the clip strips' thumbnails, decoded one at a time while
// nothing else runs, and the proxy queue, which has the engine make one proxy at a time.

#include <QBuffer>
#include <QImageReader>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "presentation/editor/timeline_editor.h"
#include "presentation/timeline/timeline_lanes.h"

namespace montaro {

namespace {

constexpr int kThumbnailWidth = 128;
constexpr std::size_t kThumbnailLimit = 72;
const QString kProxyUnavailable =
    QStringLiteral("Proxy unavailable. Preview can use the original.");

struct WantedThumbnail {
    TimelineEditor::ThumbnailKey key;
    std::size_t clip;
};

// The thumbnails the strips want, most useful first: every clip's one-cell picture, then the
// cells of each strip as the lanes lay them out; each key once, at its first place.
std::vector<WantedThumbnail> wantedThumbnails(const TimelineSnapshot& snapshot, double laneWidth) {
    const std::vector<TimelineClip> clips = snapshot.clips();
    const LaneScale scale{laneWidth, std::max<std::int64_t>(snapshot.durationMs(), 0)};
    std::vector<WantedThumbnail> wanted;
    QSet<TimelineEditor::ThumbnailKey> seen;
    auto want = [&](std::size_t clip, std::int64_t index, std::int64_t count) {
        TimelineEditor::ThumbnailKey key{clips[clip].source().path,
                                         timelineFrameTime(clips[clip], index, count)};
        if (seen.contains(key)) return;
        seen.insert(key);
        wanted.push_back({std::move(key), clip});
    };
    for (std::size_t i = 0; i < clips.size(); ++i) want(i, 0, 1);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const double length = double(clips[i].outMs() - clips[i].inMs());
        const int cells = timelineFrameCount(scale.x(length));
        for (int j = 0; j < cells; ++j) want(i, j, cells);
    }
    if (wanted.size() > kThumbnailLimit) wanted.resize(kThumbnailLimit);
    return wanted;
}

// A frame's PNG bytes as a small picture: 128 px wide, never wider than the frame itself.
std::optional<QImage> thumbnailImage(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    const QSize size = reader.size();
    if (size.width() > 0 && size.height() > 0) {
        const int width = std::min(kThumbnailWidth, size.width());
        const int height =
            std::max(1, int(std::lround(double(size.height()) * width / size.width())));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    image.setDevicePixelRatio(1);
    return image;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Thumbnails: a quiet time, one decode, then the next.

void TimelineEditor::_scheduleThumbnails() {
    if (_stopped) return;
    if (_thumbTimer) _thumbTimer->stop();
    if (_busy || _playing || _trimming || !_snapshot) return;
    if (!_thumbTimer) {
        _thumbTimer = new QTimer(this);
        _thumbTimer->setSingleShot(true);
        _thumbTimer->setTimerType(Qt::PreciseTimer);
        connect(_thumbTimer, &QTimer::timeout, this, [this] { _loadThumbnail(); });
    }
    _thumbTimer->start(_thumbDelayMs);
}

void TimelineEditor::_loadThumbnail() {
    if (_stopped || _busy || _playing || _trimming || _thumbJob || !_snapshot) return;
    // A scrub decode has the engine now; the strips can wait for it.
    if (_previewJob) {
        _scheduleThumbnails();
        return;
    }
    const std::vector<WantedThumbnail> wanted = wantedThumbnails(*_snapshot, _laneWidth);
    QSet<ThumbnailKey> kept;
    for (const WantedThumbnail& thumbnail : wanted) kept.insert(thumbnail.key);
    bool dropped = false;
    for (auto it = _thumbs.begin(); it != _thumbs.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            it = _thumbs.erase(it);
            dropped = true;
        }
    }
    _thumbsDeferred.removeIf([&](const ThumbnailKey& key) { return !kept.contains(key); });
    if (dropped) _refresh();

    for (const WantedThumbnail& thumbnail : wanted) {
        if (_thumbs.contains(thumbnail.key) || _thumbsDeferred.contains(thumbnail.key)) continue;
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        _thumbJob = promise->future();
        launchTask([](TimelineEditor* editor, ThumbnailKey key, TimelineClip clip,
                      std::shared_ptr<QPromise<void>> promise) -> QCoro::Task<> {
            auto making = editor->_makeThumbnail(std::move(key), std::move(clip));
            co_await std::move(making);
            promise->finish();
        }(this, thumbnail.key, _snapshot->clips()[thumbnail.clip], promise));
        return;
    }
}

QCoro::Task<> TimelineEditor::_makeThumbnail(ThumbnailKey key, TimelineClip clip) {
    QPointer<TimelineEditor> self(this);
    std::optional<QImage> image;
    bool busy = false;
    try {
        auto decoding = _options.workflow.previewClipFrame(clip, key.second);
        const QByteArray bytes = co_await std::move(decoding);
        // Decoding and scaling a full frame is image work: never on the UI thread.
        QFuture<std::optional<QImage>> scaling = QtConcurrent::run(thumbnailImage, bytes);
        image = co_await scaling;
    } catch (const MediaFailure& failure) {
        busy = failure.mediaWorkerBusy();
    } catch (...) {
        // Any other failure leaves a plain cell as well.
    }
    if (!self) co_return;
    _thumbJob.reset();
    if (busy) {
        // The engine was only occupied: the picture is worth asking for again later.
        _thumbsDeferred.insert(key);
    } else {
        _thumbs.insert(key, std::move(image));
        _refresh();
    }
    _scheduleThumbnails();
}

// ---------------------------------------------------------------------------------------------
// The proxy queue: one job at a time, each source tried once.

QCoro::Task<> TimelineEditor::_processProxies() {
    if (_proxyLoopRunning || _stopped) co_return;
    QPointer<TimelineEditor> self(this);
    _proxyLoopRunning = true;
    while (self && !_stopped && !_proxyPending.isEmpty()) {
        const QString path = _proxyPending.takeFirst();
        if (_proxyTried.contains(path)) continue;
        _proxyTried.insert(path);
        bool failed = false;
        try {
            auto starting = _options.workflow.engine().proxies->startProxy(path);
            const std::shared_ptr<ProxyTask> task = co_await std::move(starting);
            if (!self || _stopped) {
                task->cancel();
                QFuture<void> ending(task->result());
                co_await ending;
                break;
            }
            _proxyTask = task;
            _proxyPaused = false;
            _refresh();
            QFuture<void> finished(task->result());
            co_await finished;
        } catch (...) {
            failed = true;
        }
        if (!self) co_return;
        if (failed) _notice = kProxyUnavailable;
        _proxyTask.reset();
        _proxyPaused = false;
        _refresh();
    }
    if (!self) co_return;
    _proxyLoopRunning = false;
    // Pictures that failed from the sources may come from the proxies now.
    for (auto it = _thumbs.begin(); it != _thumbs.end();) {
        it = it.value() ? std::next(it) : _thumbs.erase(it);
    }
    _thumbsDeferred.clear();
    _scheduleThumbnails();
}

}  // namespace montaro
