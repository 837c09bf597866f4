#include "presentation/widgets/dialog_frame.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace montaro {

namespace {

// Resizes its content to its width and scrolls only vertically, without a frame.
void shapeScroll(QScrollArea* scroll) {
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Cancel then the confirming button, pushed to the right of `actions`.
DialogButtons addButtons(QDialog* dialog, QHBoxLayout* actions) {
    DialogButtons buttons{new QPushButton(dialog), new QPushButton(dialog)};
    buttons.cancel->setAutoDefault(false);
    buttons.confirm->setAutoDefault(false);
    actions->addStretch(1);
    actions->addWidget(buttons.cancel);
    actions->addWidget(buttons.confirm);
    return buttons;
}

}  // namespace

DialogButtons frameDialog(QDialog* dialog, QWidget* content) {
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidget(content);
    shapeScroll(scroll);

    auto* actions = new QHBoxLayout;
    const DialogButtons buttons = addButtons(dialog, actions);
    // The padding the app's dialogs give their actions.
    actions->setContentsMargins(24, 12, 24, 20);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    scroll->setContentsMargins(12, 12, 12, 0);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);
    return buttons;
}

DialogButtons frameDialogPlain(QDialog* dialog, const std::function<void(QWidget*)>& fill) {
    auto* layout = new QVBoxLayout(dialog);
    auto* scroll = new QScrollArea(dialog);
    shapeScroll(scroll);
    auto* content = new QWidget(scroll);
    fill(content);
    scroll->setWidget(content);
    layout->addWidget(scroll);

    auto* actions = new QHBoxLayout;
    const DialogButtons buttons = addButtons(dialog, actions);
    layout->addLayout(actions);
    return buttons;
}

}  // namespace montaro
