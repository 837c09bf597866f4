#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes.h"
#include "host/media_input.h"
#include "host/player_probe.h"
#include "host/source_file.h"
#include "host/timeline_player.h"
#include "player_fixture.h"
#include "presentation/preview/video_frame_view.h"
#include "sound_fixture.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace montaro;
using montaro::testing::clipMap;
using montaro::testing::Json;
using montaro::testing::kDeadlineMs;
using montaro::testing::mutedClip;
using montaro::testing::Recorder;
using montaro::testing::render;
using montaro::testing::renderClip;
using montaro::testing::runTask;
using montaro::testing::SinkFrames;
using montaro::testing::timeline;
using montaro::testing::trackMap;

namespace {

// A sound of `seconds` that beeps (a 50 ms burst of `tone`) at each of `at` seconds.
bool renderBeeps(const QString& target, double seconds, int tone, const QList<double>& at) {
    QStringList terms;
    for (double t : at) {
        terms << QStringLiteral("between(t,%1,%2)").arg(t).arg(t + 0.05);
    }
    const QString expression =
        QStringLiteral("0.5*sin(2*PI*%1*t)*(%2)").arg(tone).arg(terms.join('+'));
    return render({"-f", "lavfi", "-i",
                   QStringLiteral("aevalsrc='%1':s=48000:d=%2").arg(expression).arg(seconds)},
                  target);
}

// What a view played: the channel's messages and the sound recorded from the null sink.
struct Played {
    Recorder recorder;
    std::vector<float> sound;
    std::vector<float> left;
    std::vector<float> right;
    // Sound mix helpers started from the host's making to the view's stop.
    int helperStarts = 0;
    // The first audible sample: where playback began in the recording.
    std::optional<std::size_t> begin;
};

// The timeline position (ms) of each onset, counted from the start of sound at `position`.
// Tones a fifth apart need a `window` of 20 ms or more: a 5 ms window hears one in the other
// where the sound starts.
std::vector<double> onsetTimes(const Played& played, double frequency, std::int64_t position,
                               std::size_t window = 240) {
    std::vector<double> times;
    if (!played.begin) return times;
    for (std::size_t at :
         montaro::testing::toneOnsets(played.sound, frequency, 0.05, 4800, window)) {
        // An onset's window may reach a little before the first sound.
        if (at + 240 < *played.begin) continue;
        times.push_back(position +
                        (static_cast<double>(at) - static_cast<double>(*played.begin)) / 48.0);
    }
    return times;
}

// Children of this process: all of them, or only those that ended and were never waited for.
int childProcesses(bool endedOnly) {
    int count = 0;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        // "pid (name) state ppid …": the name may hold spaces, the fields after it do not.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toLatin1() && (!endedOnly || fields[0] == "Z"))
            ++count;
    }
    return count;
}

int zombieChildren() {
    return childProcesses(true);
}

// Holds every worker that is about to open a user's file, as a slow disk or a network folder
// would, until it is let go; at most a few seconds, so that code which waits for a held worker
// fails the test rather than hanging it.
class OpenGate {
  public:
    void hold() {
        std::unique_lock guard(_lock);
        ++_reached;
        _changed.wait_for(guard, std::chrono::seconds(4), [this] { return _open; });
    }
    void release() {
        {
            std::lock_guard guard(_lock);
            _open = true;
        }
        _changed.notify_all();
    }
    int reached() {
        std::lock_guard guard(_lock);
        return _reached;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _open = false;
    int _reached = 0;
};

// The longest the UI thread's event loop went without turning, from its making on.
class TurnMeter {
  public:
    TurnMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(2);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _turn(); });
        _since.start();
        _timer.start();
    }
    qint64 longestMs() {
        _turn();
        return _longest;
    }

  private:
    void _turn() { _longest = std::max(_longest, _since.restart()); }

    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest = 0;
};

QByteArray listed(const std::vector<double>& values) {
    QByteArray text;
    for (double v : values) text += QByteArray::number(v, 'f', 1) + ' ';
    return text;
}

}  // namespace

class TimelinePlayerTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_folder.isValid());
        for (const char* name : {"one.mp4", "two.mp4"}) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                         {"-nostdin",  "-v",
                          "error",     "-y",
                          "-f",        "lavfi",
                          "-i",        "testsrc=size=320x240:rate=30:duration=1",
                          "-f",        "lavfi",
                          "-i",        "sine=frequency=440:duration=1",
                          "-c:v",      "libx264",
                          "-preset",   "veryfast",
                          "-pix_fmt",  "yuv420p",
                          "-c:a",      "aac",
                          "-shortest", _folder.filePath(QString::fromLatin1(name))});
            QVERIFY(ffmpeg.waitForFinished(60000));
            QCOMPARE(ffmpeg.exitCode(), 0);
        }
        QFile garbage(_folder.filePath(QStringLiteral("garbage.mp4")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
        garbage.close();
        // Clips with their own tones, a click loop, a steady music bed and an attached sound.
        QVERIFY(renderClip(_path("low.mp4"), 440, 2));
        QVERIFY(renderClip(_path("high.mp4"), 660, 2));
        QVERIFY(renderBeeps(_path("click.wav"), 0.7, 3000, {0}));
        QVERIFY(renderBeeps(_path("attached.wav"), 2, 5000, {0.3, 1.3}));
        QVERIFY(render({"-f", "lavfi", "-i", "sine=frequency=1000:duration=3,volume=0.1"},
                       _path("bed.wav")));
        QCOMPARE(::mkfifo(qPrintable(_path("fifo.wav")), 0600), 0);
        // Helpers whose mix never delivers a byte.
        QVERIFY(QDir(_folder.path()).mkdir(QStringLiteral("stuck")));
        QVERIFY(QFile::link(QStringLiteral("/usr/bin/ffprobe"), _path("stuck/ffprobe")));
        QFile stuck(_path("stuck/ffmpeg"));
        QVERIFY(stuck.open(QIODevice::WriteOnly));
        stuck.write("#!/bin/sh\nexec sleep 600\n");
        stuck.close();
        QVERIFY(stuck.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    }

    // Two clips in a row: positions advance in timeline time, both clips reach the sink within
    // their in and out points, and "ended" comes once at the end.
    void playsClipsInOrder() {
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        VideoFrameView view;
        auto creating = host.createView(
            timeline(0, {clipMap(_path("one.mp4"), 0, 1000), clipMap(_path("two.mp4"), 200, 1000)}),
            view.videoSink());
        SinkFrames arrivals(view.videoSink());
        const int id = runTask(std::move(creating));
        auto channel = host.channel(id);
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));

        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.count("failed"), 0);
        QCOMPARE(recorder.count("ended"), 1);
        const auto positions = recorder.positions();
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
        QVERIFY(std::any_of(positions.begin(), positions.end(),
                            [](std::int64_t p) { return p > 0 && p < 1000; }));
        QVERIFY(std::any_of(positions.begin(), positions.end(),
                            [](std::int64_t p) { return p > 1000 && p < 1800; }));
        QCOMPARE(positions.back(), std::int64_t(1800));
        QCOMPARE(recorder.calls.back().method, QStringLiteral("ended"));

        // The sink saw clip one from its start, then clip two from its in point, never an empty
        // frame between them and nothing past an out point.
        const auto& frames = arrivals.frames;
        QVERIFY(!frames.empty());
        QVERIFY(std::none_of(frames.begin(), frames.end(),
                             [](const auto& f) { return f.startTimeUs < 0; }));
        const auto boundary = std::adjacent_find(
            frames.begin(), frames.end(),
            [](const auto& a, const auto& b) { return b.startTimeUs < a.startTimeUs; });
        QVERIFY(boundary != frames.end());
        // The first picture goes up with the first sound: a late tick may show a later one, as
        // far as the clock had gone.
        const std::int64_t firstDueMs =
            std::max<std::int64_t>(100, recorder.clockAt(frames.front().arrived) + 34);
        QVERIFY2(frames.front().startTimeUs < firstDueMs * 1000,
                 QByteArray::number(qint64(frames.front().startTimeUs)));
        QVERIFY(boundary->startTimeUs >= 900000 && boundary->startTimeUs < 1000000);
        // Clip two begins at its in point, or as far past it as the clock had gone into the
        // clip when its first frame came (a loaded machine shows it late), within 3 frames.
        const auto first = std::next(boundary);
        const std::int64_t intoClipMs =
            std::max<std::int64_t>(0, recorder.clockAt(first->arrived) - 1000);
        QVERIFY2(
            first->startTimeUs >= 200000 && first->startTimeUs < (200 + intoClipMs + 100) * 1000,
            QByteArray::number(qint64(first->startTimeUs)) + " us, the clock " +
                QByteArray::number(qint64(intoClipMs)) + " ms into clip two");
        QVERIFY(std::is_sorted(first, frames.end(), [](const auto& a, const auto& b) {
            return a.startTimeUs < b.startTimeUs;
        }));
        QVERIFY(frames.back().startTimeUs < 1000000);
        // The view paints the last frame (the test pattern), fitted into its rectangle with side
        // bars, once it has been scaled off the UI thread.
        view.resize(400, 200);
        const auto lit = [&view] {
            const QImage shot = view.grab().toImage();
            if (shot.pixelColor(10, 100).rgb() != QColor(Qt::black).rgb()) return 0;
            int count = 0;
            for (int x = 70; x < 330; x += 8) {
                if (shot.pixelColor(x, 100).lightness() > 40) ++count;
            }
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(lit() > 10, 5000);
        const auto apart = [](const auto& a, const auto& b) {
            return std::chrono::duration_cast<std::chrono::microseconds>(b.arrived - a.arrived)
                .count();
        };
        std::vector<long long> intervals;
        for (auto it = frames.begin(); std::next(it) != frames.end(); ++it) {
            if (it != boundary) intervals.push_back(apart(*it, *std::next(it)));
        }
        std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2,
                         intervals.end());
        qInfo(
            "boundary: last frame of clip one at %lld us, first of clip two at %lld us, "
            "%lld us apart (median between frames %lld us)",
            static_cast<long long>(boundary->startTimeUs),
            static_cast<long long>(first->startTimeUs),
            static_cast<long long>(apart(*boundary, *first)), intervals[intervals.size() / 2]);

        runTask(channel->invoke(QStringLiteral("stop")));
    }

    // Playback begins at the creation parameters' position, inside the second clip.
    void startsAtPosition() {
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        VideoFrameView view;
        auto creating = host.createView(timeline(1500, {clipMap(_path("one.mp4"), 0, 1000),
                                                        clipMap(_path("two.mp4"), 200, 1000)}),
                                        view.videoSink());
        SinkFrames arrivals(view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));

        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        const auto positions = recorder.positions();
        QVERIFY(std::all_of(positions.begin(), positions.end(),
                            [](std::int64_t p) { return p >= 1500 && p <= 1800; }));
        const auto& frames = arrivals.frames;
        QVERIFY(!frames.empty());
        QVERIFY2(frames.front().startTimeUs >= 650000 && frames.front().startTimeUs < 800000,
                 QByteArray::number(qint64(frames.front().startTimeUs)).constData());
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    // A pause holds the position where it stood, and play goes on from there: the clock counts
    // no paused time, with a sound device and with the monotonic clock that stands in without
    // one (no helpers, no sound).
    void pausesAndResumes_data() {
        QTest::addColumn<QString>("helpers");
        QTest::newRow("with a sink") << QStringLiteral("/usr/bin");
        QTest::newRow("without sound") << QStringLiteral("/nowhere");
    }

    void pausesAndResumes() {
        QFETCH(QString, helpers);
        auto probe = std::make_shared<host::PlayerProbe>();
        host::TimelinePlayerHost host(nullptr, helpers, probe);
        VideoFrameView view;
        auto creating =
            host.createView(timeline(0, {clipMap(_path("low.mp4"), 0, 2000)}), view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(recorder.waitFor([&] { return channel->clockPosition().value_or(0) >= 300; }));
        QTRY_VERIFY_WITH_TIMEOUT(probe->decodersPlaying > 0, 5000);

        runTask(channel->invoke(QStringLiteral("pause")));
        const auto paused = channel->clockPosition();
        QVERIFY(paused && *paused < 2000);
        QVERIFY(probe->decodersLive > 0);
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersPlaying.load(), 0, 5000);
        // Paused long enough for a clock that counts it to show it.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 400) QTest::qWait(20);
        QCOMPARE(channel->clockPosition(), paused);
        const std::size_t reportsBefore = recorder.calls.size();

        runTask(channel->invoke(QStringLiteral("resume")));
        const auto resumed = channel->clockPosition();
        QVERIFY(resumed);
        QVERIFY2(*resumed - *paused < 50, QByteArray::number(qint64(*resumed - *paused)));
        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        // The first position reported after the resume is where the pause stood, give or take
        // the reports' pace.
        const auto next =
            std::find_if(recorder.calls.begin() + static_cast<std::ptrdiff_t>(reportsBefore),
                         recorder.calls.end(), [](const montaro::testing::HostCall& c) {
                             return c.method == QLatin1String("position");
                         });
        QVERIFY(next != recorder.calls.end());
        const auto first = next->argument.get<std::int64_t>();
        QVERIFY2(first - *paused < 250, QByteArray::number(qint64(first - *paused)));
        const auto positions = recorder.positions();
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
        QCOMPARE(positions.back(), std::int64_t(2000));
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    void failsOnUnreadableSource_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("playsFirst");
        QTest::newRow("missing file") << QStringList{"missing.mp4"} << false;
        QTest::newRow("not a video") << QStringList{"garbage.mp4"} << false;
        QTest::newRow("second clip unreadable") << QStringList{"one.mp4", "garbage.mp4"} << true;
        QTest::newRow("a FIFO in a clip's place") << QStringList{"fifo.wav"} << false;
    }

    void failsOnUnreadableSource() {
        QFETCH(QStringList, files);
        QFETCH(bool, playsFirst);
        Json clips = Json::array();
        for (const QString& file : files) clips.push_back(clipMap(_path(file), 0, 1000));
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        VideoFrameView view;
        auto creating = host.createView(timeline(0, clips), view.videoSink());
        SinkFrames arrivals(view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));

        QVERIFY(!recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.count("failed"), 1);
        QCOMPARE(recorder.calls.back().method, QStringLiteral("failed"));
        // A clip that cannot be read is reported when playback reaches it, by its index.
        COMPARE_JSON(recorder.calls.back().argument, Json(files.size() - 1));
        QCOMPARE(!arrivals.frames.empty(), playsFirst);
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    // A last clip too short for a tick of its own, that cannot be read: "failed" names it, and
    // it is the last word (no "position" or "ended" after it).
    void nothingFollowsAFailure() {
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/nowhere"));
        VideoFrameView view;
        auto creating = host.createView(
            timeline(0, {clipMap(_path("one.mp4"), 0, 1000), clipMap(_path("garbage.mp4"), 0, 1)}),
            view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(!recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.count("failed"), 1);
        // Anything sent with it is queued behind it: a few turns of the event loop bring it.
        QElapsedTimer after;
        after.start();
        while (after.elapsed() < 300) QTest::qWait(20);
        QCOMPARE(recorder.calls.back().method, QStringLiteral("failed"));
        COMPARE_JSON(recorder.calls.back().argument, Json(1));
        QCOMPARE(recorder.count("ended"), 0);
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    void rejectsParametersWithoutClips() {
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"));
        VideoFrameView view;
        for (const Json& parameters :
             {timeline(0, Json::array()), timeline(0, {clipMap(_path("one.mp4"), 500, 500)}),
              Json{{"position", 0}}}) {
            auto creating = host.createView(parameters, view.videoSink());
            QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure, runTask(std::move(creating)));
        }
        QCOMPARE(host.viewCount(), 0);
    }

    // "stop", or the view's sink going away, frees the players; the channel then refuses
    // everything but another "stop".
    void stopReleases_data() {
        QTest::addColumn<bool>("dropSink");
        QTest::newRow("stop") << false;
        QTest::newRow("sink destroyed") << true;
    }

    void stopReleases() {
        QFETCH(bool, dropSink);
        auto probe = std::make_shared<host::PlayerProbe>();
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"), probe);
        auto view = std::make_unique<VideoFrameView>();
        // Long enough that the first clip still plays once positions come on a busy machine.
        auto creating = host.createView(
            timeline(0, {clipMap(_path("low.mp4"), 0, 2000), clipMap(_path("high.mp4"), 0, 2000)}),
            view->videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(recorder.waitFor([&] { return !recorder.positions().empty(); }));
        // The current and the next clip.
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 2, 5000);

        if (dropSink) {
            view.reset();
        } else {
            runTask(channel->invoke(QStringLiteral("stop")));
        }
        QCOMPARE(host.viewCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(probe->decodersLive.load(), 0, 5000);
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure,
                                 runTask(channel->invoke(QStringLiteral("resume"))));
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    // A looped track repeats from its source start (or its range's start) wherever play
    // begins, also one round or more after the track's own start.
    void loopsRestartAtTheirStart_data() {
        QTest::addColumn<std::int64_t>("position");
        QTest::addColumn<std::int64_t>("round");
        QTest::addColumn<bool>("ranged");
        QTest::newRow("whole source from 0") << std::int64_t(0) << std::int64_t(700) << false;
        QTest::newRow("whole source from 1.5 s")
            << std::int64_t(1500) << std::int64_t(700) << false;
        QTest::newRow("range from 1.5 s") << std::int64_t(1500) << std::int64_t(500) << true;
    }

    void loopsRestartAtTheirStart() {
        QFETCH(std::int64_t, position);
        QFETCH(std::int64_t, round);
        QFETCH(bool, ranged);
        const auto range =
            ranged ? std::optional(std::pair<std::int64_t, std::int64_t>(0, round)) : std::nullopt;
        const Played played = _play(timeline(
            position, {clipMap(_path("low.mp4"), 0, 2000), clipMap(_path("high.mp4"), 0, 2000)},
            {trackMap(_path("click.wav"), 1.0, true, 0, range)}));
        const auto heard = onsetTimes(played, 3000, position);
        std::vector<double> expected;
        for (std::int64_t at = 0; at < 4000; at += round) {
            if (at >= position) expected.push_back(static_cast<double>(at));
        }
        QVERIFY2(heard.size() == expected.size(), listed(heard) + "/ " + listed(expected));
        for (std::size_t k = 0; k < heard.size(); ++k) {
            QVERIFY2(std::abs(heard[k] - expected[k]) <= 15,
                     listed(heard) + "/ " + listed(expected));
        }
    }

    // Across clip boundaries the clips' tones change where the timeline says, the track's
    // beats stay on their grid and an attached sound plays from its offset.
    void soundStaysAlignedAcrossBoundaries() {
        Json withAudio = clipMap(_path("low.mp4"), 500, 2000);
        withAudio["audioPath"] = _path("attached.wav").toStdString();
        withAudio["audioVolume"] = 1.0;
        withAudio["audioOffset"] = 200;
        const Played played = _play(timeline(
            0, {clipMap(_path("low.mp4"), 0, 1500), clipMap(_path("high.mp4"), 0, 1500), withAudio},
            {trackMap(_path("click.wav"), 1.0, true)}));
        QCOMPARE(played.recorder.count("ended"), 1);
        const auto changes = onsetTimes(played, 660, 0, 960);
        QVERIFY2(!changes.empty() && std::abs(changes.front() - 1500) <= 15, listed(changes));
        const auto beats = onsetTimes(played, 3000, 0);
        QVERIFY2(beats.size() == 7, listed(beats));
        for (std::size_t k = 0; k < beats.size(); ++k) {
            QVERIFY2(std::abs(beats[k] - 700.0 * static_cast<double>(k)) <= 15, listed(beats));
        }
        const auto attached = onsetTimes(played, 5000, 0);
        QVERIFY2(attached.size() == 2 && std::abs(attached[0] - 3100) <= 15 &&
                     std::abs(attached[1] - 4100) <= 15,
                 listed(attached));
    }

    // Levels above 100 % play as exported: 300 % is 9.54 dB above 100 %.
    void levelsAboveFullAreHeard() {
        std::vector<double> levels;
        for (double volume : {1.0, 3.0}) {
            const Played played = _play(timeline(0, {mutedClip(_path("low.mp4"), 0, 1500)},
                                                 {trackMap(_path("bed.wav"), volume, false)}));
            QVERIFY(played.begin.has_value());
            levels.push_back(
                montaro::testing::toneLevel(played.sound, *played.begin + 24000, 24000, 1000));
        }
        const double gain = 20 * std::log10(levels[1] / levels[0]);
        QVERIFY2(std::abs(gain - 9.54) <= 0.5, QByteArray::number(gain));
    }

    // A mix that never delivers leaves the view failed, once: its helper may take a while to
    // open a long timeline's sources, but not for ever.
    void stalledPlaybackFails() {
        const int children = childProcesses(false);
        host::TimelinePlayerHost host(nullptr, _path("stuck"));
        VideoFrameView view;
        auto creating = host.createView(timeline(0, {mutedClip(_path("low.mp4"), 0, 2000)},
                                                 {trackMap(_path("bed.wav"), 1.0, false)}),
                                        view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        QElapsedTimer clock;
        clock.start();
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(!recorder.waitFor([&] { return recorder.count("ended") > 0; }, 40000));
        QCOMPARE(recorder.count("failed"), 1);
        QVERIFY(clock.elapsed() >= 14900);
        const auto positions = recorder.positions();
        QVERIFY2(positions.empty() || positions.back() < 100,
                 QByteArray::number(qint64(positions.back())));
        QTest::qWait(200);
        QCOMPARE(recorder.count("failed"), 1);
        runTask(channel->invoke(QStringLiteral("stop")));
        // The helper that never answered is ended and waited for, by the mix's own thread.
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(false), children, 10000);
    }

    // A track that cannot be read fails the start, and nothing is heard meanwhile; one that is
    // not a regular file is not even opened by a helper.
    void failedStartIsSilent_data() {
        QTest::addColumn<QString>("track");
        QTest::newRow("not a sound") << QStringLiteral("garbage.mp4");
        QTest::newRow("a FIFO") << QStringLiteral("fifo.wav");
    }

    void failedStartIsSilent() {
        QFETCH(QString, track);
        const Played played = _play(
            timeline(0, {clipMap(_path("low.mp4"), 0, 2000)}, {trackMap(_path(track), 1.0, false)}),
            1000);
        QCOMPARE(played.recorder.count("failed"), 1);
        QCOMPARE(played.recorder.count("ended"), 0);
        QVERIFY2(!played.begin, QByteArray::number(qint64(played.begin.value_or(0))));
    }

    // A track placed later on the timeline is silent until its start, whether play begins
    // before it or not, with or without a source range.
    void trackStartsWhereItIsPlaced_data() {
        QTest::addColumn<std::int64_t>("position");
        QTest::addColumn<bool>("ranged");
        QTest::newRow("from 0") << std::int64_t(0) << false;
        QTest::newRow("from 0, ranged") << std::int64_t(0) << true;
        QTest::newRow("from 1 s") << std::int64_t(1000) << false;
        QTest::newRow("from 1 s, ranged") << std::int64_t(1000) << true;
    }

    void trackStartsWhereItIsPlaced() {
        QFETCH(std::int64_t, position);
        QFETCH(bool, ranged);
        const auto range =
            ranged ? std::optional(std::pair<std::int64_t, std::int64_t>(0, 700)) : std::nullopt;
        // The clips' own tones mark where play began.
        const Played played = _play(timeline(
            position, {clipMap(_path("low.mp4"), 0, 2000), clipMap(_path("high.mp4"), 0, 2000)},
            {trackMap(_path("click.wav"), 1.0, false, 2000, range)}));
        QCOMPARE(played.recorder.count("ended"), 1);
        const auto heard = onsetTimes(played, 3000, position);
        QVERIFY2(heard.size() == 1 && std::abs(heard[0] - 2000) <= 15, listed(heard));
    }

    // Mono sound is heard alike on both channels, each checked on its own: a clip's own sound
    // and a track's.
    void monoSoundFillsBothChannels_data() {
        QTest::addColumn<bool>("fromTrack");
        QTest::addColumn<double>("tone");
        QTest::newRow("clip's own sound") << false << 440.0;
        QTest::newRow("track") << true << 1000.0;
    }

    void monoSoundFillsBothChannels() {
        QFETCH(bool, fromTrack);
        QFETCH(double, tone);
        const Json parameters = fromTrack ? timeline(0, {mutedClip(_path("low.mp4"), 0, 1500)},
                                                     {trackMap(_path("bed.wav"), 1.0, false)})
                                          : timeline(0, {clipMap(_path("low.mp4"), 0, 1500)});
        const Played played = _play(parameters);
        QCOMPARE(played.recorder.count("ended"), 1);
        QVERIFY(played.begin.has_value());
        const std::size_t from = *played.begin + 4800;
        const double left = montaro::testing::toneLevel(played.left, from, 24000, tone);
        const double right = montaro::testing::toneLevel(played.right, from, 24000, tone);
        QVERIFY2(left > 0.005 && right > 0.005,
                 QByteArray::number(left) + " / " + QByteArray::number(right));
        const double apart = std::abs(20 * std::log10(left / right));
        QVERIFY2(apart <= 0.5, QByteArray::number(apart));
    }

    // A view made from the parameters last prepared plays the mix begun for them (no second
    // helper) and sounds as a cold start does; other parameters, or a dropped preparation,
    // leave a helper that is ended and reaped.
    void preparedViewAdoptsTheWarmedMix_data() {
        QTest::addColumn<std::int64_t>("position");
        QTest::addColumn<std::int64_t>("prepared");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<int>("helpers");
        QTest::newRow("same, from 0") << std::int64_t(0) << std::int64_t(0) << false << 1;
        QTest::newRow("same, from 0.7 s") << std::int64_t(700) << std::int64_t(700) << false << 1;
        QTest::newRow("other position") << std::int64_t(0) << std::int64_t(700) << false << 2;
        QTest::newRow("dropped") << std::int64_t(0) << std::int64_t(0) << true << 2;
    }

    void preparedViewAdoptsTheWarmedMix() {
        QFETCH(std::int64_t, position);
        QFETCH(std::int64_t, prepared);
        QFETCH(bool, dropped);
        QFETCH(int, helpers);
        // One clip: its pictures change nothing while the sound starts.
        const auto parameters = [&](std::int64_t at) {
            return timeline(at, {clipMap(_path("low.mp4"), 0, 2000)},
                            {trackMap(_path("click.wav"), 1.0, true)});
        };
        const int zombiesBefore = zombieChildren();
        const Played played =
            _play(parameters(position), 300,
                  [&](host::TimelinePlayerHost& host, host::PlayerProbe& probe) {
                      host.prepare(parameters(prepared));
                      // The helper runs before the view is made.
                      QTRY_VERIFY_WITH_TIMEOUT(probe.soundHelperStarts > 0, kDeadlineMs);
                      if (dropped) host.prepare(nullptr);
                  });
        QCOMPARE(played.recorder.count("ended"), 1);
        QCOMPARE(played.helperStarts, helpers);
        QCOMPARE(zombieChildren(), zombiesBefore);
        const auto tone = onsetTimes(played, 440, position, 960);
        QVERIFY2(!tone.empty() && std::abs(tone.front() - position) <= 15, listed(tone));
        std::vector<double> expected;
        for (std::int64_t at = 0; at < 2000; at += 700) {
            if (at >= position) expected.push_back(static_cast<double>(at));
        }
        const auto beats = onsetTimes(played, 3000, position);
        QVERIFY2(beats.size() == expected.size(), listed(beats) + "/ " + listed(expected));
        for (std::size_t k = 0; k < beats.size(); ++k) {
            QVERIFY2(std::abs(beats[k] - expected[k]) <= 15,
                     listed(beats) + "/ " + listed(expected));
        }
    }

    // Nothing on the UI thread waits for a worker that is still opening or probing a source: with
    // every open held, as on a slow disk, a stop, a prepare that replaces an earlier one and a
    // start that does not take the prepared mix over all leave the event loop turning. The held
    // workers end on their own once let go, without starting a helper.
    void nothingWaitsOnTheUiThread_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("stop while opening") << QStringLiteral("stop");
        QTest::newRow("prepare replaced") << QStringLiteral("prepare");
        QTest::newRow("start without the prepared mix") << QStringLiteral("start");
    }

    void nothingWaitsOnTheUiThread() {
        QFETCH(QString, what);
        const auto parameters = [&](std::int64_t at) {
            return timeline(at, {clipMap(_path("low.mp4"), 0, 2000)},
                            {trackMap(_path("bed.wav"), 1.0, false)});
        };
        auto gate = std::make_shared<OpenGate>();
        auto probe = std::make_shared<host::PlayerProbe>();
        probe->beforeOpen = [gate](const QString&) { gate->hold(); };
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"), probe);
        VideoFrameView view;
        std::shared_ptr<PreviewChannel> channel;
        const auto play = [&](std::int64_t at) {
            channel = host.channel(runTask(host.createView(parameters(at), view.videoSink())));
            runTask(channel->invoke(QStringLiteral("start")));
        };
        // A mix and a decoder held in their first open.
        if (what == QLatin1String("stop")) {
            play(0);
        } else {
            host.prepare(parameters(0));
        }
        QTRY_VERIFY_WITH_TIMEOUT(gate->reached() >= 2, kDeadlineMs);
        QCOMPARE(probe->mixesLive.load(), 1);

        TurnMeter meter;
        QTest::qWait(20);
        if (what == QLatin1String("stop")) {
            runTask(channel->invoke(QStringLiteral("stop")));
        } else if (what == QLatin1String("prepare")) {
            host.prepare(parameters(700));
        } else {
            play(700);
        }
        QTest::qWait(100);
        const qint64 longest = meter.longestMs();
        qInfo("longest without a turn: %lld ms", static_cast<long long>(longest));
        QVERIFY2(longest <= 50, QByteArray::number(longest) + " ms without a turn");

        if (channel) runTask(channel->invoke(QStringLiteral("stop")));
        host.prepare(nullptr);
        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(probe->mixesLive == 0 && probe->decodersLive == 0, kDeadlineMs);
        QCOMPARE(probe->soundHelperStarts.load(), 0);
    }

    // Once a user's file has been opened, FFmpeg's libraries in this process keep to the
    // engine's limit on a single allocation, as the engine's helpers do.
    void opensUnderTheAllocationLimit() {
        const std::atomic<bool> stop{false};
        QVERIFY(host::MediaInput::open(host::openSourceFile(_path("bed.wav")), host::kSoundFormats,
                                       stop));
        void* over = av_malloc(host::kLargestAllocation + 1);
        const bool refused = over == nullptr;
        av_free(over);
        QVERIFY(refused);
        void* within = av_malloc(1 << 20);
        QVERIFY(within != nullptr);
        av_free(within);
    }

    // A sound source that is secretly a playlist is refused: the start fails, nothing plays,
    // and the file it names is never opened.
    void refusesPlaylistSources_data() {
        QTest::addColumn<bool>("attached");
        QTest::newRow("audio track") << false;
        QTest::newRow("attached sound") << true;
    }

    void refusesPlaylistSources() {
        QFETCH(bool, attached);
        const QString secret = _path("secret.wav");
        QVERIFY(QFile::exists(secret) || QFile::copy(_path("bed.wav"), secret));
        QFile playlist(_path("playlist.mp4"));
        QVERIFY(playlist.open(QIODevice::WriteOnly | QIODevice::Truncate));
        playlist.write(
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:3.0,\n" +
            QFile::encodeName(secret) + "\n#EXT-X-ENDLIST\n");
        playlist.close();
        // Its access time older than its change: any read of it moves the access time.
        struct stat before {};
        QCOMPARE(::stat(qPrintable(secret), &before), 0);
        const timespec times[2] = {{before.st_mtim.tv_sec - 100000, 0}, {UTIME_OMIT, UTIME_OMIT}};
        QCOMPARE(::utimensat(AT_FDCWD, qPrintable(secret), times, 0), 0);

        Json clip = clipMap(_path("low.mp4"), 0, 2000);
        Json tracks = Json::array();
        if (attached) {
            clip["audioPath"] = playlist.fileName().toStdString();
            clip["audioVolume"] = 1.0;
            clip["audioOffset"] = 0;
        } else {
            tracks.push_back(trackMap(playlist.fileName(), 1.0, false));
        }
        const Played played = _play(timeline(0, {clip}, tracks), 500);
        QCOMPARE(played.recorder.count("failed"), 1);
        QCOMPARE(played.recorder.count("ended"), 0);
        QVERIFY2(!played.begin, QByteArray::number(qint64(played.begin.value_or(0))));
        struct stat after {};
        QCOMPARE(::stat(qPrintable(secret), &after), 0);
        QCOMPARE(qint64(after.st_atim.tv_sec), qint64(times[0].tv_sec));
    }

  private:
    QString _path(const QString& name) const { return _folder.filePath(name); }

    // Plays a timeline into the null sink and records it, until it ends or fails (and then for
    // `after` ms more).
    // `ahead` runs on the host before the view is made.
    Played _play(
        const Json& parameters, int after = 300,
        const std::function<void(host::TimelinePlayerHost&, host::PlayerProbe&)>& ahead = {}) {
        Played played;
        auto probe = std::make_shared<host::PlayerProbe>();
        host::TimelinePlayerHost host(nullptr, QStringLiteral("/usr/bin"), probe);
        if (ahead) ahead(host, *probe);
        VideoFrameView view;
        auto creating = host.createView(parameters, view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        played.recorder.listen(*channel);
        montaro::testing::SinkRecording recording;
        if (!recording.start()) return played;
        runTask(channel->invoke(QStringLiteral("start")));
        recordUntilOver(played.recorder, recording, after);
        runTask(channel->invoke(QStringLiteral("stop")));
        played.helperStarts = probe->soundHelperStarts;
        played.sound = recording.stop();
        played.left = std::move(recording.left);
        played.right = std::move(recording.right);
        played.begin = montaro::testing::firstSound(played.sound);
        return played;
    }

    QTemporaryDir _folder;
};

int main(int argc, char** argv) {
    return montaro::testing::runSoundTests<TimelinePlayerTests>(argc, argv);
}

#include "timeline_player_tests.moc"
