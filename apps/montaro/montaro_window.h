#pragma once
// The app's root: appearance and language restored from the host and kept in step with the
// user's choices, the one autosave, the editor with the services it needs, the first-launch
// tutorial and the exit request.

#include <QFuture>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "application/timeline_autosave.h"
#include "application/timeline_workflow.h"
#include "infrastructure/desktop_appearance.h"
#include "infrastructure/native_media_files.h"
#include "infrastructure/preview_host.h"
#include "infrastructure/workspace_channel.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

class TimelineEditor;
class ToolkitStrings;

struct MontaroServices {
    std::shared_ptr<WorkspaceChannel> channel;
    TimelineWorkflow::Engine engine;
    std::shared_ptr<ProjectJournal> journal;
    std::shared_ptr<FilePanels> panels;
    std::shared_ptr<PreviewHost> previewHost;
    // The platform's preferred languages, first the most preferred.
    QStringList preferredLanguages;
    int splashMinimumMs = 450;
    // Runs the guided tour over the window; completes when it closes.
    std::function<QCoro::Task<void>(QWidget* window)> openTutorial;
    // Timers of the autosave; Qt's unless given.
    AutosaveTimerStart autosaveTimer;
    // The desktop's light or dark preference, which "system" follows while the app runs; without
    // it "system" keeps the platform's palette.
    std::shared_ptr<DesktopAppearance> desktopAppearance;
};

class MontaroWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MontaroWindow(MontaroServices services, QWidget* parent = nullptr);
    ~MontaroWindow() override;

    TimelineEditor* editor() const { return _editor; }
    ThemeMode themeMode() const { return _themeMode; }
    // The language in use: the chosen or restored one, else the platform's preference.
    QString language() const;

    void setAppearance(ThemeMode mode);
    void setLanguage(const QString& locale);
    // Offers the tour once per run, when the host says it was never seen.
    QCoro::Task<> showFirstLaunchTutorial();

    // Completes once the stored language was restored (or found missing); false when the
    // restore failed.
    QFuture<bool> startupLanguage() const { return _startupLanguage; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QCoro::Task<> _restoreAppearance();
    QCoro::Task<> _restoreLanguage(std::shared_ptr<QPromise<bool>> done);
    QCoro::Task<> _markTutorialSeen();
    QCoro::Task<> _send(QString method, nlohmann::ordered_json arguments);
    void _rebuild();
    void _applyTheme();
    void _localiseToolkit();
    std::shared_ptr<TimelineAutosave> _autosaveInstance();
    TimelineWorkflow _workflow();

    MontaroServices _services;
    std::shared_ptr<TimelineAutosave> _autosave;
    ThemeMode _themeMode = ThemeMode::system;
    bool _appearanceChosen = false;
    std::optional<QString> _locale;
    QFuture<bool> _startupLanguage;
    bool _tutorialRequested = false;
    TimelineEditor* _editor = nullptr;
    // Qt's own texts in Vietnamese; there only while the app speaks it.
    std::unique_ptr<ToolkitStrings> _toolkitStrings;
    bool _exitGranted = false;
    bool _exitPending = false;
};

}  // namespace montaro
