// The timeline lanes widget: painting, pointer gestures, tooltips and cursors.
#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>
#include <algorithm>
#include <array>
#include <cmath>

#include "presentation/timeline/timeline_lanes.h"
#include "presentation/timeline/timeline_lanes_metrics.h"
#include "presentation/timeline/timeline_ruler.h"
#include "presentation/timeline/waveform_painter.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

// Called from the TimelineLanes constructor, so it runs once for each widget and not once for the
// program.
void installLanesAccessibility();

namespace {

// The centred part of an image that covers a cell of the given size.
QRectF coverSource(QSizeF image, QSizeF cell) {
    // An empty size would lead to a division by zero below, so the whole image is returned
    // instead.
    if (image.isEmpty() || cell.isEmpty()) return QRectF(QPointF(), image);
    // The larger of the two ratios fills the cell in both directions, and the excess is cut
    // equally from two opposite sides. An image of 160 by 90 in a cell of 40 by 46 has ratios 0.25
    // and 0.511; the second wins, so a part about 78.3 wide and 90 high is taken, starting 40.9
    // from the left.
    const double scale = std::max(cell.width() / image.width(), cell.height() / image.height());
    const QSizeF part(cell.width() / scale, cell.height() / scale);
    return QRectF(QPointF((image.width() - part.width()) / 2, (image.height() - part.height()) / 2),
                  part);
}

// The rounded outline of a strip: corner pieces painted once per radius, frame and scale and
// then blitted, with straight edges filled between them. Antialiased outlines of whole strips
// are much slower to fill, and strips are painted often (every thumbnail that arrives).
struct Corners {
    double radius = 0;
    // Top left, top right, bottom right, bottom left.
    std::array<QImage, 4> mask;
    // The frame line alone, drawn over the masked content; the mask holds the filled shape whose
    // alpha cuts that content.
    std::array<QImage, 4> ring;
};

// The result follows the corner order of Corners, and outline() lists its places in the same
// order. Changing one without the other would put curves on the wrong corners.
std::array<QImage, 4> mirrored(const QImage& topLeft) {
    return {topLeft, topLeft.mirrored(true, false), topLeft.mirrored(true, true),
            topLeft.mirrored(false, true)};
}

// The reference points into the static hash, which a later call may clear or rehash. outline()
// therefore finishes with it before anything asks for another set of corners.
const Corners& cornersFor(double radius, double frameWidth, const QColor& frame, qreal ratio) {
    static QHash<std::size_t, Corners> known;
    const std::size_t key = qHashMulti(0, radius, frameWidth, frame.rgba(), ratio);
    if (const auto found = known.constFind(key); found != known.constEnd()) return *found;
    // The hash is emptied before the new entry is built, so the reference returned below is not
    // affected. It grows to 33 entries at most before it starts again.
    if (known.size() > 32) known.clear();
    // Pieces are made in device pixels: radius 6 at a ratio of 1.5 gives 9 by 9. The lower bound
    // of 1 keeps the image from being null when the radius is 0.
    const int pixels = std::max(1, static_cast<int>(std::ceil(radius * ratio)));
    const auto piece = [&](const std::function<void(QPainter&)>& draw) {
        QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        // A new QImage has undefined contents, and the mask depends on alpha 0 outside the curve.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
        return image;
    };
    // A rounded rect far larger than the piece leaves only its top left corner in it.
    const double far = radius * 4;
    Corners corners;
    corners.radius = radius;
    corners.mask = mirrored(piece([&](QPainter& painter) {
        painter.setPen(Qt::NoPen);
        // The mask is used for its alpha alone, so another opaque colour would serve as well.
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRectF(0, 0, far, far), radius, radius);
    }));
    corners.ring = mirrored(piece([&](QPainter& painter) {
        // A pen is centred on its path, so the path moves in by half the pen width. A frame of 2
        // runs along 1 and covers 0 to 2, which lines up with the straight edges that outline()
        // fills.
        const double inset = frameWidth / 2;
        painter.setPen(QPen(frame, frameWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(inset, inset, far, far), radius, radius);
    }));
    // With the ratio set on the mirrored copies too, drawImage() lays out all eight pieces in
    // logical units.
    for (auto* images : {&corners.mask, &corners.ring}) {
        for (QImage& image : *images) image.setDevicePixelRatio(ratio);
    }
    return *known.insert(key, std::move(corners));
}

// Rounds the corners of what `painter` holds in `area` (whole pixels from the origin) and
// draws its frame.
void outline(QPainter& painter, const QRectF& area, double radius, double frameWidth,
             const QColor& frame, qreal ratio) {
    const double w = area.width();
    const double h = area.height();
    // Below twice the radius, the pieces from opposite sides would overlap. For clips with radius
    // 6 that means a width under 12.
    if (w < 2 * radius || h < 2 * radius) {
        // Too small for corner pieces; such a strip is a few pixels and quick to fill anyway.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // The radius shrinks to half the shorter side, so opposite arcs can meet but not cross: a
        // strip of 8 by 46 with radius 6 gets 4.
        const double r = std::min({radius, w / 2, h / 2});
        painter.drawRoundedRect(area, r, r);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // A strip narrower than its frame insets by half its own width, which keeps the adjusted
        // rectangle from getting a negative width. At width 1 and frame 2 the inset is 0.5.
        const double inset = std::min(frameWidth, w) / 2;
        painter.setPen(QPen(frame, frameWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), r, r);
        return;
    }
    const Corners& corners = cornersFor(radius, frameWidth, frame, ratio);
    const std::array<QPointF, 4> places{QPointF(0, 0), QPointF(w - radius, 0),
                                        QPointF(w - radius, h - radius), QPointF(0, h - radius)};
    // This mode multiplies what is already painted by the alpha of the mask, so the content has to
    // be on the canvas before outline() is called. The rings and edges then need the normal mode
    // back, or they would cut the content as well.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    for (std::size_t i = 0; i < places.size(); ++i) painter.drawImage(places[i], corners.mask[i]);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (std::size_t i = 0; i < places.size(); ++i) painter.drawImage(places[i], corners.ring[i]);
    // The straight edges start and stop where the corner pieces do. At width 100 and radius 6, the
    // top and bottom edges are 88 long and start at 6.
    painter.fillRect(QRectF(radius, 0, w - 2 * radius, frameWidth), frame);
    painter.fillRect(QRectF(radius, h - frameWidth, w - 2 * radius, frameWidth), frame);
    painter.fillRect(QRectF(0, radius, frameWidth, h - 2 * radius), frame);
    painter.fillRect(QRectF(w - frameWidth, radius, frameWidth, h - 2 * radius), frame);
}

QFont smallLabelFont(const QFont& base) {
    QFont font = base;
    // A pixel size replaces whatever size the base font had, so the label keeps its height when
    // the widget font is made larger or smaller.
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

QFont chipFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(12);
    return font;
}

// A bookmark glyph centred in `box`, `size` high.
QPainterPath bookmarkPath(const QRectF& box, double size) {
    // The factors are fractions of half the size, measured from the centre. With size 15 the
    // outline is 9 wide and 12.75 high, and the notch at the bottom rises 4.2.
    const QPointF c = box.center();
    const double half = size / 2;
    const double left = c.x() - half * 0.6;
    const double right = c.x() + half * 0.6;
    const double top = c.y() - half * 0.85;
    const double bottom = c.y() + half * 0.85;
    QPainterPath path;
    path.moveTo(left, top);
    path.lineTo(right, top);
    path.lineTo(right, bottom);
    path.lineTo(c.x(), bottom - size * 0.28);
    path.lineTo(left, bottom);
    path.closeSubpath();
    return path;
}

// Two opposed horizontal arrows centred on `c`, `size` across.
void drawSwapArrows(QPainter& painter, QPointF c, double size, const QColor& colour) {
    // The upper arrow points right and the lower one left. The transition button passes 10.5,
    // which puts the shafts 2.1 above and below the centre and makes the heads 2.625 long.
    const double half = size / 2;
    const double gap = size * 0.2;
    const double head = size * 0.25;
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const double upper = c.y() - gap;
    const double lower = c.y() + gap;
    painter.drawLine(QPointF(c.x() - half, upper), QPointF(c.x() + half, upper));
    painter.drawPolyline(QPolygonF{QPointF(c.x() + half - head, upper - head),
                                   QPointF(c.x() + half, upper),
                                   QPointF(c.x() + half - head, upper + head)});
    painter.drawLine(QPointF(c.x() + half, lower), QPointF(c.x() - half, lower));
    painter.drawPolyline(QPolygonF{QPointF(c.x() - half + head, lower - head),
                                   QPointF(c.x() - half, lower),
                                   QPointF(c.x() - half + head, lower + head)});
}

QColor withAlpha(QColor colour, double alpha) {
    // The alpha is multiplied and not replaced, so a colour that is already half transparent
    // becomes 0.4 opaque with a factor of 0.8.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * alpha));
    return colour;
}

}  // namespace

