/*
 * Tests how an overlay's percentage fields become a rectangle on a preview frame, and how pointer
 * gestures become a JSON map of new fields. overlayOf() builds the overlay around a generated PNG,
 * Preview puts it in a shown host window and sends mouse events to the picture or a handle, and
 * compareRect() checks the rectangle then displayed. Points are given in frame coordinates and
 * shifted by kBleed to reach the widget. Changes arrive through an asynchronous callback, so a
 * test that looks at a gesture while it is being applied suspends that callback on a Gate and
 * opens it afterwards.
 */
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <cmath>
#include <coroutine>
#include <memory>
#include <numbers>

#include "fakes.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/preview/overlay_transform.h"

using namespace montaro;

namespace {

// The test data gives angles in degrees, while overlayChange() and displayedRotation() work in
// radians.
constexpr qreal kPi = std::numbers::pi;

// The pixel size is what matters here, since it sets the aspect ratio of an overlay without a
// height. The image is filled because a new QImage holds uninitialised pixels.
QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// An overlay of a `pngWidth` x `pngHeight` PNG; `height` < 0 leaves the height out.
TimelineOverlay overlayOf(int pngWidth, int pngHeight, int width, int height, int x, int y,
                          int rotation = 0) {
    // The position and size fields are percentages. Width is a share of the frame's width, height
    // a share of its height, and x and y are shares of the space the picture leaves free.
    Json fields = {{"kind", "logo"},
                   {"label", "Logo"},
                   {"png", pngOf(pngWidth, pngHeight).toBase64().toStdString()},
                   {"start_ms", 0},
                   {"end_ms", 1000},
                   {"x", x},
                   {"y", y},
                   {"width", width}};
    if (height >= 0) fields["height"] = height;
    // A rotation of 0 leaves the key out, so the unrotated tests also cover an overlay without
    // that field.
    if (rotation != 0) fields["rotation"] = rotation;
    return TimelineOverlay(std::make_shared<const Json>(fields));
}

Json parsed(const QByteArray& text) {
    return Json::parse(text.toStdString());
}

// QVERIFY2 returns from this helper alone. After a mismatch the calling test is marked as failed
// but still runs its next lines, so they must not rely on the rectangles having matched.
void compareRect(const QRectF& actual, const QRectF& expected) {
    // The tolerance is absolute, so it also works for expected values of 0, where a relative
    // comparison would leave no room for rounding.
    const auto near = [](qreal a, qreal b) { return std::abs(a - b) < 1e-6; };
    QVERIFY2(near(actual.left(), expected.left()) && near(actual.top(), expected.top()) &&
                 near(actual.width(), expected.width()) && near(actual.height(), expected.height()),
             qPrintable(QStringLiteral("(%1, %2, %3 x %4) instead of (%5, %6, %7 x %8)")
                            .arg(actual.left())
                            .arg(actual.top())
                            .arg(actual.width())
                            .arg(actual.height())
                            .arg(expected.left())
                            .arg(expected.top())
                            .arg(expected.width())
                            .arg(expected.height())));
}

// Holds a change open until the test opens it; resumes its waiter at once.
struct Gate {
    // Holds a plain pointer to its gate, so the gate must stay in place until the waiting
    // coroutine has resumed.
    struct Awaiter {
        Gate* gate;
        // Once the gate is open, a co_await goes straight on without suspending, so opening before
        // waiting does not hang.
        bool await_ready() const { return gate->opened; }
        // There is room for one waiter. A second coroutine suspending here would overwrite the
        // first handle, and the first would not be resumed.
        void await_suspend(std::coroutine_handle<> handle) { gate->waiter = handle; }
        void await_resume() const {}
    };

    std::coroutine_handle<> waiter;
    bool opened = false;

    Awaiter wait() { return Awaiter{this}; }

    // Runs the rest of the waiting coroutine inside this call, up to its next suspension or its
    // end. A test can therefore check the outcome on the next line without spinning the event
    // loop.
    void open() {
        opened = true;
        // The handle is cleared before the coroutine runs, so a second open() finds no waiter and
        // cannot resume a coroutine that has already finished.
        if (waiter) std::exchange(waiter, nullptr).resume();
    }
};

// A preview host with one transform laid over a frame at (100, 100).
struct Preview {
    std::unique_ptr<QWidget> host;
    // A QPointer turns null when the widget is deleted, which removedWhileApplying() does while
    // this object is still in use.
    QPointer<OverlayTransform> transform;
    int selections = 0;
    // The maps handed to the change callback, in order. Tests check the size before reading the
    // first entry, because a gesture that is cancelled adds none.
    std::vector<Json> changes;

