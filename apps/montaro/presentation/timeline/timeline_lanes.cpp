// Lane geometry: where every element of the timeline lanes lies, as a pure function of the
// lanes' model and the width.
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "presentation/timeline/timeline_lanes.h"
#include "presentation/timeline/timeline_lanes_metrics.h"

namespace montaro {

namespace {

// Mixes the two colours channel by channel: amount 0 gives base, 1 gives tint. A red of 1.0 under
// a tint red of 0.2 at 0.25 becomes 0.8. Alpha is not carried over, so the result is opaque.
QColor over(const QColor& base, const QColor& tint, double amount) {
    return QColor::fromRgbF(
        static_cast<float>(base.redF() * (1 - amount) + tint.redF() * amount),
        static_cast<float>(base.greenF() * (1 - amount) + tint.greenF() * amount),
        static_cast<float>(base.blueF() * (1 - amount) + tint.blueF() * amount));
}

// The painted elements are looked up by these keys in laneElementRect, so a prefix and its index
// must stay unique across element kinds.
QString indexedKey(const char* prefix, int index) {
    return QLatin1String(prefix) + QString::number(index);
}

// Null both when the path has no entry and when its entry holds none. The pointer goes into the
// model's own hash, so it must not outlive the model or a change to its overviews.
const AudioOverview* overviewOf(const TimelineLanesModel& model, const QString& path) {
    const auto found = model.overviews.constFind(path);
    if (found == model.overviews.constEnd() || !found->has_value()) return nullptr;
    return &**found;
}

// Clip strips from x = 0 in project order, and a transition button at every boundary.
void layClips(const TimelineLanesModel& model, LaneGeometry& geometry,
              const std::vector<TimelineClip>& clips) {
    const LaneScale& scale = geometry.scale;
    const int count = static_cast<int>(clips.size());
    // The summed length of the clips laid so far, which is where the next clip starts on the
    // timeline.
    std::int64_t before = 0;
    for (int i = 0; i < count; ++i) {
        const TimelineClip& clip = clips[static_cast<std::size_t>(i)];
        const std::int64_t length = clip.outMs() - clip.inMs();
        const double left = scale.x(static_cast<double>(before));
        // A clip whose out point lies before its in point gets width 0 instead of a negative
        // rectangle.
        const double width = std::max(0.0, scale.x(static_cast<double>(length)));
        ClipStrip strip;
        strip.index = i;
        strip.elementKey = indexedKey("timeline-clip-", i);
        strip.startMs = before;
        strip.endMs = before + length;
        strip.slot = QRectF(left, lanes::kRulerHeight, width, lanes::kClipRowHeight);
        // The slot keeps the clip's full share so that neighbouring slots touch, while the drawn
        // strip gives up the gap. A clip narrower than the gap has an empty strip but keeps its
        // slot.
        strip.rect = QRectF(left, lanes::kRulerHeight, std::max(0.0, width - lanes::kClipGap),
                            lanes::kClipRowHeight);
        const MediaSource source = clip.source();
        strip.name = source.name;
        // A selected track takes the highlight away from the clips, even though selectedClip still
        // holds an index.
        strip.selected = i == model.selectedClip && !model.selectedTrack.has_value();
        // The number of cells follows the slot's width, but the cells divide the narrower strip,
        // so the last one ends at the strip's right edge and not in the gap.
        const int cells = timelineFrameCount(width);
        const double cellWidth = strip.rect.width() / cells;
        strip.cells.reserve(static_cast<std::size_t>(cells));
        for (int j = 0; j < cells; ++j) {
            strip.cells.push_back({QStringLiteral("timeline-frame-%1-%2").arg(i).arg(j),
                                   QRectF(left + j * cellWidth, lanes::kRulerHeight, cellWidth,
                                          lanes::kClipRowHeight),
                                   {source.path, timelineFrameTime(clip, j, cells)}});
        }
        geometry.clips.push_back(std::move(strip));
        // Has to happen before the button is laid: the boundary below reads this sum as the end of
        // clip i.
        before += length;
        // The last clip has no successor, so n clips get n - 1 buttons, each centred on its
        // boundary and numbered after the clip on its left.
        if (i + 1 < count) {
            const std::optional<QString> transition = clip.transitionOut();
            const double boundary = scale.x(static_cast<double>(before));
            geometry.transitions.push_back(
                {i, indexedKey("clip-transition-", i),
                 QRectF(boundary - lanes::kTransitionSize / 2, lanes::kTransitionTop,
                        lanes::kTransitionSize, lanes::kTransitionSize),
                 !transition || *transition == QLatin1String("cut"),
                 transition.value_or(QStringLiteral("cut"))});
        }
    }
}

// One lane per overlay that starts before the end.
double layOverlays(const TimelineLanesModel& model, LaneGeometry& geometry, double top) {
    const LaneScale& scale = geometry.scale;
    const std::int64_t duration = scale.durationMs;
    const auto& overlays = model.snapshot->overlays();
    for (int j = 0; j < static_cast<int>(overlays.size()); ++j) {
        const TimelineOverlay& overlay = overlays[static_cast<std::size_t>(j)];
        const std::int64_t start = overlay.startMs();
        // An overlay left out here takes no lane, as top stays put. Those after it keep their own
        // index j in the snapshot, so lane number and index can differ.
        if (start >= duration) continue;
        // Cuts the overlay at the end of the timeline: 8000 to 12000 ms in a 10000 ms project is
        // shown as 8000 to 10000. An end before the start becomes the start, which gives a chip of
        // width 0.
        const std::int64_t end = std::clamp(overlay.endMs(), start, std::max(start, duration));
        const QRectF row(0, top, scale.width, lanes::kOverlayRowHeight);
        const QRectF chip(scale.x(static_cast<double>(start)), top + lanes::kOverlayInset,
                          scale.x(static_cast<double>(end - start)),
                          lanes::kOverlayRowHeight - 2 * lanes::kOverlayInset);
        geometry.overlays.push_back({j, indexedKey("timeline-overlay-", j), row, chip,
                                     overlay.label(), model.selectedOverlay == j, overlay.kind(),
                                     start, end});
        top += lanes::kOverlayRowHeight;
    }
    return top;
}

// One row per clip with attached audio, the strip under its clip, cut to what the audio holds.
double layLinkedAudio(const TimelineLanesModel& model, LaneGeometry& geometry,
                      const std::vector<TimelineClip>& clips, double top) {
    // Walks the strips that layClips has put into the geometry, so it must run after it. The slots
    // found there place each audio strip under its clip.
    for (const ClipStrip& strip : geometry.clips) {
        const TimelineClip& clip = clips[static_cast<std::size_t>(strip.index)];
        const std::optional<TimelineAudio> audio = clip.audio();
        if (!audio) continue;
        const std::optional<MediaSource> own = audio->source();
        const MediaSource source = own ? *own : clip.source();
        const AudioOverview* overview = overviewOf(model, source.path);
        const std::int64_t length = clip.outMs() - clip.inMs();
        // Audio with a source of its own starts at its offset; the clip's own sound starts where
        // the clip is cut in.
        const std::int64_t inMs = own ? audio->offsetMs() : clip.inMs();
        // With an overview, only the part the audio really covers is shown: a 5000 ms clip whose
        // audio is 6000 ms long and starts at 3000 has 3000 ms left, so its strip fills 60% of the
        // slot. Without one, the audio is taken to last as long as the clip.
        const std::int64_t visible =
            overview ? std::clamp<std::int64_t>(overview->durationMs - inMs, 0,
                                                std::max<std::int64_t>(length, 0))
                     : length;
        // Also keeps the division by length below from meeting zero.
        if (visible > 0 && length > 0) {
            AudioStrip linked;
            linked.index = strip.index;
            linked.elementKey = indexedKey("timeline-audio-", strip.index);
            linked.rect = QRectF(
                strip.slot.left(), top,
                strip.slot.width() * static_cast<double>(visible) / static_cast<double>(length),
                lanes::kStripHeight);
            linked.hitRect = linked.rect;
            linked.name = source.name;
            linked.sourcePath = source.path;
            linked.showsWaveform = overview != nullptr;
            linked.muted = audio->muted();
            linked.gain = static_cast<double>(audio->volume()) / 100.0;
            linked.startMs = inMs;
            linked.lengthMs = visible;
            linked.selected = strip.selected;
            geometry.linkedAudio.push_back(std::move(linked));
        }
        // The row is used up even when no strip was laid in it, so a clip whose audio has run out
        // still has its empty row. Clips without attached audio take none.
        top += lanes::kLinkedRowHeight;
    }
    return top;
}

// Places one track in three steps: the x it starts at (the drag's, if it is held), the length that
// fits from there to the end, and a pointer box that stays inside the lanes. It needs a duration
// above 0, which laneGeometry checks first, because it divides by it and clamps to duration - 1.
AudioStrip layTrack(const TimelineLanesModel& model, const LaneScale& scale,
                    const TimelineAudioTrack& track, int k, std::optional<TrackDrag> drag,
                    double top) {
    const double w = scale.width;
    const std::int64_t duration = scale.durationMs;
    const MediaSource source = track.source();
    const AudioOverview* overview = overviewOf(model, source.path);
    const std::optional<std::int64_t> own = track.sourceDurationMs();
    // The track's stated length wins; otherwise what the overview leaves after the track's start
    // in its source. It stays unset when neither is known.
    std::optional<std::int64_t> sourceDuration = own;
    if (!sourceDuration && overview) {
        sourceDuration = overview->durationMs - track.sourceStartMs();
    }
    const std::int64_t start = track.startMs();
    const double startX = static_cast<double>(std::clamp<std::int64_t>(start, 0, duration - 1)) *
                          w / static_cast<double>(duration);
    const bool dragged = drag && drag->index == k;
    // During a drag the held x replaces the stored start, and m is the time under it. At width
    // 1000 and 10000 ms, x = 250 gives m = 2500 and a rest of 7500.
    const double g = std::clamp(dragged ? drag->x : startX, 0.0, w);
    // Stopping at duration - 1 leaves a rest of at least 1 ms, which the clamp of the length below
    // needs as its upper bound.
    const std::int64_t m = std::clamp<std::int64_t>(
        std::llround(g * static_cast<double>(duration) / w), 0, duration - 1);
    const std::int64_t rest = duration - m;
    // A track that starts at or after the end is still drawn, as a stub of fixed width at the
    // right end. A dragged one is measured from its x instead.
    const bool beyond = !dragged && start >= duration;
    // A looped track fills the rest of the timeline. Any other lasts as long as its source, cut at
    // the end, or takes the whole rest when its length is unknown.
    const std::int64_t length =
        track.looped() ? rest : std::clamp<std::int64_t>(sourceDuration.value_or(rest), 1, rest);
    double width = w * static_cast<double>(length) / static_cast<double>(duration);
    if (beyond) {
        width = lanes::kBeyondWidth;
    } else if (!sourceDuration && !track.looped()) {
        // An unknown length is not drawn as if it ran to the end: the strip takes the room that is
        // left, up to a fixed maximum and at least 1 px.
        width = std::clamp(w - g, 1.0, lanes::kUnknownMaxWidth);
    }
    // The box is what must fit, not the strip, so a short track near the right end moves left.
    // With w = 1000, a strip 5 px wide at g = 995 gets a box of 14 and a left of 986.
    const double box = std::clamp(width, lanes::kTrackMinBox, w);
    const double left = std::clamp(g, 0.0, w - box);

    AudioStrip strip;
    strip.index = k;
    strip.elementKey = indexedKey("project-audio-", k);
    strip.rect = QRectF(left, top + lanes::kTrackInset, width, lanes::kStripHeight);
    strip.hitRect = QRectF(left, top + lanes::kTrackInset, box, lanes::kStripHeight);
    strip.name = source.name;
    strip.sourcePath = source.path;
    strip.showsWaveform = overview != nullptr && !beyond;
    strip.muted = track.muted();
    strip.gain = static_cast<double>(track.volume()) / 100.0;
    strip.startMs = track.sourceStartMs();
    strip.lengthMs = length;
    // Only the length stated by the track; one worked out from the overview is not passed on here.
    strip.sourceDurationMs = own;
    strip.loop = track.looped();
    strip.selected = model.selectedTrack == k;
    // The stored start, neither clamped nor following a drag, so it can differ from where the
    // strip is drawn.
    strip.timelineStartMs = start;
    return strip;
}

void layMarkers(const TimelineSnapshot& snapshot, LaneGeometry& geometry) {
    const LaneScale& scale = geometry.scale;
    const auto& markers = snapshot.markers();
    for (int k = 0; k < static_cast<int>(markers.size()); ++k) {
        const TimelineMarker& marker = markers[static_cast<std::size_t>(k)];
        const std::int64_t position = marker.positionMs();
        // Markers at or past the end are not drawn; the others keep their index in the snapshot.
        if (position >= scale.durationMs) continue;
        // Centred on its time, but pushed inward at both ends so that the whole button stays
        // within the lanes.
        const double left =
            std::clamp(scale.x(static_cast<double>(position)) - lanes::kMarkerWidth / 2, 0.0,
                       scale.width - lanes::kMarkerWidth);
        geometry.markers.push_back({k, indexedKey("timeline-marker-", k),
                                    QRectF(left, 0, lanes::kMarkerWidth, lanes::kMarkerHeight),
                                    position, marker.label()});
    }
}

const AudioStrip* findStrip(const std::vector<AudioStrip>& strips, const QString& key) {
    for (const AudioStrip& strip : strips) {
        if (strip.elementKey == key) return &strip;
    }
    return nullptr;
}

}  // namespace

LaneColours LaneColours::fromPalette(const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base);
    LaneColours colours;
    colours.primary = palette.color(QPalette::Highlight);
    colours.secondary = palette.color(QPalette::Link);
    colours.tertiary = palette.color(QPalette::LinkVisited);
    colours.primaryContainer = over(base, colours.primary, 0.25);
    colours.secondaryContainer = over(base, colours.secondary, 0.25);
    colours.tertiaryContainer = over(base, colours.tertiary, 0.25);
    colours.surfaceContainerLow = palette.color(QPalette::AlternateBase);
    colours.surfaceContainerHigh = palette.color(QPalette::Button);
    colours.surfaceContainerHighest = palette.color(QPalette::Midlight);
    colours.outlineVariant = palette.color(QPalette::Mid);
    colours.onSurface = palette.color(QPalette::Text);
    colours.onSurfaceVariant = palette.color(QPalette::PlaceholderText);
    return colours;
}

