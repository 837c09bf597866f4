/*
 * Turns a size and a duration into ruler lines and time labels, then paints them. The geometry
 * step measures text through a callback, so it needs no painter or font itself. Ticks split the
 * width evenly whatever the duration, while the number of labels depends on both.
 */
#include "presentation/timeline/timeline_ruler.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRectF>
#include <algorithm>
#include <cmath>

namespace montaro {

namespace {

constexpr int kTicks = 40;
constexpr double kLabelSpacing = 130;
constexpr int kMaxIntervals = 4;
constexpr double kLabelTop = 2;

}  // namespace

QString rulerLabelText(std::int64_t ms) {
    // Rounding comes before the split into minutes and seconds, so 59600 ms becomes 60 s and reads
    // 1:00, not 0:60.
    const std::int64_t seconds = std::llround(static_cast<double>(ms) / 1000.0);
    return QString::number(seconds / 60) + QLatin1Char(':') +
           QString::number(seconds % 60).rightJustified(2, QLatin1Char('0'));
}

int rulerIntervals(double width, std::int64_t durationMs) {
    const int byWidth =
        std::clamp(static_cast<int>(std::floor(width / kLabelSpacing)), 1, kMaxIntervals);
    // The cap by whole seconds keeps neighbouring labels from showing the same time: 1400 ms gives
    // one interval even at 1000 px, and below 500 ms only the 0:00 label is left.
    const std::int64_t bySeconds = std::llround(static_cast<double>(durationMs) / 1000.0);
    return static_cast<int>(std::clamp<std::int64_t>(bySeconds, 0, byWidth));
}

QFont rulerLabelFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(10);
    return font;
}

RulerShape rulerShape(QSizeF size, std::int64_t durationMs,
                      const std::function<double(const QString&)>& labelWidth) {
    const double w = size.width();
    const double h = size.height();
    RulerShape shape;
    shape.lines.reserve(kTicks + 2);
    shape.lines.emplace_back(0, h, w, h);
    for (int i = 0; i <= kTicks; ++i) {
        const double x = w * i / kTicks;
        shape.lines.emplace_back(x, i % 10 == 0 ? h - 8 : h - 4, x, h);
    }
    const int intervals = rulerIntervals(w, durationMs);
    for (int i = 0; i <= intervals; ++i) {
        const double d = intervals == 0 ? 0.0 : static_cast<double>(i) / intervals;
        const QString text = rulerLabelText(std::llround(static_cast<double>(durationMs) * d));
        const double width = labelWidth(text);
        // The last label is held back by its own width: at 400 px, a 30 px label starts at 370.
        // The inner clamp keeps the upper bound from going negative when a label is wider than the
        // ruler, as std::clamp needs ordered bounds.
        const double x = std::clamp(w * d, 0.0, std::clamp(w - width, 0.0, std::max(w, 0.0)));
        shape.labels.push_back({text, QPointF(x, kLabelTop), width});
    }
    return shape;
}

void paintRuler(QPainter& painter, const QRectF& target, const RulerPainter& ruler,
                const QFont& labelFont) {
    const QFontMetricsF metrics(labelFont);
    // Widths are measured with the same font that is set for drawing below, so the clamped
    // positions fit the painted text.
    const RulerShape shape =
        rulerShape(target.size(), ruler.durationMs,
                   [&metrics](const QString& text) { return metrics.horizontalAdvance(text); });
    painter.save();
    painter.translate(target.topLeft());
    painter.setPen(QPen(ruler.tickColour, 0));
    painter.drawLines(shape.lines.data(), static_cast<int>(shape.lines.size()));
    painter.setFont(labelFont);
    painter.setPen(ruler.labelColour);
    for (const RulerLabel& label : shape.labels) {
        painter.drawText(QRectF(label.topLeft, QSizeF(label.width + 1, metrics.height())),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label.text);
    }
    painter.restore();
}

}  // namespace montaro
