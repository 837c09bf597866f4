// Plays timelines through the real preview host into a private PulseAudio null sink, records
// the sink and holds the recording and the pictures painted against the timeline.
//
// `playback`: ten clips, each with its own tone, and a looped track that beeps at its source
// start.
//   boundary_spread_ms  how far apart the heard clip changes sit against the timeline (max - min)
//                       target <= 20
//   track_drift_ms      the same for the track's beeps over the whole play; target <= 20
//   level_error_db      a 300 % track against its 100 % twin, off the expected 9.54 dB; <= 1
//   ui_stall_ms         the longest event-loop stall during playback, boundaries included; <= 16
//   frame_lag_ms_p95    how far a shown picture's time is behind the heard sound, p95; <= 40
//
// `start/<timeline>_from_<position>` (3 and 128 clips of 2 s from 0 and from the middle, a
// ten-minute clip from 9:00): the host is prepared with the timeline while stopped, as the
// editor does, then the press makes the view and starts it.
//   start_sound_ms      from the press to the first sound in the sink's recording
//   start_picture_ms    from the press to the first picture of the play position painted by the
//                       view that the next one follows at the source's pace (a still frame
//                       does not count)
//   target <= 250 for 3 and 128 clips, from 0 and from the middle; <= 400 for a ten-minute
//   clip from 9:00; 1e9 when it never came, with `failed` 1 when the host gave up first
//
// `smoothness`: a 1920x1080 30 fps clip painted in a 1400x900 view, its sound recorded.
//   shown_fps           distinct pictures painted per second over the steady part; >= 29
//   hold_ms_max         the longest any one picture stays up while playing (the source has no
//                       gaps of its own); <= 50
//   hold_ms_max_unrecorded  the same, played again with nobody recording the sink; <= 50
//
// `dissolve`: the editor (with a scripted engine and the real host) plays across a 250 ms
// cross dissolve ("fade_black").
//   dissolve_blends     distinct blends the transition layer painted; >= 7
//
// `late_keyframe`: a 2560x1440 60 fps clip of 10 s with one keyframe (a screen recording),
// painted in a 1280x720 view; from its picture at 3 s, every picture the decoder decodes
// costs 150 ms for a second, as on a machine busy for that long.
//   late_keyframe_fps     the fewest pictures painted in any whole second of the play, from
//                         the first moving picture to the clip's last second; > 0
//   late_keyframe_reached 1 when a picture of the clip's last second was painted; must be 1
//   late_keyframe_hold_ms the longest any one picture stayed up
//
// Every picture carries its frame number as a row of black and white stripes, read back from
// what the view painted.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBackingStore>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPaintEvent>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app_test_main.h"
#include "fakes.h"
#include "host/player_probe.h"
#include "host/timeline_player.h"
#include "presentation/editor/timeline_editor.h"
#include "presentation/preview/video_frame_view.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "sound_fixture.h"
#include "tests/editor_rig.h"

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

// ---------------------------------------------------------------------------------------------
// Pictures that tell their frame number, sound that tells when it began.

// A frame number as 16 stripes across the picture's middle row: white, black, then bits 0 … 13
// of the number (white is 1).
constexpr int kStripes = 16;

QString numberedPicture(int rate, int seconds, QSize size) {
    return QStringLiteral(
               "color=c=black:size=%1x2:rate=%2:duration=%3,format=yuv444p,"
               "geq=lum='if(eq(X\\,0)\\,235\\,if(eq(X\\,1)\\,16\\,16+219*mod(floor(N/"
               "pow(2\\,X-2))\\,2)))':cb=128:cr=128,scale=%4:%5:flags=neighbor")
        .arg(kStripes)
        .arg(rate)
        .arg(seconds)
        .arg(size.width())
        .arg(size.height());
}

