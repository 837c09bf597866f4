#pragma once

// What the preview host's tests share: a recorder of a view's channel, the creation parameters'
// maps and media made with the helper ffmpeg.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "fakes.h"
#include "infrastructure/preview_host.h"
#include "sound_fixture.h"

namespace montaro::testing {

// A generous deadline for anything that needs decoding under the sanitizers, while a "failed"
// ends the wait at once.
constexpr int kDeadlineMs = 60000;

struct HostCall {
    QString method;
    Json argument;
    std::chrono::steady_clock::time_point at;  // when the UI thread received it
};

// Records what the host sends on one view's channel.
struct Recorder {
    std::vector<HostCall> calls;

    void listen(PreviewChannel& channel) {
        channel.setHandler([this](QString method, Json argument) {
            calls.push_back(
                {std::move(method), std::move(argument), std::chrono::steady_clock::now()});
        });
    }
    int count(const char* method) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const HostCall& c) {
            return c.method == QLatin1String(method);
        }));
    }
    // Where the clock stood (timeline ms) at `when`, judged from the reports around it.
    std::int64_t clockAt(std::chrono::steady_clock::time_point when) const {
        std::int64_t clock = 0;
        for (const HostCall& call : calls) {
            if (call.method != QLatin1String("position")) continue;
            const auto value = call.argument.get<std::int64_t>();
            if (call.at > when) return std::max(clock, value);
            const auto since =
                std::chrono::duration_cast<std::chrono::milliseconds>(when - call.at).count();
            clock = std::max(clock, value + since);
        }
        return clock;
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

// Records the sink while a view plays, until it ends or fails, and then for `after` ms more.
inline void recordUntilOver(const Recorder& recorder, SinkRecording& recording, int after) {
    const auto over = [&] { return recorder.count("ended") + recorder.count("failed") > 0; };
    QElapsedTimer clock;
    clock.start();
    while (!over() && clock.elapsed() < kDeadlineMs) {
        QTest::qWait(10);
        recording.drain();
    }
    clock.restart();
    while (clock.elapsed() < after) {
        QTest::qWait(10);
        recording.drain();
    }
}

// Every frame handed to a video sink, in order: its presentation time in microseconds (-1 for
// an empty frame) and when it came.
struct FrameArrival {
    std::int64_t startTimeUs;
    std::chrono::steady_clock::time_point arrived;
};

class SinkFrames {
  public:
    explicit SinkFrames(QVideoSink* sink) {
        QObject::connect(
            sink, &QVideoSink::videoFrameChanged, &_context, [this](const QVideoFrame& frame) {
                frames.push_back(
                    {frame.isValid() ? frame.startTime() : -1, std::chrono::steady_clock::now()});
            });
    }
    std::vector<FrameArrival> frames;

  private:
    QObject _context;  // ends the connection with this recorder
};

inline Json clipMap(const QString& path, std::int64_t in, std::int64_t out) {
    return {{"path", path.toStdString()},
            {"in", in},
            {"out", out},
            {"muted", false},
            {"transition", "cut"}};
}

inline Json timeline(std::int64_t position, Json clips, Json tracks = Json::array()) {
    return {{"position", position},
            {"aspect", "landscape"},
            {"clips", std::move(clips)},
            {"audioTracks", std::move(tracks)}};
}

inline Json mutedClip(const QString& path, std::int64_t in, std::int64_t out) {
    Json clip = clipMap(path, in, out);
    clip["muted"] = true;
    return clip;
}

inline Json trackMap(const QString& path, double volume, bool loop, std::int64_t start = 0,
                     std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt) {
    Json track{{"path", path.toStdString()},
               {"volume", volume},
               {"loop", loop},
               {"start", start},
               {"sourceStart", range ? range->first : 0}};
    if (range) track["sourceDuration"] = range->second;
    return track;
}

// Makes a file with the helper from lavfi sources; false when ffmpeg fails.
inline bool render(const QStringList& arguments, const QString& target) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
                 QStringList{"-nostdin", "-v", "error", "-y"} + arguments + QStringList{target});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

// A clip of `seconds` with the test pattern and a steady tone.
inline bool renderClip(const QString& target, int tone, int seconds) {
    const QString length = QString::number(seconds);
    return render(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=" + length, "-f", "lavfi",
         "-i", QStringLiteral("sine=frequency=%1:duration=%2").arg(tone).arg(length), "-c:v",
         "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
        target);
}

}  // namespace montaro::testing
