// The clip strips' thumbnails, decoded one at a time while nothing else holds the engine.

#include <QBuffer>
#include <QImageReader>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "presentation/editor/thumbnail_loader.h"
#include "presentation/timeline/timeline_lanes.h"

namespace montaro {

namespace {

constexpr int kThumbnailWidth = 128;
constexpr std::size_t kThumbnailLimit = 72;

struct WantedThumbnail {
    ThumbnailLoader::Key key;
    std::size_t clip;
};

// The thumbnails the strips want, most useful first: every clip's one-cell picture, then the
// cells of each strip as the lanes lay them out; each key once, at its first place.
std::vector<WantedThumbnail> wantedThumbnails(const TimelineSnapshot& snapshot, double laneWidth) {
    const std::vector<TimelineClip> clips = snapshot.clips();
    const LaneScale scale{laneWidth, std::max<std::int64_t>(snapshot.durationMs(), 0)};
    std::vector<WantedThumbnail> wanted;
    QSet<ThumbnailLoader::Key> seen;
    auto want = [&](std::size_t clip, std::int64_t index, std::int64_t count) {
        ThumbnailLoader::Key key{clips[clip].source().path,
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

ThumbnailLoader::ThumbnailLoader(EditorHost& host, Hooks hooks)
    : _host(host), _hooks(std::move(hooks)) {}

ThumbnailLoader::~ThumbnailLoader() = default;

void ThumbnailLoader::setLaneWidth(double width) {
    _laneWidth = width;
    schedule();
}

bool ThumbnailLoader::mayDecode() const {
    return !_host.busy() && !(_hooks.held && _hooks.held()) && _host.snapshot();
}

void ThumbnailLoader::schedule() {
    if (_host.stopped()) return;
    if (_timer) _timer->stop();
    if (!mayDecode()) return;
    if (!_timer) {
        _timer = new QTimer(this);
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        connect(_timer, &QTimer::timeout, this, [this] { loadThumbnail(); });
    }
    _timer->start(_delayMs);
}

void ThumbnailLoader::pause() {
    if (_timer) _timer->stop();
}

void ThumbnailLoader::retryFailed() {
    for (auto it = _thumbs.begin(); it != _thumbs.end();) {
        it = it.value() ? std::next(it) : _thumbs.erase(it);
    }
    _deferred.clear();
    schedule();
}

// A quiet time, one decode, then the next.
void ThumbnailLoader::loadThumbnail() {
    if (_host.stopped() || !mayDecode() || _job) return;
    // A scrub decode has the engine now; the strips can wait for it.
    if (_hooks.previewing && _hooks.previewing()) {
        schedule();
        return;
    }
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    const std::vector<WantedThumbnail> wanted = wantedThumbnails(*snapshot, _laneWidth);
    QSet<Key> kept;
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
    _deferred.removeIf([&](const Key& key) { return !kept.contains(key); });
    if (dropped) _host.refresh();

    for (const WantedThumbnail& thumbnail : wanted) {
        if (_thumbs.contains(thumbnail.key) || _deferred.contains(thumbnail.key)) continue;
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        _job = promise->future();
        launchTask([](ThumbnailLoader* loader, Key key, TimelineClip clip,
                      std::shared_ptr<QPromise<void>> promise) -> QCoro::Task<> {
            auto making = loader->makeThumbnail(std::move(key), std::move(clip));
            co_await std::move(making);
            promise->finish();
        }(this, thumbnail.key, snapshot->clips()[thumbnail.clip], promise));
        return;
    }
}

QCoro::Task<> ThumbnailLoader::makeThumbnail(Key key, TimelineClip clip) {
    QPointer<ThumbnailLoader> self(this);
    std::optional<QImage> image;
    bool busy = false;
    try {
        auto decoding = _host.workflow().previewClipFrame(clip, key.second);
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
    _job.reset();
    if (busy) {
        // The engine was only occupied: the picture is worth asking for again later.
        _deferred.insert(key);
    } else {
        _thumbs.insert(key, std::move(image));
        _host.refresh();
    }
    schedule();
}

}  // namespace montaro
