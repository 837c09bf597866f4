#pragma once
// The start of an App test program whose host may write settings and folders: a home of its
// own, never the user's, and the App's names, so the host's paths are the ones the app uses.

#include <QApplication>
#include <QTemporaryDir>
#include <functional>

namespace montaro::testing {

inline int runInPrivateHome(int argc, char** argv, const std::function<int()>& run) {
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toUtf8());
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        qunsetenv(variable);
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));
    return run();
}

}  // namespace montaro::testing
