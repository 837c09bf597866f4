/*
 * Lets the user name an exported video and pick its compression, and turns those choices into a
 * video bitrate. Free functions hold the rules for names, bitrates and size estimates; the dialog
 * keeps an ExportOptionsState and redraws from the view computed out of it after each change of
 * compression or target size. Saving checks the name first and the bitrate second, and only then
 * stores a result and accepts. A caller awaits showExportOptions, which yields that result, or
 * none if the dialog was cancelled or destroyed.
 */
#include "presentation/dialogs/export_options_dialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <charconv>

#include <QCoro/QCoroSignal>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

constexpr int kDialogWidth = 420;
// Counted in UTF-8 bytes, not characters: 50 letters of three bytes each just fit.
constexpr qsizetype kMaxNameBytes = 150;
// These limits bound the balanced bitrate only. Higher quality multiplies afterwards, so it can
// reach 10400000 * 3 / 2 = 15600000.
constexpr std::int64_t kMinBalancedBitrate = 1000000;
constexpr std::int64_t kMaxBalancedBitrate = 10400000;
// Bits in one MB of 1,000,000 bytes, times the 1000 ms of a second.
constexpr std::int64_t kBitMsPerMb = 8000000000;

// The order is that of the combo box rows, and a row index is used directly as an index here. The
// first entry must stay the compression of initialExportOptionsState, because the box starts on
// row 0 and its signal is not yet connected then.
constexpr std::array kCompressions{ExportCompression::balanced, ExportCompression::smallerFile,
                                   ExportCompression::higherQuality,
                                   ExportCompression::targetFileSize};

// These English texts double as the keys that EditorStrings::text looks up, so a changed wording
// needs the same change in the translations.
const char* const kTitle = "Export video";
const char* const kNameLabel = "Export filename";
const char* const kCompressionLabel = "Compression";
const char* const kTargetLabel = "Target size (MB)";
const char* const kEstimateLabel = "Estimated size";
const char* const kInvalidBitrate = "Invalid export bitrate.";
const char* const kInvalidName = "Enter a valid filename.";
const char* const kLongName = "The filename is too long.";
const char* const kCancel = "Cancel";
const char* const kChoose = "Choose destination";

// Digits typed as a target size; too many digits count as "more than any valid target".
std::optional<std::uint64_t> parseTarget(const QString& text) {
    const QByteArray digits = text.toLatin1();
    // An empty field is "nothing typed yet", not zero: it gives no target and therefore no error
    // message, while "0" gives a target whose bitrate is invalid.
    if (digits.isEmpty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = digits.constData() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.constData(), end, value);
    // The largest value stands in for the overflow, so exportBitrate rejects it by its upper limit
    // and the message appears, as it would not for none.
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    // The whole text must be a number: "12a" stops before its end and gives no target.
    if (error != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Rejects control characters (C0, DEL and C1) and the punctuation that Windows reserves in file
// names, which includes both path separators.
bool isForbiddenNameCharacter(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
            return true;
        default:
            return false;
    }
}

}  // namespace

// The English name of a choice, which is also its translation key.
QString exportCompressionKey(ExportCompression compression) {
    switch (compression) {
        case ExportCompression::balanced:
            return QStringLiteral("Balanced");
        case ExportCompression::smallerFile:
            return QStringLiteral("Smaller file");
        case ExportCompression::higherQuality:
            return QStringLiteral("Higher quality");
        case ExportCompression::targetFileSize:
            return QStringLiteral("Target file size");
    }
    // Reached only by a value that is none of the enumerators.
    return QStringLiteral("Balanced");
}

// Bitrate for a video side in pixels, growing with the square of the side counted in 32-pixel
// blocks, rounded up. A side of 1080 gives 34 blocks and 2880 * 34 * 34 = 3329280; 720 gives 23
// blocks and 1523520. Up to 18 blocks the lower limit applies, from 61 on the upper one.
int balancedExportBitrate(int side) {
    // Past 60 blocks the clamp decides; bounding the blocks first keeps the square in range.
    const std::int64_t blocks = std::clamp<std::int64_t>((std::int64_t{side} + 31) / 32, -64, 64);
    const std::int64_t bitrate = 2880 * blocks * blocks;
    return static_cast<int>(std::clamp(bitrate, kMinBalancedBitrate, kMaxBalancedBitrate));
}

