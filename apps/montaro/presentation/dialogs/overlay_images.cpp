#include "presentation/dialogs/overlay_images.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QCoro/QCoroFuture>

namespace montaro {

namespace {

const QString kCannotCreate = QStringLiteral("Could not create the overlay.");
const QString kCannotOpen = QStringLiteral("Could not open this overlay image.");
const QString kTooManyLines = QStringLiteral("Shorten the title to four lines.");

constexpr int kTitleMaxLines = 4;
constexpr qreal kTitleTextWidth = kTitlePictureTextWidth;
constexpr qreal kTitlePadding = kTitlePicturePadding;
constexpr qreal kTitleRadius = 14;
constexpr qreal kTitleMaxScale = 4;
constexpr QRgb kTitlePlate = 0xE61B2227;
constexpr double kShrinkStep = 0.85;

quint32 bigEndian32(const QByteArray& bytes, int offset) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
    return (quint32(data[0]) << 24) | (quint32(data[1]) << 16) | (quint32(data[2]) << 8) |
           quint32(data[3]);
}

QFont titleFont() {
    return titlePictureFont();
}

QString withLineSeparators(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

// The title's text laid out at most 480 wide, each line centred within the text width.
struct TitleLayout {
    std::unique_ptr<QTextLayout> layout;
    qreal width = 0;
    qreal height = 0;
};

TitleLayout layOutTitle(const QString& label) {
    const QString text = withLineSeparators(label);
    const QFont font = titleFont();
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);

    // The widest line the text has when only its own line breaks count.
    qreal natural = 0;
    {
        QTextLayout unwrapped(text, font);
        option.setWrapMode(QTextOption::NoWrap);
        unwrapped.setTextOption(option);
        unwrapped.beginLayout();
        for (QTextLine line = unwrapped.createLine(); line.isValid();
             line = unwrapped.createLine()) {
            line.setLineWidth(1e6);
            natural = std::max(natural, line.naturalTextWidth());
        }
        unwrapped.endLayout();
    }

    TitleLayout title;
    title.width = std::min(natural, kTitleTextWidth);
    title.layout = std::make_unique<QTextLayout>(text, font);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    title.layout->setTextOption(option);
    title.layout->setCacheEnabled(true);
    title.layout->beginLayout();
    std::vector<QTextLine> lines;
    for (QTextLine line = title.layout->createLine(); line.isValid();
         line = title.layout->createLine()) {
        if (static_cast<int>(lines.size()) == kTitleMaxLines) {
            title.layout->endLayout();
            throw MediaFailure(kTooManyLines);
        }
        line.setLineWidth(kTitleTextWidth);
        lines.push_back(line);
    }
    title.layout->endLayout();
    qreal y = 0;
    for (QTextLine& line : lines) {
        line.setPosition(QPointF((title.width - line.naturalTextWidth()) / 2, y));
        y += line.height();
    }
    title.height = y;
    return title;
}

// Draws the plate and text of a W x H title into a w x h transparent picture.
QImage drawTitle(const TitleLayout& title, QSizeF plate, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) throw MediaFailure(kCannotCreate);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    painter.scale(size.width() / plate.width(), size.height() / plate.height());
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), plate), kTitleRadius, kTitleRadius);
    painter.fillPath(path, QColor::fromRgba(kTitlePlate));
    painter.setPen(Qt::white);
    title.layout->draw(&painter, QPointF(kTitlePadding, kTitlePadding));
    painter.end();
    return image;
}

// Runs `work` on a worker thread of the global pool and hands back its value or its failure,
// exactly as thrown (a QFuture would wrap anything that is not a QException).
template <typename T, typename Work>
QCoro::Task<T> onWorkerThread(Work work) {
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    QFuture<Outcome> running = QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await running;
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
}

// Titles whose re-rendering did not match their stored size, by (label, width, height): the
// editor sharpens every snapshot it shows, and such a title would otherwise be rendered again
// each time. Shared by the UI thread and the workers that sharpen.
class UnmatchedTitles {
  public:
    using Key = std::tuple<QString, int, int>;

