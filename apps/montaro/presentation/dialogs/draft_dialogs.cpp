/*
 * Builds the modal dialogs of the projects panel and lets callers await them. The coroutines at
 * the end create a dialog, hand it to showDialog, suspend until it closes and read the answer out
 * of the widget before scheduling its deletion. The dialogs share one frame, made by
 * frameDialogWith, which returns the action row that actionButton then fills. A parent can be
 * destroyed during the wait, taking the dialog with it, so the coroutines hold it through a
 * QPointer and check that after resuming. The information dialog starts in a loading state and is
 * filled in later from outside.
 */
#include "presentation/dialogs/draft_dialogs.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include <QCoro/QCoroFuture>

#include "infrastructure/timeline_draft_store.h"
#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

const QString kDefaultProjectName = QStringLiteral("Montaro Project");

void setFilled(QPushButton* button, const QColor& background, const QColor& foreground) {
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, background);
    palette.setColor(QPalette::ButtonText, foreground);
    button->setPalette(palette);
}

void setErrorColor(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colorScheme(label).error);
    label->setPalette(palette);
}

// The frame of this panel's dialogs: the content, then the actions at the bottom right.
QHBoxLayout* frameDialogWith(QDialog* dialog, QWidget* content, int width, const QString& titleKey,
                             const QObject* context) {
    dialog->setModal(true);
    dialog->setFixedWidth(width);
    dialog->setWindowTitle(EditorStrings::text(context, titleKey));
    pressFocusedButtonOnReturn(dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);
    layout->addWidget(content);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // The stretch comes first and takes the spare width, so buttons added later gather at the
    // right in the order they are added.
    actions->addStretch(1);
    layout->addLayout(actions);
    return actions;
}

// Needs the row returned by frameDialogWith: the button is made without a parent and becomes the
// dialog's child through addWidget, because the row already belongs to the dialog's layout.
QPushButton* actionButton(QHBoxLayout* actions, const QString& key, const QString& textKey,
                          const QObject* context) {
    auto* button = new QPushButton(EditorStrings::text(context, textKey));
    button->setObjectName(key);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return pressed in a
    // name field could then click one of them besides triggering returnPressed.
    button->setAutoDefault(false);
    actions->addWidget(button);
    return button;
}

// Shows `dialog` window-modal and completes with its result once it closes; with Rejected when
// it goes away unanswered (its parent was destroyed).
QCoro::Task<int> showDialog(QDialog* dialog) {
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    const auto finish = [promise](int result) {
        // An answered dialog emits finished and is destroyed later, so this runs twice for it. The
        // first result stands: an Accepted is not followed by the Rejected of the destruction.
        if (promise->future().isFinished()) return;
        promise->addResult(result);
        promise->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    // Connected without a context object, so it can still run while the dialog itself is being
    // destroyed; without it a dialog deleted along with its parent would leave the caller
    // suspended.
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish(QDialog::Rejected); });
    QFuture<int> closed = promise->future();
    // open() returns at once instead of running a nested event loop as exec() would, so the
    // handlers and the future have to be in place before it.
    dialog->open();
    const int result = co_await closed;
    co_return result;
}

// The "Save project" dialog: the name of the project file.
class ProjectNameDialog : public QDialog {
  public:
    explicit ProjectNameDialog(QWidget* parent) : QDialog(parent) {
        setObjectName(QStringLiteral("save-project-dialog"));
        auto* content = new QWidget(this);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        auto* caption =
            new QLabel(EditorStrings::text(parent, QStringLiteral("Project name")), content);
        caption->setTextFormat(Qt::PlainText);
        column->addWidget(caption);
        _field = new QLineEdit(kDefaultProjectName, content);
        _field->setObjectName(QStringLiteral("save-project-name"));
        _field->setAccessibleName(caption->text());
        caption->setBuddy(_field);
        column->addWidget(_field);
        QHBoxLayout* actions =
            frameDialogWith(this, content, 420, QStringLiteral("Save project"), parent);
        QPushButton* cancel = actionButton(actions, QStringLiteral("save-project-cancel"),
                                           QStringLiteral("Cancel"), parent);
        QPushButton* choose = actionButton(actions, QStringLiteral("save-project-choose-folder"),
                                           QStringLiteral("Choose folder"), parent);
        const ColorScheme& scheme = colorScheme(parent);
        setFilled(choose, scheme.primary, scheme.onPrimary);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(choose, &QPushButton::clicked, this, &QDialog::accept);
        connect(_field, &QLineEdit::returnPressed, this, &QDialog::accept);
        _field->selectAll();
        _field->setFocus();
    }

