#pragma once

#include <QByteArray>
#include <QFont>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"

class QImage;

namespace montaro {

// Every overlay picture the App makes stays within these bounds before it enters a project;
// the engine accepts up to 2048 x 2048 pixels in 512 KiB of Base64, so both always pass.
inline constexpr int kOverlayImageMaxSide = 2048;
inline constexpr qsizetype kOverlayImageMaxBytes = 393216;

// Pictures whose header claims more pixels than this are refused before anything is decoded:
// a tiny file can claim a size that would take gigabytes once decoded.
inline constexpr qint64 kOverlaySourceMaxPixels = 100'000'000;

// Title pictures: white bold 38 px text, at most 480 wide, 16 px inside the plate's edges.
// Whatever shows a title as it will look lays it out with these.
QFont titlePictureFont();
inline constexpr qreal kTitlePictureTextWidth = 480;
inline constexpr qreal kTitlePicturePadding = 16;

// Width and height from a PNG's header (big-endian at offsets 16 and 20); none when the bytes
// are too short to hold them.
std::optional<QSize> pngSize(const QByteArray& png);

// The image encoded as PNG; fails with MediaFailure "Could not create the overlay.".
QByteArray encodePng(const QImage& image);

// A title rendered as a PNG: white bold 38 px text, centred, on a dark rounded plate, at up to
// four times the plate's size and within the overlay limits. Fails with MediaFailure when the
// text needs more than four lines or cannot be encoded. `maxBytes` is lowered only by tests.
QByteArray titleImage(const QString& label, qsizetype maxBytes = kOverlayImageMaxBytes);

// A picked image file as a PNG within the overlay limits (never enlarged). Fails with
// MediaFailure "Could not open this overlay image." for anything that cannot be decoded.
// Decoding a large photo takes a second or more: the UI thread uses prepareOverlayImageAsync.
QByteArray prepareOverlayImage(const QByteArray& bytes);

// prepareOverlayImage on a worker thread; the task completes (or fails the same way) on the
// thread that awaits it.
QCoro::Task<QByteArray> prepareOverlayImageAsync(QByteArray bytes);

// Re-renders titles that older versions stored at low resolution. Answers `snapshot` itself
// when nothing changed, else a new snapshot with the same duration. A title whose re-rendering
// does not give exactly four times its stored size is remembered by label and size for the
// life of the process and not rendered again. Safe to call from any thread.
std::shared_ptr<const TimelineSnapshot> sharpenLegacyTitles(
    std::shared_ptr<const TimelineSnapshot> snapshot);

// Whether sharpenLegacyTitles would render any title of `snapshot`: a title stored at a legacy
// size that has not been found unmatched before.
bool hasLegacyTitles(const TimelineSnapshot& snapshot);

// sharpenLegacyTitles for the UI thread: answers `snapshot` at once, without leaving the
// calling thread, when there is nothing to render (hasLegacyTitles is false); otherwise the
// rendering runs on a worker thread. Failures are those of sharpenLegacyTitles.
QCoro::Task<std::shared_ptr<const TimelineSnapshot>> sharpenLegacyTitlesAsync(
    std::shared_ptr<const TimelineSnapshot> snapshot);

}  // namespace montaro