// The timers and animations are children of the widget, so Qt deletes them with it. The animation
// callbacks just store a progress value and ask for a repaint; the paint methods read those
// values, so no layout runs during an animation.
TimelineLanes::TimelineLanes(QWidget* parent)
    : QWidget(parent),
      _longPress(new QTimer(this)),
      _overlayTap(new QTimer(this)),
      _clipMotion(new QVariantAnimation(this)),
      _dragFade(new QVariantAnimation(this)),
      _feedbackGrow(new QVariantAnimation(this)) {
    installLanesAccessibility();
    setObjectName(QStringLiteral("timeline-lanes"));
    setMouseTracking(true);
    // One focus stop for the whole timeline; the arrow keys move among its elements.
    setFocusPolicy(Qt::StrongFocus);

    _longPress->setObjectName(QStringLiteral("_longPress"));
    _longPress->setSingleShot(true);
    // A coarse timer may be off by about five percent, which would make the moment a clip comes
    // loose vary from press to press.
    _longPress->setTimerType(Qt::PreciseTimer);
    _longPress->setInterval(lanes::kLongPressMs);
    connect(_longPress, &QTimer::timeout, this, &TimelineLanes::_armClipDrag);

    // A single tap on an overlay waits for a possible second one, which opens the overlay.
    _overlayTap->setObjectName(QStringLiteral("_overlayTap"));
    _overlayTap->setSingleShot(true);
    connect(_overlayTap, &QTimer::timeout, this, [this] {
        // The pending index is cleared before the signal goes out, so a slot that calls back into
        // the widget finds no tap waiting.
        const int index = std::exchange(_pendingOverlayTap, -1);
        if (index >= 0 && !_model.busy) emit overlaySelected(index);
    });

    _clipMotion->setObjectName(QStringLiteral("_clipMotion"));
    _clipMotion->setStartValue(0.0);
    _clipMotion->setEndValue(1.0);
    _clipMotion->setDuration(lanes::kSlideMs);
    // The value runs linearly here because _slideShift() passes it through easeOutCubic() itself.
    // An easing curve on the animation as well would ease the slide twice.
    connect(_clipMotion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _motionValue = value.toDouble();
        update();
    });

    _dragFade->setStartValue(1.0);
    _dragFade->setEndValue(lanes::kDraggedOpacity);
    _dragFade->setDuration(lanes::kDragFadeMs);
    // Applies to the strip that is being dragged; the others are painted at full opacity.
    connect(_dragFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _dragOpacity = value.toDouble();
        update();
    });

    _feedbackGrow->setStartValue(lanes::kFeedbackStartScale);
    _feedbackGrow->setEndValue(1.0);
    _feedbackGrow->setDuration(lanes::kFeedbackGrowMs);
    _feedbackGrow->setEasingCurve(QEasingCurve::OutCubic);
    connect(_feedbackGrow, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _feedbackScale = value.toDouble();
        update();
    });

    // The parent has to be known before the first layout, because its width is used as long as no
    // fixed width has been set.
    _watchParent();
    _relayout();
}

TimelineLanes::~TimelineLanes() {
    // The element interfaces have no object of their own, so nothing else removes them.
    for (const unsigned id : std::as_const(_accessibleChildren)) {
        QAccessible::deleteAccessibleInterface(id);
    }
}

// Replaces everything the lanes show. What depends on the old model is read first, then the model
// is swapped, then gestures that no longer fit are dropped, and the layout comes last so that it
// sees neither old indices nor a stale drag.
void TimelineLanes::setModel(TimelineLanesModel model) {
    // This comparison and the ones below need the old model, so they stand before the move.
    const bool newSnapshot = model.snapshot != _model.snapshot;
    const QStringList selected = QAccessible::isActive() ? _selectedElements() : QStringList();
    // Painted strips know their overview by address, which a new table may reuse.
    if (!model.overviews.isSharedWith(_model.overviews)) _tiles.clear();
    _model = std::move(model);
    if (_model.busy) {
        _abandonGestures();
    } else if (newSnapshot) {
        // Indices of a clip or track held by the pointer belong to the old project.
        if (_clipDrag) _endClipDrag(false);
        _trackDrag.reset();
        // A press on the ruler or playhead holds no element index, so scrubbing goes on when a new
        // snapshot arrives in the middle of it.
        if (_press && _press->hit.target != Target::ruler &&
            _press->hit.target != Target::playhead) {
            _press.reset();
            _longPress->stop();
        }
    }
    _relayout();
    // Elements may have moved under a pointer that stands still, and no mouse event would follow
    // to correct the cursor.
    _updateCursor(mapFromGlobal(QCursor::pos()));
    if (QAccessible::isActive()) _announceSelection(selected);
}

