/*
 * Draws one export's progress from a stored snapshot and keeps the user in a modal dialog until
 * that export is done. render() replaces the snapshot and _renderTexts() rebuilds the visible
 * state from it, so progress updates and language or palette changes take the same path. The
 * Cancel button only runs the caller's callback; the dialog stays open until a later snapshot says
 * done, which swaps Cancel for the closing button. That button sets _closing, the flag
 * closeEvent() checks before it lets the window go.
 */
#include "presentation/dialogs/export_progress_dialog.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

constexpr int kDialogWidth = 520;
constexpr int kDialogMargin = 24;

// `text` laid out in at most `lines` lines of `width`, the last one cut with an ellipsis.
QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList shown;
    // A short name runs out of text before `lines` is reached, and the invalid line ends the loop.
    // The last permitted line takes all the remaining text, so elidedText() adds an ellipsis only
    // if that rest is wider than `width`.
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The line breaks when its width is set, so textLength() is meaningful only after this
        // call.
        line.setLineWidth(width);
        if (i == lines - 1) {
            shown << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        } else {
            shown << text.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    return shown.join(QLatin1Char('\n'));
}

}  // namespace

ExportProgressDialog::ExportProgressDialog(QString fileName, std::function<void()> cancel,
                                           QWidget* parent)
    : QDialog(parent), _fileName(std::move(fileName)), _cancelExport(std::move(cancel)) {
    setObjectName(QStringLiteral("export-progress-dialog"));
    setModal(true);
    pressFocusedButtonOnReturn(this);
    setFixedWidth(kDialogWidth);
    setWindowTitle(_fileName);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kDialogMargin, kDialogMargin, kDialogMargin, kDialogMargin);
    column->setSpacing(0);
    // The layout keeps the dialog at its size hint, so it grows when the message row appears and
    // shrinks when it goes.
    column->setSizeConstraint(QLayout::SetFixedSize);

    // The export's name is the user's: shown as it is, never as markup.
    _title = new QLabel(this);
    _title->setTextFormat(Qt::PlainText);
    _title->setObjectName(QStringLiteral("_exportProgressTitle"));
    QFont title = _title->font();
    title.setPointSizeF(title.pointSizeF() * 1.45);
    _title->setFont(title);
    _title->setToolTip(plainToolTip(_fileName));
    // 520 - 2 * 24 = 472 px of text width. It is fixed before the first _renderTexts(), which
    // elides the name to the title's width.
    _title->setFixedWidth(kDialogWidth - 2 * kDialogMargin);
    column->addWidget(_title);

    column->addSpacing(20);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("_exportProgressBar"));
    _bar->setRange(0, 100);
    _bar->setTextVisible(false);
    column->addWidget(_bar);
    column->addSpacing(12);
    _percent = new QLabel(this);
    _percent->setTextFormat(Qt::PlainText);
    _percent->setObjectName(QStringLiteral("export-progress"));
    _percent->setAlignment(Qt::AlignCenter);
    column->addWidget(_percent);

    // The message sits in a row of its own so that hiding the row also removes its 8 px top
    // margin.
    _messageRow = new QWidget(this);
    auto* messageLayout = new QVBoxLayout(_messageRow);
    messageLayout->setContentsMargins(0, 8, 0, 0);
    _message = new QLabel(_messageRow);
    _message->setTextFormat(Qt::PlainText);
    _message->setObjectName(QStringLiteral("_exportProgressMessage"));
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    messageLayout->addWidget(_message);
    column->addWidget(_messageRow);

    column->addSpacing(12);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(QStringLiteral("_cancelExport"));
    _cancel->setFlat(true);
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (_cancelExport) _cancelExport();
    });
    actions->addWidget(_cancel);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("close-export-progress"));
    _close->setAutoDefault(false);
    connect(_close, &QPushButton::clicked, this, [this] {
        // Set before accept(), so a close event that arrives from here on is no longer ignored.
        _closing = true;
        accept();
    });
    actions->addWidget(_close);
    column->addLayout(actions);

    // Runs last because it touches every widget made above. With no snapshot yet it shows 0%, no
    // message and an enabled Cancel.
    _renderTexts();
}

void ExportProgressDialog::render(const ExportProgress& progress) {
    _shown = progress;
    _renderTexts();
}

void ExportProgressDialog::closeEvent(QCloseEvent* event) {
    if (!_closing) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// A palette change needs a new pass because the message and the closing button hold colours copied
// from the scheme.
void ExportProgressDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    const QEvent::Type type = event->type();
    if (type == QEvent::LanguageChange || type == QEvent::PaletteChange) _renderTexts();
}

void ExportProgressDialog::_renderTexts() {
    _title->setText(elideToLines(_fileName, _title->font(), _title->width(), 2));
    const ExportProgress progress = _shown.value_or(ExportProgress{});
    // QProgressBar ignores a value outside its 0 to 100 range, while the label prints any number,
    // so the two agree only for a percent within it.
    _bar->setValue(progress.percent);
    _percent->setText(QString::number(progress.percent) + QLatin1Char('%'));
    _messageRow->setVisible(progress.message.has_value());
    if (progress.message) {
        const QString& message = *progress.message;
        _message->setText(EditorStrings::error(this, message));
        // The comparison uses the untranslated key; the translated text would match in one
        // language only.
        const bool plain = message == kExportComplete || message == kExportCancelled;
        QPalette palette = _message->palette();
        // Both cases set the colour, so an ordinary outcome also clears the error colour of an
        // earlier message.
        palette.setColor(QPalette::WindowText, plain ? this->palette().color(QPalette::WindowText)
                                                     : colorScheme(this).error);
        _message->setPalette(palette);
    }
    _cancel->setText(EditorStrings::text(this, QStringLiteral("Cancel export")));
    _cancel->setVisible(!progress.done);
    // While cancelling, the button stays visible but disabled, which prevents a second request
    // before the export ends.
    _cancel->setEnabled(!progress.cancelling);
    _close->setText(EditorStrings::text(this, QStringLiteral("Đóng")));
    _close->setVisible(progress.done);
    // The hidden Cancel took the focus with it: the outcome's one button gets it.
    if (progress.done && focusWidget() != _close) _close->setFocus(Qt::OtherFocusReason);
    const ColorScheme& scheme = colorScheme(this);
    QPalette filled = _close->palette();
    filled.setColor(QPalette::Button, scheme.primary);
    filled.setColor(QPalette::ButtonText, scheme.onPrimary);
    _close->setPalette(filled);
}

}  // namespace montaro
