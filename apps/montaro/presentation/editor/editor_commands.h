#pragma once
// The commands of the editor screen's own buttons: adding videos and audio tracks, markers,
// overlays (and changing one on the preview), moving a clip and the preview aspect. Each runs
// as one editor action.

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "presentation/editor/editor_host.h"

namespace montaro {

class EditorCommands : public QObject {
    Q_OBJECT

  public:
    struct Hooks {
        // The lanes' width, where a moved clip's slide starts from.
        std::function<double()> laneWidth;
        // The lanes slide each clip by its offset once the next snapshot shows.
        std::function<void(std::vector<double> offsets)> slideClips;
        std::function<bool()> playing;
        std::function<void()> togglePlayback;
        // Forgets a slide still waiting for its snapshot.
        std::function<void()> dropSlide;
    };

    EditorCommands(EditorHost& host, Hooks hooks);
    ~EditorCommands() override;

    // Adds videos, or relinks clip `relink`.
    QCoro::Task<> add(std::optional<std::int64_t> relink = std::nullopt);
    QCoro::Task<> addAudioTrack();
    // A new marker at the playhead, or renames marker `index`.
    QCoro::Task<> configureMarker(std::optional<int> index = std::nullopt);
    // A new overlay of `kind`, or edits overlay `index`.
    QCoro::Task<> configureOverlay(TimelineOverlayKind kind,
                                   std::optional<int> index = std::nullopt);
    QCoro::Task<> removeOverlay(int index);
    QCoro::Task<> reorderClip(int from, int to);
    QCoro::Task<> togglePreviewAspect();
    // Applies a change made on the preview's overlay box to overlay `index` of `snapshot`.
    QCoro::Task<> changeOverlay(TimelineSnapshotPtr snapshot, int index, Json change);

  private:
    EditorHost& _host;
    Hooks _hooks;
};

}  // namespace montaro