    Preview(const TimelineOverlay& overlay, QSize frame, int index = 0)
        : host(std::make_unique<QWidget>()) {
        // Leaves a margin of 100 px on each side of the frame, so a 1000 x 500 frame sits in a
        // 1200 x 700 host and parts of the transform can reach past the frame's edges.
        host->resize(frame.width() + 200, frame.height() + 200);
        transform = new OverlayTransform(overlay, index, host.get());
        transform->setFrameRect(QRect(QPoint(100, 100), frame));
        // Handles are hidden on an overlay that is not selected, so the transform starts selected
        // and tests can press a handle at once.
        transform->setSelected(true);
        // This callback and the next capture this, so a Preview must stay where it was
        // constructed. Neither one updates the overlay, so after a change the transform still
        // shows the original fields.
        transform->setOnSelect([this] { ++selections; });
        // Finishes without suspending, so the change has been applied by the time the release
        // event returns. Tests that need to look in between install their own callback.
        transform->setOnChanged([this](Json change) -> QCoro::Task<> {
            changes.push_back(std::move(change));
            co_return;
        });
        host->show();
    }

    // A point of the frame in global coordinates.
    QPointF global(QPointF framePoint) const {
        return transform->mapToGlobal(framePoint +
                                      QPointF(OverlayTransform::kBleed, OverlayTransform::kBleed));
    }

    // Looks a child up by its object name and gives null when there is none, so check the result
    // before sending events to it.
    QWidget* target(const QString& key) const { return transform->findChild<QWidget*>(key); }

    // The centre of a target, in frame coordinates.
    QPointF centreOf(QWidget* target) const {
        return transform->mapFromGlobal(target->mapToGlobal(QRectF(target->rect()).center())) -
               QPointF(OverlayTransform::kBleed, OverlayTransform::kBleed);
    }

    // Sends one pointer event at `at` (frame coordinates) to `target`.
    void send(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButton button,
              Qt::MouseButtons buttons) const {
        const QPointF globalPoint = global(at);
        // The local position is derived from the global one, so both describe the same point even
        // if the target has moved during the gesture.
        QMouseEvent event(type, target->mapFromGlobal(globalPoint), globalPoint, button, buttons,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }

    // Presses on `target` at `from` and moves through `path`, without a release.
    void press(QWidget* target, QPointF from, const std::vector<QPointF>& path) const {
        send(target, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        for (const QPointF& point : path) {
            send(target, QEvent::MouseMove, point, Qt::NoButton, Qt::LeftButton);
        }
    }

    // Presses on `target` at `from`, moves through `path` and releases at its end (frame
    // coordinates); events go to the pressed target, as a pointer grab sends them.
    void drag(QWidget* target, QPointF from, const std::vector<QPointF>& path) const {
        press(target, from, path);
        send(target, QEvent::MouseButtonRelease, path.empty() ? from : path.back(),
             Qt::LeftButton, Qt::NoButton);
    }
};

}  // namespace

// QTest runs the private slots as tests, and a slot ending in _data supplies the rows for the slot
// it is named after. The tests that need a widget build their own Preview, so no state passes from
// one row to the next.
class OverlayTransformTests : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The rectangle in the free-space reading, shown by the transform and its picture target.
    void geometry_data() {
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("png");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");  // -1: none, the PNG's aspect decides
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QRectF>("expected");

        const QSize landscape(1600, 900);
        const QSize portrait(900, 1600);
        // 50 % of 1600 is 800 wide, and the 2:1 PNG makes that 400 high. This leaves 800 x 500
        // free, of which 0 % puts the picture at the origin.
        QTest::newRow("top-left corner")
            << landscape << QSize(200, 100) << 50 << -1 << 0 << 0 << QRectF(0, 0, 800, 400);
        // 100 % of the free 800 x 500 gives (800, 500), so the picture touches the right and
        // bottom edges instead of starting at them.
        QTest::newRow("bottom-right corner")
            << landscape << QSize(200, 100) << 50 << -1 << 100 << 100 << QRectF(800, 500, 800, 400);
        QTest::newRow("centre") << landscape << QSize(200, 100) << 50 << -1 << 50 << 50
                                << QRectF(400, 250, 800, 400);
        // The full width of 1600 would need a height of 3200. The height is cut to the frame's 900
        // and the width follows as 450, which leaves 1150 free and puts the left edge at 575.
        QTest::newRow("too tall for its width: frame height, PNG aspect")
            << landscape << QSize(100, 200) << 100 << -1 << 50 << 50 << QRectF(575, 0, 450, 900);
        // 25 % of 1600 is 400 and 10 % of 900 is 90. The PNG's 1:2 aspect is ignored once a height
        // is given.
        QTest::newRow("explicit height stretches")
            << landscape << QSize(100, 200) << 25 << 10 << 100 << 0 << QRectF(1200, 0, 400, 90);
        QTest::newRow("portrait centre")
            << portrait << QSize(200, 100) << 50 << -1 << 50 << 50 << QRectF(225, 687.5, 450, 225);
        // The picture fills the frame, so no space is free and y = 100 cannot move it.
        QTest::newRow("portrait full width, bottom")
            << portrait << QSize(200, 100) << 100 << 100 << 0 << 100 << QRectF(0, 0, 900, 1600);
        // 5 % of 900 is 45 and 1 % of 1600 is 16, the same minimums that a resize gesture stops
        // at.
        QTest::newRow("smallest") << portrait << QSize(200, 100) << 5 << 1 << 100 << 100
                                  << QRectF(855, 1584, 45, 16);
    }

