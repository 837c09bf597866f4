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
#include <memory>
#include <optional>

#include <sys/inotify.h>
#include <unistd.h>

#include "fakes.h"
#include "host/clip_decoder.h"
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

// One picture handed to the view's sink: its source time, the view's clock at that moment
// (none before the clock runs), its size and the colours at its corners and centre.
struct Shown {
    std::int64_t timeUs = -1;
    std::optional<std::int64_t> clockMs;
    QSize size;
    QColor centre, topLeft, topRight, bottomLeft, bottomRight;
};

Shown describe(const QVideoFrame& frame, std::optional<std::int64_t> clockMs) {
    Shown shown{frame.startTime(), clockMs, frame.size(), {}, {}, {}, {}, {}};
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

using Hook = std::function<void(host::TimelinePlayerHost&, int viewId)>;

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
        QVERIFY(render({"-i", _path("flat.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"},
                       _path("rotated.mp4")));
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

    // A phone clip stored landscape with a quarter turn in its display matrix is shown
    // portrait, turned as ffmpeg turns it for the still frame and the export (the stored
    // top-left corner lands bottom left).
    void picturesStandUpright() {
        const Played played = _play(timeline(0, {clipMap(_path("rotated.mp4"), 0, 1000)}));
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(!played.shown.empty());
        for (const Shown& s : played.shown) {
            QVERIFY2(s.size.height() > s.size.width(), QByteArray::number(s.size.width()) + "x" +
                                                           QByteArray::number(s.size.height()));
            QVERIFY2(looksLike(s.bottomLeft, Qt::red), name(s.bottomLeft));
            for (const QColor& c : {s.topLeft, s.topRight, s.bottomRight}) {
                QVERIFY2(looksLike(c, Qt::blue), name(c));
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
        const Played played =
            _play(timeline(0, {clipMap(_path("slow.mp4"), 0, 6000)}),
                  [](host::TimelinePlayerHost& host, int id) { host.slowPictures(id, 80); });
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

    // A playlist in an MP4's name is refused, and the file it names is never opened.
    void refusesPlaylistsInDisguise() {
        OpenWatch watch(_path("secret.mp4"));
        QVERIFY(watch.valid());
        auto counts = std::make_shared<host::DecoderCounts>();
        {
            host::ClipDecoder decoder({_path("playlist.mp4"), {}, 0, 3000}, 0, QSize(64, 48),
                                      counts);
            QTRY_VERIFY_WITH_TIMEOUT(decoder.status() == host::ClipDecoder::Status::failed,
                                     kDeadlineMs);
            QVERIFY(!decoder.firstPicture());
        }
        QTRY_COMPARE_WITH_TIMEOUT(counts->live.load(), 0, kDeadlineMs);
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
    // first picture is then up at once; other parameters open their own.
    void preparedPicturesAreAdopted_data() {
        QTest::addColumn<std::int64_t>("viewPosition");
        QTest::addColumn<int>("decoders");
        QTest::newRow("equal") << std::int64_t(1234) << 1;
        QTest::newRow("another position") << std::int64_t(400) << 2;
    }

    void preparedPicturesAreAdopted() {
        QFETCH(std::int64_t, viewPosition);
        QFETCH(int, decoders);
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/nowhere"));
        const Json clips{clipMap(_path("numbered.mp4"), 0, 3000)};
        host.prepare(timeline(1234, clips));
        QCOMPARE(host.pictureSources(), 1);
        host.prepare(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(host.pictureSources(), 0, kDeadlineMs);
        host.prepare(timeline(1234, clips));

        VideoFrameView view;
        montaro::testing::SinkFrames arrivals(view.videoSink());
        auto channel =
            host.channel(runTask(host.createView(timeline(viewPosition, clips), view.videoSink())));
        Recorder recorder;
        recorder.listen(*channel);
        QVERIFY(!channel->clockPosition());
        runTask(channel->invoke(QStringLiteral("start")));
        QCOMPARE(host.pictureSources(), decoders);
        QVERIFY(recorder.waitFor([&] { return !arrivals.frames.empty(); }));
        QCOMPARE(arrivals.frames.front().startTimeUs, viewPosition / 100 * 100000);
        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QVERIFY(!channel->clockPosition());
    }

    // Pictures decoded ahead before the view's size was known (a decoder readied while
    // stopped) are fitted to it once it is, so that the view does not scale each of them again
    // on its way to the screen; pictures decoded after that are made at that size.
    void queuedPicturesAreFittedToANewSize() {
        auto counts = std::make_shared<host::DecoderCounts>();
        host::ClipDecoder decoder({_path("slow.mp4"), QString(), 0, 2000}, 0, QSize(), counts);
        QTRY_VERIFY_WITH_TIMEOUT(decoder.holds(250000), kDeadlineMs);
        QCOMPARE(decoder.firstPicture()->frame.size(), QSize(160, 120));
        decoder.setShownSize(QSize(80, 80));
        const QSize fitted(80, 60);
        QTRY_COMPARE_WITH_TIMEOUT(decoder.firstPicture()->frame.size(), fitted, kDeadlineMs);
        for (std::int64_t timeUs = 0; timeUs < 1000000; timeUs += 100000 / 3) {
            QTRY_VERIFY_WITH_TIMEOUT(decoder.holds(timeUs), kDeadlineMs);
            const auto picture = decoder.pictureAt(timeUs);
            QVERIFY(picture);
            QVERIFY2(picture->frame.size() == fitted,
                     QByteArray::number(qint64(picture->timeUs)) + " us is not fitted");
        }
    }

  private:
    QString _path(const QString& name) const { return _folder.filePath(name); }

    // Plays a timeline into the null sink and records it and the pictures handed over, until
    // it ends or fails (and 300 ms more).
    Played _play(const Json& parameters, const Hook& hook = {}) {
        Played played;
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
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
        if (hook) hook(host, id);
        montaro::testing::SinkRecording recording;
        if (!recording.start()) return played;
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
