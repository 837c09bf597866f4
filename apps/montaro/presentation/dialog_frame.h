#pragma once
// The frame the editor's option dialogs share: their fields scroll on small windows, while
// Cancel and the confirming button stay in view at the bottom right.

class QDialog;
class QPushButton;
class QWidget;

namespace montaro {

struct DialogButtons {
    QPushButton* cancel;
    QPushButton* confirm;
};

// Puts `content` in a scroll area filling `dialog` and adds the two action buttons under it.
// Neither button is an auto-default: Enter belongs to the dialog's text field.
DialogButtons frameDialog(QDialog* dialog, QWidget* content);

}  // namespace montaro
