#include "presentation/widgets/dialog_frame.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace montaro {

namespace {

// The padding the app's dialogs give their fields and actions (the settings and projects
// dialogs use the same).
constexpr int kSideMargin = 24;
constexpr int kTopMargin = 20;
constexpr int kFieldsBottomMargin = 8;
constexpr int kActionsTopMargin = 12;
constexpr int kBottomMargin = 20;

// Sees the key presses a dialog's focused widget left unanswered: a push button that is not
// the default ignores Return.
class ReturnPressesFocus : public QObject {
  public:
    explicit ReturnPressesFocus(QDialog* dialog) : QObject(dialog), _dialog(dialog) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != _dialog || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(_dialog->focusWidget());
        if (button == nullptr || !button->isEnabled() || !button->isVisible() ||
            button->window() != _dialog) {
            return false;
        }
        button->click();
        return true;
    }

  private:
    QDialog* _dialog;
};

// Resizes its content to its width and scrolls only vertically, without a frame.
void shapeScroll(QScrollArea* scroll) {
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Cancel then the confirming button, pushed to the right of `actions`.
DialogButtons addButtons(QDialog* dialog, QHBoxLayout* actions) {
    pressFocusedButtonOnReturn(dialog);
    DialogButtons buttons{new QPushButton(dialog), new QPushButton(dialog)};
    buttons.cancel->setAutoDefault(false);
    buttons.confirm->setAutoDefault(false);
    actions->addStretch(1);
    actions->addWidget(buttons.cancel);
    actions->addWidget(buttons.confirm);
    return buttons;
}

}  // namespace

void pressFocusedButtonOnReturn(QDialog* dialog) {
    static const char* const kInstalled = "montaroReturnPressesFocus";
    if (dialog->property(kInstalled).toBool()) return;
    dialog->setProperty(kInstalled, true);
    dialog->installEventFilter(new ReturnPressesFocus(dialog));
}

DialogButtons frameDialog(QDialog* dialog, QWidget* content) {
    auto* scroll = new QScrollArea(dialog);
    // The margins live inside what scrolls: a scroll area's own contents margins do not move
    // its viewport, so the fields would touch the dialog's edges.
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(kSideMargin, kTopMargin, kSideMargin, kFieldsBottomMargin);
    column->setSpacing(0);
    column->addWidget(content);
    scroll->setWidget(body);
    shapeScroll(scroll);

    auto* actions = new QHBoxLayout;
    const DialogButtons buttons = addButtons(dialog, actions);
    actions->setContentsMargins(kSideMargin, kActionsTopMargin, kSideMargin, kBottomMargin);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);
    return buttons;
}

int framedDialogHeight(int contentHeight, int buttonHeight) {
    return kTopMargin + contentHeight + kFieldsBottomMargin + kActionsTopMargin + buttonHeight +
           kBottomMargin;
}

}  // namespace montaro
