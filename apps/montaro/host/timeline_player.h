#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "infrastructure/preview_host.h"

namespace montaro::host {

class ClipDecoder;
class HostPreviewChannel;
class MixFeed;
struct Plan;
struct PlayerProbe;
class TimelinePlayer;

// The native preview views. A view's sound is one mix of its whole timeline (made by the helper
// ffmpeg) played by one audio sink, whose played position is the view's clock; its clips'
// pictures are decoded in this process, each clip on a thread of its own, and handed to the
// view's sink when the clock reaches them. Without an audio output or the helpers, a monotonic
// clock stands in and the view is silent.
class TimelinePlayerHost final : public QObject, public PreviewHost {
  public:
    // `helpersFolder` holds ffmpeg; empty: the bundle's "Helpers" folder. `probe` is a test's
    // view into the players (none in the program).
    explicit TimelinePlayerHost(QObject* parent = nullptr, QString helpersFolder = QString(),
                                std::shared_ptr<PlayerProbe> probe = nullptr);
    ~TimelinePlayerHost() override;

    // Fails with ChannelPlatformFailure ("invalid-parameters") when the parameters name no
    // playable clip or there is no sink.
    QCoro::Task<int> createView(nlohmann::ordered_json parameters, QVideoSink* sink) override;
    // A channel to a released or unknown view answers "stop" and fails everything else.
    std::shared_ptr<PreviewChannel> channel(int viewId) override;
    // Readies a view made later from equal parameters: the mix started at the position and
    // the decoder of the clip there, opened and waiting.
    void prepare(nlohmann::ordered_json parameters) override;

    // Views not yet released.
    int viewCount() const { return static_cast<int>(_views.size()); }

  private:
    friend class HostPreviewChannel;

    struct View {
        TimelinePlayer* player;
        std::shared_ptr<HostPreviewChannel> channel;
    };

    TimelinePlayer* _player(int viewId) const;
    void _release(int viewId);
    void _preparePictures(const std::optional<Plan>& plan);
    void _adoptPictures(TimelinePlayer& player);
    // Starts the mix of `plan` ahead of its view, or drops the one started (none: drops it).
    void _prepareSound(const std::optional<Plan>& plan);
    // The mix started ahead when it is the sound of `plan`; otherwise it is dropped.
    std::unique_ptr<MixFeed> _takePreparedSound(const Plan& plan);

    QString _helpers;
    int _nextId = 1;
    std::map<int, View> _views;
    std::shared_ptr<PlayerProbe> _probe;
    // Decode threads and sound mix workers still running: the host's end waits for them.
    std::shared_ptr<std::atomic<int>> _workers;
    std::unique_ptr<ClipDecoder> _prepared;
    // The size the last view made paints its pictures at: a prepared decoder's guess.
    QSize _shownSize;
    std::unique_ptr<MixFeed> _preparedSound;
};

}  // namespace montaro::host
