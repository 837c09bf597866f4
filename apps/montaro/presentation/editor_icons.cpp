/*
 * Draws the editor's icons from lines and shapes in code and renders the brand mark from an SVG
 * resource. For an icon, editorIcon asks iconPixmap for a normal and a faded picture at two pixel
 * ratios; iconPixmap prepares a transparent pixmap and a scaled painter, and drawIcon draws the
 * strokes in a fixed 24 x 24 box. brandMark takes its own path and registers the resources before
 * it reads the SVG. Nothing is cached here, so each call draws again.
 */
#include "presentation/editor_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// Resources of a static library must be registered by hand.
static void initMontaroResources() {
    // The macro declares a function, so it has to be used outside any namespace; that is why this
    // helper stands above montaro.
    Q_INIT_RESOURCE(montaro);
}

namespace montaro {

namespace {

// Draws `icon` into a 24 x 24 design box.
void drawIcon(QPainter& p, EditorIcon icon, const QColor& color) {
    // The width is in design units and grows with the painter's scale: 2 units become 4 logical
    // pixels in an icon of size 48.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
        case EditorIcon::timeline:
            p.drawLine(QPointF(3, 6), QPointF(21, 6));
            p.drawRoundedRect(QRectF(3, 10, 9, 5), 1.5, 1.5);
            p.drawRoundedRect(QRectF(13, 10, 8, 5), 1.5, 1.5);
            p.drawRoundedRect(QRectF(6, 17, 12, 4), 1.5, 1.5);
            p.drawLine(QPointF(9, 3), QPointF(9, 21));
            break;
        case EditorIcon::video:
            p.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2, 2);
            p.drawPolygon(QPolygonF({QPointF(16, 10), QPointF(21.5, 7), QPointF(21.5, 17),
                                     QPointF(16, 14)}));
            break;
        case EditorIcon::title: {
            QFont font = p.font();
            // A pixel size counts in design units here and scales with the other shapes; a point
            // size would also depend on the screen's resolution.
            font.setPixelSize(19);
            font.setBold(true);
            p.setFont(font);
            p.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter, QStringLiteral("T"));
            break;
        }
        case EditorIcon::logo:
            p.drawEllipse(QRectF(4, 4, 16, 16));
            p.drawPolygon(QPolygonF({QPointF(12, 7.5), QPointF(16.5, 15.5), QPointF(7.5, 15.5)}));
            break;
        case EditorIcon::image:
            p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(4, 18), QPointF(10, 11), QPointF(14, 15),
                                      QPointF(16, 13), QPointF(20, 17)}));
            // This overload takes a centre and two radii, not a rectangle: a circle 3.2 units
            // across.
            p.drawEllipse(QPointF(16, 8.5), 1.6, 1.6);
            break;
        case EditorIcon::marker:
            p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(18, 3), QPointF(18, 21),
                                     QPointF(12, 16), QPointF(6, 21)}));
            break;
        case EditorIcon::addVideo:
            p.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2, 2);
            p.drawLine(QPointF(9, 9), QPointF(9, 15));
            p.drawLine(QPointF(6, 12), QPointF(12, 12));
            p.drawPolygon(QPolygonF({QPointF(16, 10), QPointF(21.5, 7), QPointF(21.5, 17),
                                     QPointF(16, 14)}));
            break;
        case EditorIcon::audioTrack:
            p.drawLine(QPointF(9, 17), QPointF(9, 4));
            p.drawLine(QPointF(9, 4), QPointF(15, 6));
            p.drawEllipse(QPointF(6.5, 17.5), 2.8, 2.3);
            p.drawLine(QPointF(18, 13), QPointF(18, 21));
            p.drawLine(QPointF(14, 17), QPointF(22, 17));
            break;
        case EditorIcon::plus:
            p.drawLine(QPointF(12, 5), QPointF(12, 19));
            p.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case EditorIcon::remove:
            p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
            p.drawLine(QPointF(9.5, 6.5), QPointF(10, 3.5));
            p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
            p.drawLine(QPointF(14, 3.5), QPointF(14.5, 6.5));
            p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7.2, 20.5), QPointF(16.8, 20.5),
                                      QPointF(18, 6.5)}));
            p.drawLine(QPointF(10, 10), QPointF(10, 17));
            p.drawLine(QPointF(14, 10), QPointF(14, 17));
            break;
        case EditorIcon::aspect:
            p.drawRoundedRect(QRectF(2.5, 5, 19, 14), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(6, 8.5), QPointF(9, 8.5)}));
            // The first corner mark turned by half a turn about the centre (12, 12): (6, 8.5)
            // becomes (18, 15.5). Move both together to keep the icon even.
            p.drawPolyline(QPolygonF({QPointF(18, 13), QPointF(18, 15.5), QPointF(15, 15.5)}));
            break;
        case EditorIcon::play:
            // Play and pause are filled, so they replace the empty brush set at the top.
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)}));
            break;
        case EditorIcon::pause:
            p.setBrush(color);
            // The bars span 6.5 to 10 and 14 to 17.5, which leaves the same 6.5 units free on both
            // sides of the box.
            p.drawRoundedRect(QRectF(6.5, 5, 3.5, 14), 1, 1);
            p.drawRoundedRect(QRectF(14, 5, 3.5, 14), 1, 1);
            break;
        case EditorIcon::share:
            p.drawPolyline(QPolygonF({QPointF(8.5, 9), QPointF(5, 9), QPointF(5, 21),
                                      QPointF(19, 21), QPointF(19, 9), QPointF(15.5, 9)}));
            p.drawLine(QPointF(12, 3), QPointF(12, 14.5));
            p.drawPolyline(QPolygonF({QPointF(8, 7), QPointF(12, 3), QPointF(16, 7)}));
            break;
    }
}

QPixmap iconPixmap(EditorIcon icon, const QColor& color, int size, qreal ratio) {
    // The pixmap holds size * ratio real pixels, but once its ratio is set the painter works in
    // logical ones. The scale below therefore uses `size` alone: size 24 at ratio 2 gives 48
    // pixels and a scale of 1. Multiplying by the ratio there would enlarge the drawing twice.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    drawIcon(painter, icon, color);
    return pixmap;
}

}  // namespace

QIcon editorIcon(EditorIcon icon, const QColor& color, int size) {
    QIcon result;
    // One picture for plain screens and one for double density, from which QIcon picks.
    for (qreal ratio : {1.0, 2.0}) {
        result.addPixmap(iconPixmap(icon, color, size, ratio), QIcon::Normal);
        QColor faded = color;
        // Replaces the colour's own alpha and does not multiply it. With this pixmap in place
        // QIcon need not make its own greyed version for disabled buttons.
        faded.setAlphaF(0.38);
        result.addPixmap(iconPixmap(icon, faded, size, ratio), QIcon::Disabled);
    }
    return result;
}

QPixmap brandMark(const QSize& size, qreal devicePixelRatio) {
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    // Must run before the renderer opens the resource path below, or the path may not be found.
    initMontaroResources();
    QSvgRenderer renderer(QStringLiteral(":/montaro/brand/montaro_mark.svg"));
    QPainter painter(&pixmap);
    // The target is in logical pixels, as the pixmap carries the ratio. The drawing is fitted to
    // the whole rectangle, so `size` should have the mark's proportions.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

}  // namespace montaro