void TimelineLanes::setAvailableWidth(double width) {
    // From here on this width outranks that of the parent, and eventFilter() no longer reacts when
    // the parent is resized.
    _fixedWidth = width;
    _relayout();
}

QSize TimelineLanes::sizeHint() const {
    // Rounding up keeps the last fraction of a pixel inside the widget: a width of 300.2 gives
    // 301.
    return QSize(static_cast<int>(std::ceil(_geometry.scale.width)),
                 static_cast<int>(std::ceil(_geometry.height)));
}

// Gives the place where an element is seen at this moment, in widget coordinates, and an empty
// rectangle when the geometry has none for the key. The insertion marker exists during a clip drag
// over another strip and is handled apart, since it comes from the drag and not from the key
// lookup.
QRect TimelineLanes::elementRect(const QString& key) const {
    if (key == QLatin1String("clip-insertion-marker")) {
        if (!_clipDrag || !_clipDrag->hover) return {};
        // The hover index is used as a position in the list, so strips have to be stored in the
        // order of their indices.
        const ClipStrip& strip = _geometry.clips[static_cast<std::size_t>(*_clipDrag->hover)];
        return insertionMarkerRect(strip, _clipDrag->from)
            .translated(_slideShift(strip.index), 0)
            .toRect();
    }
    const QRectF rect = laneElementRect(_geometry, key);
    if (rect.isEmpty()) return {};
    // Clip strips and their frames follow the slide after a reorder.
    if (key.startsWith(QLatin1String("timeline-clip-")) ||
        key.startsWith(QLatin1String("timeline-frame-"))) {
        // The third part between dashes is the clip: both timeline-clip-3 and a key beginning with
        // timeline-frame-3 give 3, so a frame moves along with its strip.
        const int index = key.section(QLatin1Char('-'), 2, 2).toInt();
        return rect.translated(_slideShift(index), 0).toRect();
    }
    return rect.toRect();
}

// Takes one horizontal offset for each clip position, measured from the new resting place. The
// strips are first painted at these offsets and then run back to zero, so the caller should
// already have set the model with the new order.
void TimelineLanes::startSlide(const std::vector<double>& offsets) {
    _slideOffsets = offsets;
    // Starting an animation that is running does nothing, so a second reorder during a slide needs
    // the stop first.
    _clipMotion->stop();
    if (_animationsEnabled()) {
        _motionValue = 0.0;
        _clipMotion->start();
    } else {
        // At 1 the offsets no longer count, so the strips stand at their new places at once.
        _motionValue = 1.0;
    }
    update();
}

bool TimelineLanes::isSliding() const {
    return _clipMotion->state() == QAbstractAnimation::Running;
}

std::optional<int> TimelineLanes::draggedClip() const {
    if (!_clipDrag) return std::nullopt;
    return _clipDrag->from;
}

// Empty both when no clip is dragged and when the dragged clip is over its own strip or over none.
std::optional<int> TimelineLanes::hoveredClip() const {
    if (!_clipDrag) return std::nullopt;
    return _clipDrag->hover;
}

// --- Layout

void TimelineLanes::_relayout() {
    // The track drag goes into the geometry, so a dragged track is laid out at its temporary place
    // and painting needs no special case for it.
    _geometry = montaro::laneGeometry(_model, _availableWidth(), _trackDrag);
    // Tiles of elements that are gone are dropped now and then, not tracked one by one.
    const std::size_t elements =
        _geometry.clips.size() + _geometry.linkedAudio.size() + _geometry.tracks.size();
    // With 10 elements the limit is 36 tiles. Clearing costs no more than painting the visible
    // tiles again.
    if (static_cast<std::size_t>(_tiles.size()) > 2 * elements + 16) _tiles.clear();
    const QSize size = sizeHint();
    if (minimumSize() != size || maximumSize() != size) setFixedSize(size);
    _keepFocusAfterLayout();
    update();
    const double width = _geometry.scale.width;
    // The new width is stored before the signal is sent. If a slot causes another layout with the
    // same width, that one sends nothing, and the two do not call each other forever.
    if (width != _announcedWidth) {
        _announcedWidth = width;
        emit laneWidthChanged(width);
    }
}

// A width set by hand comes first, then that of the parent. Without either, the layout gets 0.
double TimelineLanes::_availableWidth() const {
    if (_fixedWidth) return *_fixedWidth;
    if (_watched) return _watched->width();
    return 0;
}

// Moves the event filter from the old parent to the new one, so that resizes of a former parent no
// longer cause a layout here. Calling it again with the same parent changes nothing.
void TimelineLanes::_watchParent() {
    if (_watched == parentWidget()) return;
    if (_watched) _watched->removeEventFilter(this);
    _watched = parentWidget();
    if (_watched) _watched->installEventFilter(this);
}

LaneColours TimelineLanes::_colours() const {
    return _model.colours ? *_model.colours : LaneColours::fromPalette(palette());
}

bool TimelineLanes::_animationsEnabled() const {
    // Styles answer a zero duration when the desktop turns animations off.
    return style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, this) != 0;
}

double TimelineLanes::_slideShift(int position) const {
    // Positions outside the offsets do not move. This covers the time before the first slide, when
    // the list is still empty, and clips added since the last one.
    if (position < 0 || position >= static_cast<int>(_slideOffsets.size())) return 0;
    // When the eased value has reached 0.75, an offset of 120 leaves the strip 30 away from its
    // place.
    return _slideOffsets[static_cast<std::size_t>(position)] * (1.0 - easeOutCubic(_motionValue));
}

// --- Events

bool TimelineLanes::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::ToolTip: {
            auto* help = static_cast<QHelpEvent*>(event);
            // The playhead has no tip of its own, so it is left out and the element under it
            // answers.
            const Hit hit = _hitAt(help->pos(), false);
            const QString text = _toolTip(hit);
            if (text.isEmpty()) {
                QToolTip::hideText();
                // An ignored tooltip event goes on to the parent widget, which may have a tip to
                // show.
                event->ignore();
            } else {
                // The tip goes away once the pointer leaves the element.
                QToolTip::showText(help->globalPos(), text, this, elementRect(_keyOf(hit)));
            }
            return true;
        }
        case QEvent::ParentChange:
            _watchParent();
            _relayout();
            break;
        case QEvent::LanguageChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::FontChange:
            // Signatures do not hold the widget font, so without this an audio strip would keep
            // its name in the old one.
            _tiles.clear();
            update();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

bool TimelineLanes::eventFilter(QObject* watched, QEvent* event) {
    // Just observes: the base class result is returned, so the parent still handles its own
    // resize.
    if (watched == _watched && event->type() == QEvent::Resize && !_fixedWidth) _relayout();
    return QWidget::eventFilter(watched, event);
}

void TimelineLanes::hideEvent(QHideEvent* event) {
    // Losing the pointer ends a gesture as a cancel would.
    _cancelGestures();
    QWidget::hideEvent(event);
}

