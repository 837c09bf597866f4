#pragma once
// A home of its own for a test program that runs the main window in its process on the real
// engine: HOME and the XDG folders inside a temporary folder (so the journal, drafts and
// settings start empty and touch nothing of the user's), a media folder with a helper folder
// that links the system's ffmpeg and ffprobe, and the engine installed.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "engine_fixture.h"
#include "host/host_workspace_channel.h"
#include "infrastructure/engine_facade.h"
#include "montaro_window.h"
#include "tests/fake_preview_host.h"
#include "tests/fakes.h"

namespace montaro::testing {

class PrivateHome {
  public:
    // Moves HOME and the XDG folders here, makes the helper folder and installs the engine;
    // false (with a warning that says why) when a step failed.
    bool setUp() {
        if (!_home.isValid() || !_media.isValid()) {
            qWarning("no temporary folder");
            return false;
        }
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const QString folder = _home.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            qputenv(name, QFile::encodeName(folder));
        }
        qputenv("HOME", QFile::encodeName(_home.path()));
        QDir().mkpath(helpers());
        for (const QString& tool : {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")}) {
            if (!QFile::link(QStandardPaths::findExecutable(tool), helpers() + '/' + tool)) {
                qWarning("could not link %s into the helper folder", qPrintable(tool));
                return false;
            }
        }
        installEngine();
        return true;
    }

    QString helpers() const { return _media.filePath(QStringLiteral("Helpers")); }

    // A file in the media folder.
    QString media(const QString& name) const { return _media.filePath(name); }

    // Forgets the journal and drafts, so that the next start finds no project.
    void forgetProjects() const {
        QDir(_home.filePath(QStringLiteral("XDG_DATA_HOME"))).removeRecursively();
    }

    // Runs the system's ffmpeg quietly with `arguments` (it overwrites its output).
    static bool makeMedia(const QStringList& arguments) {
        QProcess ffmpeg;
        ffmpeg.setStandardInputFile(QProcess::nullDevice());
        ffmpeg.start(
            QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
            QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} +
                arguments);
        return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
    }

    // The main window as the app shell builds it, on the real engine with this home's helpers,
    // shown at 1280 x 800 in `language`; `panels` answers the file pickers.
    std::unique_ptr<MontaroWindow> startWindow(std::shared_ptr<FakePanels> panels,
                                               const QString& language) const {
        host::HostOptions options;
        options.helpersFolder = helpers();
        options.desktop = std::make_shared<FakeDesktop>();
        auto channel = std::make_shared<host::HostWorkspaceChannel>(options);
        auto engine = std::make_shared<NativeVideoEngine>(WorkspaceAccess(channel), enginePath());
        MontaroServices services;
        services.channel = channel;
        services.engine = TimelineWorkflow::engineOf(engine);
        services.journal = engine;
        services.panels = std::move(panels);
        services.previewHost = std::make_shared<FakePreviewHost>();
        services.preferredLanguages = {language};
        services.splashMinimumMs = 0;
        auto window = std::make_unique<MontaroWindow>(std::move(services));
        window->resize(1280, 800);
        window->show();
        return window;
    }

    // Points the loaded engine at the helper folder; false when no engine is loaded.
    bool pointEngineAtHelpers() const {
        auto set = engineHook<void (*)(const char*)>("montaro_ffi_test_set_helper_folder");
        if (set == nullptr) return false;
        set(QFile::encodeName(helpers()).constData());
        return true;
    }

  private:
    QTemporaryDir _home;
    QTemporaryDir _media;
};

}  // namespace montaro::testing
