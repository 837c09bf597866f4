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

// Puts `content` in a scroll area filling `dialog` and adds the two action buttons under it,
// the fields and the actions inset by 24 px from the dialog's sides and 20 px from its top and
// bottom. Neither button is an auto-default: Enter belongs to the dialog's text field.
DialogButtons frameDialog(QDialog* dialog, QWidget* content);

// Return and Enter press the button that has the focus, as in the main window; elsewhere (a
// text field) they keep their meaning. Every dialog of the app installs this.
void pressFocusedButtonOnReturn(QDialog* dialog);

// The height of a framed dialog that shows all of its content and its buttons.
int framedDialogHeight(int contentHeight, int buttonHeight);

}  // namespace montaro