    // Trimmed on reading: "  Trip  " gives "Trip", and a field of blanks gives an empty string.
    QString name() const { return _field->text().trimmed(); }

  private:
    QLineEdit* _field;
};

// "Save draft?": stay, discard the work on screen, or keep it as a draft first.
class DraftSwitchDialog : public QDialog {
  public:
    // With `currentName` the work goes back into that draft; otherwise a name is asked,
    // starting from `suggested`.
    DraftSwitchDialog(const std::optional<QString>& currentName, const QString& suggested,
                      QWidget* parent)
        : QDialog(parent) {
        setObjectName(QStringLiteral("draft-switch-dialog"));
        auto* content = new QWidget(this);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        // Decides the form for the dialog's lifetime: _field and _message exist only when a name
        // has to be asked, and _save(), name() and the focus code below test _field to tell the
        // two forms apart.
        if (currentName) {
            // Names are the user's: shown as they are, never as markup.
            auto* name = new QLabel(*currentName, content);
            name->setTextFormat(Qt::PlainText);
            name->setObjectName(QStringLiteral("draft-switch-name"));
            name->setWordWrap(true);
            column->addWidget(name);
        } else {
            auto* caption =
                new QLabel(EditorStrings::text(parent, QStringLiteral("Tên bản nháp")), content);
            caption->setTextFormat(Qt::PlainText);
            column->addWidget(caption);
            _field = new QLineEdit(suggested, content);
            _field->setObjectName(QStringLiteral("draft-name"));
            _field->setAccessibleName(caption->text());
            caption->setBuddy(_field);
            column->addWidget(_field);
            _message = new QLabel(content);
            _message->setTextFormat(Qt::PlainText);
            _message->setObjectName(QStringLiteral("draft-name-message"));
            _message->setWordWrap(true);
            setErrorColor(_message);
            _message->hide();
            column->addWidget(_message);
            connect(_field, &QLineEdit::returnPressed, this, [this] { _save(); });
        }
        QHBoxLayout* actions =
            frameDialogWith(this, content, 420, QStringLiteral("Lưu bản nháp?"), parent);
        QPushButton* stay = actionButton(actions, QStringLiteral("draft-switch-stay"),
                                         QStringLiteral("Ở lại"), parent);
        QPushButton* discard = actionButton(actions, QStringLiteral("draft-switch-discard"),
                                            QStringLiteral("Bỏ bản đang chỉnh"), parent);
        QPushButton* save = actionButton(actions, QStringLiteral("draft-switch-save"),
                                         QStringLiteral("Lưu nháp"), parent);
        const ColorScheme& scheme = colorScheme(parent);
        setFilled(save, scheme.primary, scheme.onPrimary);
        connect(stay, &QPushButton::clicked, this, &QDialog::reject);
        // Discard and save both close with Accepted, so _answer is what tells them apart; it is
        // set before accept(), which ends the wait in showDialog.
        connect(discard, &QPushButton::clicked, this, [this] {
            _answer = DraftSwitchChoice::discard;
            accept();
        });
        connect(save, &QPushButton::clicked, this, [this] { _save(); });
        if (_field) {
            _field->selectAll();
            _field->setFocus();
        }
    }

    DraftSwitchChoice answer() const { return _answer; }
    QString name() const { return _field ? _field->text().trimmed() : QString(); }