// Ends whatever the pointer is doing and tells whether there was something to end. Scrubbing has
// already moved the playhead on screen, so it closes with a seek to that position, while a clip or
// track drag is dropped without a request.
bool TimelineLanes::_cancelGestures() {
    // Has to be worked out first, because the lines below clear these members.
    const bool held = _press || _playheadDrag || _handleHeld || _clipDrag || _trackDrag;
    if (_press && _press->dragging && _press->hit.target == Target::ruler) {
        // Cleared before the signal, so that a slot which calls back does not find the same press
        // and end it a second time.
        _press.reset();
        emit seekRequested(_model.playheadMs);
    }
    if (_playheadDrag) _commitPlayhead();
    _abandonGestures();
    return held;
}

void TimelineLanes::mousePressEvent(QMouseEvent* event) {
    const QPointF position = event->position();
    // The keyboard goes on from the element that was clicked, without the focus mark.
    _keyboardFocus = false;
    if (const QString key = _keyOf(_hitAt(position, false)); !key.isEmpty()) {
        _focusKey = key;
        _keepFocusAfterLayout();
        _announceFocus();
        update();
    }
    // While one gesture is running, a second button starts nothing, not even a menu. A playhead
    // drag needs no test of its own, since it exists together with either _press or _handleHeld.
    if (_model.busy || _press || _handleHeld || _clipDrag || _trackDrag) return;
    if (event->button() == Qt::RightButton) {
        _menu(_hitAt(position, false), event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // This time the playhead counts, because it can be grabbed; the test above left it out as it
    // has no element key.
    const Hit hit = _hitAt(position);
    if (hit.target == Target::none) return;
    if (hit.target == Target::handle) {
        _handleHeld = true;
        // The handle follows from the first pixel without a threshold. Both starting points are
        // kept so that the playhead does not jump to the pointer: pressed at 205 with the playhead
        // at 200, a move to 255 puts it at 250.
        _playheadDrag = PlayheadDrag{position.x(), _geometry.scale.x(_model.playheadMs)};
        emit playbackStopRequested();
        return;
    }
    _press = Press{hit, position, position.x()};
    // Holding still until the timer fires turns the press into a clip drag; releasing or moving
    // too far stops the timer first.
    if (hit.target == Target::clip && _geometry.canReorder) _longPress->start();
}

void TimelineLanes::mouseMoveEvent(QMouseEvent* event) {
    const QPointF position = event->position();
    const double slop = QApplication::startDragDistance();
    if (_handleHeld && _playheadDrag) {
        _scrubTo(
            _geometry.scale.ms(_playheadDrag->playheadX + position.x() - _playheadDrag->pointerX));
    } else if (_clipDrag) {
        // The card moves horizontally only: it hovers over the strip under the pointer's x.
        _clipDrag->pointerX = position.x();
        // With the y of the press, the pointer may drift above or below the row without losing the
        // strip it hovers over.
        const QPointF probe(position.x(), _clipDrag->pressPosition.y());
        std::optional<int> hover;
        for (const ClipStrip& strip : _geometry.clips) {
            // The strip that is being dragged is no target for itself, so returning to it clears
            // the hover and a drop there changes nothing.
            if (strip.index != _clipDrag->from && strip.slot.contains(probe)) hover = strip.index;
        }
        _clipDrag->hover = hover;
        update();
    } else if (_press) {
        Press& press = *_press;
        const double dx = position.x() - press.position.x();
        const bool beyond = std::abs(dx) >= slop;
        switch (press.hit.target) {
            case Target::ruler:
                // Once set, dragging stays on, so going back to within the threshold keeps
                // scrubbing and the release is not taken for a tap.
                if (beyond) press.dragging = true;
                if (press.dragging) _scrubTo(_geometry.scale.ms(position.x()));
                break;
            case Target::playhead:
                // A press that wanders off vertically is no tap on what lies below either.
                if ((position - press.position).manhattanLength() >= slop) press.cancelled = true;
                // The drag is anchored at the point of the press and not where the threshold was
                // passed. Pressed at 300 and now at 312, the playhead at once moves the full 12
                // pixels.
                if (!press.dragging && beyond) {
                    press.dragging = true;
                    _playheadDrag =
                        PlayheadDrag{press.position.x(), _geometry.scale.x(_model.playheadMs)};
                    emit playbackStopRequested();
                    if (!_press) break;  // the request made the lanes busy
                }
                // A slot may have changed _press during the signal above, so it is read afresh
                // here and the reference taken earlier is left alone.
                if (_press->dragging && _playheadDrag && !_handleHeld) {
                    _scrubTo(_geometry.scale.ms(_playheadDrag->playheadX + position.x() -
                                                _playheadDrag->pointerX));
                }
                break;
            case Target::track:
                if (!press.dragging && beyond) {
                    press.dragging = true;
                    // Sets lastX back to the point of the press, so the first step below also
                    // covers the distance used up by the threshold.
                    _startTrackDrag(press.hit.index, press.position.x());
                    if (!_press) break;  // the requests made the lanes busy
                }
                if (_press->dragging && _trackDrag) {
                    // The strip moves by the step since the last event. Since lastX advances even
                    // while the position is held at an edge, the strip turns back as soon as the
                    // pointer does, without first retracing the overshoot.
                    _trackDrag->x = std::clamp(_trackDrag->x + position.x() - _press->lastX, 0.0,
                                               _geometry.scale.width);
                    _relayout();
                }
                break;
            default:
                if ((position - press.position).manhattanLength() >= slop) {
                    press.cancelled = true;
                    // A pointer that has moved away is not holding still, so the press can neither
                    // become a clip drag nor count as a tap.
                    _longPress->stop();
                }
                break;
        }
        if (_press) _press->lastX = position.x();
    }
    _updateCursor(position);
}

void TimelineLanes::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF position = event->position();
    if (_handleHeld) {
        // The drag may have ended while the button was still down. If not, the release position is
        // applied first, so the seek goes to where the pointer was let go.
        if (_playheadDrag) {
            _scrubTo(_geometry.scale.ms(_playheadDrag->playheadX + position.x() -
                                        _playheadDrag->pointerX));
        }
        _commitPlayhead();
    } else if (_clipDrag) {
        _endClipDrag(true);
    } else if (_press) {
        // The press is copied and cleared before signals go out, because a slot may set a new
        // model or start something else in the lanes.
        const Press press = *_press;
        _press.reset();
        _longPress->stop();
        if (press.hit.target == Target::ruler && press.dragging) {
            emit seekRequested(_model.playheadMs);
        } else if (press.hit.target == Target::playhead && press.dragging) {
            _commitPlayhead();
        } else if (press.hit.target == Target::track && press.dragging) {
            if (_trackDrag) {
                const TrackDrag drag = *_trackDrag;
                // Without the drag, the layout puts the strip back at its stored start. It stays
                // there until a model with the new start arrives.
                _trackDrag.reset();
                _relayout();
                const LaneScale& scale = _geometry.scale;
                // Turns pixels into time: x 300 of a width of 1200 and a duration of 60000 ms
                // gives 15000. The right edge would give 60000 and is held at 59999, so a track
                // starts inside the project. The duration has to be at least 1 for the bounds to
                // be in order.
                const std::int64_t start = std::clamp<std::int64_t>(
                    std::llround(drag.x * static_cast<double>(scale.durationMs) / scale.width), 0,
                    scale.durationMs - 1);
                emit audioTrackMoved(drag.index, start);
            }
        } else if (!press.cancelled && !press.dragging) {
            // A tap on the playhead's area belongs to what lies under it.
            _tap(press.hit.target == Target::playhead ? _hitAt(position, false) : press.hit,
                 position);
        }
    }
    _updateCursor(position);
}

void TimelineLanes::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !_model.busy && !_handleHeld && !_clipDrag) {
        Hit hit = _hitAt(event->position());
        // An overlay can be opened even where the playhead crosses it.
        if (hit.target == Target::playhead) hit = _hitAt(event->position(), false);
        if (hit.target == Target::overlay) {
            // The first click has started this timer. Stopping it keeps the overlay from being
            // selected after it has been opened.
            _overlayTap->stop();
            _pendingOverlayTap = -1;
            // The release that follows finds no press and so does nothing.
            _press.reset();
            emit overlayActivated(hit.index);
            return;
        }
    }
    // Anywhere else the second click is just another press.
    mousePressEvent(event);
}

