#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>

#include <QCoro/QCoroTask>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace montaro {

class EditorText;

// The exported file's audio track, in bit/s; a target size counts it along with the video.
inline constexpr std::int64_t kExportAudioBitrate = 192000;
inline constexpr std::int64_t kMinExportBitrate = 100000;
inline constexpr std::int64_t kMaxExportBitrate = 80000000;
// Targets above this many MB are refused whatever the duration.
inline constexpr std::int64_t kMaxExportTargetMb = 1000000;

// The answer of the export options dialog.
struct ExportOptions {
    int bitrate = 0;  // video bit/s
    QString name;     // file name without ".mp4"

    bool operator==(const ExportOptions&) const = default;
};

enum class ExportCompression { balanced, smallerFile, higherQuality, targetFileSize };

// Each choice's label key, which is also its stored name.
QString exportCompressionKey(ExportCompression compression);

// A video bitrate that keeps quality even across frame sizes: 2880 bit/s per 32-px block of
// the larger side, squared, within 1 and 10.4 Mbit/s.
int balancedExportBitrate(int side);

// The video bitrate of one choice, from the balanced bitrate and the timeline duration; none
// while a target size is chosen but not typed. May be out of range: see isValidExportBitrate.
std::optional<std::int64_t> exportBitrate(ExportCompression compression, std::int64_t balanced,
                                          std::int64_t durationMs,
                                          std::optional<std::uint64_t> targetMb);
bool isValidExportBitrate(std::optional<std::int64_t> bitrate);

// "≈ 50.0 MB": the file size of video and audio at `bitrate` over `durationMs`.
QString estimatedExportSize(std::int64_t bitrate, std::int64_t durationMs);

// The typed name without surrounding white space and without one ".mp4" ending.
QString exportFilename(const QString& typed);
// The message key for a name that cannot be used (on a normalised name), or none.
std::optional<QString> exportFilenameProblem(const QString& name);

// The export options dialog's choices; the name lives in its field.
struct ExportOptionsState {
    std::int64_t balanced = 0;  // the balanced bitrate the dialog was opened with
    std::int64_t durationMs = 0;
    ExportCompression compression = ExportCompression::balanced;
    std::optional<std::uint64_t> targetMb;  // none until digits are typed

    bool operator==(const ExportOptionsState&) const = default;
};

// The state a dialog opens with: "Balanced" and no target.
ExportOptionsState initialExportOptionsState(int bitrate, std::int64_t durationMs);

// What the form shows for a state.
struct ExportOptionsView {
    bool targetShown = false;          // the target size field
    std::optional<QString> estimate;   // the estimated size; none hides its box
    bool bitrateMessageShown = false;  // "Invalid export bitrate."
    bool canChoose = false;            // "Choose destination" is enabled

    bool operator==(const ExportOptionsView&) const = default;
};

ExportOptionsView exportOptionsView(const ExportOptionsState& state);

// Asks for the export's file name and compression before the destination is chosen.
class ExportOptionsDialog : public QDialog {
    Q_OBJECT

  public:
    ExportOptionsDialog(int bitrate, std::int64_t durationMs, QString name,
                        QWidget* parent = nullptr);

    ExportCompression compression() const { return _state.compression; }
    std::optional<std::int64_t> currentBitrate() const;
    // Set once "Choose destination" (or Enter in the name) succeeded.
    const std::optional<ExportOptions>& answer() const { return _result; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void _buildName(QWidget* content, QVBoxLayout* column, const QString& name);
    void _buildCompression(QWidget* content, QVBoxLayout* column);
    void _buildTarget(QWidget* content, QVBoxLayout* column);
    void _buildEstimate(QWidget* content, QVBoxLayout* column);
    void _connectFields();
    void _chooseCompression(int index);
    void _editTarget(const QString& text);
    void _save();
    void _showNameProblem(const QString& typed);
    void _render();
    void _renderTexts();

    ExportOptionsState _state;
    std::optional<QString> _savedName;
    bool _nameChecked = false;  // a save was tried: the name's message follows typing
    std::optional<ExportOptions> _result;

    QLineEdit* _name = nullptr;
    EditorText* _nameMessage = nullptr;
    QComboBox* _compressionBox = nullptr;
    QWidget* _targetRow = nullptr;
    QLineEdit* _targetField = nullptr;
    QFrame* _estimateBox = nullptr;
    QLabel* _estimate = nullptr;
    EditorText* _bitrateMessage = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _choose = nullptr;
};

// Opens the export options over `context`; none when the user cancels.
QCoro::Task<std::optional<ExportOptions>> showExportOptions(QWidget* context, int bitrate,
                                                            std::int64_t durationMs, QString name);

}  // namespace montaro