  private:
    // Shared by the save button and Return in the field. When validateName returns a message, the
    // dialog shows it and stays open with _answer untouched, so leaving afterwards still means
    // stay. When the work has a draft already, there is no name to check and the dialog closes at
    // once.
    void _save() {
        if (_field) {
            // The form is checked only when saving.
            if (const auto message = TimelineDraft::validateName(_field->text())) {
                _message->setText(EditorStrings::text(this, *message));
                _message->show();
                return;
            }
        }
        _answer = DraftSwitchChoice::save;
        accept();
    }

    QLineEdit* _field = nullptr;
    QLabel* _message = nullptr;
    // Escape and the stay button only reject the dialog, so they leave this value as it is.
    DraftSwitchChoice _answer = DraftSwitchChoice::stay;
};

// "Delete draft?" with the draft's name.
class DeleteDraftDialog : public QDialog {
  public:
    DeleteDraftDialog(const QString& name, QWidget* parent) : QDialog(parent) {
        setObjectName(QStringLiteral("delete-draft-dialog"));
        auto* label = new QLabel(name, this);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("delete-draft-name"));
        label->setWordWrap(true);
        QHBoxLayout* actions =
            frameDialogWith(this, label, 380, QStringLiteral("Xoá bản nháp?"), parent);
        QPushButton* cancel = actionButton(actions, QStringLiteral("delete-draft-cancel"),
                                           QStringLiteral("Huỷ"), parent);
        QPushButton* remove = actionButton(actions, QStringLiteral("delete-draft-confirm"),
                                           QStringLiteral("Xoá"), parent);
        const ColorScheme& scheme = colorScheme(parent);
        setFilled(remove, scheme.error, scheme.onError);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(remove, &QPushButton::clicked, this, &QDialog::accept);
    }
};

}  // namespace

