/*
 * Samples stored peaks into evenly spaced bars and paints them with the seams between repeats.
 * Each column's x becomes a time in the strip, is wrapped into the used part of the source, and
 * picks one peak by its fraction of the whole source. The geometry starts at 0,0 and is moved to
 * the target only when painted.
 */
#include "presentation/timeline/waveform_painter.h"

#include <QPainter>
#include <QRectF>
#include <algorithm>
#include <cmath>

namespace montaro {

namespace {

constexpr double kFirstColumn = 1.0;
constexpr double kColumnStep = 2.5;
// Peaks of speech and music rarely reach full scale; this makes them readable.
constexpr double kPeakBoost = 3.0;

}  // namespace

WaveformShape waveformShape(const WaveformPainter& waveform, QSizeF size) {
    WaveformShape shape;
    const double w = size.width();
    const double h = size.height();
    const AudioOverview* overview = waveform.overview;
    if (!(w > 0) || overview == nullptr || overview->peaks.empty()) return shape;
    const std::int64_t dur = overview->durationMs;
    if (dur <= 0) return shape;
    const std::int64_t available = std::clamp<std::int64_t>(dur - waveform.startMs, 0, dur);
    // The used part cannot run past the end of the source: with 10000 ms of audio, a start of 8000
    // and 5000 asked for, it is 2000 ms. A zero span has to return here, because the loop divides
    // by it.
    const std::int64_t span =
        std::clamp<std::int64_t>(waveform.sourceDurationMs.value_or(dur), 0, available);
    if (span == 0) return shape;

    const double length = static_cast<double>(waveform.lengthMs);
    const double peakCount = static_cast<double>(overview->peaks.size());
    const double half = h / 2;
    std::int64_t lastRepeat = 0;
    shape.bars.reserve(static_cast<std::size_t>(w / kColumnStep) + 1);
    for (int column = 0;; ++column) {
        const double x = kFirstColumn + column * kColumnStep;
        if (!(x < w)) break;
        const double played = x / w * length;
        const auto repeat = static_cast<std::int64_t>(played / static_cast<double>(span));
        if (repeat > 0 && !waveform.loop) break;
        // The seam sits on the first column of the new repeat: with 10000 ms over 100 px and a
        // 4000 ms span, that is x = 41, not 40. Repeats that pass within one column share a single
        // seam.
        if (repeat > lastRepeat) {
            shape.seams.emplace_back(x, 0, x, h);
            lastRepeat = repeat;
        }
        double p = std::fmod(played, static_cast<double>(span));
        if (p < 0) p += static_cast<double>(span);
        const double at = (static_cast<double>(waveform.startMs) + p) / static_cast<double>(dur);
        // With a start of 2000 ms, p = 100 and a 10000 ms source, the fraction is 0.21, which
        // picks index 105 of 500 peaks.
        const auto index =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(at * peakCount)), 0,
                                     static_cast<std::int64_t>(peakCount) - 1);
        // Written so that a NaN peak or gain draws nothing rather than a broken line.
        const double raw =
            overview->peaks[static_cast<std::size_t>(index)] * waveform.gain * kPeakBoost;
        const double level = raw > 0 ? std::min(raw, 1.0) : 0.0;
        // A full bar leaves one pixel free at each end: at height 40 it runs from 1 to 39.
        const double reach = (half - 1) * level;
        shape.bars.emplace_back(x, half - reach, x, half + reach);
    }
    return shape;
}

void paintWaveform(QPainter& painter, const QRectF& target, const WaveformPainter& waveform) {
    const WaveformShape shape = waveformShape(waveform, target.size());
    if (shape.bars.empty() && shape.seams.empty()) return;
    painter.save();
    painter.translate(target.topLeft());
    painter.setPen(QPen(waveform.colour, 0));
    painter.drawLines(shape.seams.data(), static_cast<int>(shape.seams.size()));
    painter.drawLines(shape.bars.data(), static_cast<int>(shape.bars.size()));
    painter.restore();
}

}  // namespace montaro
