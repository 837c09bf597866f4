#include "host/picture_thread.h"

#include <QMediaPlayer>
#include <QMetaObject>
#include <QVideoSink>

namespace montaro::host {

PictureSource::PictureSource(QUrl source, PictureCounts& counts)
    : _source(std::move(source)), _counts(counts) {
    ++_counts.live;
}

PictureSource::~PictureSource() {
    if (_video != nullptr) _video->stop();
    // The player reads into the sink: it goes first.
    delete _video;
    delete _sink;
    count(false);
    --_counts.live;
}

void PictureSource::count(bool playing) {
    if (playing == _playing) return;
    _playing = playing;
    _counts.playing += playing ? 1 : -1;
}

void PictureSource::later(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void PictureSource::seek(std::int64_t ms) {
    later([this, ms] {
        if (_video != nullptr) _video->setPosition(ms);
    });
}

void PictureSource::play() {
    later([this] {
        if (_video != nullptr) _video->play();
    });
}

void PictureSource::pause() {
    later([this] {
        if (_video != nullptr) _video->pause();
    });
}

// Runs on the picture thread. No audio output: the clip's sound is in the timeline's mix.
void PictureSource::open() {
    _video = new QMediaPlayer;
    _sink = new QVideoSink;
    _video->setVideoSink(_sink);
    // Passed on from the rendering thread directly: one hop to the UI, not two.
    connect(_sink, &QVideoSink::videoFrameChanged, this, &PictureSource::frame,
            Qt::DirectConnection);
    const auto status = [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia) {
            emit failed();
        } else if (status == QMediaPlayer::EndOfMedia) {
            emit ended();
        } else if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) &&
                   !_told) {
            _told = true;
            emit loaded();
        }
    };
    connect(_video, &QMediaPlayer::mediaStatusChanged, this, status);
    connect(_video, &QMediaPlayer::errorOccurred, this, [this] { emit failed(); });
    connect(
        _video, &QMediaPlayer::playbackStateChanged, this,
        [this](QMediaPlayer::PlaybackState state) { count(state == QMediaPlayer::PlayingState); });
    _video->setSource(_source);
    // A backend that loads at once may have done so before its signals were heard.
    status(_video->mediaStatus());
}

PictureThread::PictureThread() : _anchor(new QObject) {
    _thread.setObjectName(QStringLiteral("pictures"));
    _anchor->moveToThread(&_thread);
    _thread.start();
}

PictureThread::~PictureThread() {
    // Queued behind every close already asked for, so that each source is freed first.
    QMetaObject::invokeMethod(
        _anchor,
        [this] {
            delete _anchor;
            _thread.quit();
        },
        Qt::QueuedConnection);
    _thread.wait();
}

PictureSource* PictureThread::make(const QString& path) {
    return new PictureSource(QUrl::fromLocalFile(path), _counts);
}

void PictureThread::open(PictureSource* source) {
    source->moveToThread(&_thread);
    source->later([source] { source->open(); });
}

void PictureThread::close(PictureSource* source) {
    QMetaObject::invokeMethod(
        _anchor, [source] { delete source; }, Qt::QueuedConnection);
}

}  // namespace montaro::host
