/*
 * Builds transition pictures as paint functions and shows them in a menu row with a short animated
 * example. A kind and a progress t are first turned into a plain description of how the incoming
 * picture is treated; the visual then paints the outgoing picture and lays the treated incoming
 * one over it. The row keeps two decoded frames and a motion value, which its strip reads afresh
 * at each paint, so code that changes them must also ask the strip to update. Frames may arrive
 * after the row is built, and until then a cell shows a film symbol.
 */
#include "presentation/preview/transition_example.h"

#include <QEnterEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

// Only the colour counts for the veil: transitionLayer replaces this opaque alpha with its own.
const QColor kAmber = QColor::fromRgba(0xFFE89B43);

// Three cells and two gaps share the width: (120 - 2 * 3) / 3 gives cells 38 wide, starting at 0,
// 41 and 82.
constexpr int kStripWidth = 120;
constexpr int kStripHeight = 34;
constexpr int kCellGap = 3;
constexpr double kCellRadius = 4.0;
constexpr int kFilmSymbolSize = 14;

// A small film-strip symbol for a frame that is missing or still decoding.
void paintFilmSymbol(QPainter& painter, const QRectF& cell) {
    const QRectF symbol(cell.center().x() - kFilmSymbolSize / 2.0,
                        cell.center().y() - kFilmSymbolSize / 2.0, kFilmSymbolSize,
                        kFilmSymbolSize);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x9A, 0x9A, 0x9A);
    painter.setPen(QPen(ink, 1.2));
    painter.setBrush(Qt::NoBrush);
    // The insets leave a body of 11 by 9 inside the 14 pixel symbol.
    const QRectF body = symbol.adjusted(1.5, 2.5, -1.5, -2.5);
    painter.drawRoundedRect(body, 1.5, 1.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    for (int i = 0; i < 3; ++i) {
        // Spreads three holes, each 1.6 wide, evenly over the body: for a width of 11 they start
        // 0.8, 4.7 and 8.6 from its left, leaving the same 0.8 margin at the right.
        const double x = body.left() + 1.6 + i * (body.width() - 3.2) / 2.0 - 0.8;
        painter.drawRect(QRectF(x, body.top() + 1.2, 1.6, 1.4));
        painter.drawRect(QRectF(x, body.bottom() - 2.6, 1.6, 1.4));
    }
    painter.restore();
}

// A menu cell: black, with its frame covering it or the film symbol.
TransitionPicture cellPicture(const std::optional<QImage>& frame) {
    // Stays an empty function when there is no usable frame, which is what the painting code tests
    // to choose the film symbol.
    TransitionPicture image;
    if (frame && !frame->isNull()) image = imagePicture(*frame, Qt::KeepAspectRatioByExpanding);
    return [image](QPainter& painter, const QRectF& box) {
        painter.fillRect(box, Qt::black);
        if (image) {
            image(painter, box);
        } else {
            paintFilmSymbol(painter, box);
        }
    };
}

}  // namespace

// The returned function owns its image, so it can be painted after the caller's copy is gone. A
// null image or an empty box paints nothing.
TransitionPicture imagePicture(QImage image, Qt::AspectRatioMode mode) {
    return [image = std::move(image), mode](QPainter& painter, const QRectF& box) {
        if (image.isNull() || box.isEmpty()) return;
        QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
        // Expanding a 1920 by 1080 image into a 38 by 34 cell gives about 60.4 by 34, and the clip
        // below cuts the sides; keeping it whole gives 38 by about 21.4, with bands left
        // unpainted.
        size.scale(box.size(), mode);
        const QRectF target(box.center().x() - size.width() / 2.0,
                            box.center().y() - size.height() / 2.0, size.width(), size.height());
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image);
        painter.restore();
    };
}