// Video bitrate in bits per second for a choice; none only when a target size is chosen but not
// entered. The result may lie outside the valid range, so callers must pass it through
// isValidExportBitrate. From a balanced 3329280, the smaller file gets 2164032 and higher quality
// 4993920.
std::optional<std::int64_t> exportBitrate(ExportCompression compression, std::int64_t balanced,
                                          std::int64_t durationMs,
                                          std::optional<std::uint64_t> targetMb) {
    switch (compression) {
        case ExportCompression::balanced:
            return balanced;
        case ExportCompression::smallerFile:
            return balanced * 65 / 100;
        case ExportCompression::higherQuality:
            return balanced * 3 / 2;
        case ExportCompression::targetFileSize:
            if (!targetMb) return std::nullopt;
            // Checked while still unsigned: the overflow value from parseTarget would turn into -1
            // in the cast below.
            if (*targetMb > static_cast<std::uint64_t>(kMaxExportTargetMb)) {
                // One above the maximum is a bitrate that is certain to fail validation.
                return kMaxExportBitrate + 1;
            }
            // An empty timeline has no duration to spread the size over.
            if (durationMs <= 0) return kMaxExportBitrate + 1;
            // The size covers picture and sound, so the audio share is taken off. 50 MB over 60000
            // ms allows 6666666 bits per second in total. A small target over a long video can
            // make the result negative, which validation rejects.
            return static_cast<std::int64_t>(*targetMb) * kBitMsPerMb / durationMs -
                   kExportAudioBitrate;
    }
    return std::nullopt;
}

bool isValidExportBitrate(std::optional<std::int64_t> bitrate) {
    return bitrate && *bitrate >= kMinExportBitrate && *bitrate <= kMaxExportBitrate;
}

// Inverse of the target size formula: the audio bitrate is added back, so a 50 MB target over
// 60000 ms is shown as 50.0 MB again.
QString estimatedExportSize(std::int64_t bitrate, std::int64_t durationMs) {
    const double megabytes = static_cast<double>(bitrate + kExportAudioBitrate) *
                             static_cast<double>(durationMs) / static_cast<double>(kBitMsPerMb);
    // QString::number always writes a decimal point, whatever the language.
    return QStringLiteral("≈ ") + QString::number(megabytes, 'f', 1) + QStringLiteral(" MB");
}

// Reduces typed text to the bare name, since the dialog shows the suffix itself. " Trip .MP4 "
// becomes "Trip", the last loop removing the space left before the suffix. Only one suffix is cut:
// "a.mp4.mp4" becomes "a.mp4", and ".mp4" alone becomes empty.
QString exportFilename(const QString& typed) {
    QString name = typed.trimmed();
    if (name.endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive)) name.chop(4);
    while (!name.isEmpty() && name.back().isSpace()) name.chop(1);
    return name;
}

// Returns the message key for an unusable name, or none if it is usable. Expects the output of
// exportFilename, since surrounding spaces and the suffix are not dealt with here.
std::optional<QString> exportFilenameProblem(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char('.'))) {
        return QString::fromUtf8(kInvalidName);
    }
    // Goes by code points, so a character outside the basic plane is tested as one value and not
    // as two surrogates.
    for (const char32_t c : name.toUcs4()) {
        if (isForbiddenNameCharacter(c)) return QString::fromUtf8(kInvalidName);
    }
    if (name.toUtf8().size() > kMaxNameBytes) return QString::fromUtf8(kLongName);
    return std::nullopt;
}

ExportOptionsState initialExportOptionsState(int bitrate, std::int64_t durationMs) {
    return ExportOptionsState{bitrate, durationMs, ExportCompression::balanced, std::nullopt};
}

// Derives everything the dialog shows from the state alone. An estimate exists exactly when the
// choice can be exported.
ExportOptionsView exportOptionsView(const ExportOptionsState& state) {
    ExportOptionsView view;
    view.targetShown = state.compression == ExportCompression::targetFileSize;
    const std::optional<std::int64_t> bitrate =
        exportBitrate(state.compression, state.balanced, state.durationMs, state.targetMb);
    view.canChoose = isValidExportBitrate(bitrate);
    if (view.canChoose) view.estimate = estimatedExportSize(*bitrate, state.durationMs);
    // An empty target field disables the button without complaint; the message waits until a
    // number is there and proves unusable.
    view.bitrateMessageShown = !view.canChoose && view.targetShown && state.targetMb.has_value();
    return view;
}

// --- ExportOptionsDialog

