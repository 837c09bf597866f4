#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>

#include "infrastructure/workspace_channel.h"

class QVideoSink;

namespace montaro {

inline constexpr const char* kPreviewViewType = "vn.larnik.montaro/preview";
inline constexpr const char* kPreviewChannelPrefix = "vn.larnik.montaro/preview/";

// The channel of one native preview view ("vn.larnik.montaro/preview/<id>"), as the editor
// sees it.
class PreviewChannel {
  public:
    virtual ~PreviewChannel() = default;
    // "start", "pause", "resume" or "stop"; fails with ChannelPlatformFailure when the host
    // cannot do it.
    virtual QCoro::Task<void> invoke(QString method) = 0;
    // Receives the host's calls: ("position", ms), ("ended", null), ("failed", null). They are
    // delivered from the event loop, never from inside invoke(). An empty handler removes it.
    virtual void setHandler(
        std::function<void(QString method, nlohmann::ordered_json argument)> handler) = 0;
};

// Makes the native preview views that play a timeline (or one trimmed clip) into a video sink.
class PreviewHost {
  public:
    virtual ~PreviewHost() = default;
    // Makes a view of type "vn.larnik.montaro/preview" from its creation parameters, showing its
    // picture in `sink`, and answers its id. The view lives until "stop" or until `sink` is
    // destroyed, whichever comes first.
    virtual QCoro::Task<int> createView(nlohmann::ordered_json parameters, QVideoSink* sink) = 0;
    virtual std::shared_ptr<PreviewChannel> channel(int viewId) = 0;
};

}  // namespace montaro