// The number in a picture of `source` size painted with its aspect kept inside `box` of
// `image`; none when the stripes cannot be read (nothing painted yet, another picture).
std::optional<std::int64_t> numberIn(const QImage& image, QRect box, QSize source) {
    QSize fitted = source;
    fitted.scale(box.size(), Qt::KeepAspectRatio);
    const QRect picture(box.x() + (box.width() - fitted.width()) / 2,
                        box.y() + (box.height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    const int y = picture.center().y();
    std::int64_t number = 0;
    for (int stripe = 0; stripe < kStripes; ++stripe) {
        const int x = picture.x() + (2 * stripe + 1) * picture.width() / (2 * kStripes);
        if (!image.rect().contains(x, y)) return std::nullopt;
        const int grey = qGray(image.pixel(x, y));
        const bool white = grey > 170;
        if (!white && grey > 80) return std::nullopt;
        if (stripe == 0 && !white) return std::nullopt;
        if (stripe == 1 && white) return std::nullopt;
        if (stripe >= 2 && white) number |= std::int64_t(1) << (stripe - 2);
    }
    return number;
}

// Hands what a widget has just painted to `read`, with the widget's rectangle in the window's
// backing store (offscreen, a plain image). The paint event is run from here so that the
// pixels are read right after it, before anything else paints over them.
class PaintReader : public QObject {
  public:
    using Read = std::function<void(const QImage&, QRect)>;
    PaintReader(QWidget* widget, Read read) : _widget(widget), _read(std::move(read)) {
        widget->installEventFilter(this);
    }
    ~PaintReader() override {
        if (_widget) _widget->removeEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != _widget || event->type() != QEvent::Paint || _inside) return false;
        _inside = true;
        QCoreApplication::sendEvent(_widget, event);
        _inside = false;
        QBackingStore* store = _widget->backingStore();
        QPaintDevice* device = store != nullptr ? store->paintDevice() : nullptr;
        if (device != nullptr && device->devType() == QInternal::Image) {
            const auto* image = static_cast<const QImage*>(device);
            const qreal ratio = image->devicePixelRatio();
            const QRect box(_widget->mapTo(_widget->window(), QPoint(0, 0)) * ratio,
                            _widget->size() * ratio);
            _read(*image, box);
        }
        return true;
    }

  private:
    QPointer<QWidget> _widget;
    Read _read;
    bool _inside = false;
};

struct Shown {
    std::int64_t number;
    Clock::time_point at;
};

// The pictures a view painted after `from`, one entry each time the number changed (the
// picture before `from` counts as already up).
std::vector<Shown> changes(const std::vector<Shown>& painted, Clock::time_point from) {
    std::vector<Shown> changed;
    std::optional<std::int64_t> up;
    for (const Shown& shown : painted) {
        if (shown.at >= from && shown.number != up) changed.push_back(shown);
        up = shown.number;
    }
    return changed;
}

// When the picture began to move: the first change at or after frame `first` that the next
// change follows at the source's pace (`frameMs` a frame, give or take 50 ms).
std::optional<std::size_t> motionStart(const std::vector<Shown>& changed, std::int64_t first,
                                       double frameMs) {
    for (std::size_t i = 0; i + 1 < changed.size(); ++i) {
        const Shown& now = changed[i];
        const Shown& next = changed[i + 1];
        if (now.number < first || next.number <= now.number) continue;
        const double gap = std::chrono::duration<double, std::milli>(next.at - now.at).count();
        if (gap <= static_cast<double>(next.number - now.number) * frameMs + 50) return i;
    }
    return std::nullopt;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Records the null sink's monitor as 48 kHz mono, and knows when each sample passed through
// the sink: every read of n samples so far at time t says that sample n came before t, so the
// earliest such bound over the recording places sample 0 (within the monitor's 10 ms blocks).
class Recorder : public QObject {
  public:
    bool start() {
        // Room for a long play: growing the recording while playing would stall the loop.
        samples.reserve(static_cast<std::size_t>(montaro::testing::kSoundRate) * 90);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, this, &Recorder::read);
        montaro::testing::startMonitorRecorder(_process);
        if (!_process.waitForStarted(5000)) return false;
        QElapsedTimer clock;
        clock.start();
        while (samples.empty() && clock.elapsed() < 10000) {
            _process.waitForReadyRead(20);
            read();
        }
        return !samples.empty();
    }
    void read() {
        const auto now = Clock::now();
        _pending += _process.readAllStandardOutput();
        const std::size_t frames = static_cast<std::size_t>(_pending.size()) / 4;
        if (frames == 0) return;
        const auto* data = reinterpret_cast<const std::int16_t*>(_pending.constData());
        for (std::size_t i = 0; i < frames; ++i) {
            samples.push_back((data[2 * i] + data[2 * i + 1]) / 65536.0f);
        }
        _pending.remove(0, static_cast<qsizetype>(frames * 4));
        const auto zero = now - std::chrono::nanoseconds(static_cast<std::int64_t>(samples.size()) *
                                                         1000000000 / montaro::testing::kSoundRate);
        if (!_zero || zero < *_zero) _zero = zero;
    }
    void stop() {
        read();
        _process.terminate();
        _process.waitForFinished(5000);
    }
    Clock::time_point timeOf(std::size_t sample) const {
        return _zero.value_or(Clock::time_point()) +
               std::chrono::nanoseconds(static_cast<std::int64_t>(sample) * 1000000000 /
                                        montaro::testing::kSoundRate);
    }
    // The first audible sample at or after `from`.
    std::optional<std::size_t> soundFrom(Clock::time_point from) const {
        if (!_zero) return std::nullopt;
        const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(from - *_zero);
        std::size_t i = after.count() <= 0
                            ? 0
                            : static_cast<std::size_t>(after.count() *
                                                       montaro::testing::kSoundRate / 1000000000);
        for (; i < samples.size(); ++i) {
            if (std::fabs(samples[i]) > 0.01f && timeOf(i) >= from) return i;
        }
        return std::nullopt;
    }

    std::vector<float> samples;

  private:
    QProcess _process;
    QByteArray _pending;
    std::optional<Clock::time_point> _zero;
};

// Runs the event loop until `done` holds or `ms` pass. A loop of its own: QTest::qWait sleeps
// between its rounds of events, which would delay what is measured.
void spin(int ms, const std::function<bool()>& done = {}) {
    QEventLoop loop;
    QTimer check;
    check.setInterval(2);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done && done()) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(ms);
    check.start();
    loop.exec();
}

