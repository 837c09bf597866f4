#pragma once

#include <QObject>
#include <map>
#include <memory>

#include "infrastructure/preview_host.h"

namespace montaro::host {

class HostPreviewChannel;
class TimelinePlayer;

// The native preview views, played with Qt Multimedia (its FFmpeg backend: the program sets
// QT_MEDIA_BACKEND=ffmpeg before the application starts). Each view plays its clips in order
// within their in and out points into the view's sink, and its audio tracks alongside. Sound
// is played only when the machine has an audio output.
class TimelinePlayerHost final : public QObject, public PreviewHost {
  public:
    explicit TimelinePlayerHost(QObject* parent = nullptr);
    ~TimelinePlayerHost() override;

    // Fails with ChannelPlatformFailure ("invalid-parameters") when the parameters name no
    // playable clip or there is no sink.
    QCoro::Task<int> createView(nlohmann::ordered_json parameters, QVideoSink* sink) override;
    // A channel to a released or unknown view answers "stop" and fails everything else.
    std::shared_ptr<PreviewChannel> channel(int viewId) override;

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

    int _nextId = 1;
    std::map<int, View> _views;
};

}  // namespace montaro::host
