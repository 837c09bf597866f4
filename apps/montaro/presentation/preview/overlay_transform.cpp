/*
 * Shows one overlay on the preview and lets the pointer move, resize and turn it. Child Target
 * widgets catch the pointer: a press runs _start, moves run _update and the release runs _finish,
 * which turns the result into whole percentages and degrees with overlayChange and awaits the
 * change callback. During a gesture _liveRect and _liveRotation stand in for the stored overlay,
 * and _relayout places the targets and the mask from whichever applies. _active names the target
 * that holds the gesture; when its release is lost, _abandon drops the live values. Geometry is
 * kept in frame coordinates, which start kBleed inside this widget.
 */
#include "presentation/preview/overlay_transform.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPolygonF>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/timeline_overlay_dialog.h"

namespace montaro {

namespace {

// The box around the picture is this much larger on every side; the handles sit in that ring.
constexpr qreal kBoxMargin = 12;
// The hit areas are larger than the marks painted in them, so a handle can be caught a little
// beside its mark: 12 pixels against 8 for the resize handles.
constexpr qreal kResizeHitSize = 12;
constexpr qreal kRotateHitSize = 18;
constexpr qreal kResizeMarkSize = 8;
constexpr qreal kRotateMarkSize = 15;

qreal degrees(qreal radians) {
    return radians * 180.0 / std::numbers::pi;
}

// The corners of `rect` turned by `rotation` radians (clockwise on screen) about its centre.
QPolygonF turned(const QRectF& rect, qreal rotation) {
    // The calls apply to a point in reverse order: the centre moves to the origin, the rectangle
    // turns, and the centre moves back.
    QTransform transform;
    transform.translate(rect.center().x(), rect.center().y());
    transform.rotateRadians(rotation);
    transform.translate(-rect.center().x(), -rect.center().y());
    return transform.map(QPolygonF(rect));
}

// "-1.0", "0.0", "1.0": an alignment coordinate as element keys write it.
QString alignmentText(qreal value) {
    return value < 0   ? QStringLiteral("-1.0")
           : value > 0 ? QStringLiteral("1.0")
                       : QStringLiteral("0.0");
}

std::int64_t percentOf(qreal part, qreal whole) {
    // Rounds to whole percent: 30 of 80 is 37.5 and gives 38. `whole` must not be zero; the
    // callers check that first.
    return std::clamp<std::int64_t>(std::llround(part * 100.0 / whole), 0, 100);
}

}  // namespace

QRectF overlayRect(const TimelineOverlay& overlay, const QSizeF& frame) {
    const std::optional<std::int64_t> height = overlay.height();
    const QByteArray& png = overlay.png();
    return positionOverlay(
        frame,
        [&](const QSizeF& box) {
            // A height of its own is a percentage of the frame and may distort the picture: 25 in
            // a frame 360 high gives 90. Without one, the height follows from the PNG and the box.
            if (height) return QSizeF(box.width(), frame.height() * qreal(*height) / 100.0);
            return overlayImageSize(png, box);
        },
        static_cast<int>(overlay.width()), static_cast<int>(overlay.x()),
        static_cast<int>(overlay.y()));
}

Json overlayChange(const TimelineOverlay& overlay, const QSizeF& frame, const QRectF& rect,
                   bool resized, std::optional<qreal> rotation) {
    Json change = Json::object();
    // x and y are shares of the free space, not of the frame. In a frame 400 wide, a picture 100
    // wide at left 30 has 300 free and gets x = 10; x = 100 puts it against the right edge. When
    // the picture fills the frame there is no free space to divide by, and the old value stays.
    const qreal freeWidth = frame.width() - rect.width();
    const qreal freeHeight = frame.height() - rect.height();
    change["x"] = freeWidth <= 0 ? overlay.x() : percentOf(rect.left(), freeWidth);
    change["y"] = freeHeight <= 0 ? overlay.y() : percentOf(rect.top(), freeHeight);
    // A move or a turn leaves the size out of the change, so an overlay without a height of its
    // own is not given one by it.
    if (resized) {
        const std::int64_t width =
            frame.width() <= 0 ? overlay.width() : percentOf(rect.width(), frame.width());
        const std::int64_t height = frame.height() <= 0 ? overlay.height().value_or(1)
                                                        : percentOf(rect.height(), frame.height());
        // The same lower limits as in _update, 5 percent of the width and 1 percent of the height,
        // so rounding cannot pass them.
        change["width"] = std::clamp<std::int64_t>(width, 5, 100);
        change["height"] = std::clamp<std::int64_t>(height, 1, 100);
    }
    if (rotation) {
        // Whole degrees. The remainder of a negative number is negative in C++, hence the second +
        // 360: 190 becomes -170, -190 becomes 170, and 180 becomes -180.
        const std::int64_t turns = std::llround(degrees(*rotation));
        // A non-negative remainder keeps the angle in [-180, 180).
        change["rotation"] = ((turns + 180) % 360 + 360) % 360 - 180;
    }
    return change;
}

// One pointer target of a transform: the picture (move) or a handle. It paints nothing; the
// transform paints the overlay and its handles beneath.
class OverlayTransform::Target : public QWidget {
  public:
    // The transform is the parent and so owns the target. `side` gives the place on the box, -1 to
    // 1 on both axes with y pointing down; the picture itself has (0, 0).
    Target(OverlayTransform* transform, Handle handle, QPointF side)
        : QWidget(transform), _transform(transform), _handle(handle), _side(side) {
        setAttribute(Qt::WA_NoSystemBackground);
        // Moves without a button tell a gesture whose release went elsewhere.
        setMouseTracking(true);
        switch (handle) {
            case Handle::move:
                setCursor(Qt::SizeAllCursor);
                break;
            case Handle::corner:
                // Equal signs mean top left or bottom right, the falling diagonal. The cursor is
                // chosen once and does not turn with the overlay.
                setCursor(side.x() == side.y() ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
                break;
            case Handle::horizontal:
                setCursor(Qt::SizeHorCursor);
                break;
            case Handle::vertical:
                setCursor(Qt::SizeVerCursor);
                break;
            case Handle::rotate:
                setCursor(Qt::OpenHandCursor);
                break;
        }
    }

    Handle handle() const { return _handle; }
    QPointF side() const { return _side; }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return event->ignore();
        // A new press of the button means the last gesture's release went elsewhere.
        _transform->_abandon();
        _transform->_active = this;
        // Global positions, because _relayout moves this target while it is dragged and its local
        // coordinates would shift with it.
        _transform->_start(_transform->_toFrame(event->globalPosition()));
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        // The pointer is back over the overlay with the button up: the release went elsewhere
        // (to a window or widget that took the pointer meanwhile).
        if (!event->buttons().testFlag(Qt::LeftButton)) {
            _transform->_abandon();
            return event->ignore();
        }
        // After an abandoned gesture the button may still be down; its moves do nothing until a
        // new press.
        if (_transform->_active != this) return event->ignore();
        _transform->_update(_transform->_toFrame(event->globalPosition()), _handle, _side);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || _transform->_active != this) {
            return event->ignore();
        }
        // Cleared before _finish, so that a hide or a lost window during the callback finds no
        // active gesture in _abandon and leaves the new geometry on screen.
        _transform->_active = nullptr;
        // Runs on by itself; the transform guards against being removed meanwhile.
        _transform->_finish(_handle);
    }

    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        // A hidden target gets no release.
        if (_transform->_active == this) _transform->_abandon();
    }

  private:
    OverlayTransform* _transform;
    Handle _handle;
    QPointF _side;
};