constexpr int kSegmentMs = 2000;
constexpr int kSegmentRate = 30;
constexpr int kSegments = 128;
constexpr int kLongRate = 5;
constexpr int kLongSeconds = 600;
constexpr int kSmoothSeconds = 12;

// Made once per run of the program: 128 clips of 2 s cut from one numbered stream (clip k's
// pictures carry 60 k + their frame), a ten-minute clip, and a 1080p clip.
struct PictureMedia {
    QTemporaryDir folder;
    bool ready = false;

    QString segment(int k) const {
        return folder.filePath(QStringLiteral("part%1.mp4").arg(k, 3, 10, QLatin1Char('0')));
    }
    QString path(const QString& name) const { return folder.filePath(name); }

    PictureMedia() {
        ready = folder.isValid();
        const QString tone = QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1");
        const int total = kSegments * kSegmentMs / 1000;
        ready = ready && render(lavfi(numberedPicture(kSegmentRate, total, QSize(320, 180)) +
                                      QStringLiteral(",format=yuv420p")) +
                                    lavfi(tone.arg(total)) + encoding("ultrafast", 30) +
                                    QStringList{"-f", "segment", "-segment_time",
                                                QString::number(kSegmentMs / 1000),
                                                "-reset_timestamps", "1"},
                                folder.filePath(QStringLiteral("part%03d.mp4")));
        // Tiny, few pictures a second and quick to encode: made on every run.
        ready = ready && render(lavfi(numberedPicture(kLongRate, kLongSeconds, QSize(160, 90)) +
                                      QStringLiteral(",format=yuv420p")) +
                                    lavfi(tone.arg(kLongSeconds)) + encoding("ultrafast", 50),
                                path(QStringLiteral("long.mp4")));
        // Moving test colours with the stripes across the middle.
        const QString picture =
            QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=%1[bg];").arg(kSmoothSeconds) +
            numberedPicture(30, kSmoothSeconds, QSize(1920, 270)) +
            QStringLiteral("[bits];[bg][bits]overlay=0:405:shortest=1,format=yuv420p[v]");
        ready = ready &&
                render(QStringList{"-filter_complex", picture} + lavfi(tone.arg(kSmoothSeconds)) +
                           QStringList{"-map", "[v]", "-map", "0:a", "-shortest"} +
                           encoding("veryfast", 30),
                       path(QStringLiteral("hd.mp4")));
    }

  private:
    static QStringList lavfi(const QString& graph) { return {"-f", "lavfi", "-i", graph}; }
    static QStringList encoding(const char* preset, int keyframeEvery) {
        return {"-c:v",    "libx264",
                "-preset", QString::fromLatin1(preset),
                "-g",      QString::number(keyframeEvery),
                "-c:a",    "aac",
                "-ac",     "2"};
    }
};

PictureMedia& pictureMedia() {
    static PictureMedia media;
    return media;
}

