/*
 * Builds the engine's project document as JSON and wraps it in the model that the lanes take. The
 * small builders for clips, tracks, titles and markers feed project(), which adds the top-level
 * keys; modelOf() then passes the document through snapshotOf() into a TimelineLanesModel. The
 * duration travels beside the document and is not worked out here, so the caller has to state one
 * that matches the clips.
 */
#pragma once
// Small projects for the timeline lanes' tests, written as the engine writes them.

#include <QColor>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <memory>

#include "domain/timeline.h"
#include "presentation/timeline/timeline_lanes.h"

namespace montaro::lanes_fixture {

// The path is the name under /m/, so clip "a.mp4" has /m/a.mp4, the key that tests use for its
// thumbnails and overviews.
inline Json source(const QString& name) {
    return {{"path", ("/m/" + name).toStdString()},
            {"name", name.toStdString()},
            {"bookmark", nullptr}};
}

// A clip as the engine writes it; `extra` replaces or adds keys.
inline Json clip(const QString& name, std::int64_t inMs, std::int64_t outMs, Json extra = {}) {
    // The source is at least 10000 ms long, so a short clip such as 500 to 1500 has unused source
    // after its out point.
    Json value = {{"source", source(name)},  {"length_ms", std::max<std::int64_t>(outMs, 10000)},
                  {"in_ms", inMs},           {"out_ms", outMs},
                  {"proxy_required", false}, {"muted", false},
                  {"audio", nullptr}};
    // When left out, `extra` is null and the defaults stand. The merge is one level deep: a nested
    // object such as `audio` replaces the whole value.
    if (extra.is_object()) {
        for (auto& [key, item] : extra.items()) value[key] = item;
    }
    return value;
}

// The track has no `start_ms` or `source_range` unless `extra` brings them.
inline Json track(const QString& name, Json extra = {}) {
    Json value = {{"source", source(name)}, {"volume", 100}, {"muted", false}, {"looped", false}};
    if (extra.is_object()) {
        for (auto& [key, item] : extra.items()) value[key] = item;
    }
    return value;
}

// A title from `startMs` to `endMs` in the middle of the picture, 40 % wide, not yet drawn.
inline Json title(const QString& label, std::int64_t startMs, std::int64_t endMs) {
    return {{"kind", "title"},
            {"label", label.toStdString()},
            {"start_ms", startMs},
            {"end_ms", endMs},
            {"x", 50},
            {"y", 50},
            {"width", 40},
            {"png", ""}};
}

inline Json marker(std::int64_t positionMs, const QString& label) {
    return {{"position_ms", positionMs}, {"label", label.toStdString()}};
}

inline Json project(Json clips, Json extra = {}) {
    Json value = {{"version", 1}, {"clips", std::move(clips)}, {"cursor_ms", 0}};
    if (extra.is_object()) {
        for (auto& [key, item] : extra.items()) value[key] = item;
    }
    return value;
}

// Goes through the document's text, so each value has to survive being written as JSON.
inline std::shared_ptr<const TimelineSnapshot> snapshotOf(const Json& document,
                                                          std::int64_t duration) {
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()),
                                                    duration);
}

// Three clips of 2000, 1000 and 1000 ms (4 s); the second ends with a cross dissolve.
inline Json threeClips() {
    return Json::array({clip("a.mp4", 0, 2000),
                        clip("b.mp4", 500, 1500, {{"transition_out", "fade_black"}}),
                        clip("c.mp4", 0, 1000)});
}

// Four clips of 1000 ms each.
inline Json fourClips() {
    return Json::array({clip("a.mp4", 0, 1000), clip("b.mp4", 0, 1000), clip("c.mp4", 0, 1000),
                        clip("d.mp4", 0, 1000)});
}

inline TimelineLanesModel modelOf(const Json& document, std::int64_t duration) {
    TimelineLanesModel model;
    model.snapshot = snapshotOf(document, duration);
    return model;
}

// Every colour differs from the others, so a painting test can tell from one pixel which of them
// was used.
inline LaneColours fixedColours() {
    LaneColours colours;
    colours.primary = QColor("#00897B");
    colours.primaryContainer = QColor("#B2DFDB");
    colours.secondary = QColor("#FF9800");
    colours.secondaryContainer = QColor("#FFE0B2");
    colours.tertiary = QColor("#3F51B5");
    colours.tertiaryContainer = QColor("#C5CAE9");
    colours.surfaceContainerLow = QColor("#F1F4F3");
    colours.surfaceContainerHigh = QColor("#E5E9E8");
    colours.surfaceContainerHighest = QColor("#DFE3E2");
    colours.outlineVariant = QColor("#BEC9C6");
    colours.onSurface = QColor("#171D1C");
    colours.onSurfaceVariant = QColor("#3F4947");
    return colours;
}

}  // namespace montaro::lanes_fixture
