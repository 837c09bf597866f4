#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "domain/timeline.h"
#include "domain/video_media.h"

class QPalette;
class QTimer;
class QVariantAnimation;

namespace montaro {

// A clip thumbnail: (source path, source ms).
using ThumbnailKey = std::pair<QString, std::int64_t>;

// The colour roles the lanes use. fromPalette reads them from the app's Fusion palettes:
// primary = Highlight, secondary = Link, tertiary = LinkVisited, each container = a quarter
// of its role over Base, surface containers low/high/highest = AlternateBase/Button/Midlight,
// outline variant = Mid, on-surface = Text, on-surface variant = PlaceholderText.
struct LaneColours {
    QColor primary;
    QColor primaryContainer;
    QColor secondary;
    QColor secondaryContainer;
    QColor tertiary;
    QColor tertiaryContainer;
    QColor surfaceContainerLow;
    QColor surfaceContainerHigh;
    QColor surfaceContainerHighest;
    QColor outlineVariant;
    QColor onSurface;
    QColor onSurfaceVariant;

    static LaneColours fromPalette(const QPalette& palette);
    bool operator==(const LaneColours&) const = default;
};

// Everything the lanes show; the editor builds it from its state.
struct TimelineLanesModel {
    std::shared_ptr<const TimelineSnapshot> snapshot;
    std::int64_t playheadMs = 0;
    int selectedClip = 0;
    std::optional<int> selectedTrack;
    std::optional<int> selectedOverlay;
    bool busy = false;
    // None marks a failed decode; it is drawn as a plain cell, like a missing one.
    QHash<ThumbnailKey, std::optional<QImage>> thumbnails;
    // None while an overview loads or when it could not be read.
    QHash<QString, std::optional<AudioOverview>> overviews;
    // None: the colours come from the widget's palette.
    std::optional<LaneColours> colours;
};

// --- Lane geometry: a pure function of the model and the width.

// The drawn width for an available width: 80 to 20000 px.
double laneWidthFor(double available);

// Timeline ms <-> x at one common scale.
struct LaneScale {
    double width = 80;
    std::int64_t durationMs = 0;

    double x(double ms) const;
    // Rounded to the nearest ms (halves away from zero), within 0 .. duration - 1.
    std::int64_t ms(double x) const;
};

struct ThumbnailCell {
    QString elementKey;
    QRectF rect;
    ThumbnailKey thumbnail;
};

struct ClipStrip {
    int index = 0;
    QString elementKey;
    // Where the clip lies on the timeline.
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    // The clip's whole share of the row (its drop area) and the strip drawn in it, which
    // leaves 4 px free at its right end.
    QRectF slot;
    QRectF rect;
    QString name;
    bool selected = false;
    std::vector<ThumbnailCell> cells;
};

// A linked-audio strip of a clip or the strip of an audio track.
struct AudioStrip {
    int index = 0;
    QString elementKey;
    QRectF rect;
    // What takes the pointer: the strip itself, or for a track a box at least 14 wide.
    QRectF hitRect;
    QString name;
    QString sourcePath;
    bool showsWaveform = false;
    bool muted = false;
    double gain = 1.0;
    std::int64_t startMs = 0;
    std::int64_t lengthMs = 0;
    std::optional<std::int64_t> sourceDurationMs;
    bool loop = false;
    bool selected = false;
    // For a track: where it starts on the timeline.
    std::int64_t timelineStartMs = 0;
};

struct OverlayChip {
    int index = 0;
    QString elementKey;
    QRectF row;
    QRectF rect;
    QString label;
    bool selected = false;
    TimelineOverlayKind kind = TimelineOverlayKind::title;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
};

struct MarkerButton {
    int index = 0;
    QString elementKey;
    QRectF rect;
    std::int64_t positionMs = 0;
    QString label;
};

struct TransitionButton {
    int boundary = 0;
    QString elementKey;
    QRectF rect;
    // The boundary's transition is "cut" (or none is set).
    bool cut = true;
    // The clip's "transition_out", "cut" when none is set.
    QString kind = QStringLiteral("cut");
};

struct PlayheadShape {
    QRectF hitArea;
    QRectF line;
    QRectF handle;
};

// An audio track held by the pointer and the x its strip is dragged to.
struct TrackDrag {
    int index = 0;
    double x = 0;