const std::array<OverlayTransform::HandlePlace, 8>& OverlayTransform::_handles() {
    // The index of a handle here is also its index in _handleTargets, so both must keep the same
    // order. The top centre belongs to the rotate handle, which is why a vertical resize starts
    // from the bottom alone.
    static const std::array<HandlePlace, 8> handles{{
        {Handle::corner, {-1, -1}},
        {Handle::corner, {1, 1}},
        {Handle::corner, {1, -1}},
        {Handle::corner, {-1, 1}},
        {Handle::horizontal, {-1, 0}},
        {Handle::horizontal, {1, 0}},
        {Handle::vertical, {0, 1}},
        {Handle::rotate, {0, -1}},
    }};
    return handles;
}

OverlayTransform::OverlayTransform(TimelineOverlay overlay, int index, QWidget* parent)
    : QWidget(parent), _overlay(std::move(overlay)), _index(index) {
    setObjectName(QStringLiteral("overlay-transform-%1").arg(index));
    // Decoded once and kept for the repaints. Data that cannot be decoded gives a null image,
    // which paintEvent skips.
    _image = QImage::fromData(_overlay.png(), "PNG");
    // Made before the handles, so it lies beneath them and a handle wins where the two overlap.
    _picture = new Target(this, Handle::move, {});
    _picture->setObjectName(QStringLiteral("preview-overlay-%1").arg(index));
    for (std::size_t i = 0; i < _handles().size(); ++i) {
        const auto& place = _handles()[i];
        auto* target = new Target(this, place.handle, place.side);
        // For index 2 the bottom left corner is named overlay-handle-2--1.0-1.0.
        target->setObjectName(
            QStringLiteral("overlay-handle-%1-%2-%3")
                .arg(index)
                .arg(alignmentText(place.side.x()), alignmentText(place.side.y())));
        _handleTargets[i] = target;
    }
    // Both calls go through _handleTargets, so they come after the loop that fills it.
    _retranslate();
    _relayout();
}

