#pragma once
// The editor screen's widgets: the start-up page, the status lines, the preview panel with its
// stage and transport, the sidebar cards and the timeline panel with its lanes. Built once,
// then brought up to date from a `ScreenState`; the gestures go to the editor's `Actions`.
// The collaborators fill their own parts (export button, project cards, proxy row).

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "presentation/editor/editor_host.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace montaro {

class EditorPanel;
class EditorText;
class OverlayTransform;
class PositionSlider;
class PreviewArea;
class PreviewCanvas;
class PreviewStage;
class SidebarCard;
class TimelineLanes;

// What the screen shows.
struct ScreenState {
    bool starting = true;
    bool busy = false;
    bool playing = false;
    std::optional<QString> activity;
    std::optional<QString> error;
    std::optional<QString> notice;
    TimelineSnapshotPtr snapshot;
    bool hasDrafts = false;
    std::int64_t playheadMs = 0;
    EditorSelection selection;
    ExportAspect aspect = ExportAspect::landscape;
    std::optional<QImage> frame;
    QHash<std::pair<QString, std::int64_t>, std::optional<QImage>> thumbnails;
    QHash<QString, std::optional<AudioOverview>> overviews;
};

class EditorScreen : public QObject {
    Q_OBJECT

  public:
    // What the screen's own controls ask for.
    struct Actions {
        std::function<void()> togglePlayback;
        // The position slider is dragged to, and let go at, a position.
        std::function<void(std::int64_t ms)> scrub;
        std::function<void(std::int64_t ms)> seek;
        // The position slider is moved other than by a drag: a click on its groove, a key,
        // the wheel or an assistive tool.
        std::function<void(std::int64_t ms)> jump;
        std::function<void()> removeSelectedOverlay;
        std::function<void()> togglePreviewAspect;
        std::function<void(std::optional<int> overlay)> selectOverlay;
        std::function<QCoro::Task<>(TimelineSnapshotPtr snapshot, int index, Json change)>
            changeOverlay;
        std::function<void(TimelineOverlayKind kind)> addOverlay;
        std::function<void()> addMarker;
        std::function<void()> addVideo;
        std::function<void()> addAudioTrack;
    };

    // The parts the collaborators build into the screen.
    struct Parts {
        // The export button, in the project actions card.
        std::function<QWidget*(QWidget* card)> exportButton;
        std::function<void(SidebarCard* drafts, QLabel* draftsText, SidebarCard* actions,
                           PreviewArea* area)>
            projectCards;
        // The row under the timeline panel.
        std::function<QWidget*(QWidget* parent)> proxyRow;
    };

    explicit EditorScreen(Actions actions);
    ~EditorScreen() override;

    // Builds the widgets into `root`.
    void build(QWidget* root, const Parts& parts);
    bool built() const { return _pages != nullptr; }
    void retranslate();
    void refresh(const ScreenState& state);

    TimelineLanes* lanes() const { return _lanes; }
    PreviewCanvas* canvas() const { return _canvas; }
    // The lanes slide each clip by its offset once the next snapshot shows.
    void slideClips(std::vector<double> offsets) { _pendingSlide = std::move(offsets); }
    void dropSlide() { _pendingSlide.reset(); }

    // The controls that Tab visits, in the order the screen reads: drafts, preview and
    // transport, project actions, timeline toolbar, timeline, proxy row.
    std::vector<QWidget*> focusStops() const;
    // Chains the focus stops in that order, and puts the focus on the first one that takes it
    // once the workspace first shows.
    void orderFocus();
    // After an action: the focus goes back to the control that started it, or to the timeline
    // when that control was the empty timeline's button.
    void returnFocus(QWidget* opener);
    // While an action runs: whether a Tab (`next`) or Shift+Tab press waits for its end,
    // because the stop it leads to is one the busy screen has disabled (Qt would jump over
    // it), or because an earlier press waits. A waiting press is kept. The focus leaving a
    // control that is disabled or hidden never waits.
    bool holdTab(bool next);
    // Once the action is over: the waiting presses move the focus on, in order, from where
    // it is. Whether there were any.
    bool releaseHeldTabs();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QVBoxLayout* buildWorkspace();
    void buildStatusLines(QVBoxLayout* column);
    void buildPreviewPanel();
    QWidget* buildTransport();
    void buildSidebarCards(const Parts& parts);
    void buildTimelinePanel();
    QWidget* buildTimelineBody();
    void attachTutorialTargets();
    void layoutWorkspace();
    void refreshStatusLines(const ScreenState& state);
    void refreshLanes(const ScreenState& state);
    void refreshPreview(const ScreenState& state);
    void refreshOverlayBoxes(const ScreenState& state);
    void refreshTransport(const ScreenState& state);

    Actions _actions;
    QWidget* _root = nullptr;
    std::optional<std::vector<double>> _pendingSlide;
    QStackedWidget* _pages = nullptr;
    QScrollArea* _workspaceScroll = nullptr;
    QWidget* _workspace = nullptr;
    QWidget* _activityRow = nullptr;
    QProgressBar* _activityIndicator = nullptr;
    EditorText* _activityStatus = nullptr;
    EditorText* _errorLine = nullptr;
    EditorText* _noticeLine = nullptr;
    PreviewArea* _previewArea = nullptr;
    EditorPanel* _previewPanel = nullptr;
    EditorPanel* _timelinePanel = nullptr;
    std::vector<QToolButton*> _overlayButtons;
    QToolButton* _markerButton = nullptr;
    QToolButton* _addVideoButton = nullptr;
    QToolButton* _addAudioTrackButton = nullptr;
    QStackedWidget* _timelineBody = nullptr;
    QPushButton* _createProjectButton = nullptr;
    QScrollArea* _lanesScroll = nullptr;
    TimelineLanes* _lanes = nullptr;
    QToolButton* _deleteOverlayButton = nullptr;
    QToolButton* _aspectButton = nullptr;
    PreviewStage* _stage = nullptr;
    PreviewCanvas* _canvas = nullptr;
    EditorText* _noFrameText = nullptr;
    std::vector<QPointer<OverlayTransform>> _overlayBoxes;
    TimelineSnapshotPtr _overlayBoxesSnapshot;
    QToolButton* _playButton = nullptr;
    PositionSlider* _positionSlider = nullptr;
    QLabel* _timeLabel = nullptr;
    SidebarCard* _draftsCard = nullptr;
    QLabel* _draftsText = nullptr;
    SidebarCard* _actionsCard = nullptr;
    QWidget* _exportButton = nullptr;
    QWidget* _proxyRow = nullptr;
    bool _focusPlaced = false;
    std::vector<bool> _heldTabs;
};

}  // namespace montaro
