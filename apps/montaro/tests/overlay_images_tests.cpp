/*
 * Checks the overlay pictures of a video timeline: rendering a title to a PNG plate, fitting a
 * picked image to the side and byte limits, and replacing low-resolution title pictures inside a
 * timeline snapshot. The helpers build input pictures and JSON documents in memory, and the test
 * slots pass them through the functions under test and measure the PNGs that come back. The
 * asynchronous tests occupy the global thread pool first, so they can tell work done on a worker
 * from an immediate answer. The snapshot tests share the process-wide memory of titles that could
 * not be matched, so labels and sizes matter across slots.
 */
#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <cmath>
#include <memory>

#include "fakes.h"
#include "presentation/dialogs/overlay_images.h"

using namespace montaro;
using montaro::testing::runTask;

namespace {

QByteArray encode(
    const QImage& image, const char* format = "png",
    QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone) {
    // The buffer writes straight into this array, so it holds the complete file once write() has
    // succeeded.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // The transformation is stored as orientation metadata for formats that support it, such as
    // JPEG; the pixels keep their stored layout. A reader has to apply it to see the picture the
    // right way up.
    writer.setTransformation(transform);
    // qFatal ends the whole run. The QVERIFY macros return from the enclosing function without a
    // value, so they do not fit a helper that has to return one.
    if (!writer.write(image)) qFatal("could not encode a test image");
    return bytes;
}

// The default format has no alpha channel. Callers that need transparent pixels must ask for one
// that does, such as Format_ARGB32.
QImage solid(int width, int height, QColor colour, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

// Random pixels barely compress, so the PNG of such a picture is close to its raw size.
QImage noise(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // The global generator is not seeded here, so the pixels differ from run to run. Tests may
    // rely on the size of the result, but not on exact bytes.
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The top byte keeps each pixel opaque, which leaves 24 random bits, or three
        // incompressible bytes, per pixel. The size estimate in
        // prepareShrinksIncompressiblePictures counts on that figure.
        for (int x = 0; x < width; ++x) line[x] = 0xFF000000 | (random->generate() & 0xFFFFFF);
    }
    return image;
}

QImage decode(const QByteArray& png) {
    QImage image = QImage::fromData(png, "png");
    if (image.isNull()) qFatal("not a PNG");
    // ARGB32 is not premultiplied, so the tests can compare colour channels directly even where
    // the plate is translucent.
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The limit of 200 takes in the brighter antialiased edge pixels of the text but stays far from
// the dark plate colour, whose channels are all below 0x28.
bool isWhitish(QRgb pixel) {
    return qAlpha(pixel) > 200 && qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
}

// The mean x of the white (text) pixels within rows [top, bottom), or -1 when there are none.
double textCentre(const QImage& image, int top, int bottom) {
    double sum = 0;
    qint64 count = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (isWhitish(image.pixel(x, y))) {
                sum += x;
                ++count;
            }
        }
    }
    // A real mean is zero or more, so -1 cannot be confused with one; titlePixels uses it to
    // assert that a band of rows has no text.
    return count == 0 ? -1 : sum / count;
}

