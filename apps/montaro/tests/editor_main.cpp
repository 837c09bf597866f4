#include <QApplication>
#include <QTemporaryDir>

int runEditorTests(int argc, char** argv);
int runRootTests(int argc, char** argv);

int main(int argc, char** argv) {
    // Nothing of the host may reach the user's own folders.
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
    failures += runEditorTests(argc, argv);
    failures += runRootTests(argc, argv);
    return failures == 0 ? 0 : 1;
}
