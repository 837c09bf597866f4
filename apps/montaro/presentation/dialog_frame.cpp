/*
 * Builds the shared dialog layout: a scroll area that takes the spare height, with a row of two
 * right-aligned buttons under it.
 */
#include "presentation/dialog_frame.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace montaro {

// The scroll area takes ownership of the content. The buttons come back without text or
// connections; the caller adds both.
DialogButtons frameDialog(QDialog* dialog, QWidget* content) {
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidget(content);
    // The content follows the viewport's width, which matters because no horizontal bar could
    // reach what sticks out.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    DialogButtons buttons{new QPushButton(dialog), new QPushButton(dialog)};
    buttons.cancel->setAutoDefault(false);
    buttons.confirm->setAutoDefault(false);
    auto* actions = new QHBoxLayout;
    // The padding the app's dialogs give their actions.
    actions->setContentsMargins(24, 12, 24, 20);
    actions->addStretch(1);
    actions->addWidget(buttons.cancel);
    actions->addWidget(buttons.confirm);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    scroll->setContentsMargins(12, 12, 12, 0);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);
    return buttons;
}

}  // namespace montaro