double laneWidthFor(double available) {
    // Negated because every comparison with NaN is false: a plain "less than" test would let NaN
    // through to the line below.
    if (!(available >= lanes::kMinWidth)) return lanes::kMinWidth;  // also NaN
    return std::min(available, lanes::kMaxWidth);
}

// Does not clamp, so a time outside the timeline gives an x outside the lanes. As the scale starts
// at 0 it turns lengths into widths too. An empty timeline maps everything to 0.
double LaneScale::x(double ms) const {
    if (durationMs <= 0) return 0;
    return ms / static_cast<double>(durationMs) * width;
}

std::int64_t LaneScale::ms(double x) const {
    if (durationMs <= 0 || !(width > 0)) return 0;
    const double raw = x / width * static_cast<double>(durationMs);
    if (!(raw > 0)) return 0;  // also NaN
    const double last = static_cast<double>(durationMs - 1);
    // Compares before rounding, so a huge x never reaches llround. At width 1000 and 10000 ms, x =
    // 1000 gives 10000, which is answered as 9999.
    return raw >= last ? durationMs - 1 : std::llround(raw);
}

PlayheadShape playheadShape(const LaneScale& scale, double height, std::int64_t playheadMs) {
    const double w = scale.width;
    const double p = scale.x(static_cast<double>(playheadMs));
    // The hit area is centred on the playhead but stops at the lane edges. Line and handle are
    // then placed inside it one by one, so that at either end they can still move to the very edge
    // while the area stays put.
    const double left = std::clamp(p - lanes::kPlayheadHitWidth / 2, 0.0,
                                   std::max(0.0, w - lanes::kPlayheadHitWidth));
    const double line = std::clamp(p - left - lanes::kPlayheadLineWidth / 2, 0.0,
                                   lanes::kPlayheadHitWidth - lanes::kPlayheadLineWidth);
    const double handle = std::clamp(p - left - lanes::kHandleWidth / 2, 0.0,
                                     lanes::kPlayheadHitWidth - lanes::kHandleWidth);
    PlayheadShape shape;
    shape.hitArea = QRectF(left, 0, lanes::kPlayheadHitWidth, height);
    shape.line = QRectF(left + line, lanes::kPlayheadLineTop, lanes::kPlayheadLineWidth,
                        std::max(0.0, height - lanes::kPlayheadLineTop));
    shape.handle = QRectF(left + handle, 0, lanes::kHandleWidth, lanes::kHandleHeight);
    return shape;
}