Json segmentClip(int k, const QString& transition = QStringLiteral("cut")) {
    return Json{{"path", pictureMedia().segment(k).toStdString()},
                {"in", 0},
                {"out", kSegmentMs},
                {"muted", false},
                {"transition", transition.toStdString()}};
}

Json timelineOf(Json clips, std::int64_t position) {
    return Json{{"position", position},
                {"aspect", "landscape"},
                {"clips", std::move(clips)},
                {"audioTracks", Json::array()}};
}

// A view painted as the preview's is, with its pictures' numbers read back.
struct ReadView {
    montaro::VideoFrameView view;
    std::vector<Shown> painted;
    PaintReader reader;

    ReadView(QSize size, QSize source)
        : reader(&view, [this, source](const QImage& image, QRect box) {
              if (const auto number = numberIn(image, box, source)) {
                  painted.push_back({*number, Clock::now()});
              }
          }) {
        view.resize(size);
        view.show();
    }
};

struct Press {
    Clock::time_point at;
    bool failed = false;
    bool ended = false;
};

// One play of `parameters`: prepared while stopped, pressed, played until `enough` holds, the
// view ends, or `limitMs` pass.
Press pressPlay(montaro::host::TimelinePlayerHost& host, const Json& parameters, QVideoSink* sink,
                int limitMs, const std::function<bool(Clock::time_point)>& enough) {
    Press press;
    // The editor readies the host as soon as the playhead settles; the press comes later.
    host.prepare(parameters);
    spin(1500);
    press.at = Clock::now();
    std::shared_ptr<montaro::PreviewChannel> channel;
    try {
        const int id = montaro::testing::runTask(host.createView(parameters, sink));
        channel = host.channel(id);
        channel->setHandler([&press](QString method, Json) {
            if (method == QLatin1String("ended")) press.ended = true;
            if (method == QLatin1String("failed")) press.failed = true;
        });
        montaro::testing::runTask(channel->invoke(QStringLiteral("start")));
    } catch (...) {
        press.failed = true;
    }
    if (!press.failed) {
        spin(limitMs, [&] { return press.failed || press.ended || (enough && enough(press.at)); });
    }
    if (channel) {
        channel->setHandler({});
        try {
            montaro::testing::runTask(channel->invoke(QStringLiteral("stop")));
        } catch (...) {
        }
    }
    host.prepare(nullptr);
    return press;
}

struct StartCase {
    Json clips;
    std::int64_t position;
    std::int64_t firstFrame;  // the picture's number at `position`
    double frameMs;
    QSize source;
};

// Playback's first start in a process also loads the media and audio libraries: not measured.
// Played until its picture moves.
void warmUp() {
    static bool done = false;
    if (done) return;
    done = true;
    montaro::host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
    ReadView shown(QSize(480, 270), QSize(320, 180));
    pressPlay(host, timelineOf(Json::array({segmentClip(0)}), 0), shown.view.videoSink(), 20000,
              [&](Clock::time_point pressed) {
                  return motionStart(changes(shown.painted, pressed), 0, 1000.0 / kSegmentRate)
                      .has_value();
              });
}

void start(benchmark::State& state, StartCase test) {
    if (!pictureMedia().ready) {
        state.SkipWithError("the benchmark's media could not be made");
        return;
    }
    warmUp();
    const Json parameters = timelineOf(test.clips, test.position);
    // 1e9 when it never came.
    double soundMs = 1e9;
    double pictureMs = 1e9;
    bool failed = false;
    for (auto _ : state) {
        montaro::host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        ReadView shown(QSize(480, 270), test.source);
        Recorder recording;
        if (!recording.start()) {
            state.SkipWithError("the sink could not be recorded");
            return;
        }
        const auto enough = [&](Clock::time_point pressed) {
            return Clock::now() - pressed > std::chrono::milliseconds(300) &&
                   recording.soundFrom(pressed) &&
                   motionStart(changes(shown.painted, pressed), test.firstFrame - 1, test.frameMs);
        };
        const Press press = pressPlay(host, parameters, shown.view.videoSink(), 30000, enough);
        recording.stop();
        failed = press.failed;
        if (const auto heard = recording.soundFrom(press.at)) {
            soundMs = msBetween(press.at, recording.timeOf(*heard));
        }
        const auto changed = changes(shown.painted, press.at);
        if (const auto moving = motionStart(changed, test.firstFrame - 1, test.frameMs)) {
            pictureMs = msBetween(press.at, changed[*moving].at);
        }
    }
    state.counters["start_sound_ms"] = soundMs;
    state.counters["start_picture_ms"] = pictureMs;
    // The host reported "failed" (or could not make the view) before the figures were in.
    state.counters["failed"] = failed ? 1 : 0;
}

