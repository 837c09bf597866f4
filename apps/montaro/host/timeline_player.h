#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "infrastructure/preview_host.h"

namespace montaro::host {

class HostPreviewChannel;
class MixFeed;
struct Plan;
class PictureThread;
class TimelinePlayer;

// The native preview views. A view's sound is one mix of its whole timeline (made by the helper
// ffmpeg) played by one audio sink, whose played position is the view's clock; its clips'
// pictures are played muted with Qt Multimedia (its FFmpeg backend: the program sets
// QT_MEDIA_BACKEND=ffmpeg before the application starts) and kept to that clock. Without an
// audio output or the helpers, a monotonic clock stands in and the view is silent.
class TimelinePlayerHost final : public QObject, public PreviewHost {
  public:
    // `helpersFolder` holds ffmpeg and ffprobe; empty: the bundle's "Helpers" folder.
    explicit TimelinePlayerHost(QObject* parent = nullptr, QString helpersFolder = QString());
    ~TimelinePlayerHost() override;

    // Fails with ChannelPlatformFailure ("invalid-parameters") when the parameters name no
    // playable clip or there is no sink.
    QCoro::Task<int> createView(nlohmann::ordered_json parameters, QVideoSink* sink) override;
    // A channel to a released or unknown view answers "stop" and fails everything else.
    std::shared_ptr<PreviewChannel> channel(int viewId) override;
    // Readies the sound (and the pictures) of a view made later from equal parameters.
    void prepare(nlohmann::ordered_json parameters) override;

    // Views not yet released.
    int viewCount() const { return static_cast<int>(_views.size()); }
    // Clip picture players not yet freed on the picture thread, and those of them playing.
    int pictureSources() const;
    int playingPictures() const;
    // Sound mix helpers started in this process so far.
    static int soundHelperStarts();

  private:
    friend class HostPreviewChannel;

    struct View {
        TimelinePlayer* player;
        std::shared_ptr<HostPreviewChannel> channel;
    };

    TimelinePlayer* _player(int viewId) const;
    void _release(int viewId);
    // Starts the mix of `plan` ahead of its view, or drops the one started (none: drops it).
    void _prepareSound(const std::optional<Plan>& plan);
    // The mix started ahead when it is the sound of `plan`; otherwise it is dropped.
    std::unique_ptr<MixFeed> _takePreparedSound(const Plan& plan);

    QString _helpers;
    int _nextId = 1;
    std::map<int, View> _views;
    std::unique_ptr<MixFeed> _preparedSound;
    // The clips' picture players run here, off the UI thread. Ended after the destructor has
    // closed every view's players, so that each is freed on it first.
    std::unique_ptr<PictureThread> _pictures;
};

}  // namespace montaro::host
