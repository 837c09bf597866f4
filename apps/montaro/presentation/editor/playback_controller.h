#pragma once
// The preview's playback: the native view that plays the timeline with its tokens, the scrub
// preview (one decode in flight, the last position always gets its frame) and the transition
// layer at clip boundaries with its cache of frame pairs.

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "infrastructure/preview_host.h"
#include "presentation/editor/editor_host.h"

namespace montaro {

class PreviewCanvas;
class VideoFrameView;

// Source path -> the path of its finished proxy.
using ProxyPaths = QHash<QString, QString>;

// The creation parameters of the view that plays `snapshot` from `positionMs`; a clip whose
// source has a proxy in `proxies` is played from it.
Json previewViewParameters(const TimelineSnapshot& snapshot, std::int64_t positionMs,
                           ExportAspect aspect, const ProxyPaths& proxies = {});

class PlaybackController : public QObject {
    Q_OBJECT

  public:
    using Thumbnails = QHash<std::pair<QString, std::int64_t>, std::optional<QImage>>;
    using FramePair = std::pair<std::optional<QImage>, std::optional<QImage>>;

    struct Hooks {
        // The clip strips' pictures, which serve as transition frames where they fit.
        std::function<const Thumbnails&()> thumbnails;
        // The thumbnail decode in flight, if any: a scrub frame waits for it.
        std::function<std::optional<QFuture<void>>()> thumbnailJob;
        // The finished proxies the editor knows of.
        std::function<ProxyPaths()> proxies;
    };

    // A transition running at the playhead: the incoming clip, its kind and its progress.
    struct TransitionAt {
        int incoming;
        QString kind;
        double t;
    };

    PlaybackController(EditorHost& host, std::shared_ptr<PreviewHost> previewHost, Hooks hooks);
    ~PlaybackController() override;

    // The canvas the playback view and the transition layer are shown on.
    void attach(PreviewCanvas* canvas) { _canvas = canvas; }
    // The editor's state changed: the transition layer follows, and while nothing plays the
    // host is told, once the playhead settles, what Play would start.
    void refresh();

    bool playing() const { return _playing; }
    // Starts playback at the playhead, or pauses it (a seek to where it stood).
    void togglePlayback();
    void stopPlayback();

    // Seeks to `ms` with its frame, as a drag of the position slider does when it ends; for
    // the slider's other ways of moving (a click, a key, an assistive tool). Stops playback.
    // While that seek runs the playhead follows at once, and only the last position asked is
    // sent after it: repeating keys never queue up seeks.
    void seekTo(std::int64_t ms);

    // Asks the frame at `ms` for the still preview while scrubbing.
    void requestPreview(std::int64_t ms);
    // The scrub decode in flight, if any.
    const std::optional<QFuture<void>>& previewJob() const { return _previewJob; }

    // At the playhead, or at `positionMs`.
    std::optional<TransitionAt> transitionAt() const;
    std::optional<TransitionAt> transitionAt(std::int64_t positionMs) const;
    // The last frame of clip `outgoing` and the first of clip `incoming`, decoded once.
    QFuture<FramePair> transitionFrames(int outgoing, int incoming);
    // A transition frame pair still being decoded, if any.
    std::optional<QFuture<FramePair>> pendingTransitionFrames() const;
    void refreshTransitionLayer();

  private:
    struct PairKey {
        QString outPath;
        std::int64_t outMs;
        QString inPath;
        std::int64_t inMs;
        bool operator==(const PairKey&) const = default;
    };
    static PairKey pairKey(const TimelineClip& out, const TimelineClip& in);

    // What togglePlayback would start now: the position and the view's parameters; none when
    // nothing can be played.
    std::int64_t playStart() const;
    Json playParameters(std::int64_t start) const;
    void schedulePrepare();
    void prepareNow();
    // The position the transition layer is drawn at: the view's clock while it runs, else
    // the playhead.
    std::int64_t layerPosition() const;
    void drawTransitionLayer(std::int64_t position);
    bool transitionNear(std::int64_t position) const;
    void followClock();
    void clockTick();
    void releaseStoppedView();

    QCoro::Task<> videoPlayback(int token);
    QCoro::Task<> startNativePlayback(int viewId, int token, std::int64_t duration);
    void onChannelMessage(int token, std::int64_t duration, const QString& method,
                          const Json& argument);
    void playbackFailed(int token, std::optional<std::int64_t> clip = std::nullopt);
    QCoro::Task<> seekToTarget();
    QCoro::Task<> previewAt(std::int64_t ms, TimelineSnapshotPtr snapshot, int generation);
    void prefetchTransition(std::int64_t from, std::int64_t to);
    std::optional<QFuture<FramePair>> cachedPair(int outgoing, int incoming) const;
    void forgetPair(const PairKey& key);

    EditorHost& _host;
    std::shared_ptr<PreviewHost> _previewHost;
    Hooks _hooks;
    PreviewCanvas* _canvas = nullptr;
    bool _playing = false;
    int _playToken = 0;
    std::int64_t _playStartMs = 0;
    // The parameters the play was made from.
    Json _playParameters;
    std::shared_ptr<PreviewChannel> _playChannel;
    QPointer<VideoFrameView> _videoView;
    // The frame pairs of the boundaries last shown, oldest first; at most eight.
    std::vector<std::pair<PairKey, QFuture<FramePair>>> _transitionPairs;
    std::optional<QFuture<void>> _previewJob;
    // A scrub frame waits for the thumbnail decode in flight.
    bool _previewAfterThumbnail = false;
    int _previewGeneration = 0;
    // A seek of `seekTo` is running; `_seekTarget` is the last position it was asked for.
    bool _seeking = false;
    std::int64_t _seekTarget = 0;

    // What the host was last told to ready, and what it is about to be told once the
    // playhead settles.
    struct PrepareKey {
        const TimelineSnapshot* snapshot;
        std::int64_t start;
        ExportAspect aspect;
        ProxyPaths proxies;
        bool operator==(const PrepareKey&) const = default;
    };
    std::optional<PrepareKey> _prepareKey;
    std::optional<Json> _prepared;
    QTimer _prepareTimer;

    // Redraws the transition layer from the view's clock at the display's rate while a
    // transition is running or near.
    QTimer _clockTimer;
    std::optional<std::pair<int, double>> _drawn;  // the incoming clip and t last drawn
    // The still frame shown when playback stopped: the stopped view's last picture stays
    // until another replaces it.
    std::optional<qint64> _frameAtStop;
};

}  // namespace montaro