// Stacks three states in _state in a fixed order: 0 the progress bar, 1 the error text, 2 the
// history list. showHistory and showFailure pick pages by these numbers, so a page inserted in
// between would make them show the wrong one.
DraftInfoDialog::DraftInfoDialog(const QString& name, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("draft-info-dialog"));
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* nameLabel = new QLabel(name, content);
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setObjectName(QStringLiteral("draft-info-name"));
    nameLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nameLabel->setWordWrap(true);
    column->addWidget(nameLabel);
    column->addSpacing(12);
    auto* heading = new QLabel(EditorStrings::text(parent, QStringLiteral("Lịch sử lưu")), content);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    column->addSpacing(8);

    _state = new QStackedWidget(content);
    auto* loading = new QProgressBar(_state);
    loading->setObjectName(QStringLiteral("draft-info-loading"));
    // A range of 0 to 0 turns the bar into a busy indicator, as there is no progress to measure.
    loading->setRange(0, 0);
    loading->setTextVisible(false);
    loading->setFixedHeight(4);
    _state->addWidget(loading);
    auto* failure = new QLabel(
        EditorStrings::text(parent, QString::fromUtf8("Không đọc được lịch sử bản nháp.")), _state);
    failure->setTextFormat(Qt::PlainText);
    failure->setObjectName(QStringLiteral("draft-info-error"));
    failure->setWordWrap(true);
    setErrorColor(failure);
    _state->addWidget(failure);
    _list = new QScrollArea(_state);
    _list->setObjectName(QStringLiteral("draft-info-history"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setWidgetResizable(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // 332 is the dialog's width of 380 less 24 px of margin on both sides. The divider lines in
    // showHistory use the same number, so these values have to change together.
    _list->setFixedWidth(332);
    _state->addWidget(_list);
    _state->setCurrentIndex(0);
    column->addWidget(_state);
    QHBoxLayout* actions =
        frameDialogWith(this, content, 380, QStringLiteral("Thông tin bản nháp"), parent);
    QPushButton* close =
        actionButton(actions, QStringLiteral("draft-info-close"), QStringLiteral("Đóng"), parent);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

// Puts one label per entry into a new body widget, in the order given. QScrollArea deletes the
// body it held before, so a second call replaces the list rather than adding to it.
void DraftInfoDialog::showHistory(const QStringList& entries) {
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (int i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            // A 12 px divider: the line in its middle.
            auto* divider = new QWidget(body);
            divider->setFixedHeight(12);
            auto* line = new QFrame(divider);
            // Placed by hand, as the divider has no layout: 1 px high at y = 6 of 12, across the
            // full 332.
            line->setGeometry(0, 6, 332, 1);
            line->setAutoFillBackground(true);
            line->setBackgroundRole(QPalette::Mid);
            rows->addWidget(divider);
        }
        auto* entry = new QLabel(entries[i], body);
        entry->setTextFormat(Qt::PlainText);
        entry->setObjectName(QStringLiteral("draft-info-entry"));
        rows->addWidget(entry);
    }
    rows->addStretch(1);
    _list->setWidget(body);
    // Measured after the rows are in place. Rows needing 90 px give a list 90 high; rows needing
    // 450 give one of 200, and the rest is scrolled.
    _list->setFixedHeight(std::min(200, body->sizeHint().height()));
    // A stacked widget asks for the height of its tallest page, so it is pinned to the page about
    // to be shown.
    _state->setFixedHeight(_list->height());
    _state->setCurrentIndex(2);
}

// Sets the height as well as the page, as showHistory does, so either method can follow the other.
void DraftInfoDialog::showFailure() {
    _state->setFixedHeight(_state->widget(1)->sizeHint().height());
    _state->setCurrentIndex(1);
}

QCoro::Task<std::optional<QString>> askProjectName(QWidget* parent) {
    // The dialog is a child of `parent` and may be deleted during the wait, which empties this
    // pointer.
    QPointer<ProjectNameDialog> dialog = new ProjectNameDialog(parent);
    // A QCoro task starts running when it is called, so the dialog is already open here, before
    // the co_await.
    auto asking = showDialog(dialog);
    const int result = co_await std::move(asking);
    if (!dialog) co_return std::nullopt;
    const QString name = dialog->name();
    dialog->deleteLater();
    if (result != QDialog::Accepted) co_return std::nullopt;
    co_return name;
}

// The texts are taken by value because a coroutine keeps only the reference when an argument is
// passed by reference, and the original may be gone by the time it resumes. When a field was
// shown, its text comes back with stay and discard too, so the choice has to be looked at before
// the name.
QCoro::Task<DraftSwitchAnswer> askDraftSwitch(std::optional<QString> currentName, QString suggested,
                                              QWidget* parent) {
    QPointer<DraftSwitchDialog> dialog = new DraftSwitchDialog(currentName, suggested, parent);
    auto asking = showDialog(dialog);
    const int result = co_await std::move(asking);
    if (!dialog) co_return DraftSwitchAnswer{};
    DraftSwitchAnswer answer;
    answer.choice = result == QDialog::Accepted ? dialog->answer() : DraftSwitchChoice::stay;
    answer.name = dialog->name();
    dialog->deleteLater();
    co_return answer;
}

// True comes only from the remove button; cancelling, Escape and a parent destroyed during the
// wait give false.
QCoro::Task<bool> confirmDeleteDraft(QString name, QWidget* parent) {
    QPointer<DeleteDraftDialog> dialog = new DeleteDraftDialog(name, parent);
    auto asking = showDialog(dialog);
    const int result = co_await std::move(asking);
    if (!dialog) co_return false;
    dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

QCoro::Task<> openDraftInfo(QString name, QWidget* parent,
                            std::function<void(QPointer<DraftInfoDialog>)> readHistory) {
    QPointer<DraftInfoDialog> dialog = new DraftInfoDialog(name, parent);
    // The history is read while the dialog opens.
    readHistory(dialog);
    auto showing = showDialog(dialog);
    co_await std::move(showing);
    if (dialog) dialog->deleteLater();
}

}  // namespace montaro
