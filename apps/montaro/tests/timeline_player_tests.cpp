#include <QApplication>
#include <QFile>
#include <QMediaPlayer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "fakes.h"
#include "host/timeline_player.h"
#include "presentation/preview/video_frame_view.h"

using namespace montaro;
using montaro::testing::Json;
using montaro::testing::runTask;

namespace {

// The FFmpeg backend is slow to open media under the sanitizers: a generous deadline for
// anything that needs decoding, while a "failed" ends the wait at once.
constexpr int kDeadlineMs = 60000;

struct HostCall {
    QString method;
    Json argument;
};

// Records what the host sends on one view's channel.
struct Recorder {
    std::vector<HostCall> calls;

    void listen(PreviewChannel& channel) {
        channel.setHandler([this](QString method, Json argument) {
            calls.push_back({std::move(method), std::move(argument)});
        });
    }
    int count(const char* method) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const HostCall& c) {
            return c.method == QLatin1String(method);
        }));
    }
    std::vector<std::int64_t> positions() const {
        std::vector<std::int64_t> values;
        for (const HostCall& call : calls) {
            if (call.method == QLatin1String("position"))
                values.push_back(call.argument.get<std::int64_t>());
        }
        return values;
    }
    // Waits until `done` holds or the host reports a failure.
    bool waitFor(const std::function<bool()>& done, int deadlineMs = kDeadlineMs) const {
        QElapsedTimer clock;
        clock.start();
        while (!done() && count("failed") == 0 && clock.elapsed() < deadlineMs) QTest::qWait(10);
        return done();
    }
};

Json clipMap(const QString& path, std::int64_t in, std::int64_t out) {
    return {{"path", path.toStdString()},
            {"in", in},
            {"out", out},
            {"muted", false},
            {"transition", "cut"}};
}

