#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/video_media.h"

namespace montaro {

using Json = nlohmann::ordered_json;

// Value names are the strings of the project document and of edit commands.
enum class ExportAspect { landscape, portrait };
enum class TimelineOverlayKind { title, logo, image };

std::string_view exportAspectName(ExportAspect aspect);
std::string_view overlayKindName(TimelineOverlayKind kind);

// Read-only views over one element of a snapshot's decoded document. A view shares ownership
// of the document (no copy), so it stays valid even after the snapshot object is gone.
class TimelineAudio {
  public:
    explicit TimelineAudio(std::shared_ptr<const Json> object) : _object(std::move(object)) {}

    std::optional<MediaSource> source() const;
    std::int64_t volume() const;
    bool muted() const;
    std::int64_t offsetMs() const;

  private:
    std::shared_ptr<const Json> _object;
};

class TimelineClip {
  public:
    explicit TimelineClip(std::shared_ptr<const Json> object) : _object(std::move(object)) {}

    MediaSource source() const;
    std::int64_t inMs() const;
    std::int64_t outMs() const;
    std::int64_t lengthMs() const;
    bool muted() const;
    bool proxyRequired() const;
    // None means the transition "cut".
    std::optional<QString> transitionOut() const;
    std::optional<TimelineAudio> audio() const;

    const Json& fields() const { return *_object; }

  private:
    std::shared_ptr<const Json> _object;
};

class TimelineAudioTrack {
  public:
    explicit TimelineAudioTrack(std::shared_ptr<const Json> object) : _object(std::move(object)) {}

    MediaSource source() const;
    std::int64_t volume() const;
    bool muted() const;
    bool looped() const;
    std::int64_t startMs() const;
    std::int64_t sourceStartMs() const;
    std::optional<std::int64_t> sourceDurationMs() const;

  private:
    std::shared_ptr<const Json> _object;
};

class TimelineOverlay {
  public:
    explicit TimelineOverlay(std::shared_ptr<const Json> object);

    TimelineOverlayKind kind() const;
    QString label() const;
    std::int64_t startMs() const;
    std::int64_t endMs() const;
    // Percent of the free space (frame minus box): the left edge is
    // (frame width - box width) * x / 100, the top edge likewise with y.
    std::int64_t x() const;
    std::int64_t y() const;
    std::int64_t width() const;
    std::optional<std::int64_t> height() const;
    std::int64_t rotation() const;
    // Decoded from Base64 on first use, then kept.
    const QByteArray& png() const;

  private:
    struct PngCache {
        std::once_flag once;
        QByteArray bytes;
    };
    std::shared_ptr<const Json> _object;
    std::shared_ptr<PngCache> _png;
};

class TimelineMarker {
  public:
    explicit TimelineMarker(std::shared_ptr<const Json> object) : _object(std::move(object)) {}

    std::int64_t positionMs() const;
    QString label() const;

  private:
    std::shared_ptr<const Json> _object;
};

// One immutable project state as the engine returned it. Snapshots are shared as
// std::shared_ptr<const TimelineSnapshot> and compared by pointer identity.
class TimelineSnapshot {
  public:
    // Throws TimelineDocumentError unless `json` decodes to a JSON object.
    TimelineSnapshot(QString json, std::int64_t durationMs);

    TimelineSnapshot(const TimelineSnapshot&) = delete;
    TimelineSnapshot& operator=(const TimelineSnapshot&) = delete;

    const QString& json() const { return _json; }
    std::int64_t durationMs() const { return _durationMs; }
    const Json& document() const { return *_document; }

    std::vector<TimelineClip> clips() const;
    std::vector<TimelineAudioTrack> audioTracks() const;
    const std::vector<TimelineOverlay>& overlays() const;
    const std::vector<TimelineMarker>& markers() const;
    std::int64_t cursorMs() const;
    QString exportName() const;
    std::optional<ExportAspect> exportAspect() const;
    std::optional<ExportAspect> firstImportAspect() const;
    bool hasContent() const;

  private:
    std::optional<ExportAspect> _aspect(const char* key) const;

    QString _json;
    std::int64_t _durationMs;
    std::shared_ptr<const Json> _document;
    mutable std::once_flag _overlaysOnce;
    mutable std::vector<TimelineOverlay> _overlays;
    mutable std::once_flag _markersOnce;
    mutable std::vector<TimelineMarker> _markers;
};

// Source position of thumbnail `index` of `count` equal cells: the middle of that slice of
// the played range. `count` must be at least 1.
std::int64_t timelineFrameTime(const TimelineClip& clip, std::int64_t index, std::int64_t count);

// Thumbnail cells of a clip `width` logical pixels wide: one per started 68 px, 1 to 12.
int timelineFrameCount(double width);

}  // namespace montaro