// The kind strings must match those compared in transitionLayer. "fade_black" has no branch there
// and gets the dissolve that unknown kinds also get.
const std::array<TransitionKind, 11>& transitionKinds() {
    static constexpr std::array<TransitionKind, 11> kinds{{
        {"cut", "Cut"},
        {"fade_black", "Cross dissolve"},
        {"fade_white", "Fade through white"},
        {"fade_amber", "Fade through amber"},
        {"flash_white", "White flash"},
        {"spin_left", "Spin left"},
        {"spin_right", "Spin right"},
        {"page_turn", "Page turn"},
        {"zoom_spin_in", "Zoom and spin in"},
        {"zoom_spin_out", "Zoom and spin out"},
        {"iris_open", "Iris reveal"},
    }};
    return kinds;
}

QTransform TransitionLayer::transform(const QRectF& box) const {
    QTransform placed;
    // Moving the pivot to the origin, scaling and moving back keeps the right edge fixed. With a
    // box from x = 41 to 79 and a scale of 0.4, the left edge lands at 79 - 15.2 = 63.8. Angle and
    // uniform scale are not applied on this path.
    if (horizontalScale != 1.0) {
        const QPointF pivot(box.right(), box.center().y());
        placed.translate(pivot.x(), pivot.y());
        placed.scale(horizontalScale, 1.0);
        placed.translate(-pivot.x(), -pivot.y());
        return placed;
    }
    // Scaling and turning about the same centre: the order does not change the result.
    const QPointF centre = box.center();
    placed.translate(centre.x(), centre.y());
    placed.rotateRadians(angle);
    placed.scale(scale, scale);
    placed.translate(-centre.x(), -centre.y());
    return placed;
}

TransitionLayer transitionLayer(const QString& kind, double t) {
    TransitionLayer layer;
    if (kind == QLatin1String("cut")) {
        layer.incomingOnly = true;
        return layer;
    }
    // The veil, angle and scale offset are multiplied by this remainder, so they vanish at t = 1
    // and the incoming picture ends untreated.
    const double rest = 1.0 - t;

    double veilAlpha = 0.0;
    QColor veilColour = Qt::white;
    if (kind == QLatin1String("flash_white")) {
        veilAlpha = 0.8;
    } else if (kind == QLatin1String("fade_white")) {
        veilAlpha = 0.45;
    } else if (kind == QLatin1String("fade_amber")) {
        veilAlpha = 0.45;
        veilColour = kAmber;
    }
    if (veilAlpha != 0.0) {
        // For "flash_white" at t = 0.4 the veil's alpha is 0.8 * 0.6 = 0.48. The clamp keeps it
        // valid if t leaves the range 0 to 1.
        veilColour.setAlphaF(static_cast<float>(std::clamp(veilAlpha * rest, 0.0, 1.0)));
        layer.veil = veilColour;
    }

    // The iris and the page turn return before opacity is set from t, so their incoming picture
    // stays opaque and only its visible area grows.
    if (kind == QLatin1String("iris_open")) {
        layer.iris = t;
        return layer;
    }
    if (kind == QLatin1String("page_turn")) {
        layer.horizontalScale = t;
        return layer;
    }

    double angle = 0.0;
    double scaleOffset = 0.0;
    if (kind == QLatin1String("zoom_spin_in")) {
        angle = -0.85;
        scaleOffset = 0.85;
    } else if (kind == QLatin1String("zoom_spin_out")) {
        angle = -0.85;
        scaleOffset = -0.82;
    } else if (kind == QLatin1String("spin_left")) {
        angle = 0.48;
    } else if (kind == QLatin1String("spin_right")) {
        angle = -0.48;
    }
    // "zoom_spin_in" at t = 0.4 gives a scale of 1 + 0.85 * 0.6 = 1.51 and an angle of -0.85 * 0.6
    // = -0.51. Kinds without a branch above keep scale 1 and angle 0, leaving opacity alone to
    // change.
    layer.scale = 1.0 + scaleOffset * rest;
    layer.angle = angle * rest;
    // This kind grows from a scale of 0.18 at full opacity instead of fading in. At t = 0 it still
    // takes opacity 0, so only the outgoing picture shows.
    const bool opaque = kind == QLatin1String("zoom_spin_out") && t > 0.0;
    layer.opacity = opaque ? 1.0 : t;
    return layer;
}

