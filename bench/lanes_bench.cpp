// One full repaint of the timeline lanes at 1920 px (1920 x 4061: 100 clips with their
// thumbnails and linked audio waveforms, audio tracks, overlays and markers).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <memory>
#include <string>

#include "presentation/timeline/timeline_lanes.h"

namespace {

using montaro::Json;

// The clips lie end to end over 100 * 3000 = 300000 ms, and the other items stay inside that span:
// the last overlay ends at 3 * 60000 + 30000 = 210000 ms, the last marker sits at 19 * 15000 + 500
// = 285500 ms.
constexpr int kClips = 100;
constexpr int kTracks = 4;
constexpr int kOverlays = 4;
constexpr int kMarkers = 20;
constexpr int kClipMs = 3000;

// The path built here is also the key under which model() files the audio overviews, so the
// "/media/" prefix has to match there.
Json source(const std::string& name) {
    return {{"path", "/media/" + name}, {"name", name}, {"bookmark", nullptr}};
}

Json document() {
    Json clips = Json::array();
    for (int i = 0; i < kClips; ++i) {
        // Each clip uses 3000 ms, from 1000 to 4000, of a 60000 ms source. The modulo tests mix
        // the cases to draw: every third clip fades to black, every seventh has its linked audio
        // muted.
        clips.push_back({{"source", source("clip-" + std::to_string(i) + ".mp4")},
                         {"length_ms", 60000},
                         {"in_ms", 1000},
                         {"out_ms", 1000 + kClipMs},
                         {"proxy_required", false},
                         {"muted", false},
                         {"transition_out", i % 3 == 0 ? "fade_black" : "cut"},
                         {"audio",
                          {{"source", source("voice-" + std::to_string(i) + ".wav")},
                           {"volume", 100},
                           {"muted", i % 7 == 0},
                           {"offset_ms", 0}}}});
    }
    Json tracks = Json::array();
    for (int k = 0; k < kTracks; ++k) {
        tracks.push_back({{"source", source("music-" + std::to_string(k) + ".wav")},
                          {"volume", 80},
                          {"muted", false},
                          {"looped", k % 2 == 0},
                          {"start_ms", k * 20000}});
    }
    Json overlays = Json::array();
    for (int j = 0; j < kOverlays; ++j) {
        overlays.push_back({{"kind", "title"},
                            {"label", "Title " + std::to_string(j)},
                            {"start_ms", j * 60000},
                            {"end_ms", j * 60000 + 30000},
                            {"x", 50},
                            {"y", 50},
                            {"width", 40},
                            {"png", ""}});
    }
    Json markers = Json::array();
    for (int k = 0; k < kMarkers; ++k) {
        markers.push_back(
            {{"position_ms", k * 15000 + 500}, {"label", "Marker " + std::to_string(k)}});
    }
    return {{"version", 1},         {"clips", clips},     {"audio_tracks", tracks},
            {"overlays", overlays}, {"markers", markers}, {"cursor_ms", 150000}};
}

// Builds a repeatable waveform, so runs draw the same shapes. The unsigned arithmetic wraps by
// design, and the top byte, 0 to 255, is scaled to a peak from 0 to 0.4. Seed 0 starts at state 1;
// the first step gives 1015568748, top byte 60, peak about 0.094. The 2000 peaks over 60000 ms
// make one per 30 ms.
montaro::AudioOverview overview(int seed) {
    montaro::AudioOverview result;
    result.durationMs = 60000;
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (int i = 0; i < 2000; ++i) {
        state = state * 1664525u + 1013904223u;
        result.peaks.push_back(static_cast<double>(state >> 24) / 255.0 * 0.4);
    }
    return result;
}

montaro::TimelineLanesModel model(double width) {
    montaro::TimelineLanesModel model;
    model.snapshot = std::make_shared<const montaro::TimelineSnapshot>(
        QString::fromStdString(document().dump()), kClips * kClipMs);
    model.playheadMs = 150000;
    model.selectedClip = 42;
    // The thumbnail keys come from the geometry, so the snapshot must be set first, and the width
    // must be the one the widget is given, or the cells filled here may not be those it draws.
    const montaro::LaneGeometry geometry = montaro::laneGeometry(model, width);
    int n = 0;
    for (const montaro::ClipStrip& strip : geometry.clips) {
        for (const montaro::ThumbnailCell& cell : strip.cells) {
            QImage thumbnail(128, 72, QImage::Format_ARGB32_Premultiplied);
            // 37 shares no factor with 360, so the hue repeats only after 360 cells; the first
            // three get 0, 37 and 74.
            thumbnail.fill(QColor::fromHsv((n++ * 37) % 360, 160, 200));
            model.thumbnails.insert(cell.thumbnail, thumbnail);
        }
    }
    for (int i = 0; i < kClips; ++i) {
        model.overviews.insert("/media/voice-" + QString::number(i) + ".wav", overview(i));
    }
    // Seeds from 1000 up keep the track waveforms apart from those of the clips, which use 0 to
    // 99.
    for (int k = 0; k < kTracks; ++k) {
        model.overviews.insert("/media/music-" + QString::number(k) + ".wav", overview(1000 + k));
    }
    return model;
}

void fullRepaint(benchmark::State& state) {
    const double width = 1920;
    montaro::TimelineLanes lanes;
    lanes.setAvailableWidth(width);
    lanes.setModel(model(width));
    // The image takes its size from the widget, so it is made after the width and the model are
    // set. All this setup stays outside the timed loop.
    QImage image(lanes.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    for (auto _ : state) {
        lanes.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(fullRepaint)->Unit(benchmark::kMillisecond);

// The same with every strip painted afresh, as after a change of style or of the overviews.
void firstRepaint(benchmark::State& state) {
    const double width = 1920;
    montaro::TimelineLanes lanes;
    lanes.setAvailableWidth(width);
    lanes.setModel(model(width));
    QImage image(lanes.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    for (auto _ : state) {
        // sendEvent delivers at once, so the widget has handled the style change before render()
        // starts; that handling is part of the measured time.
        QEvent restyled(QEvent::StyleChange);
        QApplication::sendEvent(&lanes, &restyled);
        lanes.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(firstRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The platform is read when QApplication is constructed, so the default must be set before it.
    // A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // A fixed style keeps the desktop's own choice out of the timings.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // QApplication has already taken its own options out of argv, so they are not reported as
    // unrecognized below.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
