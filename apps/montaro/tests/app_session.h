#pragma once
// One run of the real `montaro` program of the built bundle on a private X server (Xvfb),
// with its own home and XDG folders, seeded by montaro_seed. Everything it starts is killed
// and its folders removed when it goes away.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <optional>

#include "build_paths.h"

namespace montaro::testing {

class AppSession {
  public:
    static constexpr int kScreenWidth = 1280;
    static constexpr int kScreenHeight = 800;

    AppSession() = default;
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    ~AppSession() {
        stop(_app);
        stop(_server);
    }

    bool valid() const { return _root.isValid(); }
    QString path(const QString& relative) const { return _root.filePath(relative); }

    // The journal and the settings file where the App's host keeps them for this home.
    QString journalPath() const {
        return path(QStringLiteral("data/Larnik/Montaro/Workspace/workspace.jsonl"));
    }
    QString settingsPath() const {
        return path(QStringLiteral("config/Larnik/Montaro/settings.conf"));
    }

    // Runs montaro_seed with these options; the printed journal path, or none on failure
    // (`error` then says why).
    std::optional<QString> seed(const QStringList& options, QString* error) {
        QProcess seeder;
        seeder.setStandardInputFile(QProcess::nullDevice());
        seeder.start(buildPath("MONTARO_SEED_PROGRAM"),
                     QStringList{QStringLiteral("--root"), _root.path(),
                                 QStringLiteral("--engine"),
                                 buildPath("MONTARO_FFI_TESTING_LIBRARY")}
                         << options);
        if (!seeder.waitForFinished(120000) || seeder.exitStatus() != QProcess::NormalExit ||
            seeder.exitCode() != 0) {
            *error = QString::fromLocal8Bit(seeder.readAllStandardError());
            return std::nullopt;
        }
        return QString::fromLocal8Bit(seeder.readAllStandardOutput()).trimmed();
    }

    // Starts Xvfb on a display number of its own choosing and answers whether it is up.
    bool startServer() {
        _server.setStandardInputFile(QProcess::nullDevice());
        _server.setStandardErrorFile(path(QStringLiteral("xvfb.log")));
        _server.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"),
                       QStringLiteral("%1x%2x24").arg(kScreenWidth).arg(kScreenHeight),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-br"),
                       QStringLiteral("-noreset")});
        if (!_server.waitForStarted(10000)) return false;
        QElapsedTimer clock;
        clock.start();
        QByteArray output;
        while (!output.contains('\n') && clock.elapsed() < 20000 &&
               _server.state() == QProcess::Running) {
            _server.waitForReadyRead(200);
            output += _server.readAllStandardOutput();
        }
        bool ok = false;
        const int number = output.trimmed().toInt(&ok);
        if (!ok) return false;
        _display = QStringLiteral(":%1").arg(number);
        return true;
    }

    // The X display of the server, once it is up (":N").
    QString display() const { return _display; }

    // Starts <bundle>/bin/montaro on the server with the seeded home and these arguments.
    bool startApp(const QStringList& arguments = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY",
                                 "QT_QPA_PLATFORMTHEME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
            environment.remove(QLatin1String(name));
        }
        environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("DISPLAY"), _display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The X11 and font libraries keep memory until exit; only real faults should fail.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           QStringLiteral("detect_leaks=0:abort_on_error=1"));
        _app.setProcessEnvironment(environment);
        _app.setStandardInputFile(QProcess::nullDevice());
        _app.setStandardOutputFile(path(QStringLiteral("montaro.out")));
        _app.setStandardErrorFile(path(QStringLiteral("montaro.err")));
        _app.start(buildPath("MONTARO_BUNDLE_FOLDER") + QStringLiteral("/bin/montaro"), arguments);
        return _app.waitForStarted(10000);
    }

    bool appRunning() const { return _app.state() == QProcess::Running; }

    QString appErrors() const {
        QFile file(path(QStringLiteral("montaro.err")));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromLocal8Bit(file.readAll().right(8000));
    }

    // The whole screen now, or a null image when it could not be taken.
    QImage screenshot() {
        const QString shot = path(QStringLiteral("shot.png"));
        QFile::remove(shot);
        QProcess grab;
        grab.setStandardInputFile(QProcess::nullDevice());
        grab.setProcessChannelMode(QProcess::MergedChannels);
        grab.start(QStringLiteral("/usr/bin/ffmpeg"),
                   {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                    QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"),
                    QStringLiteral("0"), QStringLiteral("-video_size"),
                    QStringLiteral("%1x%2").arg(kScreenWidth).arg(kScreenHeight),
                    QStringLiteral("-i"), _display, QStringLiteral("-frames:v"),
                    QStringLiteral("1"), QStringLiteral("-y"), shot});
        if (!grab.waitForFinished(20000) || grab.exitCode() != 0) return {};
        return QImage(shot).convertToFormat(QImage::Format_RGB32);
    }

    // Polls screenshots until `accept` holds for one; false (with `why` filled) when the App
    // exits first or the deadline passes.
    bool waitForScreen(const std::function<bool(const QImage&)>& accept, int deadlineMs,
                       QString* why) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < deadlineMs) {
            if (!appRunning()) {
                *why = QStringLiteral("montaro exited early (code %1):\n%2")
                           .arg(_app.exitCode())
                           .arg(appErrors());
                return false;
            }
            const QImage shot = screenshot();
            if (!shot.isNull() && accept(shot)) return true;
            QTest::qWait(300);
        }
        *why = QStringLiteral("nothing expected on screen within %1 ms; montaro said:\n%2")
                   .arg(deadlineMs)
                   .arg(appErrors());
        return false;
    }

    // Waits until three screenshots in a row are the same: the App has settled.
    bool waitForStillScreen(int deadlineMs, QString* why) {
        QImage previous;
        int same = 0;
        return waitForScreen(
            [&](const QImage& shot) {
                same = shot == previous ? same + 1 : 0;
                previous = shot;
                return same >= 2;
            },
            deadlineMs, why);
    }

    void stopApp() { stop(_app); }

    // Kills the App with SIGKILL at once; whether it died of it.
    bool killApp() {
        if (_app.state() == QProcess::NotRunning) return false;
        _app.kill();
        return _app.waitForFinished(10000) && _app.exitStatus() == QProcess::CrashExit;
    }

    // How many pixels of the image are within `tolerance` of `colour` in every channel.
    static int countNear(const QImage& image, QRgb colour, int tolerance) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = line[x];
                if (std::abs(qRed(pixel) - qRed(colour)) <= tolerance &&
                    std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
                    std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance) {
                    ++count;
                }
            }
        }
        return count;
    }

  private:
    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(10000);
    }

    QTemporaryDir _root;
    QProcess _server;
    QProcess _app;
    QString _display;
};

}  // namespace montaro::testing
