#include "presentation/dialogs/audio_volume_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include <QCoro/QCoroSignal>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

constexpr int kDialogWidth = 360;
constexpr int kChipValues[] = {100, 200, 300, 400, 500};

const char* const kTitle = "Audio volume";
const char* const kVolumeLabel = "Volume";
const char* const kRangeMessage = "Audio volume must be between 0 and 500%.";
const char* const kCancel = "Cancel";
const char* const kApply = "Apply volume";

// A whole decimal number, or none (empty or too large to be a volume at all).
std::optional<int> parseWholeNumber(const QString& text) {
    const QByteArray digits = text.toLatin1();
    int value = 0;
    const auto* end = digits.constData() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.constData(), end, value);
    if (digits.isEmpty() || error != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

AudioVolumeDialog::AudioVolumeDialog(int volume, int maxVolume, QWidget* parent)
    : QDialog(parent),
      _maxVolume(std::max(0, maxVolume)),
      _volume(std::clamp(volume, 0, std::max(0, maxVolume))) {
    setModal(true);
    setFixedWidth(kDialogWidth);

    // Inside the dialog from the start, so that its texts find the window's language.
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    column->addWidget(new EditorText(QString::fromUtf8(kVolumeLabel), content));
    auto* field = new QHBoxLayout;
    _input = new QLineEdit(QString::number(_volume), content);
    _input->setObjectName(QStringLiteral("audio-volume-input"));
    _input->setAlignment(Qt::AlignRight);
    _input->setInputMethodHints(Qt::ImhDigitsOnly);
    _input->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _input));
    field->addWidget(_input, 1);
    field->addWidget(new QLabel(QStringLiteral("%"), content));
    column->addLayout(field);

    _message =
        new EditorText(QString::fromUtf8(kRangeMessage), content, std::nullopt, std::nullopt, true);
    _message->setObjectName(QStringLiteral("_rangeMessage"));
    _message->setWordWrap(true);
    column->addWidget(_message);

    _slider = new QSlider(Qt::Horizontal, content);
    _slider->setObjectName(QStringLiteral("audio-menu-volume"));
    _slider->setRange(0, _maxVolume);
    _slider->setSingleStep(1);
    _slider->setPageStep(10);
    column->addWidget(_slider);

    auto* chips = new QHBoxLayout;
    for (const int chipValue : kChipValues) {
        if (chipValue > _maxVolume) continue;
        auto* chip = new QPushButton(QString::number(chipValue) + QLatin1Char('%'), content);
        chip->setCheckable(true);
        chip->setAutoDefault(false);
        chip->setProperty("volume", chipValue);
        // Five chips share the dialog's width: each needs only its text, not the style's
        // minimum button width.
        chip->setMinimumWidth(chip->fontMetrics().horizontalAdvance(chip->text()) + 16);
        // A click, a key or an assistive tool's toggle: each flips the chip once. Pressed
        // again, a chip keeps its volume and stays checked.
        connect(chip, &QPushButton::toggled, this, [this, chipValue] { _moveSlider(chipValue); });
        chips->addWidget(chip);
        _chips.push_back(chip);
    }
    chips->addStretch(1);
    column->addLayout(chips);
    column->addStretch(1);

    // Enter belongs to the field, which applies only a valid volume.
    const DialogButtons buttons = frameDialog(this, content);
    _cancel = buttons.cancel;
    _applyButton = buttons.confirm;

    connect(_input, &QLineEdit::textEdited, this, &AudioVolumeDialog::_editInput);
    connect(_input, &QLineEdit::returnPressed, this, [this] {
        if (_valid) _apply();
    });
    connect(_slider, &QSlider::valueChanged, this, &AudioVolumeDialog::_moveSlider);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_applyButton, &QPushButton::clicked, this, &AudioVolumeDialog::_apply);

    _renderTexts();
    _render();
    _input->setFocus();
}

QCoro::Task<std::optional<int>> AudioVolumeDialog::ask(QWidget* context, int volume,
                                                       int maxVolume) {
    QPointer<AudioVolumeDialog> dialog = new AudioVolumeDialog(volume, maxVolume, context);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    dialog->open();
    co_await std::move(finished);
    if (!dialog) co_return std::nullopt;
    const std::optional<int> answer = dialog->answer();
    dialog->deleteLater();
    co_return answer;
}

void AudioVolumeDialog::_editInput(const QString& text) {
    const std::optional<int> typed = parseWholeNumber(text);
    _valid = typed && *typed >= 0 && *typed <= _maxVolume;
    if (_valid) _volume = *typed;
    _render();
}

void AudioVolumeDialog::_moveSlider(int value) {
    _input->setText(QString::number(value));
    _input->setCursorPosition(static_cast<int>(_input->text().size()));
    _volume = value;
    _valid = true;
    _render();
}

void AudioVolumeDialog::_apply() {
    if (!_valid) return;
    _result = _volume;
    accept();
}

void AudioVolumeDialog::_render() {
    _message->setVisible(!_valid);
    {
        // Following the volume is no user move: it must not rewrite the typed text.
        const QSignalBlocker blocker(_slider);
        _slider->setValue(_volume);
    }
    _slider->setAccessibleDescription(QString::number(_volume) + QLatin1Char('%'));
    for (QPushButton* chip : _chips) {
        // Marking the chip of the volume is no user's choice.
        const QSignalBlocker quiet(chip);
        chip->setChecked(_valid && chip->property("volume").toInt() == _volume);
    }
    _applyButton->setEnabled(_valid);
}

void AudioVolumeDialog::_renderTexts() {
    if (_cancel == nullptr) return;  // still being built
    setWindowTitle(EditorStrings::text(this, QString::fromUtf8(kTitle)));
    _cancel->setText(EditorStrings::text(this, QString::fromUtf8(kCancel)));
    _applyButton->setText(EditorStrings::text(this, QString::fromUtf8(kApply)));
    // The field and the slider hold the same volume; both say so to assistive tools.
    const QString volume = EditorStrings::text(this, QString::fromUtf8(kVolumeLabel));
    _input->setAccessibleName(volume);
    _slider->setAccessibleName(volume);
}

void AudioVolumeDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        _renderTexts();
    }
}

}  // namespace montaro