void OverlayTransform::setOverlay(TimelineOverlay overlay) {
    // Live values are left alone, so an overlay that arrives during a gesture shows its new place
    // once the gesture is over.
    _overlay = std::move(overlay);
    _image = QImage::fromData(_overlay.png(), "PNG");
    _relayout();
}

void OverlayTransform::setSelected(bool selected) {
    if (_selected == selected) return;
    _selected = selected;
    _relayout();
}

void OverlayTransform::setEditable(bool editable) {
    if (_editable == editable) return;
    _editable = editable;
    // _abandon does nothing without a gesture, so the _relayout below is still needed to hide the
    // targets.
    if (!editable) _abandon();
    _relayout();
}

void OverlayTransform::setFrameRect(const QRect& frame) {
    // The widget reaches kBleed past the frame on all sides, so handles and turned corners outside
    // the frame can still be painted and caught.
    setGeometry(frame.adjusted(-kBleed, -kBleed, kBleed, kBleed));
}

QSizeF OverlayTransform::frameSize() const {
    // Never negative, even while the widget is smaller than its two bleeds, as before its first
    // layout.
    return QSizeF(std::max(0, width() - 2 * kBleed), std::max(0, height() - 2 * kBleed));
}

QRectF OverlayTransform::_geometry(const QSizeF& frame) const {
    return overlayRect(_overlay, frame);
}

QRectF OverlayTransform::displayedRect() const {
    return _liveRect ? *_liveRect : _geometry(frameSize());
}

qreal OverlayTransform::displayedRotation() const {
    // The overlay stores degrees, while the gesture and the painting helpers work in radians: 90
    // becomes about 1.57.
    return _liveRotation ? *_liveRotation
                         : static_cast<qreal>(_overlay.rotation()) * std::numbers::pi / 180.0;
}

QPointF OverlayTransform::_toFrame(const QPointF& global) const {
    return mapFromGlobal(global) - QPointF(kBleed, kBleed);
}

// Where a handle's hit area is centred (frame coordinates): aligned at `side` inside the box
// that is the rectangle grown by the margin, the box turned with the overlay.
QPointF OverlayTransform::_handleCentre(const QRectF& rect, qreal rotation, QPointF side,
                                        qreal size) const {
    // For a picture 200 wide, the right handle of size 12 is centred 100 + 12 - 6 = 106 from the
    // middle, so its area runs from the picture's edge to the edge of the box. The rotate handle
    // is larger than the margin and reaches 6 pixels into the picture.
    const QPointF local(side.x() * (rect.width() / 2 + kBoxMargin - size / 2),
                        side.y() * (rect.height() / 2 + kBoxMargin - size / 2));
    QTransform turn;
    turn.rotateRadians(rotation);
    return rect.center() + turn.map(local);
}

