#pragma once
// Asked when the app is left a second time and the latest changes still cannot be written to
// the journal: stay (the default; Escape and the window's close button mean the same) or quit
// anyway and lose them.

#include <QDialog>

#include <QCoro/QCoroTask>

class QPushButton;

namespace montaro {

class EditorText;

enum class UnsavedExitChoice { stay, quit };

// The dialog itself; tests find it among the windows and press its buttons.
class UnsavedExitDialog : public QDialog {
    Q_OBJECT

  public:
    explicit UnsavedExitDialog(QWidget* parent = nullptr);

    UnsavedExitChoice choice() const { return _choice; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void _renderTexts();

    UnsavedExitChoice _choice = UnsavedExitChoice::stay;
    EditorText* _message = nullptr;
    QPushButton* _stay = nullptr;
    QPushButton* _quit = nullptr;
};

// Opens the dialog over `parent` (window-modal) and waits for the user's choice.
QCoro::Task<UnsavedExitChoice> askUnsavedExit(QWidget* parent);

}  // namespace montaro
