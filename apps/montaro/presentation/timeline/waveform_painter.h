#pragma once

#include <QColor>
#include <QLineF>
#include <QSizeF>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/video_media.h"

class QPainter;
class QRectF;

namespace montaro {

// The waveform inside an audio strip, repeated when the audio loops. The overview is not
// owned: it must outlive the painter (the lanes keep it in their model).
struct WaveformPainter {
    const AudioOverview* overview = nullptr;
    std::int64_t lengthMs = 0;
    std::int64_t startMs = 0;
    std::optional<std::int64_t> sourceDurationMs;
    bool loop = false;
    // Volume / 100, 0 when muted.
    double gain = 1.0;
    QColor colour;

    // The overview compares as an object (by address), not by its peaks.
    bool operator==(const WaveformPainter&) const = default;
};

// Hairlines to draw: full-height seams where the source starts again, and one vertical bar
// per column (2.5 px apart, starting at x = 1).
struct WaveformShape {
    std::vector<QLineF> seams;
    std::vector<QLineF> bars;
};

WaveformShape waveformShape(const WaveformPainter& waveform, QSizeF size);

void paintWaveform(QPainter& painter, const QRectF& target, const WaveformPainter& waveform);

}  // namespace montaro
