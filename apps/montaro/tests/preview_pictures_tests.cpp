// The preview host's pictures: which frame is shown when, against the sound clock, upright and
// from a proxy, on clips made with ffmpeg and played into a private null sink.

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <sys/inotify.h>
#include <unistd.h>

#include "fakes.h"
#include "host/clip_decoder.h"
#include "host/player_probe.h"
#include "host/timeline_player.h"
#include "player_fixture.h"
#include "presentation/preview/video_frame_view.h"
#include "sound_fixture.h"

using namespace montaro;
using montaro::testing::clipMap;
using montaro::testing::Json;
using montaro::testing::kDeadlineMs;
using montaro::testing::Recorder;
using montaro::testing::render;
using montaro::testing::runTask;
using montaro::testing::timeline;

namespace {

constexpr int kTone = 440;

// Patches in three columns and two rows, as the colour clips are painted.
constexpr int kPatchColumns = 3;
constexpr int kPatchRows = 2;

// One picture handed to the view's sink: its source time, the view's clock at that moment
// (none before the clock runs), its size, the colours at its corners and centre and those at
// the centres of its patches (row by row).
struct Shown {
    std::int64_t timeUs = -1;
    std::optional<std::int64_t> clockMs;
    QSize size;
    QColor centre, topLeft, topRight, bottomLeft, bottomRight;
    std::vector<QColor> patches;
};

std::vector<QColor> patchesOf(const QImage& image) {
    std::vector<QColor> colours;
    for (int row = 0; row < kPatchRows; ++row) {
        for (int column = 0; column < kPatchColumns; ++column) {
            colours.push_back(
                image.pixelColor((2 * column + 1) * image.width() / (2 * kPatchColumns),
                                 (2 * row + 1) * image.height() / (2 * kPatchRows)));
        }
    }
    return colours;
}

Shown describe(const QVideoFrame& frame, std::optional<std::int64_t> clockMs) {
    Shown shown{frame.startTime(), clockMs, frame.size(), {}, {}, {}, {}, {}, {}};
    QVideoFrame mapped(frame);
    const QImage::Format format =
        QVideoFrameFormat::imageFormatFromPixelFormat(mapped.pixelFormat());
    if (format == QImage::Format_Invalid || !mapped.map(QVideoFrame::ReadOnly)) return shown;
    const QImage image(mapped.bits(0), mapped.width(), mapped.height(), mapped.bytesPerLine(0),
                       format);
    const int w = image.width() - 1;
    const int h = image.height() - 1;
    shown.centre = image.pixelColor(w / 2, h / 2);
    shown.topLeft = image.pixelColor(w / 10, h / 10);
    shown.topRight = image.pixelColor(w - w / 10, h / 10);
    shown.bottomLeft = image.pixelColor(w / 10, h - h / 10);
    shown.bottomRight = image.pixelColor(w - w / 10, h - h / 10);
    shown.patches = patchesOf(image);
    mapped.unmap();
    return shown;
}

// Near enough to a pure colour for a picture that went through YUV and back.
bool looksLike(const QColor& colour, Qt::GlobalColor expected) {
    const QColor want(expected);
    return std::abs(colour.red() - want.red()) < 60 &&
           std::abs(colour.green() - want.green()) < 60 &&
           std::abs(colour.blue() - want.blue()) < 60;
}

QByteArray name(const QColor& colour) {
    return colour.name().toLatin1();
}

// The frame number a numbered source painted into a picture (grey level 8 per frame).
int frameNumber(const Shown& shown) {
    return static_cast<int>(std::lround(shown.centre.red() / 8.0));
}

// What a view played: its channel's messages, the sound recorded from the null sink and the
// pictures handed to its sink.
struct Played {
    Recorder recorder;
    std::vector<float> sound;
    std::optional<std::size_t> begin;
    std::vector<Shown> shown;
};

using WallClock = std::chrono::steady_clock;

double msBetween(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A play watched against the wall clock: each picture handed over and when, every turn of the
// event loop (a 1 ms timer), and, with the sink recorded, when its first sound was heard.
struct Watched {
    struct Picture {
        std::int64_t timeUs;
        std::int64_t clockMs;  // -1 before the clock runs
        WallClock::time_point at;
    };
    Recorder recorder;
    std::vector<Picture> pictures;
    std::vector<WallClock::time_point> turns;
    std::optional<WallClock::time_point> soundBegan;

    // The longest the event loop did not turn between `from` and `to`.
    double longestStallMs(WallClock::time_point from, WallClock::time_point to) const {
        double longest = 0;
        WallClock::time_point last = from;
        for (auto turn = std::lower_bound(turns.begin(), turns.end(), from);
             turn != turns.end() && *turn <= to; ++turn) {
            longest = std::max(longest, msBetween(last, *turn));
            last = *turn;
        }
        return std::max(longest, msBetween(last, to));
    }
    // The longest the clock stood still while a picture was up and the event loop turned (a
    // starved decoder may hold a picture while the clock runs on: that is the machine's load),
    // and where.
    std::pair<double, QByteArray> longestStand() const {
        std::pair<double, QByteArray> longest{0, {}};
        for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
            const Picture& up = pictures[i];
            const Picture& next = pictures[i + 1];
            const double stood = msBetween(up.at, next.at) - longestStallMs(up.at, next.at) -
                                 double(next.clockMs - up.clockMs);
            if (stood > longest.first) {
                longest = {stood, QByteArray::number(qint64(up.timeUs / 1000)) +
                                      " ms of the source at the clock's " +
                                      QByteArray::number(qint64(up.clockMs)) + ", then " +
                                      QByteArray::number(qint64(next.timeUs / 1000)) + " at " +
                                      QByteArray::number(qint64(next.clockMs))};
            }
        }
        return longest;
    }
    std::optional<WallClock::time_point> ended() const {
        for (const auto& call : recorder.calls) {
            if (call.method == QLatin1String("ended")) return call.at;
        }
        return std::nullopt;
    }
};

// Runs while a watched view plays, at each turn of the event loop.
using During = std::function<void(PreviewChannel&)>;

// Why the recorded sound is not the clip's tone from its first sample through `lengthMs`;
// empty when it is. Every 100 ms of the timeline must hold the tone, up to its last 50 ms:
// "ended" must not stop the sink while it still holds sound.
QByteArray soundFault(const Played& played, std::int64_t lengthMs) {
    if (!played.begin) return "no sound was heard";
    const std::size_t begin = *played.begin;
    const std::size_t end = begin + static_cast<std::size_t>(lengthMs) * 48;
    if (played.sound.size() < end + 4800) return "the recording stops early";
    for (std::size_t from = begin; from + 7200 <= end; from += 4800) {
        bool heard = false;
        for (std::size_t at = from; at + 960 <= from + 4800 && !heard; at += 480) {
            heard = montaro::testing::toneLevel(played.sound, at, 960, kTone) >= 0.03;
        }
        if (!heard) {
            return "no sound at " + QByteArray::number(qint64((from - begin) / 48)) + " ms";
        }
    }
    if (montaro::testing::toneLevel(played.sound, end - 50 * 48, 960, kTone) < 0.03) {
        return "the sound stops before the end";
    }
    return {};
}

QString toneInput(double seconds) {
    return QStringLiteral("sine=frequency=%1:duration=%2").arg(kTone).arg(seconds);
}

const QStringList kQuick{"-c:v",     "libx264", "-preset", "ultrafast",
                         "-pix_fmt", "yuv420p", "-c:a",    "aac"};

// Counts the times a file is opened, from any process.
class OpenWatch {
  public:
    explicit OpenWatch(const QString& path) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (_fd >= 0) ::inotify_add_watch(_fd, qPrintable(path), IN_OPEN);
    }
    ~OpenWatch() {
        if (_fd >= 0) ::close(_fd);
    }
    bool valid() const { return _fd >= 0; }
    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(_fd, buffer, sizeof buffer);
            if (got <= 0) return _opens;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) ++_opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int _fd;
    int _opens = 0;
};

}  // namespace

class PreviewPicturesTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_folder.isValid());
        const QStringList tone7{"-f", "lavfi", "-i", toneInput(7)};
        // 10 pictures a second, none between 1.0 s and 5.5 s: the one at 1.0 s stays 4.5 s.
        QVERIFY(render(
            QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=7"} + tone7 +
                QStringList{"-vf", "select='not(between(t,1.05,5.45))'", "-fps_mode", "vfr"} +
                kQuick,
            _path("frozen.mp4")));
        // Pictures for 2 s, sound for 6 s.
        QVERIFY(render(QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
                                   "-f", "lavfi", "-i", toneInput(6)} +
                           kQuick,
                       _path("early.mkv")));
        // Ten minutes, tiny and two pictures a second.
        QVERIFY(render(
            QStringList{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=2:duration=600", "-f",
                        "lavfi", "-i", toneInput(600) + QStringLiteral(":sample_rate=16000")} +
                kQuick + QStringList{"-b:a", "24k"},
            _path("long.mp4")));
        // Frame n is grey n * 8, ten a second.
        QVERIFY(render(QStringList{"-f", "lavfi", "-i",
                                   "color=c=black:size=64x48:rate=10:duration=3,format=gbrp,"
                                   "geq=r='N*8':g='N*8':b='N*8'",
                                   "-f", "lavfi", "-i", toneInput(3)} +
                           kQuick,
                       _path("numbered.mp4")));
        // Stored landscape with a red top-left corner, to be shown turned a quarter.
        QVERIFY(render(QStringList{"-f", "lavfi", "-i",
                                   "color=c=blue:size=160x90:rate=10:duration=1,"
                                   "drawbox=x=0:y=0:w=40:h=30:color=red:t=fill",
                                   "-f", "lavfi", "-i", toneInput(1)} +
                           kQuick,
                       _path("flat.mp4")));
        // ffmpeg 5.1 turns the "rotate" tag into a display matrix when it copies a stream.
        for (const char* degrees : {"90", "180", "270"}) {
            QVERIFY(render({"-i", _path("flat.mp4"), "-c", "copy", "-metadata:s:v:0",
                            QStringLiteral("rotate=") + degrees},
                           _path(QStringLiteral("rotated%1.mp4").arg(degrees))));
        }
        // Saturated patches (where the matrices differ most) and mid tones (where the ranges
        // do), turned to YUV with a matrix and range of their own and tagged so.
        QString patches = QStringLiteral("color=c=black:size=192x108:rate=10:duration=2");
        const char* colours[] = {"red", "0x00FF00", "blue", "0x808080", "0xA04010", "0x1060A0"};
        for (int k = 0; k < kPatchColumns * kPatchRows; ++k) {
            patches += QStringLiteral(",drawbox=x=%1:y=%2:w=64:h=54:color=%3:t=fill")
                           .arg(k % kPatchColumns * 64)
                           .arg(k / kPatchColumns * 54)
                           .arg(QLatin1String(colours[k]));
        }
        // H.264 decodes full range as a pixel format of its own (yuvj420p); VP9 as a range on
        // the frame, which is where the scaler must read it.
        const QStringList vp9{"-c:v",      "libvpx-vp9", "-deadline", "realtime",
                              "-cpu-used", "8",          "-c:a",      "libopus"};
        for (const auto& [file, matrix, range, tag, codecs] :
             {std::tuple{"bt2020.mp4", "bt2020", "tv", "bt2020nc", kQuick},
              std::tuple{"bt2020full.webm", "bt2020", "pc", "bt2020nc", vp9},
              std::tuple{"smpte240m.mp4", "smpte240m", "tv", "smpte240m", kQuick}}) {
            QVERIFY(render(
                QStringList{"-f", "lavfi", "-i", patches, "-f", "lavfi", "-i", toneInput(2), "-vf",
                            QStringLiteral("format=gbrp,scale=out_color_matrix=%1:out_range=%2,"
                                           "format=yuv420p")
                                .arg(QLatin1String(matrix), QLatin1String(range)),
                            "-colorspace", tag, "-color_primaries",
                            QLatin1String(matrix).startsWith(QLatin1String("bt2020"))
                                ? QStringLiteral("bt2020")
                                : QLatin1String(matrix),
                            "-color_trc", "bt709", "-color_range", range} +
                    codecs,
                _path(QLatin1String(file))));
        }
        // Sixty pictures a second and a single keyframe, as a screen recording.
        QVERIFY(render(
            QStringList{"-f", "lavfi", "-i", "testsrc=size=320x180:rate=60:duration=6", "-f",
                        "lavfi", "-i", toneInput(6), "-x264-params", "keyint=infinite:scenecut=0"} +
                kQuick,
            _path("onekey.mp4")));
        for (const auto& [file, colour] :
             {std::pair{"original.mp4", "blue"}, std::pair{"proxy.mp4", "0x00FF00"}}) {
            QVERIFY(render(QStringList{"-f", "lavfi", "-i",
                                       QStringLiteral("color=c=%1:size=160x90:rate=30:duration=2")
                                           .arg(QLatin1String(colour)),
                                       "-f", "lavfi", "-i", toneInput(2)} +
                               kQuick,
                           _path(QLatin1String(file))));
        }
        // A keyframe every 6 pictures.
        QVERIFY(render(QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=6",
                                   "-f", "lavfi", "-i", toneInput(6), "-g", "6"} +
                           kQuick,
                       _path("slow.mp4")));
        // An HLS playlist in an MP4's name, pointing at another local file.
        QVERIFY(QFile::copy(_path("numbered.mp4"), _path("secret.mp4")));
        QFile playlist(_path("playlist.mp4"));
        QVERIFY(playlist.open(QIODevice::WriteOnly));
        playlist.write(
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\n" +
            _path("secret.mp4").toUtf8() + "\n#EXT-X-ENDLIST\n");
    }

    // A picture that stands still (a variable-rate source) or ends before its sound is held
    // while the sound clock runs on: no failure, and "ended" at the end.
    void holdsStillPictures_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<std::int64_t>("out");
        QTest::addColumn<std::int64_t>("heldUs");   // the picture that stays up ...
        QTest::addColumn<std::int64_t>("untilUs");  // ... until the next, or the end
        QTest::addColumn<std::int64_t>("lastUs");
        QTest::newRow("frozen variable rate")
            << QStringLiteral("frozen.mp4") << std::int64_t(7000) << std::int64_t(1000000)
            << std::int64_t(5500000) << std::int64_t(6900000);
        QTest::newRow("picture ends before its sound")
            << QStringLiteral("early.mkv") << std::int64_t(6000) << std::int64_t(1900000)
            << std::int64_t(6000000) << std::int64_t(1900000);
    }

    void holdsStillPictures() {
        QFETCH(QString, file);
        QFETCH(std::int64_t, out);
        QFETCH(std::int64_t, heldUs);
        QFETCH(std::int64_t, untilUs);
        QFETCH(std::int64_t, lastUs);
        const Played played = _play(timeline(0, {clipMap(_path(file), 0, out)}));
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        // Times within half a picture: a Matroska source's pictures may start a little late.
        const auto near = [](std::int64_t a, std::int64_t b) { return std::abs(a - b) < 50000; };
        const auto held = std::find_if(played.shown.begin(), played.shown.end(),
                                       [&](const Shown& s) { return near(s.timeUs, heldUs); });
        QVERIFY(held != played.shown.end());
        const auto next = std::next(held);
        QVERIFY2(next == played.shown.end() || next->timeUs >= untilUs - 50000,
                 QByteArray::number(qint64(next->timeUs)).constData());
        QVERIFY2(near(played.shown.back().timeUs, lastUs),
                 QByteArray::number(qint64(played.shown.back().timeUs)).constData());
        const QByteArray fault = soundFault(played, out);
        QVERIFY2(fault.isEmpty(), fault.constData());
    }

    // The first picture shown is the one showing at the play position, never a later one, also
    // deep into a long source.
    void firstPictureIsThePositionsOwn_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<std::int64_t>("in");
        QTest::addColumn<std::int64_t>("out");
        QTest::addColumn<std::int64_t>("position");
        QTest::addColumn<std::int64_t>("firstUs");
        QTest::addColumn<bool>("numbered");
        const QString numbered = QStringLiteral("numbered.mp4");
        QTest::newRow("between frames") << numbered << std::int64_t(0) << std::int64_t(3000)
                                        << std::int64_t(1234) << std::int64_t(1200000) << true;
        QTest::newRow("on a frame") << numbered << std::int64_t(0) << std::int64_t(3000)
                                    << std::int64_t(1500) << std::int64_t(1500000) << true;
        QTest::newRow("past an in point") << numbered << std::int64_t(700) << std::int64_t(3000)
                                          << std::int64_t(1050) << std::int64_t(1700000) << true;
        QTest::newRow("ten-minute source from 9:00")
            << QStringLiteral("long.mp4") << std::int64_t(535000) << std::int64_t(542000)
            << std::int64_t(5000) << std::int64_t(540000000) << false;
    }

    void firstPictureIsThePositionsOwn() {
        QFETCH(QString, file);
        QFETCH(std::int64_t, in);
        QFETCH(std::int64_t, out);
        QFETCH(std::int64_t, position);
        QFETCH(std::int64_t, firstUs);
        QFETCH(bool, numbered);
        const Played played = _play(timeline(position, {clipMap(_path(file), in, out)}));
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        // The position's own picture, or, when the first tick after the first sound came late,
        // the one due at the clock then; never an earlier one, nor one the clock had not reached.
        const Shown& first = played.shown.front();
        QVERIFY(first.clockMs);
        const std::int64_t dueUs = (in + *first.clockMs) * 1000;
        QVERIFY2(first.timeUs >= firstUs && first.timeUs <= std::max(firstUs, dueUs),
                 QByteArray::number(qint64(first.timeUs)) + " us shown at the clock's " +
                     QByteArray::number(qint64(*first.clockMs)) + " ms");
        if (numbered) QCOMPARE(frameNumber(first), static_cast<int>(first.timeUs / 100000));
        QVERIFY(std::all_of(played.shown.begin(), played.shown.end(),
                            [&](const Shown& s) { return s.timeUs >= firstUs; }));
        // The clip's pictures are shown to its end.
        QVERIFY(played.shown.back().timeUs >= out * 1000 - 600000);
    }

    // A null sink that nobody records takes sound in large blocks, and the played time it
    // reports stands still for up to a second early in a play: the clock, and with it the
    // pictures, go on all the same (it stands no more than 50 ms behind any picture), and the
    // play ends when the timeline's length has passed.
    void picturesRunOnWhenASinkReportsInJumps() {
        const Watched played = _watch(timeline(0, {clipMap(_path("slow.mp4"), 0, 3000)}), false);
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(played.pictures.size() > 1);
        const auto [stood, at] = played.longestStand();
        qInfo("the clock stood %.1f ms at most (%s)", stood, at.constData());
        QVERIFY2(stood <= 50, QByteArray::number(stood) + " ms: " + at);
        const Watched::Picture& first = played.pictures.front();
        const WallClock::time_point ended = *played.ended();
        const double late = msBetween(first.at, ended) - double(3000 - first.clockMs);
        qInfo("ended %.1f ms after the timeline's length", late);
        QVERIFY2(std::abs(late) <= 50 + played.longestStallMs(first.at, ended),
                 QByteArray::number(late) + " ms late");
    }

    // A sink that stops taking sound for half a second stops the pictures with it; they go on
    // with the sound, and the play ends that much later.
    void picturesStopWithASuspendedSink() {
        std::optional<WallClock::time_point> suspended;
        std::optional<WallClock::time_point> resumed;
        const auto suspend = [](bool on) {
            return QProcess::execute(QStringLiteral("/usr/bin/pactl"),
                                     {QStringLiteral("suspend-sink"), QStringLiteral("testsink"),
                                      on ? QStringLiteral("1") : QStringLiteral("0")}) == 0;
        };
        const auto wake = qScopeGuard([&] {
            if (suspended && !resumed) suspend(false);
        });
        const Watched played = _watch(
            timeline(0, {clipMap(_path("slow.mp4"), 0, 3000)}), true, [&](PreviewChannel& channel) {
                if (!suspended && channel.clockPosition().value_or(0) >= 1000) {
                    if (suspend(true)) suspended = WallClock::now();
                } else if (suspended && !resumed &&
                           msBetween(*suspended, WallClock::now()) >= 500) {
                    if (suspend(false)) resumed = WallClock::now();
                }
            });
        QVERIFY(suspended && resumed);
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        // The picture that stood went up while the sink was suspended, not after it woke (a
        // clock that ran on through the suspension and then waited for the sound).
        double stood = 0;
        for (std::size_t i = 0; i + 1 < played.pictures.size(); ++i) {
            if (played.pictures[i + 1].at < *suspended || played.pictures[i].at > *resumed) {
                continue;
            }
            stood = std::max(stood, msBetween(played.pictures[i].at, played.pictures[i + 1].at));
        }
        qInfo("the picture stood %.1f ms", stood);
        QVERIFY2(stood >= 300, QByteArray::number(stood));
        const Watched::Picture& first = played.pictures.front();
        const double late = msBetween(first.at, *played.ended()) - double(3000 - first.clockMs);
        qInfo("ended %.1f ms after the timeline's length", late);
        QVERIFY2(late >= 300 && late <= 1000, QByteArray::number(late) + " ms late");
        // Pictures came again after the sound, to the clip's end.
        QVERIFY(played.pictures.back().at > *resumed);
        QVERIFY(played.pictures.back().timeUs >= 2500000);
    }

    // With sound, the first picture goes up with the first sound played, not at the press: the
    // sink takes a moment to start, and the picture would stand that long before moving.
    void firstPictureComesWithTheFirstSound() {
        const Watched played = _watch(timeline(0, {clipMap(_path("numbered.mp4"), 0, 2000)}), true);
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(played.soundBegan && !played.pictures.empty());
        const double early = msBetween(played.pictures.front().at, *played.soundBegan);
        qInfo("the first picture came %.1f ms before the first sound", early);
        QVERIFY2(early <= 60, QByteArray::number(early) + " ms before the sound");
        QVERIFY(played.pictures.front().clockMs >= 0);
    }

    // A phone clip stored landscape with a turn in its display matrix is shown turned as
    // ffmpeg turns it for the still frame and the export: the stored top-left corner (red)
    // lands where ffmpeg puts it.
    void picturesStandUpright_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("portrait");
        // 0 top left, 1 top right, 2 bottom left, 3 bottom right.
        QTest::addColumn<int>("redCorner");
        QTest::newRow("90 degrees") << QStringLiteral("rotated90.mp4") << true << 2;
        QTest::newRow("180 degrees") << QStringLiteral("rotated180.mp4") << false << 3;
        QTest::newRow("270 degrees") << QStringLiteral("rotated270.mp4") << true << 1;
    }

    void picturesStandUpright() {
        QFETCH(QString, file);
        QFETCH(bool, portrait);
        QFETCH(int, redCorner);
        const Played played = _play(timeline(0, {clipMap(_path(file), 0, 1000)}));
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        for (const Shown& s : played.shown) {
            QVERIFY2(
                (s.size.height() > s.size.width()) == portrait,
                QByteArray::number(s.size.width()) + "x" + QByteArray::number(s.size.height()));
            const QColor corners[] = {s.topLeft, s.topRight, s.bottomLeft, s.bottomRight};
            for (int corner = 0; corner < 4; ++corner) {
                const Qt::GlobalColor expected = corner == redCorner ? Qt::red : Qt::blue;
                QVERIFY2(looksLike(corners[corner], expected),
                         "corner " + QByteArray::number(corner) + ": " + name(corners[corner]));
            }
        }
    }

    // A source's colours are turned back with its own YUV matrix and range, as the engine's
    // ffmpeg turns them for the still frame and the export: every patch of every picture
    // shown is within a few levels of the engine's still frame of the same time.
    void coloursMatchTheStillFrame_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("BT.2020") << QStringLiteral("bt2020.mp4");
        QTest::newRow("BT.2020 full range") << QStringLiteral("bt2020full.webm");
        QTest::newRow("SMPTE 240M") << QStringLiteral("smpte240m.mp4");
    }

    void coloursMatchTheStillFrame() {
        QFETCH(QString, file);
        const Played played = _play(timeline(0, {clipMap(_path(file), 0, 2000)}));
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        std::map<std::int64_t, std::vector<QColor>> stills;
        for (const Shown& s : played.shown) {
            auto& still = stills[s.timeUs];
            if (still.empty()) {
                const QImage image = _stillFrame(_path(file), s.timeUs);
                QVERIFY2(!image.isNull(), "no still frame");
                still = patchesOf(image);
            }
            for (std::size_t k = 0; k < still.size(); ++k) {
                const QColor& want = still[k];
                const QColor& got = s.patches[k];
                const int off = std::max({std::abs(got.red() - want.red()),
                                          std::abs(got.green() - want.green()),
                                          std::abs(got.blue() - want.blue())});
                QVERIFY2(off <= 3, "patch " + QByteArray::number(qint64(k)) + " at " +
                                       QByteArray::number(qint64(s.timeUs)) + " us: " + name(got) +
                                       ", the still frame " + name(want));
            }
        }
    }

    // A clip with a proxy shows the proxy's pictures; one whose proxy cannot be opened falls
    // back to its source.
    void picturesComeFromTheProxy_data() {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<int>("colour");
        QTest::newRow("proxy") << QStringLiteral("proxy.mp4") << int(Qt::green);
        QTest::newRow("proxy missing") << QStringLiteral("gone.mp4") << int(Qt::blue);
    }

    void picturesComeFromTheProxy() {
        QFETCH(QString, proxy);
        QFETCH(int, colour);
        Json clip = clipMap(_path("original.mp4"), 0, 2000);
        clip["proxy"] = _path(proxy).toStdString();
        const Played played = _play(timeline(0, {clip}));
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        for (const Shown& s : played.shown) {
            QVERIFY2(looksLike(s.centre, static_cast<Qt::GlobalColor>(colour)), name(s.centre));
        }
    }

    // A decoder too slow for the clock jumps ahead instead of falling behind: every picture is
    // handed over close to the clock, and pictures keep coming to the end.
    void lateDecoderCatchesUp() {
        auto probe = std::make_shared<host::PlayerProbe>();
        probe->pictureCostMs = 80;
        const Played played = _play(timeline(0, {clipMap(_path("slow.mp4"), 0, 6000)}), probe);
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        QByteArray lags;
        std::int64_t worst = 0;
        std::int64_t lastClock = 0;
        std::int64_t widest = 0;
        for (const Shown& s : played.shown) {
            if (!s.clockMs) continue;
            const std::int64_t lag = *s.clockMs - s.timeUs / 1000;
            lags += QByteArray::number(qint64(lag)) + ' ';
            worst = std::max(worst, lag);
            widest = std::max(widest, *s.clockMs - lastClock);
            lastClock = *s.clockMs;
        }
        // Uncorrected, this decoder ends about 3 s behind and hands over nothing new meanwhile.
        QVERIFY2(worst <= 1000, lags.constData());
        QVERIFY2(widest <= 1500 && lastClock >= 4500, lags.constData());
    }

    // A decoder that falls behind on a clip with a single keyframe (a screen recording) has no
    // keyframe ahead to jump to: it decodes on, and the picture keeps moving to the clip's last
    // second while the sound plays.
    void lateDecoderWithOneKeyframeMovesOn() {
        auto probe = std::make_shared<host::PlayerProbe>();
        // A busy moment from 1 s into the play: every picture costs 150 ms for 600 ms.
        std::optional<QElapsedTimer> busy;
        const auto load = [&](std::optional<std::int64_t> clockMs) {
            if (!busy && clockMs && *clockMs >= 1000) {
                busy.emplace();
                busy->start();
                probe->pictureCostMs = 150;
            } else if (busy && busy->elapsed() >= 600) {
                probe->pictureCostMs = 0;
            }
        };
        const Played played =
            _play(timeline(0, {clipMap(_path("onekey.mp4"), 0, 6000)}), probe, load);
        QVERIFY(busy);
        QCOMPARE(played.recorder.count("failed"), 0);
        QCOMPARE(played.recorder.count("ended"), 1);
        // New pictures, by the clock they came at.
        QByteArray seen;
        std::int64_t lastClock = 0;
        std::int64_t widest = 0;
        std::int64_t newest = -1;
        for (const Shown& s : played.shown) {
            if (!s.clockMs || s.timeUs <= newest) continue;
            newest = s.timeUs;
            seen += QByteArray::number(qint64(*s.clockMs)) + ':' +
                    QByteArray::number(qint64(s.timeUs / 1000)) + ' ';
            widest = std::max(widest, *s.clockMs - lastClock);
            lastClock = *s.clockMs;
        }
        // Uncorrected, the picture stops for good about 1.2 s in.
        QVERIFY2(widest <= 1000, seen.constData());
        QVERIFY2(newest >= 5000000, seen.constData());
    }

    // A playlist in an MP4's name is refused, and the file it names is never opened.
    void refusesPlaylistsInDisguise() {
        OpenWatch watch(_path("secret.mp4"));
        QVERIFY(watch.valid());
        auto probe = std::make_shared<host::PlayerProbe>();
        {
            host::ClipDecoder decoder({_path("playlist.mp4"), {}, 0, 3000}, 0, QSize(64, 48),
                                      nullptr, probe);
            QTRY_VERIFY_WITH_TIMEOUT(decoder.status() == host::ClipDecoder::Status::failed,
                                     kDeadlineMs);
            QVERIFY(!decoder.firstPicture());
        }
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 0, kDeadlineMs);
        QCOMPARE(watch.opens(), 0);

        // In a timeline, the view fails when the clip is reached and names it.
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/nowhere"));
        VideoFrameView view;
        auto channel = host.channel(
            runTask(host.createView(timeline(0, {clipMap(_path("numbered.mp4"), 0, 500),
                                                 clipMap(_path("playlist.mp4"), 0, 1000)}),
                                    view.videoSink())));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(!recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.count("failed"), 1);
        COMPARE_JSON(recorder.calls.back().argument, Json(1));
        QCOMPARE(watch.opens(), 0);
    }

    // A prepared position's decoder is taken over by a view made from equal parameters, whose
    // first picture is then up at once; other parameters open their own, and the prepared one
    // is freed rather than kept through the play.
    void preparedPicturesAreAdopted_data() {
        QTest::addColumn<std::int64_t>("viewPosition");
        QTest::newRow("equal") << std::int64_t(1234);
        QTest::newRow("another position") << std::int64_t(400);
    }

    void preparedPicturesAreAdopted() {
        QFETCH(std::int64_t, viewPosition);
        auto probe = std::make_shared<host::PlayerProbe>();
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/nowhere"), probe);
        const Json clips{clipMap(_path("numbered.mp4"), 0, 3000)};
        host.prepare(timeline(1234, clips));
        QCOMPARE(probe->decodersLive.load(), 1);
        host.prepare(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 0, kDeadlineMs);
        host.prepare(timeline(1234, clips));

        VideoFrameView view;
        montaro::testing::SinkFrames arrivals(view.videoSink());
        auto channel =
            host.channel(runTask(host.createView(timeline(viewPosition, clips), view.videoSink())));
        Recorder recorder;
        recorder.listen(*channel);
        QVERIFY(!channel->clockPosition());
        runTask(channel->invoke(QStringLiteral("start")));
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 1, kDeadlineMs);
        QVERIFY(recorder.waitFor([&] { return !arrivals.frames.empty(); }));
        QCOMPARE(arrivals.frames.front().startTimeUs, viewPosition / 100 * 100000);
        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QVERIFY(!channel->clockPosition());
        // The play has let go of its decoders, and nothing else holds one.
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 0, kDeadlineMs);
    }

    // Pictures decoded ahead before the view's size was known (a decoder readied while
    // stopped) are fitted to it once it is, so that the view does not scale each of them again
    // on its way to the screen; pictures decoded after that are made at that size. The decoded
    // frames kept for that are freed once it is done.
    void queuedPicturesAreFittedToANewSize() {
        auto probe = std::make_shared<host::PlayerProbe>();
        host::ClipDecoder decoder({_path("slow.mp4"), QString(), 0, 2000}, 0, QSize(), nullptr,
                                  probe);
        QTRY_VERIFY_WITH_TIMEOUT(decoder.holds(250000), kDeadlineMs);
        QCOMPARE(decoder.firstPicture()->frame.size(), QSize(160, 120));
        QVERIFY(probe->framesKept > 0);
        decoder.setShownSize(QSize(80, 80));
        const QSize fitted(80, 60);
        // Done once the frames are let go.
        QTRY_COMPARE_WITH_TIMEOUT(probe->framesKept.load(), 0, kDeadlineMs);
        for (std::int64_t timeUs = 0; timeUs < 1000000; timeUs += 100000 / 3) {
            QTRY_VERIFY_WITH_TIMEOUT(decoder.holds(timeUs), kDeadlineMs);
            const auto picture = decoder.pictureAt(timeUs);
            QVERIFY(picture);
            QVERIFY2(picture->frame.size() == fitted,
                     QByteArray::number(qint64(picture->timeUs)) + " us is not fitted");
        }
        QCOMPARE(probe->framesKept.load(), 0);
    }

    // A decoder that knows its size from the start (the next clip's, one readied after a view
    // was shown) keeps no decoded frame: nothing will be made again.
    void sizedDecoderKeepsNoFrames() {
        auto probe = std::make_shared<host::PlayerProbe>();
        host::ClipDecoder decoder({_path("slow.mp4"), QString(), 0, 2000}, 0, QSize(80, 80),
                                  nullptr, probe);
        QTRY_VERIFY_WITH_TIMEOUT(decoder.holds(250000), kDeadlineMs);
        QCOMPARE(decoder.firstPicture()->frame.size(), QSize(80, 60));
        QCOMPARE(probe->framesKept.load(), 0);
    }

  private:
    QString _path(const QString& name) const { return _folder.filePath(name); }

    // The engine's still frame of `file` at `timeUs`, made as the engine makes it.
    QImage _stillFrame(const QString& file, std::int64_t timeUs) const {
        const QString target = _path(QStringLiteral("still.png"));
        QFile::remove(target);
        if (!render({"-ss", QString::number(static_cast<double>(timeUs) / 1e6, 'f', 6), "-i", file,
                     "-map", "0:V:0", "-an", "-vf",
                     "scale=w='min(iw,960)':h='min(ih,540)':force_original_aspect_ratio=decrease,"
                     "setsar=1",
                     "-frames:v", "1", "-threads", "1", "-c:v", "png"},
                    target)) {
            return {};
        }
        return QImage(target);
    }

    // Plays a timeline into the null sink and records it and the pictures handed over, until
    // it ends or fails (and 300 ms more).
    // `whilePlaying` is called every 10 ms with the view's clock.
    Played _play(const Json& parameters, std::shared_ptr<host::PlayerProbe> probe = nullptr,
                 const std::function<void(std::optional<std::int64_t>)>& whilePlaying = {}) {
        Played played;
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"), std::move(probe));
        VideoFrameView view;
        const int id = runTask(host.createView(parameters, view.videoSink()));
        auto channel = host.channel(id);
        played.recorder.listen(*channel);
        connect(view.videoSink(), &QVideoSink::videoFrameChanged, &view,
                [&](const QVideoFrame& frame) {
                    if (frame.isValid()) {
                        played.shown.push_back(describe(frame, channel->clockPosition()));
                    }
                });
        montaro::testing::SinkRecording recording;
        if (!recording.start()) return played;
        QTimer watch;
        watch.setInterval(10);
        connect(&watch, &QTimer::timeout, &view, [&] {
            if (whilePlaying) whilePlaying(channel->clockPosition());
        });
        watch.start();
        runTask(channel->invoke(QStringLiteral("start")));
        recordUntilOver(played.recorder, recording, 300);
        runTask(channel->invoke(QStringLiteral("stop")));
        played.sound = recording.stop();
        played.begin = montaro::testing::firstSound(played.sound);
        return played;
    }

    // Plays a timeline into the null sink, recorded or not, in an event loop of its own (a
    // test's waits sleep between their rounds of events, which would hold pictures up), until
    // it ends or fails.
    Watched _watch(const Json& parameters, bool recorded, const During& during = {}) {
        Watched played;
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        VideoFrameView view;
        auto channel = host.channel(runTask(host.createView(parameters, view.videoSink())));
        played.recorder.listen(*channel);
        connect(
            view.videoSink(), &QVideoSink::videoFrameChanged, &view, [&](const QVideoFrame& frame) {
                if (!frame.isValid()) return;
                if (!played.pictures.empty() &&
                    played.pictures.back().timeUs == frame.startTime()) {
                    return;
                }
                played.pictures.push_back(
                    {frame.startTime(), channel->clockPosition().value_or(-1), WallClock::now()});
            });
        montaro::testing::SinkRecording recording;
        if (recorded && !recording.start()) return played;
        QEventLoop loop;
        QTimer pulse;
        pulse.setTimerType(Qt::PreciseTimer);
        pulse.setInterval(1);
        connect(&pulse, &QTimer::timeout, &loop, [&] {
            played.turns.push_back(WallClock::now());
            if (during) during(*channel);
            if (recorded) recording.drain();
            if (played.recorder.count("ended") + played.recorder.count("failed") > 0) loop.quit();
        });
        QTimer::singleShot(kDeadlineMs, &loop, &QEventLoop::quit);
        runTask(channel->invoke(QStringLiteral("start")));
        pulse.start();
        loop.exec();
        pulse.stop();
        if (recorded) {
            QElapsedTimer after;
            after.start();
            while (after.elapsed() < 300) {
                QTest::qWait(10);
                recording.drain();
            }
        }
        runTask(channel->invoke(QStringLiteral("stop")));
        if (!recorded) return played;
        const std::vector<float> sound = recording.stop();
        if (const auto begin = montaro::testing::firstSound(sound)) {
            const double after = (double(*begin) - double(recording.startedFrames)) / 48.0;
            played.soundBegan = recording.startedAt +
                                std::chrono::microseconds(static_cast<std::int64_t>(after * 1000));
        }
        return played;
    }

    QTemporaryDir _folder;
};

int main(int argc, char** argv) {
    return montaro::testing::runSoundTests<PreviewPicturesTests>(argc, argv);
}

#include "preview_pictures_tests.moc"
