/*
 * Draws the editor's icons in code and renders the brand mark from an SVG resource. editorIcon
 * asks iconPixmap for an enabled and a faded bitmap at two pixel ratios; iconPixmap prepares a
 * transparent, scaled canvas and hands it to drawIcon, which works purely in 24-unit design
 * coordinates. brandMark takes a separate path: it registers the resources, then lets QSvgRenderer
 * fill the pixmap. Nothing is kept between calls, so each call draws anew and a change of colour
 * means asking again.
 */
#include "presentation/widgets/editor_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

// Resources of a static library must be registered by hand.
static void initMontaroResources() {
    // The macro declares an external function, so it has to be used outside a namespace; inside
    // montaro it would refer to a symbol that the generated resource code does not define.
    Q_INIT_RESOURCE(montaro);
}

namespace montaro {

namespace {

// Draws `icon` into a 24 x 24 design box.
void drawIcon(QPainter& p, EditorIcon icon, const QColor& color) {
    // The width is in design units and shrinks with the painter's scale: at 16 px it becomes 2 *
    // 16 / 24, about 1.33 px. Round caps add one unit beyond each end, so a line to x = 21 reaches
    // x = 22 and still fits the box.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Shapes are outlines by default; a case that wants a solid shape sets the brush itself. It
    // need not reset it, because iconPixmap creates a painter for each drawing.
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
            // The font size is in design units too, since the painter's scale applies to text: 19
            // becomes about 12.7 px in a 16 px icon. The letter takes its colour from the pen.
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
            p.drawEllipse(QPointF(16, 8.5), 1.6, 1.6);
            break;
        case EditorIcon::marker:
            p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(18, 3), QPointF(18, 21),
                                     QPointF(12, 16), QPointF(6, 21)}));
            break;
        // Repeats the body and lens of the video icon, with a plus centred at (9, 12), the middle
        // of the body. A change to either shape has to be made in both cases.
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
            p.drawPolyline(QPolygonF({QPointF(18, 13), QPointF(18, 15.5), QPointF(15, 15.5)}));
            break;
        case EditorIcon::play:
            // The brush fills the triangle, while the pen still strokes its edge and rounds the
            // corners.
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(19, 12), QPointF(8, 19)}));
            break;
        case EditorIcon::pause:
            p.setBrush(color);
            p.drawRoundedRect(QRectF(6.5, 5, 3.5, 14), 1, 1);
            p.drawRoundedRect(QRectF(14, 5, 3.5, 14), 1, 1);
            break;
        case EditorIcon::trim:
            p.drawEllipse(QPointF(6.5, 17.5), 2.8, 2.8);
            p.drawEllipse(QPointF(17.5, 17.5), 2.8, 2.8);
            p.drawLine(QPointF(8.5, 15.5), QPointF(17, 4));
            p.drawLine(QPointF(15.5, 15.5), QPointF(7, 4));
            break;
        case EditorIcon::split:
            p.drawRoundedRect(QRectF(2.5, 7, 7.5, 10), 1.5, 1.5);
            p.drawRoundedRect(QRectF(14, 7, 7.5, 10), 1.5, 1.5);
            p.drawLine(QPointF(12, 3), QPointF(12, 21));
            break;
        // Mirror image of moveRight about x = 12: each x here is 24 minus its counterpart there,
        // so the two stay a matching pair.
        case EditorIcon::moveLeft:
            p.drawLine(QPointF(19, 12), QPointF(5, 12));
            p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
            break;
        case EditorIcon::moveRight:
            p.drawLine(QPointF(5, 12), QPointF(19, 12));
            p.drawPolyline(QPolygonF({QPointF(13, 6), QPointF(19, 12), QPointF(13, 18)}));
            break;
        case EditorIcon::volume:
            p.drawPolygon(QPolygonF({QPointF(3.5, 9.5), QPointF(7.5, 9.5), QPointF(12, 5.5),
                                     QPointF(12, 18.5), QPointF(7.5, 14.5), QPointF(3.5, 14.5)}));
            // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock.
            // Starting at -60 and spanning 120 ends at +60, so both waves bulge to the right,
            // reaching x = 17 and x = 21.
            p.drawArc(QRectF(11, 8, 6, 8), -60 * 16, 120 * 16);
            p.drawArc(QRectF(10, 4.5, 11, 15), -60 * 16, 120 * 16);
            break;
        case EditorIcon::loop:
            // Runs from 30 to 330 degrees, which leaves a 60-degree gap on the right. The arc
            // begins near (18.9, 9), and the arrowhead's corner at (18.9, 8.2) sits beside that
            // end.
            p.drawArc(QRectF(4, 6, 16, 12), 30 * 16, 300 * 16);
            p.drawPolyline(QPolygonF({QPointF(15, 4.5), QPointF(18.9, 8.2), QPointF(14.5, 10)}));
            break;
        case EditorIcon::link:
            p.drawRoundedRect(QRectF(2.5, 9, 10, 6), 3, 3);
            p.drawRoundedRect(QRectF(11.5, 9, 10, 6), 3, 3);
            break;
        case EditorIcon::edit:
            p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15.5), QPointF(16, 4.5),
                                     QPointF(19.5, 8), QPointF(8.5, 19)}));
            p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
            break;
        case EditorIcon::appearance: {
            p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
            QPainterPath half;
            half.moveTo(12, 3.5);
            // QPainterPath takes whole degrees, unlike drawArc. From 90 the arc sweeps clockwise
            // from the top point (12, 3.5), where moveTo already stands, to the bottom (12, 20.5);
            // closing it adds the vertical edge, so the right half is filled.
            half.arcTo(QRectF(3.5, 3.5, 17, 17), 90, -180);
            half.closeSubpath();
            p.fillPath(half, color);
            break;
        }
        case EditorIcon::language:
            p.drawEllipse(QRectF(3, 3, 18, 18));
            p.drawEllipse(QRectF(8, 3, 8, 18));
            p.drawLine(QPointF(3, 12), QPointF(21, 12));
            // The ring has radius 9 around (12, 12), so 4.5 units above the centre it spans
            // roughly x = 4.2 to 19.8. Ending the line at 4.5 and 19.5 makes its caps merge into
            // the ring.
            p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
            p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
            break;
        case EditorIcon::tutorial:
            p.drawPolygon(QPolygonF({QPointF(2, 9), QPointF(12, 4), QPointF(22, 9),
                                     QPointF(12, 14)}));
            p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(6, 16.5), QPointF(12, 19.5),
                                      QPointF(18, 16.5), QPointF(18, 11)}));
            p.drawLine(QPointF(22, 9), QPointF(22, 15));
            break;
        case EditorIcon::support:
            // The upper half of a circle, ending at y = 11.5 on both sides, which is where the two
            // ear pieces begin.
            p.drawArc(QRectF(4, 3.5, 16, 16), 0, 180 * 16);
            p.drawRoundedRect(QRectF(3, 11.5, 4, 7), 1.5, 1.5);
            p.drawRoundedRect(QRectF(17, 11.5, 4, 7), 1.5, 1.5);
            p.drawPolyline(QPolygonF({QPointF(19, 18.5), QPointF(19, 20.5), QPointF(13, 20.5)}));
            break;
        case EditorIcon::chevron:
            p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
            break;
        case EditorIcon::call: {
            // A handset: earpiece top left, mouthpiece bottom right.
            QPainterPath handset;
            handset.moveTo(6.5, 3.5);
            handset.lineTo(9.5, 3.5);
            handset.lineTo(11, 8);
            handset.lineTo(8.8, 9.6);
            handset.cubicTo(10, 12, 12, 14, 14.4, 15.2);
            handset.lineTo(16, 13);
            handset.lineTo(20.5, 14.5);
            handset.lineTo(20.5, 17.5);
            handset.cubicTo(20.5, 19.2, 19.2, 20.5, 17.5, 20.5);
            handset.cubicTo(10, 20, 4, 14, 3.5, 6.5);
            // This curve returns to the starting point, so closing the path adds no visible edge;
            // it turns the two loose ends into one rounded join.
            handset.cubicTo(3.5, 4.8, 4.8, 3.5, 6.5, 3.5);
            handset.closeSubpath();
            p.drawPath(handset);
            break;
        }
        case EditorIcon::openProject:
            p.drawPolyline(QPolygonF({QPointF(3, 18), QPointF(3, 5), QPointF(9, 5),
                                      QPointF(11, 7.5), QPointF(19, 7.5), QPointF(19, 10)}));
            p.drawPolygon(QPolygonF({QPointF(3, 19), QPointF(6.5, 10.5), QPointF(21.5, 10.5),
                                     QPointF(18, 19)}));
            break;
        case EditorIcon::saveProject:
            p.drawRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
            p.drawRect(QRectF(8, 4, 8, 5));
            p.drawRoundedRect(QRectF(7.5, 13, 9, 7), 1, 1);
            break;
        case EditorIcon::settings: {
            p.drawEllipse(QPointF(12, 12), 3, 3);
            for (int i = 0; i < 8; ++i) {
                // Saving and restoring gives each spoke a fresh turn from the design box. Without
                // it the translations and angles would add up: the third spoke would stand at 0 +
                // 45 + 90 = 135 degrees instead of 90, and away from the centre.
                p.save();
                p.translate(12, 12);
                p.rotate(45.0 * i);
                p.drawLine(QPointF(0, -6.5), QPointF(0, -9));
                p.restore();
            }
            // The ring's radius equals the inner end of the spokes, 6.5, so they grow out of it
            // without a gap.
            p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
            break;
        }
        case EditorIcon::draftInfo:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            // Set after the ring and the stem, because a brush set earlier would fill the whole
            // circle and hide them.
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 7.5), 0.6, 0.6);
            break;
        case EditorIcon::continueEditing:
            p.drawPolygon(QPolygonF({QPointF(5, 19), QPointF(5.8, 15), QPointF(16, 4.8),
                                     QPointF(19.2, 8), QPointF(9, 18.2)}));
            p.drawLine(QPointF(13.5, 7.3), QPointF(16.7, 10.5));
            break;
        case EditorIcon::share:
            // The outline stops at x = 8.5 and resumes at x = 15.5, leaving the top open for the
            // arrow's shaft at x = 12.
            p.drawPolyline(QPolygonF({QPointF(8.5, 9), QPointF(5, 9), QPointF(5, 21),
                                      QPointF(19, 21), QPointF(19, 9), QPointF(15.5, 9)}));
            p.drawLine(QPointF(12, 3), QPointF(12, 14.5));
            p.drawPolyline(QPolygonF({QPointF(8, 7), QPointF(12, 3), QPointF(16, 7)}));
            break;
    }
}