// Stacks the rows from the top: ruler, clips, overlays, linked audio, tracks. The width is settled
// first since each x depends on it. Without a snapshot, or with a duration of 0, only the ruler
// and a playhead at x = 0 remain.
LaneGeometry laneGeometry(const TimelineLanesModel& model, double availableWidth,
                          std::optional<TrackDrag> trackDrag) {
    LaneGeometry geometry;
    geometry.scale.width = laneWidthFor(availableWidth);
    geometry.ruler = QRectF(0, 0, geometry.scale.width, lanes::kRulerHeight);
    double top = lanes::kRulerHeight;
    if (model.snapshot) {
        const TimelineSnapshot& snapshot = *model.snapshot;
        geometry.scale.durationMs = std::max<std::int64_t>(snapshot.durationMs(), 0);
        const std::vector<TimelineClip> clips = snapshot.clips();
        const std::vector<TimelineAudioTrack> tracks = snapshot.audioTracks();
        geometry.canReorder = clips.size() >= 2 && !model.busy;
        if (geometry.scale.durationMs > 0) {
            layClips(model, geometry, clips);
            if (!clips.empty()) top += lanes::kClipRowHeight;
            // The row helpers return the y below their last row, which is where the next group
            // begins.
            top = layOverlays(model, geometry, top);
            top = layLinkedAudio(model, geometry, clips, top);
            for (int k = 0; k < static_cast<int>(tracks.size()); ++k) {
                geometry.tracks.push_back(layTrack(
                    model, geometry.scale, tracks[static_cast<std::size_t>(k)], k, trackDrag, top));
                top += lanes::kTrackRowHeight;
            }
            layMarkers(snapshot, geometry);
        }
    }
    geometry.height = top;
    // Comes last because the playhead line runs down through all rows and needs the final height.
    geometry.playhead = playheadShape(geometry.scale, top, model.playheadMs);
    return geometry;
}

