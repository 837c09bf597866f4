// Plays a timeline of ten clips, each with its own tone, and a looped track that beeps at its
// source start through the real preview host into a private PulseAudio null sink, records the
// sink and holds the recording against the timeline.
//
// Counters:
//   boundary_spread_ms  how far apart the heard clip changes sit against the timeline (max - min)
//   track_drift_ms      the same for the track's beeps over the whole play
//   level_error_db      a 300 % track against its 100 % twin, off the expected 9.54 dB
//   ui_stall_ms         the longest event-loop stall during playback, boundaries included
//   frame_lag_ms_p95    how far a shown picture's time is behind the heard sound, p95

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "fakes.h"
#include "host/timeline_player.h"
#include "presentation/preview/video_frame_view.h"
#include "sound_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using montaro::testing::SinkRecording;

constexpr std::int64_t kLengths[] = {2000, 2500, 3000, 2200, 2700, 2400, 2900, 2100, 2600, 2800};
constexpr int kTones[] = {500, 620, 740, 860, 980, 1100, 1220, 1340, 1460, 1580};
constexpr std::int64_t kRound = 1700;
constexpr int kBeep = 3000;

bool render(const QStringList& arguments, const QString& target) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                 QStringList{"-nostdin", "-v", "error", "-y"} + arguments + QStringList{target});
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0;
}

struct Media {
    QTemporaryDir folder;
    bool ready = false;

    QString path(const QString& name) const { return folder.filePath(name); }