void OverlayTransform::_relayout() {
    // All placing happens here, so whatever changes the overlay, the live values, the flags or the
    // widget's size has to end in this call.
    const QRectF rect = displayedRect();
    const qreal rotation = displayedRotation();
    const QPointF origin(kBleed, kBleed);
    const bool showHandles = _editable && _selected;

    // The picture takes the pointer exactly over its turned rectangle.
    const QPolygonF outline = turned(rect, rotation).translated(origin);
    const QRect bounds = outline.boundingRect().toAlignedRect();
    _picture->setGeometry(bounds);
    // The mask is in the target's own coordinates, hence the shift. Without it the corners of the
    // bounding box around a turned picture would take clicks too.
    _picture->setMask(QRegion(outline.translated(-bounds.topLeft()).toPolygon()));
    _picture->setVisible(_editable && !rect.isEmpty());

    // What this widget paints (and so the only part that is not see-through): the picture with
    // room for its frame, and the handles.
    QRegion shape(turned(rect.adjusted(-2, -2, 2, 2), rotation).translated(origin).toPolygon());
    for (std::size_t i = 0; i < _handles().size(); ++i) {
        const auto& place = _handles()[i];
        const qreal size = place.handle == Handle::rotate ? kRotateHitSize : kResizeHitSize;
        const QPointF centre = _handleCentre(rect, rotation, place.side, size) + origin;
        // The centre turns with the overlay, but the area stays an upright square.
        const QRect area =
            QRectF(centre - QPointF(size / 2, size / 2), QSizeF(size, size)).toAlignedRect();
        _handleTargets[i]->setGeometry(area);
        _handleTargets[i]->setVisible(showHandles);
        if (showHandles) shape += area;
    }
    // Qt takes an empty region as no mask at all, which would make the whole widget cover the
    // preview; a single pixel stands in for it.
    setMask(shape.isEmpty() ? QRegion(0, 0, 1, 1) : shape);
    update();
}

void OverlayTransform::_retranslate() {
    for (std::size_t i = 0; i < _handles().size(); ++i) {
        QString key;
        // The move handle is not in the list, so the default case is the rotate handle.
        switch (_handles()[i].handle) {
            case Handle::corner:
                key = QStringLiteral("Resize proportionally");
                break;
            case Handle::horizontal:
                key = QStringLiteral("Resize horizontally");
                break;
            case Handle::vertical:
                key = QStringLiteral("Resize vertically");
                break;
            default:
                key = QStringLiteral("Rotate overlay");
                break;
        }
        _handleTargets[i]->setToolTip(EditorStrings::text(this, key));
    }
}