// --- Hit testing and requests

TimelineLanes::Hit TimelineLanes::_hitAt(QPointF position, bool withPlayhead) const {
    // Tests from the top layer down, the reverse of the order in paintEvent(). Transitions and
    // markers are searched from the back of their lists, as later ones are painted over earlier
    // ones.
    for (auto it = _geometry.transitions.rbegin(); it != _geometry.transitions.rend(); ++it) {
        if (it->rect.contains(position)) return {Target::transition, it->boundary};
    }
    // Without clips no playhead is painted, so there is none to grab either.
    if (withPlayhead && _geometry.clips.size() > 0) {
        if (_geometry.playhead.handle.contains(position)) return {Target::handle, 0};
        if (_geometry.playhead.hitArea.contains(position)) return {Target::playhead, 0};
    }
    for (auto it = _geometry.markers.rbegin(); it != _geometry.markers.rend(); ++it) {
        if (it->rect.contains(position)) return {Target::marker, it->index};
    }
    if (_geometry.ruler.contains(position)) return {Target::ruler, 0};
    for (const ClipStrip& strip : _geometry.clips) {
        // Clips are tested at their resting places, so a click during a slide goes to the strip
        // that will end up there.
        if (strip.slot.contains(position)) return {Target::clip, strip.index};
    }
    for (const OverlayChip& chip : _geometry.overlays) {
        if (chip.rect.contains(position)) return {Target::overlay, chip.index};
    }
    for (const AudioStrip& strip : _geometry.linkedAudio) {
        if (strip.hitRect.contains(position)) return {Target::linkedAudio, strip.index};
    }
    for (const AudioStrip& strip : _geometry.tracks) {
        if (strip.hitRect.contains(position)) return {Target::track, strip.index};
    }
    return {};
}

void TimelineLanes::_tap(const Hit& hit, QPointF position) {
    const QPoint global = mapToGlobal(position.toPoint());
    switch (hit.target) {
        case Target::ruler:
            emit seekRequested(_geometry.scale.ms(position.x()));
            break;
        case Target::clip:
        case Target::linkedAudio:
            // Linked audio belongs to its clip, so a tap on it selects the clip with the same
            // index.
            emit clipSelected(hit.index);
            break;
        case Target::track:
            emit trackSelected(hit.index);
            break;
        case Target::overlay:
            // Nothing is sent yet. Either the timer reports the selection, or a double click
            // clears the index and opens the overlay.
            _pendingOverlayTap = hit.index;
            _overlayTap->start(QApplication::doubleClickInterval());
            break;
        case Target::marker:
            emit markerActivated(hit.index, global);
            break;
        case Target::transition:
            emit transitionMenuRequested(hit.index, global);
            break;
        default:
            break;
    }
}

// Opened by a right press and not by the release. The ruler and transitions have no menu, so a
// press there is ignored.
void TimelineLanes::_menu(const Hit& hit, QPoint globalPos) {
    switch (hit.target) {
        case Target::clip:
            emit clipMenuRequested(hit.index, globalPos);
            break;
        case Target::linkedAudio:
            emit linkedAudioMenuRequested(hit.index, globalPos);
            break;
        case Target::track:
            emit trackMenuRequested(hit.index, globalPos);
            break;
        case Target::overlay:
            emit overlayMenuRequested(hit.index, globalPos);
            break;
        case Target::marker:
            emit markerMenuRequested(hit.index, globalPos);
            break;
        default:
            break;
    }
}

// Builds the keys that elementRect() looks up, so the two have to agree on the prefixes. For a
// transition the number is its boundary. The ruler, playhead and handle give an empty key and
// therefore take neither focus nor a tip.
QString TimelineLanes::_keyOf(const Hit& hit) {
    const char* prefix = nullptr;
    switch (hit.target) {
        case Target::clip:
            prefix = "timeline-clip-";
            break;
        case Target::transition:
            prefix = "clip-transition-";
            break;
        case Target::marker:
            prefix = "timeline-marker-";
            break;
        case Target::overlay:
            prefix = "timeline-overlay-";
            break;
        case Target::linkedAudio:
            prefix = "timeline-audio-";
            break;
        case Target::track:
            prefix = "project-audio-";
            break;
        default:
            return {};
    }
    return QLatin1String(prefix) + QString::number(hit.index);
}

QString TimelineLanes::_toolTip(const Hit& hit) const {
    const QString separator = QStringLiteral(" · ");
    // Used as a position for clips and tracks, while markers, overlays and linked audio are
    // searched for the index stored in them.
    const auto index = static_cast<std::size_t>(hit.index);
    switch (hit.target) {
        case Target::clip: {
            QString text = _geometry.clips[index].name + separator +
                           EditorStrings::text(this, QStringLiteral("Right-click for tools"));
            if (_geometry.canReorder) {
                text += separator +
                        EditorStrings::text(this, QStringLiteral("Hold and drag to reorder"));
            }
            return text;
        }
        case Target::transition:
            return EditorStrings::text(this, QStringLiteral("Choose transition"));
        case Target::marker:
            for (const MarkerButton& marker : _geometry.markers) {
                if (marker.index == hit.index) {
                    return formatMediaTime(marker.positionMs) + separator + marker.label;
                }
            }
            return {};
        case Target::overlay:
            for (const OverlayChip& chip : _geometry.overlays) {
                if (chip.index == hit.index) return chip.label;
            }
            return {};
        case Target::linkedAudio:
            for (const AudioStrip& strip : _geometry.linkedAudio) {
                if (strip.index == hit.index) return strip.name;
            }
            return {};
        case Target::track:
            return _geometry.tracks[index].name;
        default:
            return {};
    }
}

