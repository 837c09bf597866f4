#pragma once
// The export flow: the export button, the options and the edits they make, the render with its
// progress dialog, its poll and cancel, and the receipt once the dialog is closed.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "infrastructure/engine_facade.h"
#include "presentation/dialogs/export_progress_dialog.h"
#include "presentation/editor/editor_host.h"

class QPushButton;
class QWidget;

namespace montaro {

class ExportFlow : public QObject {
    Q_OBJECT

  public:
    using RevealFile = std::function<QCoro::Task<void>(QString path)>;

    ExportFlow(EditorHost& host, RevealFile revealFile);
    ~ExportFlow() override;

    // The export button, in `parent` (the project actions card).
    QWidget* buildButton(QWidget* parent);
    void refreshButton();

    // The progress of the export in progress, or none.
    std::optional<ExportProgress> progress() const;

    // Asks the options, makes their edits and renders the project, as one editor action.
    QCoro::Task<> exportProject();
    // The app is being left: the render in progress is cancelled.
    void stop();

  private:
    class Run;
    QCoro::Task<> renderProject(TimelineSnapshotPtr snapshot);
    QCoro::Task<std::optional<ExportReceipt>> followRender(std::shared_ptr<Run> run,
                                                           std::shared_ptr<TimelineRender> render);
    QCoro::Task<TimelineSnapshotPtr> prepareExport(std::shared_ptr<Run> run,
                                                   TimelineSnapshotPtr snapshot);
    // (bitrate, name), or none when the user cancelled.
    QCoro::Task<std::optional<std::pair<int, QString>>> askExportName(TimelineSnapshotPtr snapshot);
    void startExportProgress(const std::shared_ptr<Run>& run);
    void showExportProgress(const std::shared_ptr<Run>& run);
    void pollExportProgress();
    void cancelExport();

    EditorHost& _host;
    RevealFile _revealFile;
    QPushButton* _button = nullptr;
    std::shared_ptr<Run> _run;
    std::shared_ptr<TimelineRender> _render;
};

}  // namespace montaro
