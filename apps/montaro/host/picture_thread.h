#pragma once

#include <QObject>
#include <QThread>
#include <QUrl>
#include <QVideoFrame>
#include <atomic>
#include <cstdint>
#include <functional>

class QMediaPlayer;
class QVideoSink;

namespace montaro::host {

class PictureThread;

// How many sources a picture thread holds, readable from any thread.
struct PictureCounts {
    std::atomic<int> live{0};     // made and not yet freed
    std::atomic<int> playing{0};  // whose player is playing
};

// One clip's pictures: a muted QMediaPlayer into a QVideoSink of its own, living on the picture
// thread, so that opening and probing a file, seeking and stopping never hold up the UI. Every
// call below is queued to that thread; what the player learns comes back as signals, which
// reach a receiver on the UI thread queued.
class PictureSource final : public QObject {
    Q_OBJECT

  public:
    void seek(std::int64_t ms);
    void play();
    void pause();

  signals:
    // The media is open: start points may be set now.
    void loaded();
    void failed();
    // The source ran out of pictures.
    void ended();
    // A decoded picture, sent from whichever thread the player renders on.
    void frame(const QVideoFrame& frame);

  private:
    friend class PictureThread;

    PictureSource(QUrl source, PictureCounts& counts);
    ~PictureSource() override;
    void open();
    void later(std::function<void()> step);

    const QUrl _source;
    void count(bool playing);

    PictureCounts& _counts;
    QMediaPlayer* _video = nullptr;
    QVideoSink* _sink = nullptr;
    bool _told = false;
    bool _playing = false;
};

// The thread the picture players run on, with its own event loop. Dropping it frees every
// source still open and ends the thread.
class PictureThread final {
  public:
    PictureThread();
    ~PictureThread();
    PictureThread(const PictureThread&) = delete;
    PictureThread& operator=(const PictureThread&) = delete;

    // A source for `path`, not yet opening: connect to its signals, then call open(). Made on
    // the calling thread and handed to the picture thread.
    PictureSource* make(const QString& path);
    void open(PictureSource* source);
    // Stops the source and frees it on its thread; it signals nothing afterwards that a
    // receiver could still act on, and must not be used again.
    void close(PictureSource* source);

    const PictureCounts& counts() const { return _counts; }

  private:
    QThread _thread;
    QObject* _anchor;  // lives on the thread: the steps queued for it run there, in order
    PictureCounts _counts;
};

}  // namespace montaro::host