void OverlayTransform::paintEvent(QPaintEvent*) {
    const QRectF rect = displayedRect();
    if (rect.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // From here on the origin is the picture's centre and the axes are the overlay's, so the
    // picture, its frame and the handles are drawn as if they were not turned.
    painter.translate(rect.center() + QPointF(kBleed, kBleed));
    painter.rotate(degrees(displayedRotation()));
    const QRectF picture(-rect.width() / 2, -rect.height() / 2, rect.width(), rect.height());
    if (!_image.isNull()) painter.drawImage(picture, _image);
    if (!_editable || !_selected) return;

    const QColor primary = palette().color(QPalette::Highlight);
    QColor container = palette().color(QPalette::Base);
    // Three parts base colour to one part highlight: channels of 1.0 and 0.2 give 0.8.
    container = QColor::fromRgbF(container.redF() * 0.75f + primary.redF() * 0.25f,
                                 container.greenF() * 0.75f + primary.greenF() * 0.25f,
                                 container.blueF() * 0.75f + primary.blueF() * 0.25f);
    painter.setPen(QPen(primary, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(picture);

    // The painter is already turned, so the centres are worked out for rotation 0; the real angle
    // would turn the handles twice.
    const QRectF unturned(QPointF(0, 0), rect.size());
    for (const auto& place : _handles()) {
        const bool rotate = place.handle == Handle::rotate;
        const qreal size = rotate ? kRotateHitSize : kResizeHitSize;
        // The handle's centre relative to the picture's centre, in the overlay's own axes.
        const QPointF centre = _handleCentre(unturned, 0, place.side, size) - unturned.center();
        if (rotate) {
            // A rotate-right symbol: an open arc with an arrow head at its clockwise end.
            const qreal radius = kRotateMarkSize * 0.35;
            const QRectF circle(centre - QPointF(radius, radius), QSizeF(radius * 2, radius * 2));
            painter.setPen(QPen(primary, 2, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            painter.drawArc(circle, 120 * 16, -270 * 16);
            const QPointF tip = centre + QPointF(radius * std::cos(std::numbers::pi / 6),
                                                 -radius * std::sin(std::numbers::pi / 6));
            painter.setPen(Qt::NoPen);
            painter.setBrush(primary);
            painter.drawPolygon(
                QPolygonF{tip + QPointF(-3, -2.5), tip + QPointF(3, -2.5), tip + QPointF(0, 2.5)});
        } else {
            painter.setPen(QPen(primary, 1));
            painter.setBrush(container);
            const QRectF mark(centre - QPointF(kResizeMarkSize / 2, kResizeMarkSize / 2),
                              QSizeF(kResizeMarkSize, kResizeMarkSize));
            painter.drawRoundedRect(mark, 3, 3);
        }
    }
}

void OverlayTransform::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _relayout();
}

bool OverlayTransform::event(QEvent* event) {
    switch (event->type()) {
        // A modal window or another application now takes the pointer.
        case QEvent::WindowBlocked:
        case QEvent::WindowDeactivate:
            _abandon();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

void OverlayTransform::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _abandon();
}

void OverlayTransform::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The texts are looked up through this widget, so a new parent is a reason to fetch them
    // again, as a new language is.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        _retranslate();
    }
}

void OverlayTransform::_start(const QPointF& pointer) {
    // Selecting comes first, so the start values are those shown after the callback. Later moves
    // are measured from them and not from the previous move, so rounding does not add up.
    if (_onSelect) _onSelect();
    _startRect = displayedRect();
    _startRotation = displayedRotation();
    _startPoint = pointer;
}

void OverlayTransform::_update(const QPointF& pointer, Handle handle, QPointF side) {
    // Without a started gesture there is nothing to measure from, and an empty rectangle would
    // lead to divisions by zero below.
    if (!_startRect || _startRect->isEmpty()) return;
    const QSizeF frame = frameSize();
    const QPointF delta = pointer - _startPoint;
    const QPointF centre = _startRect->center();
    const qreal w0 = _startRect->width();
    const qreal h0 = _startRect->height();

    if (handle == Handle::rotate) {
        const auto angle = [&](QPointF point) {
            return std::atan2(point.y() - centre.y(), point.x() - centre.x());
        };
        // With y pointing down, angles grow clockwise: from straight above the centre to its right
        // adds 90 degrees. Where atan2 jumps, the sum can be off by a full turn: from 170 to -170
        // degrees gives -340, which overlayChange folds to 20. _liveRect stays unset, so a turn
        // keeps the stored place.
        _liveRotation = _startRotation + angle(pointer) - angle(_startPoint);
        _relayout();
        return;
    }

    QPointF newCentre = centre;
    QSizeF size(w0, h0);
    if (handle == Handle::move) {
        newCentre = centre + delta;
    } else {
        // The pointer's movement along the overlay's own axes.
        const qreal cosine = std::cos(_startRotation);
        const qreal sine = std::sin(_startRotation);
        // For an overlay turned by 90 degrees, a move of 10 straight down is 10 along its width
        // and 0 across, so the right handle, now at the bottom, widens the picture.
        const qreal along = delta.x() * cosine + delta.y() * sine;
        const qreal across = -delta.x() * sine + delta.y() * cosine;
        const qreal minWidth = 0.05 * frame.width();
        const qreal minHeight = 0.01 * frame.height();
        if (handle == Handle::corner) {
            const qreal sx = w0 * side.x();
            const qreal sy = h0 * side.y();
            const qreal denominator = sx * sx + sy * sy;
            // The move is projected on the corner's diagonal, which keeps the proportions. At 200
            // x 100, a move of (20, 10) on the bottom right corner gives (4000 + 1000) / 50000 + 1
            // = 1.1, so 220 x 110. The centre stays, and the growth goes half to each side.
            const qreal scale = denominator > 0 ? (along * sx + across * sy) / denominator + 1 : 1;
            const qreal maxScale = std::min(frame.width() / w0, frame.height() / h0);
            // The lower limit may not pass the upper one, or std::clamp is undefined. A picture of
            // 400 x 2 in a frame of 400 x 400 can grow by 1 at most but would need 2 for the least
            // height; both limits become 1.
            const qreal minScale = std::min(maxScale, std::max(minWidth / w0, minHeight / h0));
            const qreal k = std::clamp(scale, minScale, maxScale);
            size = QSizeF(w0 * k, h0 * k);
        } else if (handle == Handle::horizontal) {
            // `side` gives the sign: pulling the left handle 10 to the left is -10 * -1 and widens
            // by 10.
            size.setWidth(std::clamp(w0 + along * side.x(), minWidth, frame.width()));
        } else {
            size.setHeight(std::clamp(h0 + across * side.y(), minHeight, frame.height()));
        }
    }
    // Keeps the unturned rectangle inside the frame: 100 wide in 400 allows a left of 0 to 300.
    // The corners of a turned picture may still reach outside.
    const qreal left = std::clamp(newCentre.x() - size.width() / 2, 0.0,
                                  std::max(0.0, frame.width() - size.width()));
    const qreal top = std::clamp(newCentre.y() - size.height() / 2, 0.0,
                                 std::max(0.0, frame.height() - size.height()));
    _liveRect = QRectF(QPointF(left, top), size);
    _relayout();
}

QCoro::Task<> OverlayTransform::_finish(Handle handle) {
    const std::optional<QRectF> rect = _liveRect ? _liveRect : _startRect;
    // A press without a move has set no live value, so it selects the overlay and reports no
    // change. After a turn alone, the start rectangle stands in for the missing live one.
    if (!rect || (!_liveRect && !_liveRotation)) {
        _cancel();
        co_return;
    }
    const bool resized =
        handle == Handle::corner || handle == Handle::horizontal || handle == Handle::vertical;
    Json change = overlayChange(_overlay, frameSize(), *rect, resized, _liveRotation);
    // The callback may lead to the removal of this widget, so after the wait members are touched
    // only through `self`.
    QPointer<OverlayTransform> self(this);
    // A copy, so the callback outlives a transform that is removed while it runs.
    const ChangeCallback onChanged = _onChanged;
    if (onChanged) {
        try {
            co_await onChanged(std::move(change));
        } catch (...) {
            // The editor reports its own failures; here the gesture's geometry is dropped.
        }
    }
    // The live geometry stays on screen until the callback is done, so the picture does not jump
    // back meanwhile. After that the stored overlay counts: the new one if setOverlay has
    // delivered it, else the old one.
    if (self) self->_cancel();
}

void OverlayTransform::_abandon() {
    if (_active == nullptr) return;
    // Cleared before _cancel, whose _relayout may hide the target; its hideEvent would otherwise
    // call back into this method.
    _active = nullptr;
    _cancel();
}

void OverlayTransform::_cancel() {
    _liveRect.reset();
    _liveRotation.reset();
    // Without a start rectangle _update returns at once, so a late move cannot bring the gesture
    // back.
    _startRect.reset();
    _relayout();
}

}  // namespace montaro
