#pragma once
// The frame the editor's option dialogs share: their fields scroll on small windows, while
// Cancel and the confirming button stay in view at the bottom right.

#include <functional>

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

// The same frame with the style's own dialog margins and spacing. The scroll area is made
// before `fill` builds the fields into the content widget it is given, so it comes first in
// the tab order and takes the focus when no field asks for it.
DialogButtons frameDialogPlain(QDialog* dialog, const std::function<void(QWidget*)>& fill);

}  // namespace montaro
