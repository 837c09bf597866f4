#include "presentation/dialog_frame.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace montaro {

DialogButtons frameDialog(QDialog* dialog, QWidget* content) {
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    DialogButtons buttons{new QPushButton(dialog), new QPushButton(dialog)};
    buttons.cancel->setAutoDefault(false);
    buttons.confirm->setAutoDefault(false);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(buttons.cancel);
    actions->addWidget(buttons.confirm);

    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);
    return buttons;
}

}  // namespace montaro