    bool operator==(const TrackDrag&) const = default;
};

struct LaneGeometry {
    LaneScale scale;
    double height = 0;
    QRectF ruler;
    std::vector<ClipStrip> clips;
    // At least two clips and not busy.
    bool canReorder = false;
    std::vector<OverlayChip> overlays;
    std::vector<AudioStrip> linkedAudio;
    std::vector<AudioStrip> tracks;
    std::vector<MarkerButton> markers;
    std::vector<TransitionButton> transitions;
    PlayheadShape playhead;
};

LaneGeometry laneGeometry(const TimelineLanesModel& model, double availableWidth,
                          std::optional<TrackDrag> trackDrag = std::nullopt);

PlayheadShape playheadShape(const LaneScale& scale, double height, std::int64_t playheadMs);

// The bar shown on `target` while clip `dragged` hovers over it (empty for the clip itself).
QRectF insertionMarkerRect(const ClipStrip& target, int dragged);

// The rect of an element key in the geometry as laid out (no slide, no drag); empty when the
// element is not drawn.
QRectF laneElementRect(const LaneGeometry& geometry, const QString& key);

// After moving clip `from` to `to`: for every new position j, how far (px) the clip now there
// starts from its new place, so that it can slide there from where it was.
std::vector<double> reorderSlideOffsets(const TimelineSnapshot& snapshot, double width, int from,
                                        int to);

double easeOutCubic(double t);

// --- The widget

class TimelineLanesAccessible;
class LaneElementAccessible;

// The timeline lanes: ruler, clip strips, overlay lanes, linked audio, audio tracks, markers,
// playhead and transition buttons, all painted. Pointer input becomes requests (signals); the
// widget never changes the project itself. It sits in a horizontally scrolling area and is
// as wide as that area (or setAvailableWidth), within 80 .. 20000 px.
class TimelineLanes : public QWidget {
    Q_OBJECT

  public:
    explicit TimelineLanes(QWidget* parent = nullptr);
    ~TimelineLanes() override;

    void setModel(TimelineLanesModel model);
    const TimelineLanesModel& model() const { return _model; }

    // Fixes the available width instead of following the parent's width.
    void setAvailableWidth(double width);
    double laneWidth() const { return _geometry.scale.width; }
    const LaneGeometry& laneGeometry() const { return _geometry; }

    // The rect of a painted element as currently shown; empty when it is not drawn.
    QRect elementRect(const QString& key) const;

    // Slides the clips from `offsets` (per new position, px) to their places (270 ms), or
    // puts them there at once when animations are off.
    void startSlide(const std::vector<double>& offsets);
    bool isSliding() const;

    // The clip picked up by a long press (the drag is armed) and the clip it hovers over.
    std::optional<int> draggedClip() const;
    std::optional<int> hoveredClip() const;
    std::optional<TrackDrag> trackDrag() const { return _trackDrag; }

    QSize sizeHint() const override;

    // The key of the element that holds the keyboard focus inside the lanes (or takes it when
    // the lanes get the focus); empty when the lanes show no element.
    QString focusedElement() const;

  signals:
    void seekRequested(qint64 ms);
    void scrubbed(qint64 ms);
    void playbackStopRequested();
    void clipSelected(int index);
    void clipReorderRequested(int from, int to);
    void clipMenuRequested(int index, QPoint globalPos);
    void linkedAudioMenuRequested(int clipIndex, QPoint globalPos);
    void trackSelected(int index);
    void audioTrackMoved(int index, qint64 startMs);
    void trackMenuRequested(int index, QPoint globalPos);
    void overlaySelected(int index);
    void overlayActivated(int index);
    void overlayMenuRequested(int index, QPoint globalPos);
    // A tap on a marker; its right click asks for the marker menu.
    void markerActivated(int index, QPoint globalPos);
    void markerMenuRequested(int index, QPoint globalPos);
    void transitionMenuRequested(int boundary, QPoint globalPos);
    void laneWidthChanged(double width);

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    friend class TimelineLanesAccessible;
    friend class LaneElementAccessible;

    enum class Target {
        none,
        ruler,
        playhead,
        handle,
        clip,
        linkedAudio,
        track,
        overlay,
        marker,
        transition
    };
    struct Hit {
        Target target = Target::none;
        int index = -1;
    };
    // A left press that may still become a tap or a drag.
    struct Press {
        Hit hit;
        QPointF position;
        double lastX = 0;
        bool dragging = false;
        bool cancelled = false;
    };
    struct ClipDrag {
        int from = 0;
        QPointF pressPosition;
        double pointerX = 0;
        std::optional<int> hover;
    };
    struct PlayheadDrag {
        double pointerX = 0;
        double playheadX = 0;
    };
    // An element that acts like a control, for the keyboard and assistive tools.
    struct Element {
        QString key;
        QString name;
        int role = 0;
        bool selected = false;
        bool selectable = false;
        bool hasMenu = false;
        Hit hit;
        // Its place as laid out, and its row on screen (top to bottom).
        QRectF rect;
        int row = 0;
        bool round = false;
    };

