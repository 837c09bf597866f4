#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include <QCoro/QCoroTask>

class QLineEdit;
class QPushButton;
class QSlider;

namespace montaro {

class EditorText;

// Asks for the volume of one piece of sound (a clip's own audio or an audio track) in whole
// percent. Completes with the chosen volume, or none when cancelled.
class AudioVolumeDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kMaxVolume = 500;

    AudioVolumeDialog(int volume, int maxVolume = kMaxVolume, QWidget* parent = nullptr);

    // Opens a modal dialog over `context` and waits for its answer.
    static QCoro::Task<std::optional<int>> ask(QWidget* context, int volume,
                                               int maxVolume = kMaxVolume);

    int volume() const { return _volume; }
    bool isValid() const { return _valid; }
    // The applied volume; none until the dialog was accepted.
    std::optional<int> answer() const { return _result; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void _editInput(const QString& text);
    void _moveSlider(int value);
    void _apply();
    void _render();
    void _renderTexts();

    int _maxVolume;
    int _volume;
    bool _valid = true;
    std::optional<int> _result;

    QLineEdit* _input = nullptr;
    EditorText* _message = nullptr;
    QSlider* _slider = nullptr;
    QList<QPushButton*> _chips;
    QPushButton* _cancel = nullptr;
    QPushButton* _applyButton = nullptr;
};

}  // namespace montaro
