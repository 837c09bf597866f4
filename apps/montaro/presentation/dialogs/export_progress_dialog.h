#pragma once
// The modal dialog of one export: the file name, the progress bar and percent, the outcome,
// and "Cancel export" while it runs or "Đóng" once it is done. Nothing else closes it.

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace montaro {

// What the export's progress dialog shows; it exists from the start of the render until that
// dialog has been closed.
struct ExportProgress {
    bool cancelling = false;
    bool done = false;
    std::optional<QString> message;
    int percent = 0;

    bool operator==(const ExportProgress&) const = default;
};

// The two outcomes that are no failure: the dialog says them in the ordinary text colour.
inline const QString kExportComplete = QStringLiteral("Export complete");
inline const QString kExportCancelled = QStringLiteral("Export cancelled");

class ExportProgressDialog final : public QDialog {
  public:
    // `cancel` is what "Cancel export" does.
    ExportProgressDialog(QString fileName, std::function<void()> cancel, QWidget* parent);

    void render(const ExportProgress& progress);

    // Neither Escape nor the window's close button dismisses the dialog: only "Đóng" does,
    // once the export has ended.
    void reject() override {}

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void _renderTexts();

    QString _fileName;
    std::function<void()> _cancelExport;
    std::optional<ExportProgress> _shown;
    bool _closing = false;
    QLabel* _title = nullptr;
    QProgressBar* _bar = nullptr;
    QLabel* _percent = nullptr;
    QWidget* _messageRow = nullptr;
    QLabel* _message = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _close = nullptr;
};

}  // namespace montaro
