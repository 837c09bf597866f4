#include <QApplication>
#include <QTemporaryDir>

int runWorkspaceAccessTests(int argc, char** argv);
int runHostChannelTests(int argc, char** argv);

int main(int argc, char** argv) {
    // Every folder and setting of the host goes into a home of its own, never the user's.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    qputenv("HOME", home.path().toUtf8());
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        qunsetenv(variable);
    }
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));
    int failures = 0;
    failures += runWorkspaceAccessTests(argc, argv);
    failures += runHostChannelTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