// Using the diagonal makes the circle reach the corners exactly at t = 1. A 30 by 40 box has a
// diagonal of 50, so t = 0.5 gives a diameter of 25.
double detail::IrisClipper::diameter(const QSizeF& size) const {
    return _t * std::hypot(size.width(), size.height());
}

QPainterPath detail::IrisClipper::path(const QRectF& box) const {
    const double d = diameter(box.size());
    QPainterPath circle;
    circle.addEllipse(box.center(), d / 2.0, d / 2.0);
    return circle;
}

TransitionPicture transitionVisual(const QString& kind, TransitionPicture outgoing,
                                   TransitionPicture incoming, double t) {
    // Worked out once, when the visual is made: a new t needs a new visual, while the same one can
    // be painted into boxes of different sizes.
    const TransitionLayer layer = transitionLayer(kind, t);
    // A cut hands back the incoming picture itself, so the outgoing one is never painted and t has
    // no effect.
    if (layer.incomingOnly) return incoming;
    return [layer, outgoing = std::move(outgoing), incoming = std::move(incoming)](
               QPainter& painter, const QRectF& box) {
        if (box.isEmpty()) return;
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
        if (outgoing) outgoing(painter, box);

        // At t = 0 the kinds other than a cut have a zero opacity, width or iris, so the composing
        // is skipped and the outgoing picture stands alone.
        const bool visible = layer.opacity > 0.0 && layer.horizontalScale > 0.0 &&
                             layer.scale > 0.0 && (!layer.iris || *layer.iris > 0.0);
        if (incoming && visible) {
            // The incoming picture and its veil fade together, so they are composed first.
            const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
            // Sized in device pixels to stay sharp on scaled displays, and rounded up so a partial
            // pixel is kept: 38 units at a ratio of 1.25 are 47.5 pixels, stored as 48.
            QImage composed(QSize(static_cast<int>(std::ceil(box.width() * ratio)),
                                  static_cast<int>(std::ceil(box.height() * ratio))),
                            QImage::Format_ARGB32_Premultiplied);
            composed.setDevicePixelRatio(ratio);
            composed.fill(Qt::transparent);
            {
                // The inner scope ends this painter before the composed image is drawn. Painting
                // starts at the image's own origin; the box's position is applied only when the
                // result is drawn.
                QPainter layerPainter(&composed);
                const QRectF local(QPointF(0, 0), box.size());
                incoming(layerPainter, local);
                if (layer.veil.alpha() > 0) layerPainter.fillRect(local, layer.veil);
            }
            if (layer.iris) {
                // Both clips are set before the transform, so they stay upright and in place while
                // the picture inside them turns or grows.
                painter.setClipPath(detail::IrisClipper(*layer.iris).path(box), Qt::IntersectClip);
            }
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.setRenderHint(QPainter::Antialiasing);
            // Combined with the painter's current transform, not put in its place, so the box
            // keeps its position on the widget.
            painter.setTransform(layer.transform(box), true);
            painter.setOpacity(painter.opacity() * std::clamp(layer.opacity, 0.0, 1.0));
            painter.drawImage(box, composed);
        }
        painter.restore();
    };
}

QImage renderTransitionVisual(const QString& kind, const QImage& outgoing, const QImage& incoming,
                              double t, QSize size) {
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; clearing it also leaves the bands beside a picture of
    // another shape transparent.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    transitionVisual(kind, imagePicture(outgoing), imagePicture(incoming), t)(
        painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return result;
}

// --- TransitionExample