    void geometry() {
        QFETCH(QSize, frame);
        QFETCH(QSize, png);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QRectF, expected);

        const TimelineOverlay overlay = overlayOf(png.width(), png.height(), width, height, x, y);
        // The free function and the widget are checked against the same rectangle, so a failure
        // shows whether the arithmetic or the widget is off.
        compareRect(overlayRect(overlay, QSizeF(frame)), expected);

        Preview preview(overlay, frame);
        QCOMPARE(preview.transform->frameSize(), QSizeF(frame));
        compareRect(preview.transform->displayedRect(), expected);
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        QVERIFY(picture != nullptr);
        // Widget geometry is whole pixels in the transform's own coordinates. toAlignedRect()
        // rounds outward, so a picture from 687.5 to 912.5 still lies fully inside its target.
        QCOMPARE(picture->geometry(),
                 expected.translated(OverlayTransform::kBleed, OverlayTransform::kBleed)
                     .toAlignedRect());
    }

    // The map a finished gesture hands on: rounding half away from zero, limits, and the
    // rotation brought into [-180, 180).
    void changeMap_data() {
        QTest::addColumn<QSizeF>("frame");
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<bool>("resized");
        QTest::addColumn<double>("degrees");  // NaN: no rotate gesture
        QTest::addColumn<QByteArray>("expected");

        const QSizeF frame(1000, 500);
        // A double column cannot hold an empty optional, so NaN marks the rows without a rotation.
        // changeMap() turns it back into one, and the expected map then has no rotation key.
        const double none = std::nan("");
        // The free space is 800 x 400, so x is 125 / 800 = 15.625 %, written as 16, and y is 50 /
        // 400 = 12.5 %, written as 13. The size is left out because nothing was resized.
        QTest::newRow("moved, halves round up") << frame << QRectF(125, 50, 200, 100) << false
                                                << none << QByteArray(R"({"x":16,"y":13})");
        // With no free space a position has no percentage, and dividing by it would be a division
        // by zero. The overlay's own x and y, 30 and 40, are kept.
        QTest::newRow("no free space keeps x and y") << frame << QRectF(0, 0, 1000, 500) << false
                                                     << none << QByteArray(R"({"x":30,"y":40})");
        QTest::newRow("resize writes width and height")
            << frame << QRectF(350, 175, 300, 150) << true << none
            << QByteArray(R"({"x":50,"y":50,"width":30,"height":30})");
        // 20 of 1000 is 2 %, raised to 5, and 2 of 500 is 0.4 %, which would round to 0 and is
        // raised to 1.
        QTest::newRow("resize limits: width at least 5, height at least 1")
            << frame << QRectF(0, 0, 20, 2) << true << none
            << QByteArray(R"({"x":0,"y":0,"width":5,"height":1})");
        QTest::newRow("rotated 190 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << 190.0
            << QByteArray(R"({"x":50,"y":50,"rotation":-170})");
        // The range is half open, so half a turn is written as -180 from either direction.
        QTest::newRow("rotated 180 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << 180.0
            << QByteArray(R"({"x":50,"y":50,"rotation":-180})");
        QTest::newRow("rotated -180 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << -180.0
            << QByteArray(R"({"x":50,"y":50,"rotation":-180})");
        QTest::newRow("rotated -179.6 degrees rounds to -180")
            << frame << QRectF(400, 200, 200, 100) << false << -179.6
            << QByteArray(R"({"x":50,"y":50,"rotation":-180})");
        QTest::newRow("rotated 179.4 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << 179.4
            << QByteArray(R"({"x":50,"y":50,"rotation":179})");
        QTest::newRow("rotated -0.4 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << -0.4
            << QByteArray(R"({"x":50,"y":50,"rotation":0})");
        // 540 is one and a half turns. Whole turns are dropped first, leaving 180, which is
        // written as -180.
        QTest::newRow("rotated 540 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << 540.0
            << QByteArray(R"({"x":50,"y":50,"rotation":-180})");
        QTest::newRow("rotated -450 degrees")
            << frame << QRectF(400, 200, 200, 100) << false << -450.0
            << QByteArray(R"({"x":50,"y":50,"rotation":-90})");
    }

    void changeMap() {
        QFETCH(QSizeF, frame);
        QFETCH(QRectF, rect);
        QFETCH(bool, resized);
        QFETCH(double, degrees);
        QFETCH(QByteArray, expected);

        // x and y are 30 and 40 so that the row without free space can tell kept values from
        // computed ones.
        const TimelineOverlay overlay = overlayOf(200, 100, 20, -1, 30, 40);
        std::optional<qreal> rotation;
        // A NaN does not compare equal to itself, so isnan() is needed to spot the marker.
        if (!std::isnan(degrees)) rotation = degrees * kPi / 180.0;
        const Json change = overlayChange(overlay, frame, rect, resized, rotation);
        COMPARE_JSON(change, parsed(expected));
    }

    // Gestures driven with the pointer on a 1000 x 500 frame; the overlay starts as a 200 x 100
    // picture centred at (500, 250).
    void gestures_data() {
        QTest::addColumn<QString>("target");  // element key without "-0" and the handle suffix
        QTest::addColumn<int>("rotation");    // the overlay's rotation at the start
        QTest::addColumn<QPointF>("to");      // the pointer's end, relative to where it pressed
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QRectF>("live");  // the rectangle shown at the end of the gesture

        const QString picture = QStringLiteral("preview-overlay-0");
        const QString bottomRight = QStringLiteral("overlay-handle-0-1.0-1.0");
        const QString topLeft = QStringLiteral("overlay-handle-0--1.0--1.0");
        const QString right = QStringLiteral("overlay-handle-0-1.0-0.0");
        const QString bottom = QStringLiteral("overlay-handle-0-0.0-1.0");
        // The picture starts at (400, 200) with 800 x 400 free. Moved to (500, 150) it is at 62.5
        // % and 37.5 %, which round to 63 and 38.
        QTest::newRow("move") << picture << 0 << QPointF(100, -50)
                              << QByteArray(R"({"x":63,"y":38})") << QRectF(500, 150, 200, 100);
        QTest::newRow("move beyond the right edge stops at it")
            << picture << 0 << QPointF(1000, 0) << QByteArray(R"({"x":100,"y":50})")
            << QRectF(800, 200, 200, 100);
        QTest::newRow("move beyond the top-left")
            << picture << 0 << QPointF(-900, -900) << QByteArray(R"({"x":0,"y":0})")
            << QRectF(0, 0, 200, 100);
        // The rectangle shown is the unturned one, so the move is the same as without rotation:
        // 300 / 800 = 37.5 %, written as 38. The map has no rotation key because a move does not
        // change it.
        QTest::newRow("move of a rotated overlay keeps its rotation")
            << picture << 30 << QPointF(-100, 0) << QByteArray(R"({"x":38,"y":50})")
            << QRectF(300, 200, 200, 100);
        // Resizing keeps the centre in place. Pulling the corner out by 100 x 50 turns 200 x 100
        // into 300 x 150, half of the growth on each side, and x and y stay at 50.
        QTest::newRow("corner outward") << bottomRight << 0 << QPointF(100, 50)
                                        << QByteArray(R"({"x":50,"y":50,"width":30,"height":30})")
                                        << QRectF(350, 175, 300, 150);
        QTest::newRow("top-left corner outward")
            << topLeft << 0 << QPointF(-100, -50)
            << QByteArray(R"({"x":50,"y":50,"width":30,"height":30})")
            << QRectF(350, 175, 300, 150);
        // The 2:1 picture reaches the full width and height together. No space is left free, so x
        // and y keep the overlay's 50.
        QTest::newRow("corner outward stops at the frame")
            << bottomRight << 0 << QPointF(5000, 5000)
            << QByteArray(R"({"x":50,"y":50,"width":100,"height":100})") << QRectF(0, 0, 1000, 500);
        QTest::newRow("corner inward stops at 5 % of the width")
            << bottomRight << 0 << QPointF(-5000, -5000)
            << QByteArray(R"({"x":50,"y":50,"width":5,"height":5})") << QRectF(475, 237.5, 50, 25);
        // The 30 px of vertical motion is ignored. The height is still written, as 100 / 500 = 20
        // %, although the overlay started without one.
        QTest::newRow("horizontal") << right << 0 << QPointF(100, 30)
                                    << QByteArray(R"({"x":50,"y":50,"width":30,"height":20})")
                                    << QRectF(350, 200, 300, 100);
        // Turned by 90 degrees, the handle's axis points down the screen, so 100 px downward
        // widens the picture by 100. The rectangle shown stays the unturned one.
        QTest::newRow("horizontal turned 90 degrees follows vertical motion")
            << right << 90 << QPointF(0, 100)
            << QByteArray(R"({"x":50,"y":50,"width":30,"height":20})")
            << QRectF(350, 200, 300, 100);
        // Motion across the handle's axis leaves the size alone, yet the finished gesture still
        // reports a change with the old values.
        QTest::newRow("horizontal turned 90 degrees ignores horizontal motion")
            << right << 90 << QPointF(100, 0)
            << QByteArray(R"({"x":50,"y":50,"width":20,"height":20})")
            << QRectF(400, 200, 200, 100);
        QTest::newRow("horizontal inward stops at 5 %")
            << right << 0 << QPointF(-500, 0)
            << QByteArray(R"({"x":50,"y":50,"width":5,"height":20})") << QRectF(475, 200, 50, 100);
        QTest::newRow("vertical") << bottom << 0 << QPointF(0, 50)
                                  << QByteArray(R"({"x":50,"y":50,"width":20,"height":30})")
                                  << QRectF(400, 175, 200, 150);
        QTest::newRow("vertical beyond the frame stops at its height")
            << bottom << 0 << QPointF(0, 2000)
            << QByteArray(R"({"x":50,"y":50,"width":20,"height":100})") << QRectF(400, 0, 200, 500);
        // 1 % of 500 is 5 px. Centred on 250 this puts the top at 247.5, which is 50 % of the 495
        // px left free.
        QTest::newRow("vertical inward stops at 1 %")
            << bottom << 0 << QPointF(0, -2000)
            << QByteArray(R"({"x":50,"y":50,"width":20,"height":1})") << QRectF(400, 247.5, 200, 5);
    }

    void gestures() {
        QFETCH(QString, target);
        QFETCH(int, rotation);
        QFETCH(QPointF, to);
        QFETCH(QByteArray, expected);
        QFETCH(QRectF, live);

        Preview preview(overlayOf(200, 100, 20, -1, 50, 50, rotation), QSize(1000, 500));
        QWidget* widget = preview.target(target);
        QVERIFY(widget != nullptr);
        QVERIFY(widget->isVisible());
        const QPointF from = preview.centreOf(widget);

        // Hold the change open to look at the gesture's geometry while it is applied.
        Gate applied;
        // Replaces Preview's callback, which would finish at once and drop the gesture's geometry
        // before it could be compared.
        preview.transform->setOnChanged([&](Json change) -> QCoro::Task<> {
            preview.changes.push_back(std::move(change));
            co_await applied.wait();
        });
        // The halfway point gives the gesture two moves. Each must be measured from the press, as
        // adding up the offsets would overshoot: 50 + 100 instead of 100.
        preview.drag(widget, from, {from + to / 2, from + to});

        QCOMPARE(preview.selections, 1);
        QCOMPARE(preview.changes.size(), std::size_t(1));
        COMPARE_JSON(preview.changes[0], parsed(expected));
        compareRect(preview.transform->displayedRect(), live);
        QCOMPARE(preview.transform->displayedRotation(), rotation * kPi / 180.0);

        applied.open();
        // The overlay itself was not updated, so once the callback is done the transform falls
        // back to the original rectangle.
        compareRect(preview.transform->displayedRect(), QRectF(400, 200, 200, 100));
    }

    // The rotate handle turns by the angle the pointer sweeps about the picture's centre.
    void rotate_data() {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<double>("angle");  // where the pointer ends, in degrees about the centre
        QTest::addColumn<QByteArray>("expected");

        // From rotation 0 the handle is straight above the centre (-90 degrees on screen).
        QTest::newRow("a quarter clockwise")
            << 0 << 0.0 << QByteArray(R"({"x":50,"y":50,"rotation":90})");
        // The pointer goes from -90 to 180 degrees, a sweep of 270, which is written as -90.
        QTest::newRow("a quarter anticlockwise")
            << 0 << 180.0 << QByteArray(R"({"x":50,"y":50,"rotation":-90})");
        // From -90 to 100 degrees is a sweep of 190, which is written as -170.
        QTest::newRow("net 190 degrees")
            << 0 << 100.0 << QByteArray(R"({"x":50,"y":50,"rotation":-170})");
        QTest::newRow("net 180 degrees")
            << 0 << 90.0 << QByteArray(R"({"x":50,"y":50,"rotation":-180})");
        // At rotation 30 the handle starts at -60 degrees, so ending at -40 adds 20 and gives 50.
        QTest::newRow("from 30 degrees, 20 more")
            << 30 << -40.0 << QByteArray(R"({"x":50,"y":50,"rotation":50})");
    }

    void rotate() {
        QFETCH(int, rotation);
        QFETCH(double, angle);
        QFETCH(QByteArray, expected);

        Preview preview(overlayOf(200, 100, 20, -1, 50, 50, rotation), QSize(1000, 500));
        QWidget* handle = preview.target(QStringLiteral("overlay-handle-0-0.0--1.0"));
        QVERIFY(handle != nullptr);
        const QPointF centre(500, 250);
        // The handle's centre, 53 px from the picture's centre along the overlay's turned
        // vertical (its hit area is whole pixels, so press at the exact point).
        const qreal start = (rotation - 90) * kPi / 180.0;
        const QPointF from = centre + QPointF(std::cos(start), std::sin(start)) * 53;
        // The events are sent straight to the handle, so without this check the drag would work
        // even if the handle were somewhere else.
        QVERIFY(QRectF(handle->geometry())
                    .translated(-OverlayTransform::kBleed, -OverlayTransform::kBleed)
                    .contains(from));
        const qreal radians = angle * kPi / 180.0;
        const QPointF end = centre + QPointF(std::cos(radians), std::sin(radians)) * 120;
        // The path passes through 0 degrees first and is 120 px from the centre, not 53, so the
        // result must depend on the angle and not on the pointer's distance.
        preview.drag(handle, from, {centre + QPointF(120, 0), end});

        QCOMPARE(preview.changes.size(), std::size_t(1));
        COMPARE_JSON(preview.changes[0], parsed(expected));
        // The picture did not move or change size, and the gesture's geometry is dropped.
        compareRect(preview.transform->displayedRect(), QRectF(400, 200, 200, 100));
        QCOMPARE(preview.transform->displayedRotation(), rotation * kPi / 180.0);
    }

    void tapSelectsWithoutChange() {
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50), QSize(1000, 500));
        // Starts unselected, so the click has to land on the picture itself, with the handles
        // hidden. A press and release without a move must select and report no change.
        preview.transform->setSelected(false);
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        QTest::mouseClick(picture, Qt::LeftButton, Qt::NoModifier, picture->rect().center());
        QCOMPARE(preview.selections, 1);
        QVERIFY(preview.changes.empty());
        compareRect(preview.transform->displayedRect(), QRectF(400, 200, 200, 100));
    }

    // Handles carry their element keys and tooltips, and show only on a selected, editable
    // overlay; a transform that is not editable leaves the pointer to what lies below.
    void handlesAndEditing() {
        // The index 3 shows that object names carry the overlay's index and not a fixed 0.
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50), QSize(1000, 500), 3);
        QCOMPARE(preview.transform->objectName(), QStringLiteral("overlay-transform-3"));
        // A suffix is the horizontal place, a dash and the vertical place, with -1.0 for left or
        // top, 0.0 for the middle and 1.0 for right or bottom. "0.0--1.0" is therefore the top
        // middle, which rotates instead of resizing.
        const std::vector<std::pair<QString, QString>> handles = {
            {QStringLiteral("-1.0--1.0"), QStringLiteral("Resize proportionally")},
            {QStringLiteral("1.0--1.0"), QStringLiteral("Resize proportionally")},
            {QStringLiteral("-1.0-1.0"), QStringLiteral("Resize proportionally")},
            {QStringLiteral("1.0-1.0"), QStringLiteral("Resize proportionally")},
            {QStringLiteral("-1.0-0.0"), QStringLiteral("Resize horizontally")},
            {QStringLiteral("1.0-0.0"), QStringLiteral("Resize horizontally")},
            {QStringLiteral("0.0-1.0"), QStringLiteral("Resize vertically")},
            {QStringLiteral("0.0--1.0"), QStringLiteral("Rotate overlay")},
        };
        for (const auto& [suffix, tooltip] : handles) {
            QWidget* handle = preview.target(QStringLiteral("overlay-handle-3-") + suffix);
            QVERIFY2(handle != nullptr, qPrintable(suffix));
            QCOMPARE(handle->toolTip(), tooltip);
            QVERIFY(handle->isVisible());
        }
        // Resize hit areas lie just outside the picture's corners and edges.
        QWidget* topLeft = preview.target(QStringLiteral("overlay-handle-3--1.0--1.0"));
        // The picture's corner is at (400, 200), so the hit area is centred 6 px further out on
        // both axes.
        QCOMPARE(preview.centreOf(topLeft), QPointF(394, 194));

        // The language is set after the handles exist, so their tooltips must follow a change and
        // not just be right when created.
        EditorStrings::provide(preview.host.get(), QStringLiteral("vi"));
        QCOMPARE(preview.target(QStringLiteral("overlay-handle-3-0.0--1.0"))->toolTip(),
                 EditorStrings(QStringLiteral("vi")).text(QStringLiteral("Rotate overlay")));

        preview.transform->setSelected(false);
        QVERIFY(!preview.target(QStringLiteral("overlay-handle-3-1.0-1.0"))->isVisible());
        QVERIFY(preview.target(QStringLiteral("preview-overlay-3"))->isVisible());

        // Away from the picture the transform is see-through.
        const QPoint outside = preview.host->mapFromGlobal(preview.global({50, 50})).toPoint();
        QCOMPARE(preview.host->childAt(outside), nullptr);
        const QPoint onPicture = preview.host->mapFromGlobal(preview.global({500, 250})).toPoint();
        QCOMPARE(preview.host->childAt(onPicture),
                 preview.target(QStringLiteral("preview-overlay-3")));

        // Selected again first, so the widgets that are now hidden are hidden by
        // setEditable(false) and not by the missing selection.
        preview.transform->setSelected(true);
        preview.transform->setEditable(false);
        QVERIFY(!preview.target(QStringLiteral("preview-overlay-3"))->isVisible());
        QVERIFY(!preview.target(QStringLiteral("overlay-handle-3-1.0-1.0"))->isVisible());
    }

    // A rotated picture takes the pointer only over its turned rectangle.
    void rotatedPictureHitArea() {
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50, 90), QSize(1000, 500));
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        // Finds the widget a real pointer would hit, which send() cannot show because it skips hit
        // testing.
        const auto at = [&](QPointF framePoint) {
            return preview.host->childAt(
                preview.host->mapFromGlobal(preview.global(framePoint)).toPoint());
        };
        // The unturned rectangle spans 400 to 600 by 200 to 300, and turned by 90 degrees it
        // covers 450 to 550 by 150 to 350. Each of the two points lies in just one of them.
        QCOMPARE(at({500, 340}), picture);   // inside the upright 100 x 200 shape
        QVERIFY(at({580, 250}) != picture);  // inside the unturned rectangle only
    }