// A running gesture decides before the element under the pointer does, so the cursor does not
// flicker while a drag passes over other elements.
void TimelineLanes::_updateCursor(QPointF position) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (_model.busy) {
        shape = Qt::ArrowCursor;
    } else if (_clipDrag || _trackDrag) {
        shape = Qt::ClosedHandCursor;
    } else if (_handleHeld || _playheadDrag) {
        shape = Qt::SizeHorCursor;
    } else {
        switch (_hitAt(position).target) {
            case Target::handle:
            case Target::playhead:
                shape = Qt::SizeHorCursor;
                break;
            case Target::track:
                shape = Qt::OpenHandCursor;
                break;
            case Target::clip:
                shape = _geometry.canReorder ? Qt::OpenHandCursor : Qt::ArrowCursor;
                break;
            case Target::transition:
            case Target::marker:
                shape = Qt::PointingHandCursor;
                break;
            default:
                break;
        }
    }
    // Setting a cursor again on every mouse move would be wasted work.
    if (cursor().shape() != shape) setCursor(shape);
}

// --- Gestures

void TimelineLanes::_scrubTo(std::int64_t ms) {
    // The position is written straight into the model, and just the shape of the playhead is
    // computed again, which keeps scrubbing cheap. The seek at the end of the gesture reads its
    // value from here.
    _model.playheadMs = ms;
    _geometry.playhead = playheadShape(_geometry.scale, _geometry.height, ms);
    update();
    emit scrubbed(ms);
}

void TimelineLanes::_commitPlayhead() {
    // Also makes a second call harmless, so one drag ends in one seek.
    if (!_playheadDrag) return;
    _playheadDrag.reset();
    _handleHeld = false;
    emit seekRequested(_model.playheadMs);
}

void TimelineLanes::_startTrackDrag(int index, double pressX) {
    // The index comes from an earlier hit test, and it is used below as a position in the list of
    // tracks of the snapshot.
    if (index < 0 || index >= static_cast<int>(_geometry.tracks.size())) return;
    const LaneScale& scale = _geometry.scale;
    const std::int64_t start =
        _model.snapshot->audioTracks()[static_cast<std::size_t>(index)].startMs();
    // The reverse of the conversion on release, with the same limits: a start of 15000 ms in a
    // project of 60000 ms and 1200 pixels gives 300.
    const double startX =
        static_cast<double>(std::clamp<std::int64_t>(start, 0, scale.durationMs - 1)) *
        scale.width / static_cast<double>(scale.durationMs);
    // The drag is stored before the signals. If a slot makes the lanes busy, _abandonGestures()
    // can then clear it, and nothing is set afterwards that would bring it back.
    _trackDrag = TrackDrag{index, startX};
    if (_press) _press->lastX = pressX;
    emit playbackStopRequested();
    emit trackSelected(index);
}

void TimelineLanes::_armClipDrag() {
    // The model may have changed while the timer ran, so the conditions checked at the press are
    // checked again.
    if (!_press || _press->hit.target != Target::clip || _press->cancelled || _model.busy ||
        !_geometry.canReorder) {
        return;
    }
    // Takes what it needs from the press, which is then cleared so that mouse moves go to the clip
    // drag. With no hover yet, letting go without moving leaves the order as it is.
    _clipDrag = ClipDrag{_press->hit.index, _press->position, _press->position.x(), std::nullopt};
    _press.reset();
    if (_animationsEnabled()) {
        _dragFade->start();
        _feedbackGrow->start();
    } else {
        _dragOpacity = lanes::kDraggedOpacity;
        _feedbackScale = 1.0;
    }
    _updateCursor(mapFromGlobal(QCursor::pos()));
    update();
}

void TimelineLanes::_endClipDrag(bool drop) {
    if (!_clipDrag) return;
    // Copied and cleared before the signal, since the slot is likely to set a new model, which
    // would end a drag that still existed.
    const ClipDrag drag = *_clipDrag;
    _clipDrag.reset();
    _dragFade->stop();
    _feedbackGrow->stop();
    // Stopping an animation leaves its last value in place, so both values are reset by hand.
    _dragOpacity = 1.0;
    _feedbackScale = 1.0;
    update();
    if (drop && drag.hover && *drag.hover != drag.from) {
        emit clipReorderRequested(drag.from, *drag.hover);
    }
}

// Drops the gestures without seeking, moving or reordering. _cancelGestures() sends the closing
// seek before it comes here.
void TimelineLanes::_abandonGestures() {
    _press.reset();
    _longPress->stop();
    _playheadDrag.reset();
    _handleHeld = false;
    _endClipDrag(false);
    if (_trackDrag) {
        _trackDrag.reset();
        // The geometry still holds the track at its dragged place, so it has to be computed again.
        _relayout();
    }
    _overlayTap->stop();
    _pendingOverlayTap = -1;
}

// --- Painting