ExportOptionsDialog::ExportOptionsDialog(int bitrate, std::int64_t durationMs, QString name,
                                         QWidget* parent)
    : QDialog(parent), _state(initialExportOptionsState(bitrate, durationMs)) {
    setModal(true);
    setFixedWidth(kDialogWidth);

    // Inside the dialog from the start, so that its texts find the window's language.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    _buildName(content, column, name);
    _buildCompression(content, column);
    _buildTarget(content, column);
    _buildEstimate(content, column);
    column->addStretch(1);

    // Enter belongs to the name field, which runs the same save.
    const DialogButtons buttons = frameDialog(this, content);
    _cancel = buttons.cancel;
    _choose = buttons.confirm;
    _connectFields();

    _renderTexts();
    _render();
    _name->setFocus();
}

// The name with its ".mp4" suffix, and the message of a name that cannot be used.
void ExportOptionsDialog::_buildName(QWidget* content, QVBoxLayout* column, const QString& name) {
    auto* label = new EditorText(QString::fromUtf8(kNameLabel), content);
    column->addWidget(label);
    auto* nameRow = new QHBoxLayout;
    _name = new QLineEdit(name, content);
    label->setBuddy(_name);
    _name->setObjectName(QStringLiteral("_exportName"));
    nameRow->addWidget(_name, 1);
    nameRow->addWidget(new QLabel(QStringLiteral(".mp4"), content));
    column->addLayout(nameRow);
    _nameMessage =
        new EditorText(QString::fromUtf8(kInvalidName), content, std::nullopt, std::nullopt, true);
    _nameMessage->setObjectName(QStringLiteral("_exportNameMessage"));
    _nameMessage->setWordWrap(true);
    // Stays hidden until the first attempt to save, even if the given name is unusable.
    _nameMessage->hide();
    column->addWidget(_nameMessage);
}

void ExportOptionsDialog::_buildCompression(QWidget* content, QVBoxLayout* column) {
    auto* label = new EditorText(QString::fromUtf8(kCompressionLabel), content);
    column->addWidget(label);
    _compressionBox = new QComboBox(content);
    // The label names the box: on Linux assistive tools read a combo box's name from the
    // label it is the buddy of, and its own name is the choice it shows.
    label->setBuddy(_compressionBox);
    _compressionBox->setObjectName(QStringLiteral("_exportCompression"));
    for (const ExportCompression choice : kCompressions) {
        _compressionBox->addItem(exportCompressionKey(choice), static_cast<int>(choice));
    }
    column->addWidget(_compressionBox);
}

// Digits only; shown only for "Target file size".
void ExportOptionsDialog::_buildTarget(QWidget* content, QVBoxLayout* column) {
    _targetRow = new QWidget(content);
    auto* targetColumn = new QVBoxLayout(_targetRow);
    targetColumn->setContentsMargins(0, 0, 0, 0);
    // The label lives in the row widget, so hiding the row hides label and field together.
    targetColumn->addWidget(new EditorText(QString::fromUtf8(kTargetLabel), _targetRow));
    _targetField = new QLineEdit(_targetRow);
    _targetField->setObjectName(QStringLiteral("export-target-size"));
    _targetField->setInputMethodHints(Qt::ImhDigitsOnly);
    // The pattern also matches the empty text, so the field can be cleared.
    _targetField->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), _targetField));
    targetColumn->addWidget(_targetField);
    column->addWidget(_targetRow);
}

