#pragma once

#include <QColor>
#include <QFont>
#include <QLineF>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class QPainter;
class QRectF;

namespace montaro {

// The time ruler above the clip strips: what it shows depends only on these inputs.
struct RulerPainter {
    QColor tickColour;
    QColor labelColour;
    std::int64_t durationMs = 0;

    bool operator==(const RulerPainter&) const = default;
};

struct RulerLabel {
    QString text;
    QPointF topLeft;
    double width = 0;
};

// What the ruler draws on a canvas: hairlines (the baseline first, then 41 ticks) and the
// time labels, left to right.
struct RulerShape {
    std::vector<QLineF> lines;
    std::vector<RulerLabel> labels;
};

// "m:ss" of a time, the seconds rounded to the nearest whole number.
QString rulerLabelText(std::int64_t ms);

// How many intervals the labels divide the ruler into (one label more than that is shown).
int rulerIntervals(double width, std::int64_t durationMs);

// The labels' font: the widget font at 10 px.
QFont rulerLabelFont(const QFont& base);

RulerShape rulerShape(QSizeF size, std::int64_t durationMs,
                      const std::function<double(const QString&)>& labelWidth);

// Draws the ruler into `target` of the painter's current coordinates.
void paintRuler(QPainter& painter, const QRectF& target, const RulerPainter& ruler,
                const QFont& labelFont);

}  // namespace montaro