QRectF insertionMarkerRect(const ClipStrip& target, int dragged) {
    if (target.index == dragged) return {};
    const QRectF& strip = target.rect;
    // The bar marks the side on which the clip will land. Dragging clip 3 over clip 1 puts it
    // before clip 1, so the bar is at the left; dragging clip 0 over clip 2 puts it after, so it
    // is at the right.
    const double left = target.index < dragged
                            ? strip.left() + lanes::kMarkerEdge
                            : strip.right() - lanes::kMarkerEdge - lanes::kInsertionWidth;
    return QRectF(left, strip.top() + lanes::kInsertionInset, lanes::kInsertionWidth,
                  strip.height() - 2 * lanes::kInsertionInset);
}

QRectF laneElementRect(const LaneGeometry& geometry, const QString& key) {
    if (key == QLatin1String("timeline-ruler")) return geometry.ruler;
    if (key == QLatin1String("timeline-playhead")) return geometry.playhead.hitArea;
    if (key == QLatin1String("timeline-playhead-handle")) return geometry.playhead.handle;
    for (const ClipStrip& strip : geometry.clips) {
        if (strip.elementKey == key) return strip.rect;
        for (const ThumbnailCell& cell : strip.cells) {
            if (cell.elementKey == key) return cell.rect;
        }
    }
    if (const AudioStrip* strip = findStrip(geometry.linkedAudio, key)) return strip->rect;
    // A track answers its box, which is at least 14 wide even when its strip is narrower.
    if (const AudioStrip* strip = findStrip(geometry.tracks, key)) return strip->hitRect;
    // Waveforms are keyed by the source's name and not by an index. When several strips share a
    // name the first one showing a waveform answers, linked audio before tracks.
    if (key.startsWith(QLatin1String("waveform-"))) {
        // 9 is the length of "waveform-".
        const QString name = key.mid(9);
        for (const auto* strips : {&geometry.linkedAudio, &geometry.tracks}) {
            for (const AudioStrip& strip : *strips) {
                if (strip.showsWaveform && strip.name == name) {
                    return strip.rect.adjusted(0, lanes::kWaveformTop, 0, 0);
                }
            }
        }
    }
    for (const OverlayChip& chip : geometry.overlays) {
        if (chip.elementKey == key) return chip.rect;
    }
    for (const MarkerButton& marker : geometry.markers) {
        if (marker.elementKey == key) return marker.rect;
    }
    for (const TransitionButton& button : geometry.transitions) {
        if (button.elementKey == key) return button.rect;
    }
    return {};
}