Json timeline(std::int64_t position, Json clips) {
    return {{"position", position},
            {"aspect", "landscape"},
            {"clips", std::move(clips)},
            {"audioTracks", Json::array()}};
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
    }

    // Two clips in a row: positions advance in timeline time, both clips reach the sink within
    // their in and out points, and "ended" comes once at the end.
    void playsClipsInOrder() {
        host::TimelinePlayerHost host;
        VideoFrameView view;
        auto creating = host.createView(
            timeline(0, {clipMap(_path("one.mp4"), 0, 1000), clipMap(_path("two.mp4"), 200, 1000)}),
            view.videoSink());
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
        const auto& frames = view.frameArrivals();
        QVERIFY(!frames.empty());
        QVERIFY(std::none_of(frames.begin(), frames.end(),
                             [](const auto& f) { return f.startTimeUs < 0; }));
        const auto boundary = std::adjacent_find(
            frames.begin(), frames.end(),
            [](const auto& a, const auto& b) { return b.startTimeUs < a.startTimeUs; });
        QVERIFY(boundary != frames.end());
        QVERIFY(frames.front().startTimeUs < 100000);
        QVERIFY(boundary->startTimeUs >= 900000 && boundary->startTimeUs < 1000000);
        const auto first = std::next(boundary);
        QVERIFY2(first->startTimeUs >= 200000 && first->startTimeUs < 300000,
                 QByteArray::number(qint64(first->startTimeUs)).constData());
        QVERIFY(std::is_sorted(first, frames.end(), [](const auto& a, const auto& b) {
            return a.startTimeUs < b.startTimeUs;
        }));
        QVERIFY(frames.back().startTimeUs < 1000000);
        // The view paints the last frame (the test pattern), fitted into its rectangle.
        view.resize(400, 200);
        const QImage shot = view.grab().toImage();
        QCOMPARE(shot.pixelColor(10, 100).rgb(), QColor(Qt::black).rgb());  // a side bar
        int lit = 0;
        for (int x = 70; x < 330; x += 8) {
            if (shot.pixelColor(x, 100).lightness() > 40) ++lit;
        }
        QVERIFY(lit > 10);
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
        host::TimelinePlayerHost host;
        VideoFrameView view;
        auto creating = host.createView(timeline(1500, {clipMap(_path("one.mp4"), 0, 1000),
                                                        clipMap(_path("two.mp4"), 200, 1000)}),
                                        view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));

        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        const auto positions = recorder.positions();
        QVERIFY(std::all_of(positions.begin(), positions.end(),
                            [](std::int64_t p) { return p >= 1500 && p <= 1800; }));
        const auto& frames = view.frameArrivals();
        QVERIFY(!frames.empty());
        QVERIFY2(frames.front().startTimeUs >= 650000 && frames.front().startTimeUs < 800000,
                 QByteArray::number(qint64(frames.front().startTimeUs)).constData());
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    void pausesAndResumes() {
        host::TimelinePlayerHost host;
        VideoFrameView view;
        auto creating =
            host.createView(timeline(0, {clipMap(_path("one.mp4"), 0, 1000)}), view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(recorder.waitFor([&] { return !recorder.positions().empty(); }));

        runTask(channel->invoke(QStringLiteral("pause")));
        const auto players = host.findChildren<QMediaPlayer*>();
        QVERIFY(!players.isEmpty());
        QVERIFY(std::none_of(players.begin(), players.end(), [](QMediaPlayer* player) {
            return player->playbackState() == QMediaPlayer::PlayingState;
        }));
        if (recorder.count("ended") > 0) QSKIP("the clip ended before the pause (slow machine)");

        runTask(channel->invoke(QStringLiteral("resume")));
        QVERIFY(recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.positions().back(), std::int64_t(1000));
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    void failsOnUnreadableSource_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("playsFirst");
        QTest::newRow("missing file") << QStringList{"missing.mp4"} << false;
        QTest::newRow("not a video") << QStringList{"garbage.mp4"} << false;
        QTest::newRow("second clip unreadable") << QStringList{"one.mp4", "garbage.mp4"} << true;
    }

    void failsOnUnreadableSource() {
        QFETCH(QStringList, files);
        QFETCH(bool, playsFirst);
        Json clips = Json::array();
        for (const QString& file : files) clips.push_back(clipMap(_path(file), 0, 1000));
        host::TimelinePlayerHost host;
        VideoFrameView view;
        auto creating = host.createView(timeline(0, clips), view.videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));

        QVERIFY(!recorder.waitFor([&] { return recorder.count("ended") > 0; }));
        QCOMPARE(recorder.count("failed"), 1);
        QCOMPARE(recorder.calls.back().method, QStringLiteral("failed"));
        // A clip that cannot be read is reported when playback reaches it.
        QCOMPARE(!view.frameArrivals().empty(), playsFirst);
        runTask(channel->invoke(QStringLiteral("stop")));
    }

    void rejectsParametersWithoutClips() {
        host::TimelinePlayerHost host;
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
        host::TimelinePlayerHost host;
        auto view = std::make_unique<VideoFrameView>();
        auto creating = host.createView(
            timeline(0, {clipMap(_path("one.mp4"), 0, 1000), clipMap(_path("two.mp4"), 0, 1000)}),
            view->videoSink());
        auto channel = host.channel(runTask(std::move(creating)));
        Recorder recorder;
        recorder.listen(*channel);
        runTask(channel->invoke(QStringLiteral("start")));
        QVERIFY(recorder.waitFor([&] { return !recorder.positions().empty(); }));
        QCOMPARE(host.findChildren<QMediaPlayer*>().size(), 2);  // the current and the next clip

        if (dropSink) {
            view.reset();
        } else {
            runTask(channel->invoke(QStringLiteral("stop")));
        }
        QCOMPARE(host.viewCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(host.findChildren<QMediaPlayer*>().isEmpty(), 5000);
        QVERIFY_THROWS_EXCEPTION(ChannelPlatformFailure,
                                 runTask(channel->invoke(QStringLiteral("resume"))));
        runTask(channel->invoke(QStringLiteral("stop")));
    }

  private:
    QString _path(const QString& name) const { return _folder.filePath(name); }

    QTemporaryDir _folder;
};

// Qt's FFmpeg plugin leaves a few small option dictionaries of libavutil behind when it opens
// media; nothing of ours allocates there.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libavutil.so\n";
}

int main(int argc, char** argv) {
    // Debian's GStreamer cannot decode the MP4s; the FFmpeg backend must be chosen up front.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication application(argc, argv);
    TimelinePlayerTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "timeline_player_tests.moc"
