#pragma once
// The projects and drafts panel: the project actions card (new, open, save, settings), the
// drafts card with its grid and menu, and the flows behind them (save, open, new project,
// keeping the current work as a draft, draft information, deleting a draft, the settings).

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "presentation/editor/editor_host.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

namespace montaro {

class PreviewArea;
class SidebarCard;

class ProjectsPanel : public QObject {
    Q_OBJECT

  public:
    struct Hooks {
        // Puts another project on screen, with a fresh selection and frame.
        std::function<QCoro::Task<>(TimelineSnapshotPtr snapshot)> replaceProject;
        // A new project: the proxies queued for the old one are dropped.
        std::function<void()> forgetProxies;
    };

    ProjectsPanel(EditorHost& host, Hooks hooks);
    ~ProjectsPanel() override;

    // Fills the two cards: the action buttons into `actionsCard` (before anything already in
    // it, such as the export button), the grid into `draftsCard` beside its empty text.
    void build(SidebarCard* draftsCard, QLabel* draftsText, SidebarCard* actionsCard,
               PreviewArea* previewArea);
    void refresh();

    // Reads the drafts again.
    QCoro::Task<> loadDrafts();
    const std::vector<TimelineDraft>& drafts() const { return _drafts; }
    // The draft the project on screen was opened from or saved into.
    const std::optional<TimelineDraft>& currentDraft() const { return _currentDraft; }
    // What the settings button opens; empty: it opens nothing.
    void setSettingsOpener(std::function<QCoro::Task<>()> open) {
        _settingsOpener = std::move(open);
    }

  private:
    class ActionsLayout;
    class ActionsScroll;
    class DraftGridLayout;
    void refreshDraftGrid();
    void setCompact(bool compact);
    // Widgets added at the end of the actions card's layout (the export button) go under the
    // buttons in the wide layout and last in their list in the compact one.
    void adoptActionExtras();
    QString draftSaveTime(const QDateTime& time, bool seconds = false) const;
    QCoro::Task<> save();
    QCoro::Task<> open(std::optional<TimelineDraft> draft = std::nullopt);
    QCoro::Task<> newProject();
    QCoro::Task<> switchProject(TimelineSnapshotPtr snapshot, std::optional<TimelineDraft> draft);
    QCoro::Task<bool> confirmDraftSwitch();
    QCoro::Task<> showDraftInfo(TimelineDraft draft);
    QCoro::Task<> deleteDraft(TimelineDraft draft);
    QCoro::Task<> openSettings();
    QCoro::Task<> draftMenu(TimelineDraft draft, QPoint globalPosition);

    EditorHost& _host;
    Hooks _hooks;
    std::vector<TimelineDraft> _drafts;
    std::optional<TimelineDraft> _currentDraft;
    std::function<QCoro::Task<>()> _settingsOpener;
    bool _projectCompact = false;
    SidebarCard* _draftsCard = nullptr;
    QLabel* _draftsText = nullptr;
    SidebarCard* _actionsCard = nullptr;
    PreviewArea* _previewArea = nullptr;
    QPushButton* _newProjectButton = nullptr;
    QPushButton* _openProjectButton = nullptr;
    QPushButton* _saveProjectButton = nullptr;
    QPushButton* _settingsButton = nullptr;
    ActionsScroll* _actionsScroll = nullptr;
    ActionsLayout* _actionsList = nullptr;
    // Widgets placed after the buttons (the export button), in their order.
    std::vector<QPointer<QWidget>> _actionExtras;
    QScrollArea* _draftGrid = nullptr;
    DraftGridLayout* _draftGridLayout = nullptr;
    // What the grid shows, so it is rebuilt only when that changes.
    std::vector<TimelineDraft> _gridDrafts;
    QString _gridLanguage;
    std::optional<bool> _gridCompact;
};

}  // namespace montaro