// The estimate in a rounded box, or the message saying why there is none.
void ExportOptionsDialog::_buildEstimate(QWidget* content, QVBoxLayout* column) {
    _estimateBox = new QFrame(content);
    // The style below selects by this name, which keeps the border off the labels inside the box;
    // the two must change together.
    _estimateBox->setObjectName(QStringLiteral("_exportEstimateBox"));
    _estimateBox->setStyleSheet(QStringLiteral(
        "#_exportEstimateBox { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* estimateRow = new QHBoxLayout(_estimateBox);
    estimateRow->addWidget(new EditorText(QString::fromUtf8(kEstimateLabel), _estimateBox), 1);
    _estimate = new QLabel(_estimateBox);
    _estimate->setObjectName(QStringLiteral("export-estimated-size"));
    estimateRow->addWidget(_estimate);
    column->addWidget(_estimateBox);
    _bitrateMessage = new EditorText(QString::fromUtf8(kInvalidBitrate), content, std::nullopt,
                                     std::nullopt, true);
    _bitrateMessage->setObjectName(QStringLiteral("_exportBitrateMessage"));
    _bitrateMessage->setWordWrap(true);
    column->addWidget(_bitrateMessage);
}

void ExportOptionsDialog::_connectFields() {
    connect(_name, &QLineEdit::returnPressed, this, &ExportOptionsDialog::_save);
    // Once a save has been tried, the message follows each edit and disappears as soon as the name
    // is usable.
    connect(_name, &QLineEdit::textEdited, this, [this](const QString& typed) {
        if (_nameChecked) _showNameProblem(typed);
    });
    connect(_compressionBox, &QComboBox::currentIndexChanged, this,
            &ExportOptionsDialog::_chooseCompression);
    connect(_targetField, &QLineEdit::textChanged, this, &ExportOptionsDialog::_editTarget);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_choose, &QPushButton::clicked, this, &ExportOptionsDialog::_save);
}

// Computed afresh from the state, with the same inputs as exportOptionsView, so saving judges the
// bitrate that the estimate shows.
std::optional<std::int64_t> ExportOptionsDialog::currentBitrate() const {
    return exportBitrate(_state.compression, _state.balanced, _state.durationMs, _state.targetMb);
}

// Leaves the target size in the state, so returning to "Target file size" finds the number typed
// earlier. The box reports index -1 when nothing is selected, hence the range check.
void ExportOptionsDialog::_chooseCompression(int index) {
    if (index < 0 || index >= static_cast<int>(kCompressions.size())) return;
    _state.compression = kCompressions[static_cast<std::size_t>(index)];
    _render();
}

void ExportOptionsDialog::_editTarget(const QString& text) {
    _state.targetMb = parseTarget(text);
    _render();
}

void ExportOptionsDialog::_showNameProblem(const QString& typed) {
    const std::optional<QString> problem = exportFilenameProblem(exportFilename(typed));
    if (problem) _nameMessage->setKey(*problem);
    _nameMessage->setVisible(problem.has_value());
}

void ExportOptionsDialog::_save() {
    _nameChecked = true;
    _showNameProblem(_name->text());
    const QString name = exportFilename(_name->text());
    if (exportFilenameProblem(name)) return;
    _savedName = name;
    const std::optional<std::int64_t> bitrate = currentBitrate();
    // Needed although the button is disabled for an invalid bitrate: Enter in the name field gets
    // here without the button.
    if (!isValidExportBitrate(bitrate)) return;
    // Must be set before accept(), which emits the finished signal that showExportOptions is
    // waiting for.
    _result = ExportOptions{static_cast<int>(*bitrate), *_savedName};
    accept();
}

void ExportOptionsDialog::_render() {
    const ExportOptionsView view = exportOptionsView(_state);
    _targetRow->setVisible(view.targetShown);
    // Without an estimate the old text stays in the label, unseen because its box is hidden.
    if (view.estimate) _estimate->setText(*view.estimate);
    _estimateBox->setVisible(view.estimate.has_value());
    _bitrateMessage->setVisible(view.bitrateMessageShown);
    _choose->setEnabled(view.canChoose);
}

// Sets the texts that are plain Qt strings here: title, accessible names, combo box rows and
// buttons. Renaming rows in place keeps the selected one, and so the state, unchanged.
void ExportOptionsDialog::_renderTexts() {
    if (_choose == nullptr) return;  // still being built
    setWindowTitle(EditorStrings::text(this, QString::fromUtf8(kTitle)));
    // Named by their labels, not by what they hold.
    _name->setAccessibleName(EditorStrings::text(this, QString::fromUtf8(kNameLabel)));
    _compressionBox->setAccessibleName(
        EditorStrings::text(this, QString::fromUtf8(kCompressionLabel)));
    for (int i = 0; i < _compressionBox->count(); ++i) {
        _compressionBox->setItemText(
            i, EditorStrings::text(this, exportCompressionKey(kCompressions[i])));
    }
    _cancel->setText(EditorStrings::text(this, QString::fromUtf8(kCancel)));
    _choose->setText(EditorStrings::text(this, QString::fromUtf8(kChoose)));
}

void ExportOptionsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // A new parent matters as well as a new language, because the texts are looked up through this
    // widget.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        _renderTexts();
    }
}

QCoro::Task<std::optional<ExportOptions>> showExportOptions(QWidget* context, int bitrate,
                                                            std::int64_t durationMs, QString name) {
    // The guarded pointer becomes null if the dialog is destroyed during the wait, for instance
    // along with its parent; the answer is then none.
    QPointer<ExportOptionsDialog> dialog =
        new ExportOptionsDialog(bitrate, durationMs, std::move(name), context);
    // The dialog must outlive its closing, because the answer is read from it afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // Set up before the dialog opens, so that its finished signal cannot precede the wait.
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    dialog->open();
    co_await std::move(finished);
    if (!dialog) co_return std::nullopt;
    std::optional<ExportOptions> answer = dialog->answer();
    // Deferred, because this code may be resumed from within the dialog's own finished signal,
    // where deleting it at once would pull it from under the running call.
    dialog->deleteLater();
    co_return answer;
}

}  // namespace montaro