    void editingOffCancelsAGesture() {
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50), QSize(1000, 500));
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        const QPointF from(500, 250);
        const QPointF globalFrom = preview.global(from);
        QMouseEvent press(QEvent::MouseButtonPress, picture->mapFromGlobal(globalFrom), globalFrom,
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(picture, &press);
        const QPointF globalTo = preview.global(from + QPointF(100, 0));
        QMouseEvent move(QEvent::MouseMove, picture->mapFromGlobal(globalTo), globalTo,
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(picture, &move);
        // Proves that the gesture is under way before it is cancelled, as otherwise the checks
        // below would pass without testing anything.
        compareRect(preview.transform->displayedRect(), QRectF(500, 200, 200, 100));

        preview.transform->setEditable(false);
        compareRect(preview.transform->displayedRect(), QRectF(400, 200, 200, 100));
        // The pressed widget can still get the release after editing is turned off. It must not
        // finish the cancelled gesture and report a change.
        QMouseEvent release(QEvent::MouseButtonRelease, picture->mapFromGlobal(globalTo), globalTo,
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(picture, &release);
        QVERIFY(preview.changes.empty());
    }

    // A gesture whose release never arrives ends without a change, and the next gesture works.
    void gestureWithoutARelease_data() {
        // The values must match the strings compared in gestureWithoutARelease(). The value "none"
        // has no branch there and also skips the check that the geometry was dropped.
        QTest::addColumn<QString>("interruption");
        QTest::newRow("transform hidden") << "hide transform";
        QTest::newRow("window hidden") << "hide window";
        QTest::newRow("handle hidden") << "deselect";
        QTest::newRow("modal dialog opens") << "modal dialog";
        QTest::newRow("another window is activated") << "deactivate";
        QTest::newRow("another widget grabs the mouse") << "grab";
        QTest::newRow("button released elsewhere") << "move without button";
        // Nothing tells the release was lost until the button is pressed again.
        QTest::newRow("next press") << "none";
    }
    void gestureWithoutARelease() {
        QFETCH(QString, interruption);
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50), QSize(1000, 500));
        // The window must be on screen first, because several rows depend on real hiding,
        // activation and grabbing.
        QVERIFY(QTest::qWaitForWindowExposed(preview.host.get()));
        QWidget* corner = preview.target(QStringLiteral("overlay-handle-0-1.0-1.0"));
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        const QPointF cornerFrom = preview.centreOf(corner);
        // Leaves a resize open at 300 x 150, so the width shown tells whether the gesture is still
        // alive: 300 while it runs, 200 once it is dropped.
        preview.press(corner, cornerFrom, {cornerFrom + QPointF(100, 50)});
        compareRect(preview.transform->displayedRect(), QRectF(350, 175, 300, 150));

        std::unique_ptr<QDialog> dialog;
        std::unique_ptr<QWidget> other;
        if (interruption == "hide transform") {
            preview.transform->hide();
            preview.transform->show();
        } else if (interruption == "hide window") {
            preview.host->hide();
            preview.host->show();
        } else if (interruption == "deselect") {
            preview.transform->setSelected(false);
            preview.transform->setSelected(true);
        } else if (interruption == "modal dialog") {
            dialog = std::make_unique<QDialog>(preview.host.get());
            dialog->setWindowModality(Qt::ApplicationModal);
            dialog->open();
            // Checked while the dialog is still open, so it is the opening that must end the
            // gesture. The macro spins the event loop while it waits.
            QTRY_VERIFY_WITH_TIMEOUT(preview.transform->displayedRect().width() == 200, 5000);
            dialog->reject();
        } else if (interruption == "deactivate") {
            preview.host->activateWindow();
            // The host must be the active window first, or activating the other one would not
            // deactivate it.
            QTRY_VERIFY_WITH_TIMEOUT(preview.host->isActiveWindow(), 5000);
            other = std::make_unique<QWidget>();
            other->show();
            other->activateWindow();
            QTRY_VERIFY_WITH_TIMEOUT(other->isActiveWindow(), 5000);
            other.reset();
        } else if (interruption == "grab") {
            // The release goes to the grabbing widget, never to the handle.
            other = std::make_unique<QWidget>(preview.host.get());
            other->show();
            other->grabMouse();
            preview.send(other.get(), QEvent::MouseButtonRelease, cornerFrom, Qt::LeftButton,
                         Qt::NoButton);
            other->releaseMouse();
            // The pointer comes back over the picture with the button up.
            preview.send(picture, QEvent::MouseMove, {500, 250}, Qt::NoButton, Qt::NoButton);
        } else if (interruption == "move without button") {
            // A move with no button held shows that the release was missed. Its extra offset must
            // not be applied to the size.
            preview.send(corner, QEvent::MouseMove, cornerFrom + QPointF(120, 60), Qt::NoButton,
                         Qt::NoButton);
        }
        // In the "none" row nothing has happened since the press, so the unfinished resize is
        // still shown and only the next press drops it.
        if (interruption != "none") {
            compareRect(preview.transform->displayedRect(), QRectF(400, 200, 200, 100));
        }
        QVERIFY(preview.changes.empty());

        // Moves the picture by 100 px to x = 500 of 800, or 62.5 %, written as 63. The map without
        // width and height shows that nothing of the abandoned resize is left over.
        preview.drag(picture, {500, 250}, {{550, 250}, {600, 250}});
        QCOMPARE(preview.changes.size(), std::size_t(1));
        COMPARE_JSON(preview.changes[0], parsed(R"({"x":63,"y":50})"));
    }

    // Removing the transform while its change is applied is safe.
    void removedWhileApplying() {
        Preview preview(overlayOf(200, 100, 20, -1, 50, 50), QSize(1000, 500));
        Gate applied;
        bool resumed = false;
        // Stays suspended after the release, so the transform can be deleted while its change is
        // still pending.
        preview.transform->setOnChanged([&](Json) -> QCoro::Task<> {
            co_await applied.wait();
            resumed = true;
        });
        QWidget* picture = preview.target(QStringLiteral("preview-overlay-0"));
        preview.drag(picture, {500, 250}, {{520, 250}});
        delete preview.transform.data();
        // Resumes the callback after its transform is gone. The flag shows that the code after the
        // wait did run.
        applied.open();
        QVERIFY(resumed);
    }
};

// qExec() returns the number of failed tests, or 0 if they passed, which main() adds to the other
// groups' results.
int runOverlayTransformTests(int argc, char** argv) {
    OverlayTransformTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "overlay_transform_tests.moc"