    bool contains(const Key& key) const {
        const std::lock_guard lock(_mutex);
        return _keys.count(key) != 0;
    }

    void insert(Key key) {
        const std::lock_guard lock(_mutex);
        // A bound on memory; forgetting only costs one more rendering.
        if (_keys.size() >= kCapacity) _keys.clear();
        _keys.insert(std::move(key));
    }

  private:
    static constexpr std::size_t kCapacity = 256;
    mutable std::mutex _mutex;
    std::set<Key> _keys;
};

UnmatchedTitles& unmatchedTitles() {
    static UnmatchedTitles titles;
    return titles;
}

// The stored size of a title that older versions rendered at low resolution and that has not
// been found unmatched; none for every other overlay.
std::optional<QSize> legacyTitleSize(const TimelineOverlay& overlay) {
    if (overlay.kind() != TimelineOverlayKind::title) return std::nullopt;
    const auto stored = pngSize(overlay.png());
    if (!stored) return std::nullopt;
    const int width = stored->width();
    const int height = stored->height();
    if (width <= 32 || width > 512 || height <= 32 || height > 240) return std::nullopt;
    if (unmatchedTitles().contains({overlay.label(), width, height})) return std::nullopt;
    return stored;
}

// The title rendered afresh when that gives exactly four times `stored`; none otherwise.
std::optional<QByteArray> sharpenedTitle(const QString& label, QSize stored) {
    QByteArray png;
    try {
        png = titleImage(label);
    } catch (const MediaFailure&) {
        return std::nullopt;
    }
    // Only an exact 4x re-rendering keeps the title's placement and look unchanged.
    if (png.size() > kOverlayImageMaxBytes || pngSize(png) != stored * 4) return std::nullopt;
    return png;
}

}  // namespace

QFont titlePictureFont() {
    QFont font;
    font.setPixelSize(38);
    font.setWeight(QFont::Bold);
    // Unhinted metrics scale linearly, so the plate drawn at 4x matches the layout exactly.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

std::optional<QSize> pngSize(const QByteArray& png) {
    if (png.size() < 24) return std::nullopt;
    const quint32 width = bigEndian32(png, 16);
    const quint32 height = bigEndian32(png, 20);
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        return std::nullopt;
    }
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

QByteArray encodePng(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly)) throw MediaFailure(kCannotCreate);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image) || bytes.isEmpty()) throw MediaFailure(kCannotCreate);
    return bytes;
}

QByteArray titleImage(const QString& label, qsizetype maxBytes) {
    const TitleLayout title = layOutTitle(label);
    const qreal plateWidth = std::ceil(title.width + 2 * kTitlePadding);
    const qreal plateHeight = std::ceil(title.height + 2 * kTitlePadding);
    const qreal scale =
        std::min(kTitleMaxScale, kOverlayImageMaxSide / std::max(plateWidth, plateHeight));
    const int fullWidth = static_cast<int>(std::lround(plateWidth * scale));
    const int fullHeight = static_cast<int>(std::lround(plateHeight * scale));

    for (double factor = 1;; factor *= kShrinkStep) {
        const int width =
            std::clamp(static_cast<int>(std::lround(fullWidth * factor)), 1, fullWidth);
        const int height =
            std::clamp(static_cast<int>(std::lround(fullHeight * factor)), 1, fullHeight);
        QByteArray png =
            encodePng(drawTitle(title, QSizeF(plateWidth, plateHeight), QSize(width, height)));
        // A 1 x 1 picture is as small as it gets; stop there whatever its size.
        if (png.size() <= maxBytes || (width == 1 && height == 1)) {
            if (png.size() > maxBytes) throw MediaFailure(kCannotCreate);
            return png;
        }
    }
}