Json segmentClips(int count) {
    Json clips = Json::array();
    for (int k = 0; k < count; ++k) clips.push_back(segmentClip(k));
    return clips;
}

std::int64_t segmentNumber(std::int64_t position) {
    return position / kSegmentMs * (kSegmentMs * kSegmentRate / 1000) +
           position % kSegmentMs * kSegmentRate / 1000;
}

StartCase segmentCase(int count, bool middle) {
    const std::int64_t position = middle ? std::int64_t(count) * kSegmentMs / 2 : 0;
    return StartCase{segmentClips(count), position, segmentNumber(position), 1000.0 / kSegmentRate,
                     QSize(320, 180)};
}

StartCase longCase() {
    const std::int64_t position = 9 * 60 * 1000;
    return StartCase{Json::array({Json{{"path", pictureMedia().path("long.mp4").toStdString()},
                                       {"in", 0},
                                       {"out", kLongSeconds * 1000},
                                       {"muted", false},
                                       {"transition", "cut"}}}),
                     position, position * kLongRate / 1000, 1000.0 / kLongRate, QSize(160, 90)};
}

// What one play of the smoothness clip painted: distinct pictures a second over its steady part,
// the longest any picture stayed up, and how many were painted.
struct Smoothness {
    double fps = 0;
    double holdMax = 1e9;
    double shown = 0;
    const char* error = nullptr;
};

// A 1080p clip played in a view of the preview's size, its sink recorded or not. With nobody
// recording its monitor, PulseAudio's null sink takes its streams' sound in large blocks and
// the played time it reports stands still for up to a second early in the play: the clock must
// not stand still with it.
Smoothness smoothPlay(const Json& parameters, bool recorded) {
    constexpr double frameMs = 1000.0 / 30;
    Smoothness result;
    montaro::host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
    ReadView shown(QSize(1400, 900), QSize(1920, 1080));
    Recorder recording;
    if (recorded && !recording.start()) {
        result.error = "the sink could not be recorded";
        return result;
    }
    const Press press =
        pressPlay(host, parameters, shown.view.videoSink(), kSmoothSeconds * 1000 + 30000, {});
    if (recorded) recording.stop();
    if (press.failed) {
        result.error = "the clip could not be played";
        return result;
    }
    const auto changed = changes(shown.painted, press.at);
    const auto moving = motionStart(changed, 0, frameMs);
    if (!moving) {
        result.error = "the picture never moved";
        return result;
    }
    // Steady: from a second after the picture began to move to half a second before the last
    // new picture.
    const auto from = changed[*moving].at + std::chrono::seconds(1);
    const auto to = changed.back().at - std::chrono::milliseconds(500);
    std::set<std::int64_t> distinct;
    for (const Shown& picture : changed) {
        if (picture.at >= from && picture.at < to) distinct.insert(picture.number);
    }
    result.fps =
        to > from ? static_cast<double>(distinct.size()) / (msBetween(from, to) / 1000) : 0;
    result.holdMax = 0;
    for (std::size_t i = *moving; i + 1 < changed.size(); ++i) {
        result.holdMax = std::max(result.holdMax, msBetween(changed[i].at, changed[i + 1].at));
    }
    result.shown = static_cast<double>(changed.size() - *moving);
    return result;
}

void smoothness(benchmark::State& state) {
    if (!pictureMedia().ready) {
        state.SkipWithError("the benchmark's media could not be made");
        return;
    }
    warmUp();
    const Json parameters =
        timelineOf(Json::array({Json{{"path", pictureMedia().path("hd.mp4").toStdString()},
                                     {"in", 0},
                                     {"out", kSmoothSeconds * 1000},
                                     {"muted", false},
                                     {"transition", "cut"}}}),
                   0);
    Smoothness recorded;
    Smoothness unrecorded;
    for (auto _ : state) {
        recorded = smoothPlay(parameters, true);
        unrecorded = smoothPlay(parameters, false);
    }
    for (const Smoothness& play : {recorded, unrecorded}) {
        if (play.error != nullptr) {
            state.SkipWithError(play.error);
            return;
        }
    }
    state.counters["shown_fps"] = recorded.fps;
    state.counters["hold_ms_max"] = recorded.holdMax;
    state.counters["pictures_shown"] = recorded.shown;
    state.counters["hold_ms_max_unrecorded"] = unrecorded.holdMax;
    state.counters["shown_fps_unrecorded"] = unrecorded.fps;
}