const QImage& TimelineLanes::_tile(const QString& id, std::size_t signature, QSizeF size,
                                   qreal ratio, const std::function<void(QPainter&)>& draw) const {
    // The entry is created on first use. The reference returned at the end lasts until the next
    // call, which may make the hash grow, so callers draw the tile before asking for another.
    Tile& tile = _tiles[id];
    // The signature has to cover everything the drawing depends on, including size and ratio,
    // because nothing else makes an existing tile be painted again.
    if (tile.image.isNull() || tile.signature != signature) {
        // Rounded up so that no part is cut off: a height of 46 at a ratio of 1.25 takes 58
        // pixels. With the ratio set on the image, draw() works in logical units.
        const QSize pixels(std::max(1, static_cast<int>(std::ceil(size.width() * ratio))),
                           std::max(1, static_cast<int>(std::ceil(size.height() * ratio))));
        tile.image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        tile.image.setDevicePixelRatio(ratio);
        tile.image.fill(Qt::transparent);
        QPainter painter(&tile.image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        painter.setFont(font());
        draw(painter);
        tile.signature = signature;
    }
    return tile.image;
}

void TimelineLanes::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The colours are fetched once here, so that all layers of one repaint use the same set.
    const PaintContext context{_colours(), painter.device()->devicePixelRatioF(),
                               QRectF(event->rect())};
    const LaneColours& colours = context.colours;
    if (_geometry.ruler.intersects(context.exposed)) {
        paintRuler(painter, _geometry.ruler,
                   RulerPainter{colours.outlineVariant, colours.onSurfaceVariant,
                                _geometry.scale.durationMs},
                   rulerLabelFont(font()));
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // The order from here on is the stacking order, and _hitAt() depends on it. Layers that change
    // the opacity put it back to 1 for those that follow.
    _paintClips(painter, context);
    _paintOverlays(painter, context);
    for (const AudioStrip& strip : _geometry.linkedAudio) _paintAudio(painter, strip, context);
    for (const AudioStrip& strip : _geometry.tracks) _paintAudio(painter, strip, context);
    _paintMarkers(painter, context);
    _paintPlayhead(painter, context);
    _paintTransitions(painter, context);
    _paintFeedback(painter, context);
    _paintFocus(painter, context);
}

void TimelineLanes::_paintClips(QPainter& painter, const PaintContext& context) const {
    const LaneColours& colours = context.colours;
    std::vector<const QImage*> images;
    for (const ClipStrip& strip : _geometry.clips) {
        const double shift = _slideShift(strip.index);
        const QRectF rect = strip.rect.translated(shift, 0);
        // Tested after the slide shift, so a strip on its way into the exposed area is painted
        // although its resting place lies outside.
        if (rect.width() <= 0 || !rect.intersects(context.exposed)) continue;
        const bool dragged = _clipDrag && _clipDrag->from == strip.index;
        const bool hovered = _clipDrag && _clipDrag->hover == strip.index;
        // Hovering wins over selection in colour, and both use the wider frame.
        const double frame = hovered || strip.selected ? 2.0 : 1.0;
        const QColor frameColour = hovered          ? colours.secondary
                                   : strip.selected ? colours.primary
                                                    : colours.outlineVariant;

        images.clear();
        std::size_t signature =
            qHashMulti(0, rect.width(), rect.height(), context.ratio, frame, frameColour.rgba(),
                       colours.surfaceContainerHigh.rgba(), strip.cells.size());
        for (const ThumbnailCell& cell : strip.cells) {
            const auto found = _model.thumbnails.constFind(cell.thumbnail);
            // A thumbnail can be absent from the table, present without a value, or a null image.
            // In these cases the cell gets a plain fill.
            const bool shown =
                found != _model.thumbnails.constEnd() && found->has_value() && !(*found)->isNull();
            images.push_back(shown ? &**found : nullptr);
            // The cache key differs from image to image, so a thumbnail that arrives changes the
            // signature and the strip is painted anew.
            signature = qHashMulti(signature, shown ? (*found)->cacheKey() : qint64(0));
        }
        // Tiles are whole pixels wide so that their edges and cells fill without blending.
        const QSizeF size(std::max(1.0, std::round(rect.width())), rect.height());
        const QImage& tile =
            _tile(strip.elementKey, signature, size, context.ratio, [&](QPainter& canvas) {
                const auto cells = static_cast<double>(images.size());
                for (std::size_t j = 0; j < images.size(); ++j) {
                    // Neighbouring cells round the same edge, so neither gaps nor overlaps appear.
                    // Three cells in 100 pixels have edges at 0, 33, 67 and 100, which makes them
                    // 33, 34 and 33 wide.
                    const double left = std::round(size.width() * static_cast<double>(j) / cells);
                    const double right =
                        std::round(size.width() * static_cast<double>(j + 1) / cells);
                    const QRectF cell(left, 0, right - left, size.height());
                    if (images[j] != nullptr) {
                        canvas.drawImage(cell, *images[j],
                                         coverSource(images[j]->size(), cell.size()));
                    } else {
                        canvas.fillRect(cell, colours.surfaceContainerHigh);
                    }
                }
                outline(canvas, QRectF(QPointF(0, 0), size), lanes::kClipRadius, frame, frameColour,
                        context.ratio);
            });
        // The opacity is applied when the finished tile is drawn and is not part of its signature,
        // so the fade does not paint the tile again for each step.
        painter.setOpacity(dragged ? _dragOpacity : 1.0);
        painter.drawImage(rect.topLeft().toPoint(), tile);
        // The hovered strip is never the dragged one, so the marker is drawn at full opacity.
        if (hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colours.secondary);
            painter.drawRoundedRect(
                insertionMarkerRect(strip, _clipDrag->from).translated(shift, 0), 1, 1);
        }
    }
    painter.setOpacity(1.0);
}

void TimelineLanes::_paintAudio(QPainter& painter, const AudioStrip& strip,
                                const PaintContext& context) const {
    const QRectF& rect = strip.rect;
    if (rect.width() <= 0 || !rect.intersects(context.exposed)) return;
    const LaneColours& colours = context.colours;
    // Stays null when the strip shows no waveform or its overview has no value yet; the strip then
    // has just its background, frame and name.
    const AudioOverview* overview = nullptr;
    if (strip.showsWaveform) {
        const auto found = _model.overviews.constFind(strip.sourcePath);
        if (found != _model.overviews.constEnd() && found->has_value()) overview = &**found;
    }
    const QColor background = strip.muted ? colours.surfaceContainerLow : colours.tertiaryContainer;
    const QColor frame = strip.selected ? colours.primary : colours.outlineVariant;
    // The overview counts by its address, which is why setModel() clears the tiles when the table
    // changes. A missing source duration goes in as -1. A muted strip counts with gain 0, so
    // changing its gain does not paint it again.
    const std::size_t signature =
        qHashMulti(0, rect.width(), rect.height(), context.ratio, strip.name, background.rgba(),
                   frame.rgba(), colours.primary.rgba(), colours.onSurface.rgba(),
                   reinterpret_cast<quintptr>(overview), strip.lengthMs, strip.startMs,
                   strip.sourceDurationMs.value_or(-1), strip.loop, strip.muted ? 0.0 : strip.gain);
    const QSizeF size(std::max(1.0, std::round(rect.width())), rect.height());
    const QImage& tile =
        _tile(strip.elementKey, signature, size, context.ratio, [&](QPainter& canvas) {
            const QRectF area(QPointF(0, 0), size);
            canvas.fillRect(area, background);
            if (overview != nullptr) {
                const WaveformPainter waveform{overview,
                                               strip.lengthMs,
                                               strip.startMs,
                                               strip.sourceDurationMs,
                                               strip.loop,
                                               strip.muted ? 0.0 : strip.gain,
                                               withAlpha(colours.primary, 0.8)};
                canvas.setRenderHint(QPainter::Antialiasing, false);
                // The wave starts below the line that holds the name, and so does not run through
                // the text.
                paintWaveform(canvas, area.adjusted(0, lanes::kWaveformTop, 0, 0), waveform);
                canvas.setRenderHint(QPainter::Antialiasing, true);
            }
            // The corners are cut after the background and waveform are drawn, since both fill up
            // to the edges.
            outline(canvas, area, lanes::kAudioRadius, 1, frame, context.ratio);
            if (area.width() >= lanes::kNameMinWidth) {
                const QFont font = smallLabelFont(this->font());
                const QFontMetricsF metrics(font);
                // Height comes from the font, and the width leaves out both margins, so a long
                // name is elided before it reaches the frame.
                const QRectF text(lanes::kNameLeft, lanes::kNameTop,
                                  area.width() - lanes::kNameLeft - lanes::kNameRight,
                                  metrics.height());
                canvas.setFont(font);
                canvas.setPen(colours.onSurface);
                canvas.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                                metrics.elidedText(strip.name, Qt::ElideRight, text.width()));
            }
        });
    painter.drawImage(rect.topLeft().toPoint(), tile);
}