class TransitionExample::Strip : public QWidget {
  public:
    explicit Strip(TransitionExample* row) : QWidget(row), _row(row) {
        setFixedSize(kStripWidth, kStripHeight);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double cellWidth = (width() - 2.0 * kCellGap) / 3.0;
        const TransitionPicture outgoing = cellPicture(_row->_outgoing);
        const TransitionPicture incoming = cellPicture(_row->_incoming);
        // The middle visual is rebuilt at every paint from the current motion value, which is how
        // the animation advances.
        const TransitionPicture pictures[3] = {
            outgoing, transitionVisual(_row->_kind, outgoing, incoming, _row->_motionValue),
            incoming};
        for (int i = 0; i < 3; ++i) {
            const QRectF cell(i * (cellWidth + kCellGap), 0, cellWidth, height());
            QPainterPath rounded;
            rounded.addRoundedRect(cell, kCellRadius, kCellRadius);
            painter.save();
            // The pictures intersect their own clips with this one, so the rounded corners hold;
            // the restore removes it before the next cell.
            painter.setClipPath(rounded);
            pictures[i](painter, cell);
            painter.restore();
        }
    }

  private:
    TransitionExample* _row;
};

TransitionExample::TransitionExample(QString kind, QString label, PendingFrame outgoingFrame,
                                     PendingFrame incomingFrame, QWidget* parent)
    : QWidget(parent), _kind(std::move(kind)), _motion(new QVariantAnimation(this)) {
    // Must exist before the _follow calls at the end, since a frame that is already finished
    // updates the strip at once.
    _strip = new Strip(this);
    _strip->setObjectName(QStringLiteral("transition-example-") + _kind);

    // The label asks for its whole width (the menu grows to fit it), and shrinks only where
    // the menu can grow no further.
    auto* text = new EditorText(std::move(label), this);
    text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    text->setMinimumWidth(0);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(_strip);
    layout->addWidget(text, 1);

    _motion->setObjectName(QStringLiteral("_motion"));
    _motion->setStartValue(0.0);
    _motion->setEndValue(1.0);
    _motion->setDuration(kMotionMs);
    _motion->setEasingCurve(QEasingCurve::Linear);
    connect(_motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _motionValue = value.toDouble();
        _strip->update();
    });

    _follow(std::move(outgoingFrame), &_outgoing);
    _follow(std::move(incomingFrame), &_incoming);
}

// Fills the slot now if the frame is finished, otherwise when it finishes. The slot points to a
// member of this row, and the watcher and its connection belong to the row too, so neither can
// write to it after the row is gone.
void TransitionExample::_follow(PendingFrame frame, std::optional<QImage>* slot) {
    auto take = [this, slot](const PendingFrame& done) {
        try {
            // A future can finish without a result, for example when cancelled; the slot then
            // stays empty and the film symbol remains.
            if (done.resultCount() > 0) *slot = done.result();
        } catch (...) {
            // A frame that failed to decode shows as the film symbol.
            slot->reset();
        }
        _strip->update();
    };
    if (frame.isFinished()) {
        take(frame);
        return;
    }
    auto* watcher = new QFutureWatcher<std::optional<QImage>>(this);
    // Connected before the future is set, so that its finish cannot be missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, take] {
        take(watcher->future());
        watcher->deleteLater();
    });
    watcher->setFuture(std::move(frame));
}

bool TransitionExample::_animationsEnabled() const {
    // Styles answer a zero duration when the desktop turns animations off.
    return style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, this) != 0;
}

void TransitionExample::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!_animationsEnabled()) return;
    // Rewinding makes each hover play from 0, even after one that was cut short. After a full run
    // the value rests at 1 until the pointer leaves.
    _motion->stop();
    _motionValue = 0.0;
    _motion->setCurrentTime(0);
    _motion->setDirection(QAbstractAnimation::Forward);
    _motion->start();
    _strip->update();
}

void TransitionExample::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // Stopped before the value is reset, as a further tick would overwrite the still progress.
    _motion->stop();
    _motionValue = kStillProgress;
    _strip->update();
}

}  // namespace montaro