// `size` is in device-independent pixels and `ratio` multiplies just the bitmap: 16 at ratio 2
// gives 32 x 32 real pixels that still count as 16 x 16.
QPixmap iconPixmap(EditorIcon icon, const QColor& color, int size, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined, so it is cleared before the strokes are laid on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit box onto `size`, for example 16 / 24 = 0.667. The pixel ratio is left out,
    // because the painter already applies the one set on the pixmap; including it would draw the
    // icon too large.
    painter.scale(size / 24.0, size / 24.0);
    drawIcon(painter, icon, color);
    return pixmap;
}

}  // namespace

QIcon editorIcon(EditorIcon icon, const QColor& color, int size) {
    QIcon result;
    // Two renderings per look give a high-density screen real detail instead of enlarged pixels.
    // At the default size the bitmaps are 16 and 32 pixels wide.
    for (qreal ratio : {1.0, 2.0}) {
        result.addPixmap(iconPixmap(icon, color, size, ratio), QIcon::Normal);
        // Faded but still legible on the light surfaces.
        QColor faded = color.lightness() > 128 ? color.darker(160) : QColor(0x6F, 0x79, 0x76);
        // Replaces the alpha that the colour came with. It adds to the step above: white was first
        // darkened to a value of about 159 (255 / 1.6), while a colour of lightness 128 or less
        // gave way to the fixed grey.
        faded.setAlphaF(0.7);
        result.addPixmap(iconPixmap(icon, faded, size, ratio), QIcon::Disabled);
    }
    return result;
}

QPixmap brandMark(const QSize& size, qreal devicePixelRatio) {
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    // Has to precede the renderer, which loads the picture in its constructor; with the resource
    // unregistered the load fails and the pixmap stays transparent.
    initMontaroResources();
    QSvgRenderer renderer(QStringLiteral(":/montaro/brand/montaro_mark.svg"));
    QPainter painter(&pixmap);
    // The target is in device-independent pixels: 122 x 148 at ratio 2 fills a bitmap of 244 x
    // 296. The picture is stretched to this rectangle, so the caller chooses a size with the
    // proportions it wants.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

}  // namespace montaro
