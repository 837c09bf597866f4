#pragma once

#include <QSize>
#include <QString>
#include <QVideoFrame>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace montaro::host {

struct PlayerProbe;

// One decoded picture: packed 32-bit RGB at the size it is to be shown, upright, with its time
// in the source (microseconds from the source's start, as the clip's in and out points count).
struct ClipPicture {
    QVideoFrame frame;
    std::int64_t timeUs = 0;
};

// The pictures of one clip, decoded in this process on a thread of their own and kept queued a
// little ahead of the time last asked for. The file is opened here and read through a reader
// of our own, so no other file or protocol can be reached from it; only the container formats
// the engine reads are accepted. A proxy, when given, is decoded instead of the source (same
// times) and the source is the fallback. Dropping the decoder never waits: its thread frees
// what it holds and ends on its own.
class ClipDecoder {
  public:
    struct Clip {
        QString path;
        QString proxy;
        std::int64_t inMs = 0;
        std::int64_t outMs = 0;
    };
    enum class Status { opening, ready, failed };

    // Starts opening at once. The first picture queued is the one showing at `fromMs` (source
    // time): the last whose time is at or before it. `shownSize` is the size in device pixels
    // the pictures are fitted into (empty: the source's own, up to 1920 x 1080). `threads`,
    // when given, counts the decoder's thread until it has freed everything it held, so that an
    // owner can let the program end only after it; `probe` is a test's.
    ClipDecoder(Clip clip, std::int64_t fromMs, QSize shownSize,
                std::shared_ptr<std::atomic<int>> threads = nullptr,
                std::shared_ptr<PlayerProbe> probe = nullptr);
    ~ClipDecoder();
    ClipDecoder(const ClipDecoder&) = delete;
    ClipDecoder& operator=(const ClipDecoder&) = delete;

    const Clip& clip() const { return _clip; }
    std::int64_t fromMs() const { return _fromMs; }
    Status status() const;
    // The picture showing at `timeUs` (source time): the last decoded at or before it, the last
    // of the clip after its pictures ran out. Tells the thread how far the clock has come, so
    // that it decodes further and skips what is already late.
    std::optional<ClipPicture> pictureAt(std::int64_t timeUs);
    // The first picture queued, whatever its time: the start position's own.
    std::optional<ClipPicture> firstPicture() const;
    // True once the picture showing at `timeUs` is decoded and queued (or there will be none).
    bool holds(std::int64_t timeUs) const;
    // How far the newest decoded picture is behind `timeUs`; 0 before the first picture, while a
    // jump is under way and once the clip's pictures are all decoded.
    std::int64_t lagUs(std::int64_t timeUs) const;
    // Catches up with the clock at `timeUs`: jumps to a keyframe just ahead of it, or, with
    // none, decodes on without converting late pictures (but for one now and then, so that the
    // picture moves on). A decoder that cannot keep up shows fewer pictures, not later ones.
    void skipTo(std::int64_t timeUs);
    // Pictures decoded from now on are fitted into this size.
    void setShownSize(QSize size);
    // Following a running clock (counted in the probe's `decodersPlaying`).
    void setPlaying(bool playing);

  private:
    struct Work;

    const Clip _clip;
    const std::int64_t _fromMs;
    std::shared_ptr<Work> _work;
};

}  // namespace montaro::host