// The editor plays across a cross dissolve; its transition layer is read back where it paints.
// The scripted engine decodes the outgoing clip's frames black and the incoming one's white,
// so a blend's grey is its progress.
void dissolve(benchmark::State& state) {
    using namespace montaro::testing;
    if (!pictureMedia().ready) {
        state.SkipWithError("the benchmark's media could not be made");
        return;
    }
    warmUp();
    const QString outgoing = pictureMedia().segment(0);
    const QString incoming = pictureMedia().segment(1);
    const auto sourceOf = [](const QString& path) {
        return montaro::MediaSource{path, QFileInfo(path).fileName(), std::nullopt};
    };
    Json document = emptyProjectDocument();
    Json first = clipFields(sourceOf(outgoing), kSegmentMs);
    first["transition_out"] = "fade_black";
    document["clips"].push_back(std::move(first));
    document["clips"].push_back(clipFields(sourceOf(incoming), kSegmentMs));
    document["cursor_ms"] = kSegmentMs - 1000;

    EditorRig rig;
    rig.engine->recovered = snapshotOf(document);
    rig.engine->onPreview = [outgoing](const QString& path, std::int64_t) {
        return smallPng(path == outgoing ? Qt::black : Qt::white);
    };
    montaro::TimelineEditor::Options options(rig.workflow());
    options.journal = rig.engine;
    options.splashMinimumMs = 0;
    options.previewHost =
        std::make_shared<montaro::host::TimelinePlayerHost>(nullptr, QStringLiteral("/usr/bin"));
    rig.editor = std::make_unique<montaro::TimelineEditor>(std::move(options));
    montaro::EditorStrings::provide(rig.editor.get(), QStringLiteral("en"));
    rig.editor->resize(1280, 800);
    rig.editor->show();
    montaro::TimelineEditor& editor = *rig.editor;
    spin(kWait, [&] { return !editor.starting() && !editor.busy(); });
    auto* layer = editor.findChild<montaro::TransitionOverlay*>();
    auto* playButton = rig.find<QToolButton>(QStringLiteral("timeline-play"));
    if (editor.starting() || editor.busy() || layer == nullptr || playButton == nullptr) {
        state.SkipWithError("the editor did not start");
        return;
    }
    // Settled, as the user would see it before pressing play.
    spin(1500);

    bool playing = false;
    int paints = 0;
    std::set<int> blends;
    PaintReader reader(layer, [&](const QImage& image, QRect box) {
        if (!playing) return;
        ++paints;
        blends.insert(qGray(image.pixel(box.center())));
    });
    for (auto _ : state) {
        playing = true;
        playButton->click();
        spin(30000, [&] { return !editor.playing() || editor.error(); });
        playing = false;
    }
    if (editor.error()) {
        state.SkipWithError(qPrintable(*editor.error()));
        return;
    }
    state.counters["dissolve_blends"] = static_cast<double>(blends.size());
    state.counters["layer_paints"] = paints;
}
constexpr int kLateSeconds = 10;
constexpr int kLateRate = 60;
constexpr QSize kLateSize(2560, 1440);

// Made on the first run of `late_keyframe` only: 1440p takes a while to encode.
struct LateKeyframeMedia {
    QTemporaryDir folder;
    bool ready = false;
    QString path() const { return folder.filePath(QStringLiteral("late.mp4")); }

    LateKeyframeMedia() {
        const QString picture =
            QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4[bg];")
                .arg(kLateSize.width())
                .arg(kLateSize.height())
                .arg(kLateRate)
                .arg(kLateSeconds) +
            numberedPicture(kLateRate, kLateSeconds, QSize(kLateSize.width(), 360)) +
            QStringLiteral("[bits];[bg][bits]overlay=0:540:shortest=1,format=yuv420p[v]");
        ready = folder.isValid() &&
                render({"-filter_complex",
                        picture,
                        "-f",
                        "lavfi",
                        "-i",
                        QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1")
                            .arg(kLateSeconds),
                        "-map",
                        "[v]",
                        "-map",
                        "0:a",
                        "-shortest",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-x264-params",
                        "keyint=infinite:scenecut=0",
                        "-c:a",
                        "aac",
                        "-ac",
                        "2"},
                       path());
    }
};

