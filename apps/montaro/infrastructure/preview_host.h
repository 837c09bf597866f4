#pragma once

#include <QString>
#include <functional>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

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
    // Receives the host's calls: ("position", ms), ("ended", null), ("failed", null or the
    // index of the clip that could not be played). They are delivered from the event loop,
    // never from inside invoke(). An empty handler removes it.
    virtual void setHandler(
        std::function<void(QString method, nlohmann::ordered_json argument)> handler) = 0;
    // The timeline position the view's clock stands at right now, in ms, for drawing at the
    // display's rate between "position" reports. None before the clock runs, after the view
    // ended, or from a host that keeps no clock.
    virtual std::optional<std::int64_t> clockPosition() const { return std::nullopt; }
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
    // Told while nothing plays: the parameters a view would be made from if the user pressed
    // play now. The host may open the media and ready the sound at that position, so that a
    // view made later from equal parameters starts at once. Each call replaces the last; a
    // null argument drops what was readied.
    virtual void prepare(nlohmann::ordered_json parameters) { (void)parameters; }
};

}  // namespace montaro
