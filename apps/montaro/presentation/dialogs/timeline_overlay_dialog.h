#pragma once

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"
#include "presentation/dialogs/overlay_images.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace montaro {

class EditorText;

// A picked image file made ready for an overlay: its name and its PNG (prepareOverlayImage).
struct OverlayPicture {
    QString name;
    QByteArray png;
};

// Where an overlay's preview child sits in a frame of size `frame`: `fit` sizes the child within
// a box of width% of the frame's width and the whole frame height, and the child is then placed
// at x and y percent of the space left free, so 0 is flush left or top and 100 flush right or
// bottom. The same reading as the export and the editor's preview.
QRectF positionOverlay(const QSizeF& frame, const std::function<QSizeF(const QSizeF&)>& fit,
                       int width, int x, int y);

// The size an overlay PNG is drawn at inside `box`: as large as fits with the aspect its header
// gives. An empty size when the header cannot be read.
QSizeF overlayImageSize(const QByteArray& png, const QSizeF& box);

// A slider with two thumbs over whole milliseconds, from 0 to `maximum`.
class TimeRangeSlider : public QWidget {
    Q_OBJECT

  public:
    explicit TimeRangeSlider(std::int64_t maximum, QWidget* parent = nullptr);

    std::int64_t start() const { return _start; }
    std::int64_t end() const { return _end; }
    std::int64_t maximum() const { return _maximum; }
    void setValues(std::int64_t start, std::int64_t end);
    // Moves the thumb that has the focus one step (a hundredth of the range) up or down, as
    // the arrow keys do.
    void step(int direction);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    void valuesChanged(std::int64_t start, std::int64_t end);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QRectF _track() const;
    qreal _positionOf(std::int64_t value) const;
    std::int64_t _valueAt(qreal x) const;
    void _moveThumb(int thumb, std::int64_t value);

    std::int64_t _maximum;
    std::int64_t _start = 0;
    std::int64_t _end = 0;
    int _dragged = -1;
    int _focused = 0;
};

// The modal dialog that creates or edits one overlay. It completes with the overlay map of a
// "set_overlay" edit, or with none when it is cancelled or dismissed; it calls no engine.
class TimelineOverlayDialog : public QDialog {
    Q_OBJECT

  public:
    struct Options {
        TimelineOverlayKind kind = TimelineOverlayKind::title;
        // At least 1: the editor offers overlays only on a timeline with clips.
        std::int64_t durationMs = 1;
        std::int64_t playheadMs = 0;
        // The overlay being edited; none for a new one.
        std::optional<TimelineOverlay> overlay;
        // The picked file of a new logo or image.
        std::optional<OverlayPicture> picked;
        // The editor's current preview frame, shown behind the overlay.
        std::optional<QImage> frame;
        // Width / height of the preview: 16/9 landscape, 9/16 portrait.
        double aspectRatio = 16.0 / 9.0;
    };

    // The form's fields as the inputs set them, before the user changes anything.
    struct State {
        QString label;
        std::int64_t startMs = 0;
        std::int64_t endMs = 1;
        int x = 50;
        int y = 50;
        int width = 55;

        bool operator==(const State&) const = default;
    };

    static constexpr int kLabelMaxLength = 120;

    static State initialState(const Options& options);

    explicit TimelineOverlayDialog(Options options, QWidget* parent = nullptr);

    // Opens the dialog modally and completes when it closes.
    static QCoro::Task<std::optional<Json>> showModal(Options options, QWidget* parent = nullptr);

    // The map the dialog completed with; none until "Apply" succeeded.
    const std::optional<Json>& overlayMap() const { return _result; }

    // "Apply": checks the fields, renders a title anew, then closes with the map. A failure with
    // a user message is shown under the fields; any other failure is passed on.
    QCoro::Task<> save();

    bool busy() const { return _busy; }
    // The message under the fields (an EditorStrings key); empty when none.
    const QString& error() const { return _error; }

    void done(int result) override;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    // The black box with the current frame and the overlay placed on it.
    class Preview;
    // The overlay inside the preview; dragging it moves the overlay.
    class PreviewChild;

    void _buildForm(QWidget* content, const QString& label);
    void _buildLabelField(QWidget* content, QVBoxLayout* column, const QString& label);
    void _buildRange(QWidget* content, QVBoxLayout* column);
    void _buildPlacement(QWidget* content, QVBoxLayout* column);
    QString _labelText() const;
    void _limitLabel();
    void _setBusy(bool busy);
    void _setError(QString message);
    void _refresh();
    void _retranslate();
    void _apply();
    void _dragStart();
    void _dragUpdate(QPointF delta);
    QByteArray _picture() const;
    Json _map(const QString& label, const QByteArray& png) const;

    Options _options;
    bool _closed = false;

    // The fields the form edits.
    std::int64_t _start = 0;
    std::int64_t _end = 0;
    int _x = 50;
    int _y = 50;
    int _width = 55;
    QPointF _dragOffset;
    bool _busy = false;
    QString _error;
    std::optional<Json> _result;

    QWidget* _content = nullptr;
    Preview* _preview = nullptr;
    QLineEdit* _nameField = nullptr;
    QPlainTextEdit* _titleField = nullptr;
    QLabel* _counter = nullptr;
    QLabel* _range = nullptr;
    TimeRangeSlider* _rangeSlider = nullptr;
    QSlider* _xSlider = nullptr;
    QSlider* _ySlider = nullptr;
    QSlider* _widthSlider = nullptr;
    QLabel* _xValue = nullptr;
    QLabel* _yValue = nullptr;
    QLabel* _widthValue = nullptr;
    EditorText* _errorText = nullptr;
    QPushButton* _cancelButton = nullptr;
    QPushButton* _applyButton = nullptr;
};

}  // namespace montaro
