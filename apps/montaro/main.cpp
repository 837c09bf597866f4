#include <QApplication>
#include <QLocale>
#include <QMainWindow>
#include <QVBoxLayout>

#include "presentation/editor_strings.h"

int main(int argc, char** argv) {
    // Debian's GStreamer lacks the MP4 decoders; Qt's FFmpeg backend has them.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setOrganizationDomain(QStringLiteral("larnik.vn"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));

    QMainWindow window;
    window.setObjectName(QStringLiteral("montaro-main-window"));
    window.setWindowTitle(QStringLiteral("Montaro"));
    window.resize(1280, 800);

    // The platform's first preferred language decides until a stored one is restored.
    const QStringList preferred = QLocale::system().uiLanguages();
    const bool vietnamese =
        !preferred.isEmpty() && montaro::canonicalLanguageCode(preferred.first()) == "vi";
    montaro::EditorStrings::provide(&window,
                                    vietnamese ? QStringLiteral("vi") : QStringLiteral("en"));

    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(new montaro::EditorText(QStringLiteral("Timeline"), central, std::nullopt,
                                              Qt::AlignCenter));
    window.setCentralWidget(central);
    window.show();
    return QApplication::exec();
}
