#include "presentation/preview/video_frame_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVideoSink>

namespace montaro {

VideoFrameView::VideoFrameView(QWidget* parent) : QWidget(parent), _sink(new QVideoSink(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(_sink, &QVideoSink::videoFrameChanged, this, &VideoFrameView::_receive);
}

void VideoFrameView::_receive(const QVideoFrame& frame) {
    _arrivals.push_back(
        {frame.isValid() ? frame.startTime() : -1, std::chrono::steady_clock::now()});
    if (_arrivals.size() > kKeptArrivals) _arrivals.pop_front();
    // An empty frame (a player stopping) keeps the last picture: the view never flashes black.
    if (!frame.isValid()) return;
    _frame = frame;
    _image = QImage();
    update();
}

void VideoFrameView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (!_frame.isValid()) return;
    if (_image.isNull()) _image = _frame.toImage();
    if (_image.isNull()) return;
    QSize fitted = _image.size();
    fitted.scale(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, _image);
}

}  // namespace montaro
