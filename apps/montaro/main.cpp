/*
 * Builds the objects the app runs on, shows the window and enters the event loop. One channel
 * serves both the engine and the window's services, and one engine object is handed over twice, as
 * the video engine and as the project journal. The window is a local declared last among them, so
 * it is destroyed before they and the application are.
 */
#include <QApplication>
#include <QLocale>
#include <QTimer>
#include <memory>

#include "host/host_workspace_channel.h"
#include "host/portal_appearance.h"
#include "host/timeline_player.h"
#include "infrastructure/engine_facade.h"
#include "infrastructure/native_media_files.h"
#include "infrastructure/workspace_access.h"
#include "montaro_window.h"
#include "presentation/dialogs/editor_tutorial.h"

namespace {

constexpr int kPortalPatienceMs = 500;

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Larnik"));
    QApplication::setOrganizationDomain(QStringLiteral("larnik.vn"));
    QApplication::setApplicationName(QStringLiteral("Montaro"));
    QApplication::setApplicationDisplayName(QStringLiteral("Montaro"));

    auto channel = std::make_shared<montaro::host::HostWorkspaceChannel>();
    auto engine = std::make_shared<montaro::NativeVideoEngine>(montaro::WorkspaceAccess(channel));

    montaro::MontaroWindow* window = nullptr;
    montaro::MontaroServices services;
    services.channel = channel;
    services.engine = montaro::TimelineWorkflow::engineOf(engine);
    services.journal = engine;
    // Captures the variable, not its value: the pointer is still null here and is set once the
    // window is built, so a panel opened later gets the window as its parent.
    services.panels = std::make_shared<montaro::QtFilePanels>([&window] {
        return static_cast<QWidget*>(window);
    });
    services.preferredLanguages = QLocale::system().uiLanguages();
    services.previewHost = std::make_shared<montaro::host::TimelinePlayerHost>();
    services.openTutorial = [](QWidget* over) { return montaro::openEditorTutorial(over); };
    auto appearance = std::make_shared<montaro::host::PortalAppearance>();
    services.desktopAppearance = appearance;

    montaro::MontaroWindow main(std::move(services));
    window = &main;
    main.resize(1280, 800);
    // Shown once the desktop told its colour scheme, so that a dark desktop never sees a light
    // first frame; a portal slow to answer is not waited for.
    const auto show = [&main] {
        // The signal and the timer can both end up here; the test keeps the later call from
        // showing a window that is already up.
        if (!main.isVisible()) main.show();
    };
    if (appearance->hasAnswered()) {
        show();
    } else {
        QObject::connect(appearance.get(), &montaro::DesktopAppearance::answered, &main, show);
        QTimer::singleShot(kPortalPatienceMs, &main, show);
    }
    return QApplication::exec();
}