std::vector<double> reorderSlideOffsets(const TimelineSnapshot& snapshot, double width, int from,
                                        int to) {
    const std::vector<TimelineClip> clips = snapshot.clips();
    const int count = static_cast<int>(clips.size());
    std::vector<double> offsets(clips.size(), 0.0);
    // A move from or to a place that does not exist yields all zeros, so nothing slides.
    if (from < 0 || from >= count || to < 0 || to >= count) return offsets;
    const LaneScale scale{width, snapshot.durationMs()};
    std::vector<double> widths;
    std::vector<double> oldLeft;
    double left = 0;
    for (const TimelineClip& clip : clips) {
        // Full shares without the gap taken off, as in layClips, so the sums match the slots' left
        // edges when width is the drawn lane width.
        const double w = scale.x(static_cast<double>(clip.outMs() - clip.inMs()));
        oldLeft.push_back(left);
        widths.push_back(w);
        left += w;
    }
    std::vector<int> order(clips.size());
    std::iota(order.begin(), order.end(), 0);
    // Removing before inserting makes `to` the clip's final position, and the last position is
    // still a valid place to insert.
    order.erase(order.begin() + from);
    order.insert(order.begin() + to, from);
    double newLeft = 0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        const auto clip = static_cast<std::size_t>(order[j]);
        // Old place minus new place. For widths 100, 200, 300 and a move from 0 to 2 the order is
        // 1, 2, 0 and the offsets are 100, 100, -500: two clips slide in from the right, the moved
        // one from the left.
        offsets[j] = oldLeft[clip] - newLeft;
        newLeft += widths[clip];
    }
    return offsets;
}

// Fast at first, then slowing down: 0 gives 0, 0.5 gives 0.875 and 1 gives 1. It does not clamp t.
double easeOutCubic(double t) {
    const double rest = 1.0 - t;
    return 1.0 - rest * rest * rest;
}

}  // namespace montaro
