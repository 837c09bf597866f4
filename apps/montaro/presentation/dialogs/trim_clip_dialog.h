#pragma once

#include <QByteArray>
#include <QDialog>
#include <QFuture>
#include <QImage>
#include <QRect>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"
#include "infrastructure/preview_host.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace montaro {

class EditorText;
class VideoFrameView;

// The modal dialog that chooses which stretch of one clip's source plays on the timeline. The
// selection can be played in a native preview view; the dialog calls no engine.
class TrimClipDialog : public QDialog {
    Q_OBJECT

  public:
    // Ruler images in time order (encoded image bytes); any entry may be missing.
    using Thumbnails = QFuture<std::vector<std::optional<QByteArray>>>;
    using Selection = std::pair<std::int64_t, std::int64_t>;
    enum class Grip { start, end };

    static constexpr std::int64_t kMinimumLengthMs = 34;
    static constexpr int kThumbnailCount = 8;

    TrimClipDialog(TimelineClip clip, Thumbnails thumbnails, std::shared_ptr<PreviewHost> host,
                   QWidget* parent = nullptr);
    ~TrimClipDialog() override;

    // The source time of ruler image `index` (0 to 7): the middle of its eighth of the source.
    static std::int64_t thumbnailTimeMs(std::int64_t lengthMs, int index) {
        return (lengthMs - 1) * (2 * index + 1) / 16;
    }

    // Opens the dialog modally over `parent`; completes with (in_ms, out_ms) on "Save", none
    // on "Cancel" or when dismissed.
    static QCoro::Task<std::optional<Selection>> ask(QWidget* parent, TimelineClip clip,
                                                     Thumbnails thumbnails,
                                                     std::shared_ptr<PreviewHost> host);

    std::int64_t start() const { return _start; }
    std::int64_t end() const { return _end; }
    std::int64_t position() const { return _position; }
    bool playing() const { return _playing; }
    bool previewing() const { return _previewing; }
    bool failed() const { return _failed; }
    // None until "Save".
    const std::optional<Selection>& selection() const { return _result; }

    // The creation parameters of the next native preview view.
    nlohmann::ordered_json creationParameters() const;
    // Where an element (by its key, painted ones included) lies in the dialog; empty if hidden.
    QRect elementRect(const QString& key) const;

    void done(int result) override;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    class GripAccessible;
    class GripHandle;
    class PreviewBox;
    class Ruler;

    struct Drag {
        Grip grip;
        double startX;
        std::int64_t startTime;
    };

    std::int64_t _gripTime(Grip grip) const { return grip == Grip::start ? _start : _end; }
    std::int64_t _clampTime(Grip grip, std::int64_t time) const;
    // The accessibility step of the grips: a thousandth of the source, 34 ms to 1 s.
    std::int64_t _step() const;
    void _move(Grip grip, std::int64_t time);
    void _dragStart(Grip grip, double screenX);
    void _dragUpdate(double screenX);
    void _dragEnd();
    void _togglePlayback();
    void _startPlayer(int viewId, int generation);
    void _hostCall(const QString& method, const nlohmann::ordered_json& argument);
    QCoro::Task<> _controlPlayer(std::shared_ptr<PreviewChannel> channel, QString method);
    QCoro::Task<> _createView(int generation);
    void _clearPlayer();
    void _playbackFailed(int generation);
    void _close(bool save);
    void _receiveThumbnails();
    void _syncView();
    void _render();
    void _renderTexts();

    TimelineClip _clip;
    std::int64_t _lengthMs;
    std::shared_ptr<PreviewHost> _host;
    Thumbnails _thumbnails;
    // Decoded ruler images: whole for the preview box, 160 px wide for the ruler's cells.
    std::array<QImage, kThumbnailCount> _images;
    std::array<QImage, kThumbnailCount> _cells;
    bool _closed = false;
    std::optional<Selection> _result;

    // The dialog's state; times are milliseconds of the clip's source.
    std::int64_t _start;
    std::int64_t _end;
    std::optional<Drag> _drag;
    std::shared_ptr<PreviewChannel> _channel;
    bool _playing = false;
    bool _previewing = false;
    bool _failed = false;
    int _generation = 0;
    std::int64_t _position = 0;
    std::int64_t _startPosition = 0;

    PreviewBox* _previewBox = nullptr;
    VideoFrameView* _frameView = nullptr;
    int _viewGeneration = -1;
    EditorText* _failureText = nullptr;
    QToolButton* _playButton = nullptr;
    Ruler* _ruler = nullptr;
    QLabel* _startLabel = nullptr;
    QLabel* _lengthLabel = nullptr;
    QLabel* _endLabel = nullptr;
    QPushButton* _cancelButton = nullptr;
    QPushButton* _saveButton = nullptr;
};

}  // namespace montaro
