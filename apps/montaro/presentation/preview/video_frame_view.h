#pragma once

#include <QImage>
#include <QVideoFrame>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>

class QVideoSink;

namespace montaro {

// Paints the latest frame that reaches its video sink, fitted inside its rectangle with black
// bars. Overlays are drawn by siblings on top of it.
class VideoFrameView : public QWidget {
    Q_OBJECT

  public:
    // A frame that reached the sink: its presentation time in microseconds (-1 when it has
    // none or the frame is empty) and when it arrived.
    struct FrameArrival {
        std::int64_t startTimeUs;
        std::chrono::steady_clock::time_point arrived;
    };
    static constexpr std::size_t kKeptArrivals = 600;

    explicit VideoFrameView(QWidget* parent = nullptr);

    QVideoSink* videoSink() const { return _sink; }
    // The last kKeptArrivals frames, oldest first.
    const std::deque<FrameArrival>& frameArrivals() const { return _arrivals; }
    const QVideoFrame& currentFrame() const { return _frame; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void _receive(const QVideoFrame& frame);

    QVideoSink* _sink;
    QVideoFrame _frame;
    QImage _image;  // _frame converted, made on the first paint that needs it
    std::deque<FrameArrival> _arrivals;
};

}  // namespace montaro