    Media() {
        ready = folder.isValid();
        for (int k = 0; ready && k < 10; ++k) {
            ready = render(
                {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30:duration=3", "-f", "lavfi",
                 "-i", QStringLiteral("sine=frequency=%1:duration=3").arg(kTones[k]), "-c:v",
                 "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                 "-shortest"},
                path(QStringLiteral("clip%1.mp4").arg(k)));
        }
        ready = ready &&
                render({"-f", "lavfi", "-i",
                        QStringLiteral("aevalsrc='0.5*sin(2*PI*%1*t)*between(t,0,0.05)':s=48000:"
                                       "d=%2")
                            .arg(kBeep)
                            .arg(kRound / 1000.0)},
                       path(QStringLiteral("music.wav"))) &&
                render({"-f", "lavfi", "-i", "sine=frequency=1000:duration=3,volume=0.1"},
                       path(QStringLiteral("bed.wav")));
    }
};

struct Run {
    std::vector<float> sound;
    std::optional<std::size_t> begin;
    Clock::time_point soundBegins;  // wall time of the first heard sample
    std::vector<std::pair<std::int64_t, Clock::time_point>> frames;
    double longestStallMs = 0;
    bool ended = false;
};

Run play(const Json& parameters) {
    Run run;
    montaro::host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
    montaro::VideoFrameView view;
    QObject::connect(view.videoSink(), &QVideoSink::videoFrameChanged, &view,
                     [&run](const QVideoFrame& frame) {
                         if (frame.isValid())
                             run.frames.emplace_back(frame.startTime(), Clock::now());
                     });
    const int id = montaro::testing::runTask(host.createView(parameters, view.videoSink()));
    auto channel = host.channel(id);
    bool over = false;
    channel->setHandler([&](QString method, Json) {
        if (method == QLatin1String("ended")) run.ended = true;
        if (method == QLatin1String("ended") || method == QLatin1String("failed")) over = true;
    });
    SinkRecording recording;
    if (!recording.start()) return run;
    // The event loop's pulse: a 1 ms timer whose longest gap is the longest stall.
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(1);
    auto last = Clock::now();
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        run.longestStallMs = std::max(
            run.longestStallMs, std::chrono::duration<double, std::milli>(now - last).count() - 1);
        last = now;
    });
    // Played in an event loop of its own: QTest::qWait sleeps between its rounds of events,
    // and the pulse would count those sleeps as stalls.
    QEventLoop loop;
    QTimer draining;
    draining.setInterval(5);
    QObject::connect(&draining, &QTimer::timeout, [&] {
        recording.drain();
        if (over) loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    montaro::testing::runTask(channel->invoke(QStringLiteral("start")));
    last = Clock::now();
    pulse.start();
    draining.start();
    loop.exec();
    draining.stop();
    pulse.stop();
    QElapsedTimer deadline;
    deadline.start();
    while (deadline.elapsed() < 300) {
        QTest::qWait(10);
        recording.drain();
    }
    montaro::testing::runTask(channel->invoke(QStringLiteral("stop")));
    run.sound = recording.stop();
    run.begin = montaro::testing::firstSound(run.sound);
    if (run.begin) {
        const double after =
            (static_cast<double>(*run.begin) - static_cast<double>(recording.startedFrames)) / 48.0;
        run.soundBegins = recording.startedAt +
                          std::chrono::microseconds(static_cast<std::int64_t>(after * 1000));
    }
    return run;
}

// Heard onsets of a tone, in timeline ms from the first heard sample.
std::vector<double> onsets(const Run& run, double frequency, std::size_t window = 240) {
    std::vector<double> times;
    if (!run.begin) return times;
    for (std::size_t at : montaro::testing::toneOnsets(run.sound, frequency, 0.04, 4800, window)) {
        if (at + 240 < *run.begin) continue;
        times.push_back((static_cast<double>(at) - static_cast<double>(*run.begin)) / 48.0);
    }
    return times;
}

double spread(const std::vector<double>& errors) {
    if (errors.empty()) return 1e9;
    const auto [low, high] = std::minmax_element(errors.begin(), errors.end());
    return *high - *low;
}

void playback(benchmark::State& state) {
    static Media media;
    if (!media.ready) {
        state.SkipWithError("the benchmark's media could not be made");
        return;
    }
    Json clips = Json::array();
    std::vector<std::int64_t> starts;
    std::int64_t total = 0;
    for (int k = 0; k < 10; ++k) {
        starts.push_back(total);
        total += kLengths[k];
        clips.push_back({{"path", media.path(QStringLiteral("clip%1.mp4").arg(k)).toStdString()},
                         {"in", 0},
                         {"out", kLengths[k]},
                         {"muted", false},
                         {"transition", "cut"}});
    }
    const Json track{{"path", media.path(QStringLiteral("music.wav")).toStdString()},
                     {"volume", 1.0},
                     {"loop", true},
                     {"start", 0},
                     {"sourceStart", 0}};
    Run run;
    for (auto _ : state) {
        run = play({{"position", 0},
                    {"aspect", "landscape"},
                    {"clips", clips},
                    {"audioTracks", Json::array({track})}});
    }
    if (!run.ended || !run.begin) {
        state.SkipWithError("the timeline did not play to its end");
        return;
    }

    std::vector<double> boundaryErrors;
    for (int k = 1; k < 10; ++k) {
        // 20 ms windows: the clips' tones lie 120 Hz apart.
        for (double at : onsets(run, kTones[k], 960)) {
            if (std::abs(at - static_cast<double>(starts[k])) < 500) {
                boundaryErrors.push_back(at - static_cast<double>(starts[k]));
                break;
            }
        }
    }
    std::vector<double> beatErrors;
    for (double at : onsets(run, kBeep)) {
        const double nearest = std::round(at / kRound) * kRound;
        beatErrors.push_back(at - nearest);
    }
    const std::size_t expectedBeats = static_cast<std::size_t>((total + kRound - 1) / kRound);

    // A picture's timeline time against the heard sound's at the moment it was handed over.
    std::vector<double> lags;
    int clip = 0;
    std::int64_t previous = -1;
    for (const auto& [startUs, arrived] : run.frames) {
        if (startUs < previous && clip < 9) ++clip;
        previous = startUs;
        const double frameMs = static_cast<double>(starts[static_cast<std::size_t>(clip)]) +
                               static_cast<double>(startUs) / 1000.0;
        const double heardMs =
            std::chrono::duration<double, std::milli>(arrived - run.soundBegins).count();
        if (heardMs >= 0) lags.push_back(heardMs - frameMs);
    }
    std::sort(lags.begin(), lags.end());
    const double lagP95 =
        lags.empty() ? 1e9 : lags[std::min(lags.size() - 1, lags.size() * 95 / 100)];

    // 300 % against 100 %.
    std::vector<double> levels;
    for (double volume : {1.0, 3.0}) {
        Json quiet = clips[0];
        quiet["muted"] = true;
        quiet["out"] = 1500;
        const Json bed{{"path", media.path(QStringLiteral("bed.wav")).toStdString()},
                       {"volume", volume},
                       {"loop", false},
                       {"start", 0},
                       {"sourceStart", 0}};
        const Run level = play({{"position", 0},
                                {"aspect", "landscape"},
                                {"clips", Json::array({quiet})},
                                {"audioTracks", Json::array({bed})}});
        levels.push_back(level.begin ? montaro::testing::toneLevel(
                                           level.sound, *level.begin + 24000, 24000, 1000)
                                     : 0.0);
    }
    const double gain = levels[0] > 0 && levels[1] > 0 ? 20 * std::log10(levels[1] / levels[0]) : 0;

    state.counters["boundary_spread_ms"] =
        boundaryErrors.size() == 9 ? spread(boundaryErrors) : 1e9;
    state.counters["boundaries_heard"] = static_cast<double>(boundaryErrors.size());
    state.counters["track_drift_ms"] = spread(beatErrors);
    state.counters["beats_heard"] = static_cast<double>(beatErrors.size());
    state.counters["beats_expected"] = static_cast<double>(expectedBeats);
    state.counters["level_error_db"] = std::abs(gain - 9.54);
    state.counters["ui_stall_ms"] = run.longestStallMs;
    state.counters["frame_lag_ms_p95"] = lagP95;
}
BENCHMARK(playback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    montaro::testing::PulseDaemon pulse;
    if (!pulse.ready()) {
        qCritical("the audio daemon did not start: %s", qPrintable(pulse.log()));
        return 1;
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