// A decoder that falls behind where no keyframe lies ahead: how the picture goes on.
void late_keyframe(benchmark::State& state) {
    static LateKeyframeMedia media;
    if (!media.ready) {
        state.SkipWithError("the benchmark's media could not be made");
        return;
    }
    warmUp();
    const Json parameters = timelineOf(Json::array({Json{{"path", media.path().toStdString()},
                                                         {"in", 0},
                                                         {"out", kLateSeconds * 1000},
                                                         {"muted", false},
                                                         {"transition", "cut"}}}),
                                       0);
    constexpr double frameMs = 1000.0 / kLateRate;
    double fewest = 0;
    double reached = 0;
    double holdMax = 1e9;
    for (auto _ : state) {
        auto probe = std::make_shared<montaro::host::PlayerProbe>();
        montaro::host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"), probe);
        ReadView shown(QSize(1280, 720), kLateSize);
        Recorder recording;
        if (!recording.start()) {
            state.SkipWithError("the sink could not be recorded");
            return;
        }
        // Busy from the picture at 3 s, for a second.
        std::optional<Clock::time_point> busySince;
        const auto load = [&](Clock::time_point) {
            if (!busySince && !shown.painted.empty() &&
                shown.painted.back().number >= 3 * kLateRate) {
                busySince = Clock::now();
                probe->pictureCostMs = 150;
            } else if (busySince && Clock::now() - *busySince >= std::chrono::seconds(1)) {
                probe->pictureCostMs = 0;
            }
            return false;
        };
        const Press press =
            pressPlay(host, parameters, shown.view.videoSink(), kLateSeconds * 1000 + 30000, load);
        recording.stop();
        if (press.failed || !busySince) {
            state.SkipWithError("the clip could not be played");
            return;
        }
        const auto changed = changes(shown.painted, press.at);
        const auto moving = motionStart(changed, 0, frameMs);
        if (!moving) {
            state.SkipWithError("the picture never moved");
            return;
        }
        // Whole seconds from the first moving picture up to the clip's last second.
        const auto from = changed[*moving].at;
        std::vector<int> perSecond(kLateSeconds - 1, 0);
        for (std::size_t i = *moving; i < changed.size(); ++i) {
            const auto second = static_cast<std::size_t>(msBetween(from, changed[i].at) / 1000);
            if (second < perSecond.size()) ++perSecond[second];
        }
        fewest = *std::min_element(perSecond.begin(), perSecond.end());
        std::int64_t newest = 0;
        holdMax = 0;
        for (std::size_t i = *moving; i < changed.size(); ++i) {
            newest = std::max(newest, changed[i].number);
            if (i + 1 < changed.size()) {
                holdMax = std::max(holdMax, msBetween(changed[i].at, changed[i + 1].at));
            }
        }
        reached = newest >= (kLateSeconds - 1) * kLateRate ? 1 : 0;
    }
    state.counters["late_keyframe_fps"] = fewest;
    state.counters["late_keyframe_reached"] = reached;
    state.counters["late_keyframe_hold_ms"] = holdMax;
}
BENCHMARK(smoothness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dissolve)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(late_keyframe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void registerStarts() {
    const std::pair<const char*, std::function<StartCase()>> cases[] = {
        {"start/3clips_from_0", [] { return segmentCase(3, false); }},
        {"start/3clips_from_middle", [] { return segmentCase(3, true); }},
        {"start/128clips_from_0", [] { return segmentCase(kSegments, false); }},
        {"start/128clips_from_middle", [] { return segmentCase(kSegments, true); }},
        {"start/10min_clip_from_9:00", [] { return longCase(); }},
    };
    for (const auto& [name, make] : cases) {
        benchmark::RegisterBenchmark(name,
                                     [make](benchmark::State& state) { start(state, make()); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    montaro::testing::PulseDaemon pulse;
    if (!pulse.ready()) {
        qCritical("the audio daemon did not start: %s", qPrintable(pulse.log()));
        return 1;
    }
    // The editor may write settings: a home of its own, never the user's.
    return montaro::testing::runInPrivateHome(argc, argv, [&] {
        registerStarts();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    });
}
