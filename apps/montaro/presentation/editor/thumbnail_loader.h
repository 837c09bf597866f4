#pragma once
// The clip strips' thumbnails: after a quiet time, one decode at a time while nothing else
// holds the engine, most useful first; a decode that met a busy engine is asked again later.

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "presentation/editor/editor_host.h"

class QTimer;

namespace montaro {

class ThumbnailLoader : public QObject {
    Q_OBJECT

  public:
    using Key = std::pair<QString, std::int64_t>;  // (source path, source ms)
    // None marks a thumbnail that could not be decoded.
    using Thumbnails = QHash<Key, std::optional<QImage>>;

    struct Hooks {
        // True while playback or the trim dialog holds the engine: no decode starts.
        std::function<bool()> held;
        // True while a scrub decode has the engine: the strips wait for it.
        std::function<bool()> previewing;
    };

    ThumbnailLoader(EditorHost& host, Hooks hooks);
    ~ThumbnailLoader() override;

    const Thumbnails& thumbnails() const { return _thumbs; }
    // The decode in flight, if any.
    const std::optional<QFuture<void>>& job() const { return _job; }
    // The quiet time before each decode; tests shorten it.
    void setDelay(int ms) { _delayMs = ms; }
    // The lanes' width decides how many cells each strip has.
    void setLaneWidth(double width);

    // Starts the quiet time before the next decode, unless something holds the engine.
    void schedule();
    // No decode starts until the next `schedule`.
    void pause();
    // Pictures that failed from the sources may come from the proxies now: asked again.
    void retryFailed();

  private:
    void loadThumbnail();
    QCoro::Task<> makeThumbnail(Key key, TimelineClip clip);
    bool mayDecode() const;

    EditorHost& _host;
    Hooks _hooks;
    QTimer* _timer = nullptr;
    int _delayMs = 150;
    double _laneWidth = 0;
    Thumbnails _thumbs;
    // Keys whose decode met another media operation holding the engine: asked again once the
    // proxy loop ends, never remembered as failures.
    QSet<Key> _deferred;
    std::optional<QFuture<void>> _job;
};

}  // namespace montaro