void TimelineLanes::_paintOverlays(QPainter& painter, const PaintContext& context) const {
    if (_geometry.overlays.empty()) return;
    const QFont font = chipFont(this->font());
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    for (const OverlayChip& chip : _geometry.overlays) {
        // Chips are drawn directly and not kept as tiles, so the exposed area is what limits the
        // work here.
        if (chip.rect.width() <= 0 || !chip.rect.intersects(context.exposed)) continue;
        painter.setPen(Qt::NoPen);
        painter.setBrush(context.colours.secondaryContainer);
        painter.drawRoundedRect(chip.rect, lanes::kChipRadius, lanes::kChipRadius);
        const QRectF text = chip.rect.adjusted(lanes::kChipMargin, 0, -lanes::kChipMargin, 0);
        // The margins take 6 on each side, so a chip of 12 pixels or less shows no text.
        if (text.width() <= 0) continue;
        painter.setPen(context.colours.onSurface);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(chip.label, Qt::ElideRight, text.width()));
    }
}

void TimelineLanes::_paintMarkers(QPainter& painter, const PaintContext& context) const {
    if (_geometry.markers.empty()) return;
    const QSizeF size(lanes::kMarkerWidth, lanes::kMarkerHeight);
    const QColor colour = context.colours.tertiary;
    // One tile serves all markers, as they differ in place alone. Their size is constant and so is
    // not part of the signature.
    const QImage& tile =
        _tile(QStringLiteral("marker"), qHashMulti(0, colour.rgba(), context.ratio), size,
              context.ratio, [&](QPainter& canvas) {
                  canvas.setPen(Qt::NoPen);
                  canvas.setBrush(colour);
                  canvas.drawPath(bookmarkPath(QRectF(QPointF(0, 0), size), lanes::kMarkerIcon));
              });
    for (const MarkerButton& marker : _geometry.markers) {
        if (marker.rect.intersects(context.exposed)) {
            painter.drawImage(marker.rect.topLeft().toPoint(), tile);
        }
    }
}

void TimelineLanes::_paintPlayhead(QPainter& painter, const PaintContext& context) const {
    // The same condition as in _hitAt(), so the playhead can be grabbed exactly when it is shown.
    if (_geometry.clips.empty()) return;
    const PlayheadShape& playhead = _geometry.playhead;
    painter.fillRect(playhead.line, context.colours.primary);
    painter.setPen(Qt::NoPen);
    painter.setBrush(context.colours.primary);
    painter.drawRoundedRect(playhead.handle, lanes::kHandleRadius, lanes::kHandleRadius);
}

void TimelineLanes::_paintTransitions(QPainter& painter, const PaintContext& context) const {
    const LaneColours& colours = context.colours;
    const QSizeF size(lanes::kTransitionSize, lanes::kTransitionSize);
    // Two ids keep a plain cut and a set transition side by side in the cache; with one id, each
    // would replace the other during a repaint. The return type is spelled out because a lambda
    // would otherwise return a copy of the image.
    const auto button = [&](bool cut) -> const QImage& {
        const QColor fill = cut ? colours.surfaceContainerHighest : colours.primaryContainer;
        return _tile(cut ? QStringLiteral("transition-cut") : QStringLiteral("transition-set"),
                     qHashMulti(0, fill.rgba(), colours.onSurface.rgba(), context.ratio), size,
                     context.ratio, [&](QPainter& canvas) {
                         const QRectF area(QPointF(0, 0), size);
                         canvas.setPen(Qt::NoPen);
                         canvas.setBrush(fill);
                         canvas.drawEllipse(area);
                         drawSwapArrows(canvas, area.center(), lanes::kTransitionIcon * 0.7,
                                        colours.onSurface);
                     });
    };
    // Disabled while busy.
    painter.setOpacity(_model.busy ? 0.38 : 1.0);
    for (const TransitionButton& transition : _geometry.transitions) {
        if (!transition.rect.intersects(context.exposed)) continue;
        painter.drawImage(transition.rect.topLeft().toPoint(), button(transition.cut));
    }
    painter.setOpacity(1.0);
}

void TimelineLanes::_paintFeedback(QPainter& painter, const PaintContext& context) const {
    // The card exists while a clip is dragged and is painted above the lanes, with its top left
    // corner at the x of the pointer and the y of the press.
    if (!_clipDrag) return;
    const auto index = static_cast<std::size_t>(_clipDrag->from);
    if (index >= _geometry.clips.size()) return;
    const LaneColours& colours = context.colours;
    const QFontMetricsF metrics(font());
    const double padding = 12;
    // The card is at most 220 wide, which leaves 196 for the text between paddings of 12. A name
    // of 300 is elided to 196, and one of 80 gives a card of 104.
    const double textWidth = std::min(metrics.horizontalAdvance(_geometry.clips[index].name),
                                      lanes::kFeedbackMaxWidth - 2 * padding);
    const QRectF card(QPointF(_clipDrag->pointerX, _clipDrag->pressPosition.y()),
                      QSizeF(textWidth + 2 * padding, metrics.height() + 14));
    painter.save();
    // Moving the centre to the origin before scaling makes the card grow evenly to all sides and
    // not away from its top left corner.
    painter.translate(card.center());
    painter.scale(_feedbackScale, _feedbackScale);
    painter.translate(-card.center());
    painter.setPen(Qt::NoPen);
    // Three faint layers add up to a soft shadow, darkest where they overlap. The last one lies
    // 4.5 lower, reaches 3 further out on each side and has a radius of 11.
    for (int step = 1; step <= 3; ++step) {
        painter.setBrush(QColor(0, 0, 0, 18));
        painter.drawRoundedRect(card.translated(0, step * 1.5).adjusted(-step, -step, step, step),
                                lanes::kFeedbackRadius + step, lanes::kFeedbackRadius + step);
    }
    painter.setBrush(colours.surfaceContainerHigh);
    painter.setPen(QPen(colours.primary, 1));
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), lanes::kFeedbackRadius,
                            lanes::kFeedbackRadius);
    painter.setPen(colours.onSurface);
    painter.drawText(card.adjusted(padding, 0, -padding, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     metrics.elidedText(_geometry.clips[index].name, Qt::ElideRight, textWidth));
    // Undoes the scaling, which would otherwise also apply to the focus mark painted next.
    painter.restore();
}

}  // namespace montaro
