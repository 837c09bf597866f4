#pragma once

#include <QImage>
#include <QThreadPool>
#include <QVideoFrame>
#include <QWidget>
#include <cstdint>
#include <mutex>
#include <optional>

class QVideoSink;

namespace montaro {

// The size in device pixels that the pictures reaching `sink` are painted at, as the view owning
// it publishes it; empty when no view says. A producer that hands over packed RGB pictures of
// this size (fitted, aspect kept) has them painted as they are.
QSize shownPictureSize(const QVideoSink* sink);

// Paints the latest frame that reaches its video sink, fitted inside its rectangle with black
// bars. Overlays are drawn by siblings on top of it. Packed RGB frames already of the painted
// size are painted as they come; any other frame is converted and scaled on a thread of the
// view's own. Either way the UI thread only paints the picture that is ready.
class VideoFrameView : public QWidget {
    Q_OBJECT

  public:
    explicit VideoFrameView(QWidget* parent = nullptr);
    // Waits for a picture being scaled.
    ~VideoFrameView() override;

    QVideoSink* videoSink() const { return _sink; }

  signals:
    // The first frame that reached the sink is ready to be painted.
    void firstPicture();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    struct Job {
        QVideoFrame frame;
        QSize size;  // device pixels
        qreal ratio;
        std::uint64_t serial;
    };

    void _receive(const QVideoFrame& frame);
    bool _paintAsIs(const QVideoFrame& frame);
    void _publishSize();
    void _scale();
    void _work();
    void _show(QImage image, std::uint64_t serial);

    QVideoSink* _sink;
    QVideoFrame _frame;
    std::uint64_t _serial = 0;  // of _frame at its size
    bool _stale = false;        // _frame at this size not yet handed to the scaler
    QImage _image;              // the newest picture scaled, in device pixels
    std::uint64_t _imageSerial = 0;

    // Only the newest job waits: a frame overtaken before its turn is never scaled.
    std::mutex _lock;
    std::optional<Job> _pending;
    bool _working = false;
    QThreadPool _scaler;
};

}  // namespace montaro