// The font the tests measure with. Its metrics have to agree with those titleImage lays out with,
// otherwise the expected plate sizes below no longer hold. Hinting is off so that glyph widths are
// not fitted to the pixel grid at this size and stay comparable with text drawn at 4x.
QFont titleFont() {
    QFont font;
    font.setPixelSize(38);
    font.setWeight(QFont::Bold);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// A valid PNG whose header claims another size (the CRC of the header is fixed up).
QByteArray withClaimedSize(QByteArray png, quint32 width, quint32 height) {
    // PNG integers are big-endian: 30000 is 0x7530 and is written as the bytes 00 00 75 30. The
    // array was taken by value, so the caller's picture is not changed.
    const auto put = [&](int offset, quint32 value) {
        for (int index = 0; index < 4; ++index) {
            png[offset + index] = static_cast<char>((value >> (24 - 8 * index)) & 0xFF);
        }
    };
    // The 8-byte signature, the 4-byte chunk length and the 4-byte type come first, so the width
    // starts at byte 16 and the height at byte 20.
    put(16, width);
    put(20, height);
    // CRC-32 over the chunk type and data (bytes 12 .. 28).
    quint32 crc = 0xFFFFFFFF;
    for (int index = 12; index < 29; ++index) {
        crc ^= static_cast<unsigned char>(png[index]);
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    // PNG stores the inverted remainder, directly after the 13 bytes of header data. With a
    // matching checksum the decoder meets the claimed size itself, not merely a damaged header.
    put(29, ~crc);
    return png;
}

// Only the kind, label and picture differ between test overlays; the other fields are fixed
// filler. The picture is always stored as valid base64, so a test of bad base64 has to overwrite
// the field afterwards.
Json overlayJson(const char* kind, const char* label, const QByteArray& png) {
    return Json{{"kind", kind},
                {"label", label},
                {"png", png.toBase64().toStdString()},
                {"start_ms", 0},
                {"end_ms", 1000},
                {"x", 50},
                {"y", 90},
                {"width", 55},
                {"height", nullptr},
                {"rotation", nullptr}};
}

std::shared_ptr<const TimelineSnapshot> snapshotOf(const Json& document) {
    // The duration is an arbitrary value that sharpenReplacesOnlyLowResolutionTitles expects to
    // find again on the replaced snapshot.
    return std::make_shared<const TimelineSnapshot>(QString::fromStdString(document.dump()), 4321);
}

// Wraps the overlays in a document with no other keys. The entries may be of any kind, and some
// tests mix in a logo.
std::shared_ptr<const TimelineSnapshot> titlesOf(const std::vector<Json>& overlays) {
    Json list = Json::array();
    for (const Json& overlay : overlays) list.push_back(overlay);
    return snapshotOf(Json{{"overlays", list}});
}

// Holds every thread of the global pool until released, so work handed to the pool waits and
// whatever completes meanwhile cannot have gone through it. The threads let go by themselves
// after a while, so code that blocks on the pool fails the test instead of hanging it.
class PoolHold {
  public:
    // The pool runs at most this many tasks at once, so exactly this many blocking tasks leave no
    // worker free. One fewer would let the work under test slip through.
    PoolHold() : _count(QThreadPool::globalInstance()->maxThreadCount()) {
        for (int i = 0; i < _count; ++i) {
            // The lambda copies the shared pointer instead of capturing this, because a task may
            // still be waiting on the semaphores after the PoolHold has been destroyed.
            QThreadPool::globalInstance()->start([state = _state] {
                state->started.release();
                state->gate.tryAcquire(1, 10000);
            });
        }
        // Becomes true only once every task is actually running, not just queued. Tests must check
        // it first, since without a full hold an unfinished or immediate result proves nothing.
        held = _state->started.tryAcquire(_count, 5000);
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    void release() {
        // Lets a test release early and still leave the destructor in place for the paths where a
        // failed check returns from the slot.
        if (_released) return;
        _released = true;
        _state->gate.release(_count);
    }

    bool held = false;

  private:
    // Shared with the holding threads, which may outlive this object.
    struct State {
        // Each task adds one permit when it starts, and the constructor collects all of them.
        QSemaphore started;
        // Starts with no permits, so tasks block on it until release() hands out one for each.
        QSemaphore gate;
    };
    // Initialised before the constructor body runs, which the tasks started there depend on.
    std::shared_ptr<State> _state = std::make_shared<State>();
    int _count;
    bool _released = false;
};

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot of the same name then runs once per row, reading its columns with QFETCH.
class OverlayImagesTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // --- Titles

    void titleStaysWithinTheLimits_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("lines");
        QTest::newRow("one word") << "Hi" << 1;
        QTest::newRow("two words") << "Hello world" << 1;
        QTest::newRow("vietnamese") << QString::fromUtf8("Tiêu đề tiếng Việt") << 1;
        QTest::newRow("wraps") << "A long title that wraps across the plate" << 0;  // 2 or more
        // The expected count comes from the explicit breaks. In the next row, a carriage return
        // followed by a line feed must count as one break, not two.
        QTest::newRow("four lines") << "a\nb\nc\nd" << 4;
        QTest::newRow("windows breaks") << "first\r\nsecond" << 2;
    }
    void titleStaysWithinTheLimits() {
        QFETCH(QString, label);
        QFETCH(int, lines);
        const QByteArray png = titleImage(label);
        QVERIFY(png.size() <= kOverlayImageMaxBytes);
        const QImage image = decode(png);
        QCOMPARE(pngSize(png), image.size());
        QVERIFY(std::max(image.width(), image.height()) <= kOverlayImageMaxSide);
        // Every plate is whole pixels, rendered at 4x (a plate is at most 512 wide).
        QCOMPARE(image.width() % 4, 0);
        QCOMPARE(image.height() % 4, 0);
        // Plate height: the lines' height plus the padding.
        const double lineHeight = QFontMetricsF(titleFont()).height();
        const double plateHeight = image.height() / 4.0;
        if (lines == 0) {
            // A wrapped title fills the widest plate: 512 pixels at scale 4 is 2048. How many
            // lines it takes depends on the installed font, so only a minimum of two is checked.
            QCOMPARE(image.width(), 2048);
            QVERIFY(plateHeight > 2 * lineHeight + 32 - 1);
        } else {
            // The 32 is 16 pixels of padding above and below. The tolerance grows with the line
            // count because each line's height may be rounded: 2.5 pixels for one line, 5.5 for
            // four.
            QVERIFY2(std::abs(plateHeight - (lines * lineHeight + 32)) < lines + 1.5,
                     qPrintable(QString::number(plateHeight)));
        }
    }

    void oneWordPlateIsJustWiderThanTheWord() {
        const QByteArray png = titleImage(QStringLiteral("Montaro"));
        const double word = QFontMetricsF(titleFont()).horizontalAdvance(QStringLiteral("Montaro"));
        const double plate = pngSize(png)->width() / 4.0;
        // Padding of 16 on each side gives the lower bound, and the two extra pixels allow for
        // rounding the plate up to whole pixels.
        QVERIFY2(plate >= word + 32 && plate <= word + 34, qPrintable(QString::number(plate)));
    }

    void longTitleWrapsAt480AndRendersAt2048() {
        const QString label =
            QStringLiteral("A long title that wraps across the width of the plate");
        const QByteArray png = titleImage(label);
        const QSize size = *pngSize(png);
        QCOMPARE(size.width(), 2048);  // plate 512 = 480 + 2 * 16, at scale 4
        const double lineHeight = QFontMetricsF(titleFont()).height();
        QVERIFY(size.height() / 4.0 > 2 * lineHeight + 32);
    }

    void titlePixels() {
        // Two lines of different width: the short one must sit centred under the long one.
        const QByteArray png = titleImage(QStringLiteral("WWWWWWWW\nii"));
        const QImage image = decode(png);
        const int width = image.width();
        const int height = image.height();

        // Rounded corners leave the picture's corners transparent.
        for (const QPoint corner : {QPoint(0, 0), QPoint(width - 1, 0), QPoint(0, height - 1),
                                    QPoint(width - 1, height - 1)}) {
            QCOMPARE(qAlpha(image.pixel(corner)), 0);
        }
        // The padding shows the plate colour 0xE61B2227.
        const QRgb plate = image.pixel(8 * 4, height / 2);
        QCOMPARE(qAlpha(plate), 0xE6);
        QVERIFY(std::abs(qRed(plate) - 0x1B) <= 1);
        QVERIFY(std::abs(qGreen(plate) - 0x22) <= 1);
        QVERIFY(std::abs(qBlue(plate) - 0x27) <= 1);

        // White text in both lines, each centred.
        const int textTop = 16 * 4;
        // Both lines have the same height and the padding is symmetric, so the middle row
        // separates them and each half holds the text of one line.
        const int middle = height / 2;
        const double first = textCentre(image, textTop, middle);
        const double second = textCentre(image, middle, height - textTop);
        QVERIFY(first > 0);
        QVERIFY(second > 0);
        // The 3 % tolerance absorbs the side bearings of the glyphs and the rounding of the
        // layout, while a left-aligned short line would still miss it by far.
        QVERIFY2(std::abs(first - width / 2.0) < width * 0.03, qPrintable(QString::number(first)));
        QVERIFY2(std::abs(second - width / 2.0) < width * 0.03,
                 qPrintable(QString::number(second)));
        // Nothing white in the padding.
        QCOMPARE(textCentre(image, 0, 10 * 4), -1.0);
    }

    void titleOfMoreThanFourLinesFails_data() {
        QTest::addColumn<QString>("label");
        QTest::newRow("five lines") << "a\nb\nc\nd\ne";
        // This label of 299 characters has no line break, so only word wrapping can take it past
        // four lines.
        QTest::newRow("wraps to five") << QStringLiteral("word ").repeated(60).trimmed();
    }
    void titleOfMoreThanFourLinesFails() {
        QFETCH(QString, label);
        try {
            titleImage(label);
            // Reached only if titleImage did not throw. QFAIL records the failure and returns from
            // the slot.
            QFAIL("a title of five lines was rendered");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(), QStringLiteral("Shorten the title to four lines."));
        }
    }

    // A picture over the byte limit is rendered again at 0.85, 0.7225, ... of its size, and the
    // first one that fits is kept.
    void titleShrinksUntilItFitsTheByteLimit_data() {
        QTest::addColumn<double>("share");  // the limit as a share of the full PNG's bytes
        QTest::newRow("just over") << 0.999;
        QTest::newRow("half") << 0.5;
        QTest::newRow("a tenth") << 0.1;
    }
    void titleShrinksUntilItFitsTheByteLimit() {
        QFETCH(double, share);
        const QString label = QStringLiteral("Hello world");
        const QByteArray full = titleImage(label);
        const QSize fullSize = *pngSize(full);
        // The limit is derived from the full picture's own byte count, since that count varies
        // with the installed fonts and the encoder.
        const auto limit = static_cast<qsizetype>(full.size() * share);

        const QByteArray png = titleImage(label, limit);
        QVERIFY(png.size() <= limit);
        const QSize size = *pngSize(png);
        QCOMPARE(decode(png).size(), size);
        // Find the step it stopped at; every earlier step must have been too large.
        int step = 0;
        double factor = 1;
        // Repeats the size series with the same rounding until it meets the actual size: factor 1,
        // then 0.85, then 0.7225. Each size is computed from the full one, not from the previous
        // rounded size, so rounding errors do not add up.
        while (QSize(std::lround(fullSize.width() * factor),
                     std::lround(fullSize.height() * factor)) != size) {
            factor *= 0.85;
            ++step;
            // Ends the loop when the size is not in the series at all, since the comparison would
            // then never match.
            QVERIFY2(step < 40, "not a size of the 0.85 series");
        }
        QVERIFY(step >= 1);
        // A limit just below the full size must be met by the first reduction, so this row also
        // catches shrinking further than needed.
        if (share > 0.99) QCOMPARE(step, 1);
        // The same limit gives the same picture again.
        QCOMPARE(titleImage(label, limit), png);
    }

    void pngOfNothingFails() {
        try {
            encodePng(QImage());
            QFAIL("an empty image was encoded");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(), QStringLiteral("Could not create the overlay."));
        }
    }

    // --- Picked images

    void prepareBoundsPictures_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("expected");

        // The longer side sets the scale: 2048 / 4000 is 0.512, and 3000 * 0.512 is 1536. The
        // portrait row uses the same factor on its height.
        QTest::newRow("big jpeg") << encode(solid(4000, 3000, Qt::red), "jpeg")
                                  << QSize(2048, 1536);
        QTest::newRow("big portrait png")
            << encode(solid(1500, 4000, Qt::blue)) << QSize(768, 2048);
        QTest::newRow("small stays small") << encode(solid(100, 100, Qt::green)) << QSize(100, 100);
        // The scaled height is 2 * 2048 / 6000, about 0.68. Cutting off the fraction would give an
        // empty picture, so the result must be kept at one pixel.
        QTest::newRow("thin line keeps a pixel")
            << encode(solid(6000, 2, Qt::white)) << QSize(2048, 1);
        QTest::newRow("exactly the side limit")
            << encode(solid(2048, 2048, Qt::gray)) << QSize(2048, 2048);
        QTest::newRow("bmp") << encode(solid(300, 200, Qt::yellow), "bmp") << QSize(300, 200);
        // The camera's orientation is applied: stored landscape, shown portrait.
        QTest::newRow("rotated jpeg")
            << encode(solid(400, 200, Qt::red), "jpeg", QImageIOHandler::TransformationRotate90)
            << QSize(200, 400);
    }
    void prepareBoundsPictures() {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, expected);
        const QByteArray png = prepareOverlayImage(bytes);
        // The result is a PNG whatever the input format was, including the JPEG and BMP rows.
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        QVERIFY(png.size() <= kOverlayImageMaxBytes);
        QCOMPARE(pngSize(png), expected);
        QCOMPARE(decode(png).size(), expected);
    }

    void prepareShrinksIncompressiblePictures() {
        const QSize source(900, 600);
        const QByteArray png = prepareOverlayImage(encode(noise(source.width(), source.height())));
        QVERIFY(png.size() <= kOverlayImageMaxBytes);
        const QSize size = *pngSize(png);
        double factor = 1;
        int step = 0;
        while (QSize(std::lround(source.width() * factor), std::lround(source.height() * factor)) !=
               size) {
            factor *= 0.85;
            QVERIFY2(++step < 40, "not a size of the 0.85 series");
        }
        // The unscaled picture holds 900 * 600 * 3 = 1,620,000 random bytes, which must be over
        // the limit for this test to exercise the shrinking.
        QVERIFY(step >= 1);
        // One step larger would not have fitted (random pixels do not compress).
        const double larger = factor / 0.85;
        // Dividing by 0.85 goes back one step. After a single reduction to 765 x 510, for example,
        // this checks the 900 x 600 picture. Three bytes per pixel is the least such noise can be
        // expected to take.
        QVERIFY(std::lround(source.width() * larger) * std::lround(source.height() * larger) * 3 >
                kOverlayImageMaxBytes);
    }

    void prepareKeepsTransparency() {
        QImage picture = solid(64, 32, Qt::transparent, QImage::Format_ARGB32);
        // One opaque red column on a transparent ground. The picture is small enough not to be
        // scaled, so the same coordinates can be read back from the result.
        for (int y = 0; y < 32; ++y) picture.setPixel(10, y, 0xFFFF0000);
        const QImage result = decode(prepareOverlayImage(encode(picture)));
        QCOMPARE(qAlpha(result.pixel(40, 10)), 0);
        QCOMPARE(result.pixel(10, 10), QRgb(0xFFFF0000));
    }

    void prepareRefusesWhatItCannotOpen_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray png = encode(solid(40, 30, Qt::red));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("this is not an image at all");
        // 33 bytes are the signature and the complete header chunk: the size can be read, but
        // there is no pixel data.
        QTest::newRow("header only") << png.left(33);
        QTest::newRow("cut short") << png.left(png.size() / 2);
        // A file of a few hundred bytes that claims 30000 x 30000 pixels (3.6 GB decoded).
        QTest::newRow("decompression bomb") << withClaimedSize(png, 30000, 30000);
    }
    void prepareRefusesWhatItCannotOpen() {
        QFETCH(QByteArray, bytes);
        try {
            prepareOverlayImage(bytes);
            QFAIL("an unreadable picture was accepted");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(), QStringLiteral("Could not open this overlay image."));
        }
    }

    // --- Legacy titles

    void sharpenReplacesOnlyLowResolutionTitles() {
        const QString label = QStringLiteral("Hello world");
        const QSize rendered = *pngSize(titleImage(label));
        // A legacy picture is the same plate at scale 1, a quarter of today's rendering on each
        // side.
        const QSize legacy(rendered.width() / 4, rendered.height() / 4);
        // The size must lie inside the range that counts as legacy, otherwise nothing would be
        // replaced below. The rows that are too narrow, too wide and too tall step just outside or
        // beyond these bounds.
        QVERIFY(legacy.width() > 32 && legacy.width() <= 512);
        QVERIFY(legacy.height() > 32 && legacy.height() <= 240);
        const QByteArray legacyPng = encode(solid(legacy.width(), legacy.height(), Qt::red));

        const Json overlays = Json::array({
            overlayJson("title", "Hello world", legacyPng),  // replaced
            overlayJson("logo", "Hello world", legacyPng),   // a logo: never
            overlayJson("title", "Hello world",
                        encode(solid(rendered.width(), rendered.height(),
                                     Qt::red))),    // already sharp
            overlayJson("title", "Hi", legacyPng),  // renders to another size: kept
            overlayJson("title", "Hello world", encode(solid(32, 77, Qt::red))),    // too narrow
            overlayJson("title", "Hello world", encode(solid(600, 77, Qt::red))),   // too wide
            overlayJson("title", "Hello world", encode(solid(300, 241, Qt::red))),  // too tall
            overlayJson("title", "a\nb\nc\nd\ne", legacyPng),  // cannot be rendered: kept
            overlayJson("title", "Hello world", legacyPng),    // replaced too
        });
        // Keys in an unusual order, with keys the App does not know, around the overlays.
        const Json document = {{"zeta", "first"},
                               {"version", 1},
                               {"overlays", overlays},
                               {"clips", Json::array()},
                               {"draft_saved_at", Json::array({"2024-01-01T00:00:00Z"})},
                               {"cursor_ms", 250},
                               {"name", "Tiêu đề"}};
        const auto snapshot = snapshotOf(document);

        const auto sharpened = sharpenLegacyTitles(snapshot);
        QVERIFY(sharpened != snapshot);
        QCOMPARE(sharpened->durationMs(), 4321);

        Json expected = document;
        for (const int index : {0, 8}) {
            const std::string& png =
                sharpened->document()["overlays"][index]["png"].get_ref<const std::string&>();
            const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(png));
            QCOMPARE(pngSize(bytes), QSize(legacy.width() * 4, legacy.height() * 4));
            // The new picture is copied into the expected document after its size has been
            // checked, so the comparison below covers everything except the picture's content.
            expected["overlays"][index]["png"] = png;
        }
        // Everything else, key order included, is the document as it was.
        QCOMPARE(sharpened->json(), QString::fromStdString(expected.dump()));
        QCOMPARE(sharpened->document().dump(), expected.dump());
    }

    void sharpenAnswersTheSameSnapshotWhenNothingChanges_data() {
        QTest::addColumn<QByteArray>("document");
        const QByteArray small = encode(solid(300, 77, Qt::red));
        const auto text = [](const Json& value) { return QByteArray::fromStdString(value.dump()); };
        QTest::newRow("no overlays") << text(Json{{"clips", Json::array()}});
        QTest::newRow("logo of legacy size")
            << text(Json{{"overlays", Json::array({overlayJson("logo", "Hi", small)})}});
        QTest::newRow("image of legacy size")
            << text(Json{{"overlays", Json::array({overlayJson("image", "Hi", small)})}});
        QTest::newRow("title that renders to another size")
            << text(Json{{"overlays", Json::array({overlayJson("title", "Hi", small)})}});
        // The four bytes are valid base64 but end before the size fields, so the overlay has no
        // readable size and must be left alone without an error.
        QTest::newRow("title with a picture too short to read")
            << text(Json{{"overlays", Json::array({overlayJson("title", "Hi", "\x89PNG")})}});
    }
    void sharpenAnswersTheSameSnapshotWhenNothingChanges() {
        QFETCH(QByteArray, document);
        const auto snapshot =
            std::make_shared<const TimelineSnapshot>(QString::fromUtf8(document), 10);
        // Compares the pointers, not the contents: an equal copy would fail, because callers can
        // use identity to see that nothing changed.
        QCOMPARE(sharpenLegacyTitles(snapshot).get(), snapshot.get());
    }

    // Both heavy conversions wait for a worker: while every worker is held, the UI thread goes
    // on and neither completes; released, they give what the plain forms give.
    void asyncFormsRunOnAWorker() {
        const QString label = QStringLiteral("Hello world");
        const QSize rendered = *pngSize(titleImage(label));
        const QByteArray legacy = encode(solid(rendered.width() / 4, rendered.height() / 4, Qt::red));
        const auto snapshot = titlesOf({overlayJson("title", "Hello world", legacy)});
        const QByteArray photo = encode(solid(4000, 3000, Qt::red), "jpeg");

        PoolHold hold;
        QVERIFY(hold.held);
        auto preparing = prepareOverlayImageAsync(photo);
        auto refused = prepareOverlayImageAsync(QByteArray("not an image"));
        auto sharpening = sharpenLegacyTitlesAsync(snapshot);
        // Gives anything merely queued on this thread's event loop a chance to finish, so the
        // checks below also catch work that was postponed rather than handed to a worker.
        QCoreApplication::processEvents();
        QVERIFY(!preparing.isReady());
        QVERIFY(!refused.isReady());
        QVERIFY(!sharpening.isReady());
        hold.release();

        QCOMPARE(pngSize(runTask(std::move(preparing))), QSize(2048, 1536));
        try {
            // A failure on the worker must reach the caller as the same exception the plain form
            // throws.
            runTask(std::move(refused));
            QFAIL("an unreadable picture was accepted");
        } catch (const MediaFailure& failure) {
            QCOMPARE(failure.message(), QStringLiteral("Could not open this overlay image."));
        }
        const auto sharpened = runTask(std::move(sharpening));
        QVERIFY(sharpened != snapshot);
        const std::string& png =
            sharpened->document()["overlays"][0]["png"].get_ref<const std::string&>();
        QCOMPARE(pngSize(QByteArray::fromBase64(QByteArray::fromStdString(png))), rendered);
    }

    // Nothing to render: the same snapshot at once, without a worker (all of them are held).
    void sharpenAsyncAnswersAtOnce_data() {
        QTest::addColumn<QByteArray>("document");
        const QByteArray small = encode(solid(300, 77, Qt::red));
        const QByteArray sharp = titleImage(QStringLiteral("Hi"));
        const auto text = [](const Json& value) { return QByteArray::fromStdString(value.dump()); };
        QTest::newRow("no overlays") << text(Json{{"clips", Json::array()}});
        QTest::newRow("empty overlay list") << text(Json{{"overlays", Json::array()}});
        QTest::newRow("logo of legacy size")
            << text(Json{{"overlays", Json::array({overlayJson("logo", "Hi", small)})}});
        // A one-line plate at scale 4 is taller than the 240 pixels a legacy title may have, so
        // this one is recognised as sharp from its size alone.
        QTest::newRow("title already sharp")
            << text(Json{{"overlays", Json::array({overlayJson("title", "Hi", sharp)})}});
    }
    void sharpenAsyncAnswersAtOnce() {
        QFETCH(QByteArray, document);
        const auto snapshot =
            std::make_shared<const TimelineSnapshot>(QString::fromUtf8(document), 10);
        PoolHold hold;
        QVERIFY(hold.held);
        auto sharpening = sharpenLegacyTitlesAsync(snapshot);
        QVERIFY(sharpening.isReady());
        hold.release();
        QCOMPARE(runTask(std::move(sharpening)).get(), snapshot.get());
    }

    // A title whose re-rendering does not match is rendered once, not on every snapshot; the
    // same label at another size, or another label at that size, is still tried.
    void unmatchedTitleIsRenderedOnce() {
        // No rendering of this label comes out at four times 333 x 55. The label and size must
        // stay unused by the other slots, because an earlier attempt would already be remembered
        // and the first check would fail.
        const QByteArray odd = encode(solid(333, 55, Qt::red));
        const auto first = titlesOf({overlayJson("title", "Remembered title", odd)});
        QVERIFY(hasLegacyTitles(*first));
        QCOMPARE(runTask(sharpenLegacyTitlesAsync(first)).get(), first.get());

        // The same title in a later snapshot: nothing left to render, by either form.
        const auto later = titlesOf({overlayJson("logo", "Logo", odd),
                                     overlayJson("title", "Remembered title", odd)});
        // A different snapshot object with the title at another position, so what is remembered
        // must depend on the label and picture size, not on the snapshot or index.
        QVERIFY(!hasLegacyTitles(*later));
        QCOMPARE(sharpenLegacyTitles(later).get(), later.get());
        {
            PoolHold hold;
            QVERIFY(hold.held);
            auto sharpening = sharpenLegacyTitlesAsync(later);
            QVERIFY(sharpening.isReady());
        }

        QVERIFY(hasLegacyTitles(
            *titlesOf({overlayJson("title", "Remembered title", encode(solid(334, 55, Qt::red)))})));
        QVERIFY(hasLegacyTitles(*titlesOf({overlayJson("title", "Another title", odd)})));
        // A title that cannot be rendered at all is remembered as well.
        const auto tooLong = titlesOf({overlayJson("title", "a\nb\nc\nd\ne", odd)});
        QVERIFY(hasLegacyTitles(*tooLong));
        // The failed rendering is swallowed and the snapshot returned as it was; the failure still
        // counts as an attempt.
        QCOMPARE(sharpenLegacyTitles(tooLong).get(), tooLong.get());
        QVERIFY(!hasLegacyTitles(*tooLong));
    }

    void sharpenPassesOtherFailuresOn() {
        Json overlay = overlayJson("title", "Hi", QByteArray("x"));
        // Overwritten here because overlayJson encodes whatever it is given. Unlike a title that
        // cannot be rendered, a damaged document must be reported, by the plain form and through
        // the task alike.
        overlay["png"] = "not base64!";
        const auto snapshot = snapshotOf(Json{{"overlays", Json::array({overlay})}});
        QVERIFY_THROWS_EXCEPTION(TimelineDocumentError, sharpenLegacyTitles(snapshot));
        QVERIFY_THROWS_EXCEPTION(TimelineDocumentError,
                                 runTask(sharpenLegacyTitlesAsync(snapshot)));
    }
};

// Entry point for a runner elsewhere. The tests use fonts and the event loop, so a QGuiApplication
// must already exist. The result is the number of failed tests, zero when all pass.
int runOverlayImagesTests(int argc, char** argv) {
    OverlayImagesTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "overlay_images_tests.moc"
