#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"

class QMouseEvent;

namespace montaro {

// The overlay's rectangle in a frame of size `frame`, before rotation: width percent of the
// frame's width; height percent of its height, or, without one, the PNG's aspect within the
// frame's height; placed at x and y percent of the space left free. The same reading as the
// overlay dialog's preview and the export. An empty rectangle when the PNG header is unreadable
// and the overlay has no height.
QRectF overlayRect(const TimelineOverlay& overlay, const QSizeF& frame);

// The change map a gesture ends with ("x", "y", then "width" and "height" after a resize, then
// "rotation" after a rotate), from the final unrotated rectangle `rect` in a frame of size
// `frame` and, after a rotate, the final angle in radians. `resized` writes width and height.
Json overlayChange(const TimelineOverlay& overlay, const QSizeF& frame, const QRectF& rect,
                   bool resized, std::optional<qreal> rotation);

// One overlay drawn over the editor's preview, which the user moves, resizes and rotates in
// place. When a gesture ends it hands the change map to `onChanged` and keeps showing the
// gesture's geometry until that completes. It calls no engine itself.
//
// The widget covers the preview frame plus `kBleed` pixels on every side, so handles of an
// overlay that fills the frame stay reachable; place it with setFrameRect(). Only the picture
// and its handles take the pointer: everything else passes through to the widgets below.
class OverlayTransform : public QWidget {
    Q_OBJECT

  public:
    using SelectCallback = std::function<void()>;
    using ChangeCallback = std::function<QCoro::Task<>(Json change)>;

    static constexpr int kBleed = 40;

    OverlayTransform(TimelineOverlay overlay, int index, QWidget* parent = nullptr);

    const TimelineOverlay& overlay() const { return _overlay; }
    int index() const { return _index; }
    bool selected() const { return _selected; }
    bool editable() const { return _editable; }

    void setOverlay(TimelineOverlay overlay);
    void setSelected(bool selected);
    // Turning editing off ends a gesture in progress without a change; a change already handed
    // to onChanged keeps its geometry until it completes. So does anything that takes the
    // pointer's release away: hiding, a modal window, the window losing activation, a release
    // the transform never saw.
    void setEditable(bool editable);
    void setOnSelect(SelectCallback onSelect) { _onSelect = std::move(onSelect); }
    void setOnChanged(ChangeCallback onChanged) { _onChanged = std::move(onChanged); }

    // Lays the transform over `frame` (in the parent's coordinates).
    void setFrameRect(const QRect& frame);
    // The size of the preview frame the overlay is placed in.
    QSizeF frameSize() const;

    // The rectangle (frame coordinates, before rotation) and the rotation in radians shown now:
    // those of a gesture in progress or awaiting onChanged, else the overlay's own.
    QRectF displayedRect() const;
    qreal displayedRotation() const;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    // The kind of a gesture target.
    enum class Handle { move, corner, horizontal, vertical, rotate };
    // One pointer target: the picture or a handle.
    class Target;

    struct HandlePlace {
        Handle handle;
        QPointF side;
    };
    static const std::array<HandlePlace, 8>& _handles();

    QRectF _geometry(const QSizeF& frame) const;
    QPointF _toFrame(const QPointF& global) const;
    QPointF _handleCentre(const QRectF& rect, qreal rotation, QPointF side, qreal size) const;
    void _relayout();
    void _retranslate();

    void _start(const QPointF& pointer);
    void _update(const QPointF& pointer, Handle handle, QPointF side);
    QCoro::Task<> _finish(Handle handle);
    void _cancel();
    // Ends a gesture whose release will never come (the pointer went elsewhere) without a
    // change; a change already handed to onChanged is left alone.
    void _abandon();

    TimelineOverlay _overlay;
    int _index;
    bool _selected = false;
    bool _editable = true;
    SelectCallback _onSelect;
    ChangeCallback _onChanged;
    QImage _image;

    // The gesture in progress (pointer positions in frame coordinates).
    std::optional<QRectF> _liveRect;
    std::optional<qreal> _liveRotation;
    std::optional<QRectF> _startRect;
    QPointF _startPoint;
    qreal _startRotation = 0;
    // The target under a pressed pointer; none between gestures.
    Target* _active = nullptr;

    Target* _picture = nullptr;
    std::array<Target*, 8> _handleTargets{};
};

}  // namespace montaro
