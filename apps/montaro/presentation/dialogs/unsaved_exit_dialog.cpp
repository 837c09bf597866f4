/*
 * Builds a modal warning about unsaved changes and turns its outcome into a stay-or-quit answer.
 * askUnsavedExit creates the dialog, opens it and suspends until QDialog::finished, then reads the
 * choice and schedules deletion. The choice starts as stay and changes only when the quit button
 * is clicked, so a dismissal by any other route counts as staying. Texts and the quit colour are
 * applied in one place, reused after language and palette changes.
 */
#include "presentation/dialogs/unsaved_exit_dialog.h"

#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

constexpr int kDialogWidth = 420;

const char* const kTitle = "Latest changes not saved";
const char* const kMessage =
    "The latest changes could not be saved. If you quit now, they will be lost.";
const char* const kStay = "Ở lại";
const char* const kQuit = "Quit anyway";

}  // namespace

UnsavedExitDialog::UnsavedExitDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("unsaved-exit-dialog"));
    setModal(true);
    setFixedWidth(kDialogWidth);

    // Inside the dialog from the start, so that its texts find the window's language.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    _message = new EditorText(QString::fromUtf8(kMessage), content);
    _message->setObjectName(QStringLiteral("unsaved-exit-message"));
    _message->setWordWrap(true);
    _message->setTextFormat(Qt::PlainText);
    column->addWidget(_message);

    const DialogButtons buttons = frameDialog(this, content);
    _stay = buttons.cancel;
    _stay->setObjectName(QStringLiteral("unsaved-exit-stay"));
    _quit = buttons.confirm;
    _quit->setObjectName(QStringLiteral("unsaved-exit-quit"));
    // Staying keeps the work: Enter and Escape both stay, only a deliberate press quits.
    _stay->setDefault(true);
    _stay->setFocus();
    connect(_stay, &QPushButton::clicked, this, &QDialog::reject);
    // The choice is stored before accept(), because accept() emits finished and the waiting
    // coroutine may then read it.
    connect(_quit, &QPushButton::clicked, this, [this] {
        _choice = UnsavedExitChoice::quit;
        accept();
    });
    _renderTexts();
}

void UnsavedExitDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    const QEvent::Type type = event->type();
    // A palette change also needs this, since the quit button carries an explicitly set colour
    // that would otherwise stay at the old scheme's value.
    if (type == QEvent::LanguageChange || type == QEvent::PaletteChange) _renderTexts();
}

void UnsavedExitDialog::_renderTexts() {
    const QString title = EditorStrings::text(this, QString::fromUtf8(kTitle));
    const QString message = EditorStrings::text(this, QString::fromUtf8(kMessage));
    setWindowTitle(title);
    setAccessibleName(title);
    setAccessibleDescription(message);
    // Only the accessible name is refreshed here; the label received its source string in the
    // constructor.
    _message->setAccessibleName(message);
    const QString stay = EditorStrings::text(this, QString::fromUtf8(kStay));
    _stay->setText(stay);
    _stay->setAccessibleName(stay);
    const QString quit = EditorStrings::text(this, QString::fromUtf8(kQuit));
    _quit->setText(quit);
    _quit->setAccessibleName(quit);
    _quit->setAccessibleDescription(message);
    // Quitting loses work: it reads in the error colour.
    QPalette palette = _quit->palette();
    palette.setColor(QPalette::ButtonText, colorScheme(this).error);
    _quit->setPalette(palette);
}

QCoro::Task<UnsavedExitChoice> askUnsavedExit(QWidget* parent) {
    QPointer<UnsavedExitDialog> dialog = new UnsavedExitDialog(parent);
    // Set up before open(), so the wait is in place before the dialog can finish.
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    dialog->open();
    co_await std::move(finished);
    // Gone with its window: nobody chose to quit.
    if (!dialog) co_return UnsavedExitChoice::stay;
    const UnsavedExitChoice choice = dialog->choice();
    // Deferred deletion, because this coroutine may be resumed from within the dialog's own
    // finished signal.
    dialog->deleteLater();
    co_return choice;
}

}  // namespace montaro