QByteArray prepareOverlayImage(const QByteArray& bytes) {
    try {
        QByteArray input = bytes;
        QBuffer buffer(&input);
        if (!buffer.open(QIODevice::ReadOnly)) throw MediaFailure(kCannotOpen);
        QImageReader reader(&buffer);
        // Photos are shown the way the camera held them.
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        if (!full.isValid() || full.isEmpty()) throw MediaFailure(kCannotOpen);
        if (qint64(full.width()) * full.height() > kOverlaySourceMaxPixels) {
            throw MediaFailure(kCannotOpen);
        }

        // Never enlarged; the first decode is already at the largest allowed size, and each
        // shrink step scales that picture, so the file is decoded once.
        double scale =
            std::min(1.0, double(kOverlayImageMaxSide) / std::max(full.width(), full.height()));
        const auto sizeAt = [&](double factor) {
            return QSize(std::max(1, static_cast<int>(std::lround(full.width() * factor))),
                         std::max(1, static_cast<int>(std::lround(full.height() * factor))));
        };
        const QSize first = sizeAt(scale);
        if (first != full) reader.setScaledSize(first);
        QImage decoded = reader.read();
        if (decoded.isNull()) throw MediaFailure(kCannotOpen);
        // 8-bit channels: a 16-bit or float source would otherwise make a PNG twice as large.
        decoded = decoded.convertToFormat(decoded.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                    : QImage::Format_RGB32);
        buffer.close();
        input = QByteArray();

        for (QImage image = decoded;;) {
            QByteArray png = encodePng(image);
            if (png.size() <= kOverlayImageMaxBytes) return png;
            if (image.width() == 1 && image.height() == 1) throw MediaFailure(kCannotOpen);
            scale *= kShrinkStep;
            QSize next = sizeAt(scale);
            // The decode turned the picture upright; keep that orientation.
            if (decoded.width() != first.width()) next.transpose();
            image = decoded.scaled(next, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    } catch (const MediaFailure&) {
        throw MediaFailure(kCannotOpen);
    } catch (const std::bad_alloc&) {
        throw MediaFailure(kCannotOpen);
    }
}

QCoro::Task<QByteArray> prepareOverlayImageAsync(QByteArray bytes) {
    auto preparing = onWorkerThread<QByteArray>(
        [bytes = std::move(bytes)] { return prepareOverlayImage(bytes); });
    co_return co_await std::move(preparing);
}

std::shared_ptr<const TimelineSnapshot> sharpenLegacyTitles(
    std::shared_ptr<const TimelineSnapshot> snapshot) {
    const std::vector<TimelineOverlay>& overlays = snapshot->overlays();
    std::optional<Json> replaced;
    for (std::size_t index = 0; index < overlays.size(); ++index) {
        const TimelineOverlay& overlay = overlays[index];
        const auto stored = legacyTitleSize(overlay);
        if (!stored) continue;
        const QString label = overlay.label();
        const std::optional<QByteArray> png = sharpenedTitle(label, *stored);
        if (!png) {
            unmatchedTitles().insert({label, stored->width(), stored->height()});
            continue;
        }
        if (!replaced) replaced = snapshot->document().at("overlays");
        (*replaced)[index]["png"] = png->toBase64().toStdString();
    }
    if (!replaced) return snapshot;

    Json document = snapshot->document();
    document["overlays"] = std::move(*replaced);
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()),
                                                    snapshot->durationMs());
}

bool hasLegacyTitles(const TimelineSnapshot& snapshot) {
    const std::vector<TimelineOverlay>& overlays = snapshot.overlays();
    return std::any_of(overlays.begin(), overlays.end(), [](const TimelineOverlay& overlay) {
        return legacyTitleSize(overlay).has_value();
    });
}

QCoro::Task<std::shared_ptr<const TimelineSnapshot>> sharpenLegacyTitlesAsync(
    std::shared_ptr<const TimelineSnapshot> snapshot) {
    if (!hasLegacyTitles(*snapshot)) co_return snapshot;
    auto sharpening = onWorkerThread<std::shared_ptr<const TimelineSnapshot>>(
        [snapshot] { return sharpenLegacyTitles(snapshot); });
    co_return co_await std::move(sharpening);
}

}  // namespace montaro
