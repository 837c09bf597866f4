#include "presentation/preview/video_frame_view.h"

#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <cstdlib>

namespace montaro {

namespace {

constexpr const char* kShownSize = "montaroShownPictureSize";

// A picture over the frame's own memory, which it holds mapped while the picture lives.
QImage wrapped(const QVideoFrame& frame, qreal ratio) {
    const QImage::Format format =
        QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
    if (format == QImage::Format_Invalid) return {};
    auto* held = new QVideoFrame(frame);
    if (!held->map(QVideoFrame::ReadOnly)) {
        delete held;
        return {};
    }
    QImage image(
        held->bits(0), held->width(), held->height(), held->bytesPerLine(0), format,
        [](void* frame) {
            auto* mapped = static_cast<QVideoFrame*>(frame);
            mapped->unmap();
            delete mapped;
        },
        held);
    image.setDevicePixelRatio(ratio);
    return image;
}

// The frame as a picture that fills `size` (device pixels) with its aspect kept.
QImage fitted(const QVideoFrame& frame, QSize size, qreal ratio) {
    QImage image = frame.toImage();
    if (image.isNull() || size.isEmpty()) return image;
    QSize target = image.size();
    target.scale(size, Qt::KeepAspectRatio);
    if (target != image.size()) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

}  // namespace

QSize shownPictureSize(const QVideoSink* sink) {
    return sink == nullptr ? QSize() : sink->property(kShownSize).toSize();
}

VideoFrameView::VideoFrameView(QWidget* parent) : QWidget(parent), _sink(new QVideoSink(this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    _scaler.setMaxThreadCount(1);
    connect(_sink, &QVideoSink::videoFrameChanged, this, &VideoFrameView::_receive);
    _publishSize();
}

void VideoFrameView::_publishSize() {
    _sink->setProperty(kShownSize, (QSizeF(size()) * devicePixelRatioF()).toSize());
}

VideoFrameView::~VideoFrameView() {
    {
        std::lock_guard guard(_lock);
        _pending.reset();
    }
    _scaler.waitForDone();
}

void VideoFrameView::_receive(const QVideoFrame& frame) {
    // An empty frame (a player stopping) keeps the last picture: the view never flashes black.
    if (!frame.isValid()) return;
    _frame = frame;
    if (_paintAsIs(frame)) return;
    // A hidden view scales its latest frame once it is shown or painted.
    _stale = true;
    if (isVisible()) _scale();
}

// A frame made for this view's size is painted without a copy or a second scale.
bool VideoFrameView::_paintAsIs(const QVideoFrame& frame) {
    const qreal ratio = devicePixelRatioF();
    const QSize device = (QSizeF(size()) * ratio).toSize();
    const QSize fitted = frame.size().scaled(device, Qt::KeepAspectRatio);
    if (std::abs(fitted.width() - frame.width()) > 1 ||
        std::abs(fitted.height() - frame.height()) > 1) {
        return false;
    }
    QImage image = wrapped(frame, ratio);
    if (image.isNull()) return false;
    _stale = false;
    _show(std::move(image), ++_serial);
    return true;
}

void VideoFrameView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _publishSize();
    _stale = _frame.isValid();
    if (_stale && isVisible()) _scale();
}

void VideoFrameView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _publishSize();
    if (_stale) _scale();
}

void VideoFrameView::_scale() {
    _stale = false;
    const qreal ratio = devicePixelRatioF();
    Job job{_frame, (QSizeF(size()) * ratio).toSize(), ratio, ++_serial};
    std::lock_guard guard(_lock);
    _pending = std::move(job);
    if (_working) return;
    _working = true;
    _scaler.start([this] { _work(); });
}

// On the scaling thread: takes the newest job until none is left.
void VideoFrameView::_work() {
    for (;;) {
        Job job{};
        {
            std::lock_guard guard(_lock);
            if (!_pending) {
                _working = false;
                return;
            }
            job = std::move(*_pending);
            _pending.reset();
        }
        QImage image = fitted(job.frame, job.size, job.ratio);
        // Queued to the view, which waits for this thread before it goes.
        QMetaObject::invokeMethod(
            this,
            [this, image = std::move(image), serial = job.serial]() mutable {
                _show(std::move(image), serial);
            },
            Qt::QueuedConnection);
    }
}

void VideoFrameView::_show(QImage image, std::uint64_t serial) {
    if (serial < _imageSerial || image.isNull()) return;
    const bool first = _image.isNull();
    _imageSerial = serial;
    _image = std::move(image);
    update();
    if (first) emit firstPicture();
}

void VideoFrameView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (_stale) _scale();
    if (_image.isNull()) return;
    // A picture scaled for another size (the view was just resized) is stretched until its
    // successor is ready.
    QSize shown = _image.deviceIndependentSize().toSize();
    shown.scale(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2),
                       shown);
    painter.drawImage(target, _image);
}

}  // namespace montaro
