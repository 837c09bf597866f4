#pragma once

#include <QColor>
#include <QFuture>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QPainter;
class QVariantAnimation;

namespace montaro {

// A picture that fills whatever box it is painted into.
using TransitionPicture = std::function<void(QPainter&, const QRectF&)>;

// `image` centred in the box: whole inside it (KeepAspectRatio) or covering it
// (KeepAspectRatioByExpanding, cut to the box).
TransitionPicture imagePicture(QImage image, Qt::AspectRatioMode mode = Qt::KeepAspectRatio);

// One transition kind as stored in a clip's "transition_out", and its label key.
struct TransitionKind {
    const char* kind;
    const char* label;
};

// The kinds in the order the transition menu lists them.
const std::array<TransitionKind, 11>& transitionKinds();

// How the incoming picture is treated at progress t (0 = all outgoing, 1 = all incoming).
struct TransitionLayer {
    bool incomingOnly = false;         // a cut: the incoming picture as it is
    double opacity = 1.0;              // of the whole (veiled) incoming layer
    double scale = 1.0;                // uniform, about the centre
    double angle = 0.0;                // radians about the centre, positive turns clockwise
    double horizontalScale = 1.0;      // squeezed against the middle of the right edge
    QColor veil = QColor(0, 0, 0, 0);  // laid over the incoming picture before the treatment
    std::optional<double> iris;        // progress of a circular reveal from the centre

    // The layer's placement inside `box` (in the box's own coordinates).
    QTransform transform(const QRectF& box) const;
};

TransitionLayer transitionLayer(const QString& kind, double t);

namespace detail {

// The circular reveal: centred in the box, diameter t times the box's diagonal.
class IrisClipper {
  public:
    explicit IrisClipper(double t) : _t(t) {}
    QPainterPath path(const QRectF& box) const;
    double diameter(const QSizeF& size) const;

  private:
    double _t;
};

}  // namespace detail

// The picture of transition `kind` at progress t: the outgoing picture with the treated
// incoming one on top, both filling the box and clipped to it. Unknown kinds dissolve.
TransitionPicture transitionVisual(const QString& kind, TransitionPicture outgoing,
                                   TransitionPicture incoming, double t);

// Convenience for painting a visual once into an image of `size`.
QImage renderTransitionVisual(const QString& kind, const QImage& outgoing, const QImage& incoming,
                              double t, QSize size);

// A frame around a transition that may still be decoding; none when it could not be made.
using PendingFrame = QFuture<std::optional<QImage>>;

// One row of the transition menu: the outgoing frame, a small animated example and the
// incoming frame, then the label. Hovering plays the example once.
class TransitionExample : public QWidget {
    Q_OBJECT

  public:
    static constexpr double kStillProgress = 0.4;
    static constexpr int kMotionMs = 850;

    TransitionExample(QString kind, QString label, PendingFrame outgoingFrame,
                      PendingFrame incomingFrame, QWidget* parent = nullptr);

    const QString& kind() const { return _kind; }
    double motion() const { return _motionValue; }
    // The frames as they stand (none while pending or missing).
    const std::optional<QImage>& outgoingFrame() const { return _outgoing; }
    const std::optional<QImage>& incomingFrame() const { return _incoming; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    class Strip;

    void _follow(PendingFrame frame, std::optional<QImage>* slot);
    bool _animationsEnabled() const;

    QString _kind;
    std::optional<QImage> _outgoing;
    std::optional<QImage> _incoming;
    QVariantAnimation* _motion;
    double _motionValue = kStillProgress;
    Strip* _strip;
};

}  // namespace montaro