    void _relayout();
    double _availableWidth() const;
    void _watchParent();
    LaneColours _colours() const;
    bool _animationsEnabled() const;
    double _slideShift(int position) const;

    Hit _hitAt(QPointF position, bool withPlayhead = true) const;
    void _tap(const Hit& hit, QPointF position);
    void _menu(const Hit& hit, QPoint globalPos);
    QString _toolTip(const Hit& hit) const;
    static QString _keyOf(const Hit& hit);
    void _updateCursor(QPointF position);

    void _scrubTo(std::int64_t ms);
    void _commitPlayhead();
    void _startTrackDrag(int index, double pressX);
    void _armClipDrag();
    void _endClipDrag(bool drop);
    void _abandonGestures();
    // Ends what the pointer holds as a cancel would; whether it held anything.
    bool _cancelGestures();

    // The elements in screen order: row by row from the top, left to right in each row.
    std::vector<Element> _elements() const;
    bool _activate(const QString& key, bool menu);

    // Keyboard focus among the elements.
    std::optional<std::size_t> _focusedIndex(const std::vector<Element>& elements) const;
    void _moveFocus(const std::vector<Element>& elements, std::size_t position);
    void _keepFocusAfterLayout();
    void _scrollToFocus();
    void _announceFocus();
    // The selectable elements that are selected, and telling assistive tools which changed.
    QStringList _selectedElements() const;
    void _announceSelection(const QStringList& before);
    bool _navigate(int key);
    bool _showsFocusMark() const;

    // What every painting step needs.
    struct PaintContext {
        LaneColours colours;
        qreal ratio = 1;
        QRectF exposed;
    };
    // An element painted once into an image and reused while its inputs (the signature) stay.
    struct Tile {
        std::size_t signature = 0;
        QImage image;
    };
    const QImage& _tile(const QString& id, std::size_t signature, QSizeF size, qreal ratio,
                        const std::function<void(QPainter&)>& draw) const;

    void _paintClips(QPainter& painter, const PaintContext& context) const;
    void _paintAudio(QPainter& painter, const AudioStrip& strip, const PaintContext& context) const;
    void _paintOverlays(QPainter& painter, const PaintContext& context) const;
    void _paintMarkers(QPainter& painter, const PaintContext& context) const;
    void _paintPlayhead(QPainter& painter, const PaintContext& context) const;
    void _paintTransitions(QPainter& painter, const PaintContext& context) const;
    void _paintFeedback(QPainter& painter, const PaintContext& context) const;
    void _paintFocus(QPainter& painter, const PaintContext& context) const;

    TimelineLanesModel _model;
    LaneGeometry _geometry;
    std::optional<double> _fixedWidth;
    double _announcedWidth = 0;
    QPointer<QWidget> _watched;

    std::optional<Press> _press;
    std::optional<PlayheadDrag> _playheadDrag;
    // The handle holds the pointer (a raw-pointer drag that excludes the area's drag).
    bool _handleHeld = false;
    std::optional<TrackDrag> _trackDrag;
    std::optional<ClipDrag> _clipDrag;
    QTimer* _longPress;
    QTimer* _overlayTap;
    int _pendingOverlayTap = -1;

    std::vector<double> _slideOffsets;
    double _motionValue = 1.0;
    QVariantAnimation* _clipMotion;
    double _dragOpacity = 1.0;
    QVariantAnimation* _dragFade;
    double _feedbackScale = 1.0;
    QVariantAnimation* _feedbackGrow;
    mutable QHash<QString, Tile> _tiles;
    // Accessible interfaces of painted elements, by element key.
    mutable QHash<QString, unsigned> _accessibleChildren;

    // The element with the keyboard focus, and its place in the order, which the focus keeps
    // when that element goes away.
    QString _focusKey;
    std::size_t _focusPosition = 0;
    // The focus came from the keyboard: its mark is shown (a click hides it, as buttons do).
    bool _keyboardFocus = false;
};

}  // namespace montaro
