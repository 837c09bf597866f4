#pragma once
// The dialogs of the projects panel: the name a project is saved under, "Save draft?" before
// the work on screen is left, the draft's information with its save history, and "Delete
// draft?".

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

class QScrollArea;
class QStackedWidget;

namespace montaro {

// "Save project": the name of the project file, or none when the user cancelled.
QCoro::Task<std::optional<QString>> askProjectName(QWidget* parent);

enum class DraftSwitchChoice { stay, discard, save };

struct DraftSwitchAnswer {
    DraftSwitchChoice choice = DraftSwitchChoice::stay;
    // The name asked for a new draft; empty when the work goes back into its draft.
    QString name;
};

// "Save draft?": stay, discard the work on screen, or keep it as a draft first. With
// `currentName` the work goes back into that draft; otherwise a name is asked, starting from
// `suggested`. A dialog closed unanswered means stay.
QCoro::Task<DraftSwitchAnswer> askDraftSwitch(std::optional<QString> currentName, QString suggested,
                                              QWidget* parent);

// "Delete draft?" with the draft's name: whether the user confirmed.
QCoro::Task<bool> confirmDeleteDraft(QString name, QWidget* parent);

// "Draft information": the name and the save history, which arrives after the dialog opened.
class DraftInfoDialog : public QDialog {
  public:
    DraftInfoDialog(const QString& name, QWidget* parent);

    void showHistory(const QStringList& entries);
    void showFailure();

  private:
    QStackedWidget* _state;
    QScrollArea* _list;
};

// Opens "Draft information" for `name` over `parent` and completes once it is closed.
// `readHistory` is handed the dialog before it opens, to fill it in once the history is read.
QCoro::Task<> openDraftInfo(QString name, QWidget* parent,
                            std::function<void(QPointer<DraftInfoDialog>)> readHistory);

}  // namespace montaro
