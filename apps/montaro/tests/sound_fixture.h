#pragma once

// A real audio device for playback tests and benchmarks: a private PulseAudio daemon with a
// null sink, and recordings of what was played into it.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

namespace montaro::testing {

constexpr int kSoundRate = 48000;

// Started before the application object, so that Qt's audio backend finds the daemon; ended by
// its process id when dropped.
class PulseDaemon {
  public:
    PulseDaemon() {
        if (!_dir.isValid()) return;
        const QString dir = _dir.path();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) {
            env.insert(QString::fromLatin1(name), dir);
        }
        env.remove(QStringLiteral("PULSE_SERVER"));
        const QStringList arguments{
            QStringLiteral("/usr/bin/pulseaudio"),
            QStringLiteral("-n"),
            QStringLiteral("--daemonize=no"),
            QStringLiteral("--system=false"),
            QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--use-pid-file=false"),
            QStringLiteral("-L"),
            QStringLiteral("module-null-sink sink_name=testsink rate=48000 channels=2"),
            QStringLiteral("-L"),
            QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + dir +
                QStringLiteral("/native")};
        _pid = spawn(arguments, env.toStringList(), dir + QStringLiteral("/daemon.log"));
        if (_pid <= 0) return;
        _server = QStringLiteral("unix:") + dir + QStringLiteral("/native");
        qputenv("PULSE_SERVER", _server.toLocal8Bit());
        // Ready once it answers and has its sink as the default.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            if (pactl({QStringLiteral("set-default-sink"), QStringLiteral("testsink")})) {
                _ready = true;
                break;
            }
            QThread::msleep(50);
        }
    }
    ~PulseDaemon() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        QElapsedTimer clock;
        clock.start();
        while (::waitpid(_pid, nullptr, WNOHANG) == 0 && clock.elapsed() < 5000) {
            QThread::msleep(20);
        }
        if (::waitpid(_pid, nullptr, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool ready() const { return _ready; }
    QString log() const {
        QFile file(_dir.filePath(QStringLiteral("daemon.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

  private:
    // Forked by hand so that the daemon gets a parent-death signal: a test that crashes does
    // not leave it behind.
    static pid_t spawn(const QStringList& arguments, const QStringList& environment,
                       const QString& log) {
        std::vector<QByteArray> argumentBytes;
        std::vector<QByteArray> environmentBytes;
        for (const QString& a : arguments) argumentBytes.push_back(a.toLocal8Bit());
        for (const QString& e : environment) environmentBytes.push_back(e.toLocal8Bit());
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (QByteArray& a : argumentBytes) argv.push_back(a.data());
        for (QByteArray& e : environmentBytes) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const QByteArray logPath = log.toLocal8Bit();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        const int out = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    bool pactl(const QStringList& arguments) const {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/pactl"), arguments);
        return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QTemporaryDir _dir;
    pid_t _pid = 0;
    QString _server;
    bool _ready = false;
};

// Starts `parec` on the null sink's monitor: raw 48 kHz stereo s16 on its output, read in
// 10 ms blocks.
inline void startMonitorRecorder(QProcess& process) {
    process.setProgram(QStringLiteral("/usr/bin/parec"));
    process.setArguments({QStringLiteral("-d"), QStringLiteral("testsink.monitor"),
                          QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                          QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                          QStringLiteral("--latency-msec=10")});
    process.start();
}

// The main of a test program that plays sound: a private daemon whose null sink is played into
// and recorded.
template <typename Tests>
int runSoundTests(int argc, char** argv) {
    PulseDaemon pulse;
    if (!pulse.ready()) {
        qCritical("the test audio daemon did not start: %s", qPrintable(pulse.log()));
        return 1;
    }
    QApplication application(argc, argv);
    Tests tests;
    return QTest::qExec(&tests, argc, argv);
}

// Records the null sink's monitor at 48 kHz: both channels, each on its own, and their average.
class SinkRecording {
  public:
    bool start() {
        startMonitorRecorder(_process);
        if (!_process.waitForStarted(5000)) return false;
        // Recording once the first (silent) bytes come.
        QElapsedTimer clock;
        clock.start();
        while (_process.bytesAvailable() == 0 && clock.elapsed() < 10000) {
            _process.waitForReadyRead(20);
        }
        _bytes = _process.readAllStandardOutput();
        startedAt = std::chrono::steady_clock::now();
        startedFrames = static_cast<std::size_t>(_bytes.size()) / 4;
        return !_bytes.isEmpty();
    }
    // When the recording's sample `startedFrames` came in (give or take the monitor's latency).
    std::chrono::steady_clock::time_point startedAt;
    std::size_t startedFrames = 0;
    // Reads what came so far (the pipe must not fill while playing). Kept in pieces: growing
    // one buffer of megabytes copies it, a stall of the event loop that measurements would
    // count against the player.
    void drain() {
        QByteArray piece = _process.readAllStandardOutput();
        if (!piece.isEmpty()) _pieces.push_back(std::move(piece));
    }
    // Ends the recording; answers the two channels averaged and keeps each in `left` and
    // `right`.
    std::vector<float> stop() {
        drain();
        _process.terminate();
        _process.waitForFinished(5000);
        drain();
        for (const QByteArray& piece : _pieces) _bytes += piece;
        _pieces.clear();
        std::vector<float> samples;
        const auto* data = reinterpret_cast<const std::int16_t*>(_bytes.constData());
        const std::size_t frames = static_cast<std::size_t>(_bytes.size()) / 4;
        samples.reserve(frames);
        left.clear();
        right.clear();
        left.reserve(frames);
        right.reserve(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            samples.push_back((data[2 * i] + data[2 * i + 1]) / 65536.0f);
            left.push_back(data[2 * i] / 32768.0f);
            right.push_back(data[2 * i + 1] / 32768.0f);
        }
        return samples;
    }
    std::vector<float> left;
    std::vector<float> right;

  private:
    QProcess _process;
    QByteArray _bytes;
    std::vector<QByteArray> _pieces;
};

// The strength of one frequency in a window of samples (Goertzel), as an amplitude.
inline double toneLevel(const std::vector<float>& s, std::size_t from, std::size_t length,
                        double frequency) {
    if (from + length > s.size()) return 0;
    const double w = 2 * M_PI * frequency / kSoundRate;
    const double c = 2 * std::cos(w);
    double a = 0;
    double b = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double next = s[from + i] + c * a - b;
        b = a;
        a = next;
    }
    const double power = a * a + b * b - c * a * b;
    return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(length);
}

inline double rms(const std::vector<float>& s, std::size_t from, std::size_t length) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(s.size(), from + length); ++i, ++n) sum += s[i] * s[i];
    return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

// The first sample where the recording becomes audible.
inline std::optional<std::size_t> firstSound(const std::vector<float>& s, float threshold = 0.01f) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > threshold) return i;
    }
    return std::nullopt;
}

// Where a tone of `frequency` begins (sample index), each onset after at least `gap` samples
// without it. Windows of `window` samples (5 ms: short bursts; longer ones tell close tones
// apart), stepped by 1 ms; an onset is placed at the window's middle.
inline std::vector<std::size_t> toneOnsets(const std::vector<float>& s, double frequency,
                                           double threshold, std::size_t gap = 4800,
                                           std::size_t window = 240) {
    constexpr std::size_t step = 48;
    std::vector<std::size_t> onsets;
    std::optional<std::size_t> lastOn;
    for (std::size_t at = 0; at + window <= s.size(); at += step) {
        if (toneLevel(s, at, window, frequency) < threshold) continue;
        if (!lastOn || at - *lastOn > gap) onsets.push_back(at + window / 2);
        lastOn = at;
    }
    return onsets;
}

}  // namespace montaro::testing
