/*
 * Checks the timeline lanes from the pure calculations up to the finished widget. The first tests
 * call the shape and geometry functions directly and compare exact pixels; the later ones send
 * mouse, tooltip and accessibility events to a TimelineLanes and count its signals with spies.
 * Widget tests find their targets by element key through elementRect(), so they rest on the
 * geometry that the earlier tests pin down. Nearly all use a lane width of 1000 px and a 4000 ms
 * project, where one pixel is 4 ms.
 */
#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <cmath>
#include <memory>

#include "domain/timeline.h"
#include "lanes_fixture.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/timeline/timeline_ruler.h"
#include "presentation/timeline/waveform_painter.h"

using namespace montaro;
using namespace montaro::lanes_fixture;

// The data tables below have columns of these types, and QTest stores the value of a column by its
// meta type.
Q_DECLARE_METATYPE(std::vector<double>)
Q_DECLARE_METATYPE(std::optional<std::int64_t>)
Q_DECLARE_METATYPE(Qt::CursorShape)

namespace {

// QRect rounds the centre down to a whole pixel: a strip from 250 that is 246 wide has its centre
// at 372.
QPoint centreOf(const QRect& rect) {
    return rect.center();
}

// A hover without buttons, as the window system sends it.
void hover(QWidget* widget, QPoint position) {
    // The event carries both the local and the global position, and no button, so the lanes take
    // it as a hover and not as a drag.
    QMouseEvent move(QEvent::MouseMove, position, widget->mapToGlobal(position), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // sendEvent() returns after the widget has handled the event, so the caller can read the new
    // cursor on its next line.
    QApplication::sendEvent(widget, &move);
}

// Returns the tip shown for a point, or an empty string. An earlier tip may still be on screen, so
// it is hidden first, and the accepted flag decides whether the text belongs to this request.
QString toolTipAt(QWidget* widget, QPoint position) {
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, position, widget->mapToGlobal(position));
    QApplication::sendEvent(widget, &help);
    // A widget without a tooltip at that point ignores the event.
    return help.isAccepted() ? QToolTip::text() : QString();
}

// Reports no animation duration, as a desktop with animations turned off does.
class StillStyle : public QProxyStyle {
  public:
    // The base style is Fusion, the same one that main() sets, so swapping this style in changes
    // the animation hint and nothing else. The proxy takes ownership of the base.
    StillStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* answer) const override {
        // Zero is the answer by which a style says that widgets should not animate;
        // slideAfterReorder() uses it to see that a slide is then skipped.
        if (hint == SH_Widget_Animation_Duration) return 0;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }
};

}  // namespace

// QTest runs each private slot as a test, and a slot whose name ends in _data fills the rows for
// the slot of the same name without it. Each test makes its own lanes, so no state passes from one
// to the next. Some heights recur in the expected values: the ruler is 27 px and the clip row 46
// px, so the rows below them start at 73.
class LanesTests : public QObject {
    Q_OBJECT

  private slots:
    // --- Ruler and waveform painters

    void rulerLabels_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<QStringList>("labels");
        // Whole seconds are shown, so the start and the end would both read 0:00 here. One label
        // is expected, although 1000 px has room for more.
        QTest::newRow("400 ms: one label") << 1000.0 << qint64(400) << QStringList{"0:00"};
        // Four intervals of 22.5 s: 22.5 rounds up to 0:23 and 67.5 to 1:08, while 45 and 90 are
        // exact.
        QTest::newRow("90 s on 1000 px")
            << 1000.0 << qint64(90000) << QStringList{"0:00", "0:23", "0:45", "1:08", "1:30"};
        // Half a second rounds up to 0:01, so the end gets a label of its own; at 400 ms in the
        // next row it does not.
        QTest::newRow("narrow ruler, 500 ms")
            << 100.0 << qint64(500) << QStringList{"0:00", "0:01"};
        QTest::newRow("narrow ruler, 400 ms") << 100.0 << qint64(400) << QStringList{"0:00"};
        // The width would hold more labels, but steps under one second would repeat the same text.
        QTest::newRow("3 s: one label a second")
            << 1000.0 << qint64(3000) << QStringList{"0:00", "0:01", "0:02", "0:03"};
        QTest::newRow("10 min on 300 px")
            << 300.0 << qint64(600000) << QStringList{"0:00", "5:00", "10:00"};
        // The steps are 16.25 s: 16.25 gives 0:16, 32.5 gives 0:33 and 48.75 gives 0:49.
        QTest::newRow("65 s on 520 px, halves round up")
            << 520.0 << qint64(65000) << QStringList{"0:00", "0:16", "0:33", "0:49", "1:05"};
    }
    void rulerLabels() {
        QFETCH(double, width);
        QFETCH(qint64, duration);
        QFETCH(QStringList, labels);
        // A fixed 6 px for each character keeps the result independent of the fonts installed;
        // "0:00" is 24 px wide and "10:00" is 30.
        const auto measure = [](const QString& text) { return 6.0 * text.size(); };
        const RulerShape shape = rulerShape(QSizeF(width, 27), duration, measure);
        QStringList texts;
        for (const RulerLabel& label : shape.labels) texts << label.text;
        // Comparing the texts first also settles the number of labels, because a failed QCOMPARE
        // leaves the test. The loop below can then index shape.labels by the expected count.
        QCOMPARE(texts, labels);
        // Zero when there is one label. The loop then runs once and takes the first branch, so the
        // division by `intervals` is not reached.
        const int intervals = static_cast<int>(labels.size()) - 1;
        for (int i = 0; i <= intervals; ++i) {
            const RulerLabel& label = shape.labels[static_cast<std::size_t>(i)];
            QCOMPARE(label.topLeft.y(), 2.0);
            QCOMPARE(label.width, measure(label.text));
            if (i == 0) {
                // The first label is tested before the last one, since a single label is both and
                // belongs at the left edge.
                QCOMPARE(label.topLeft.x(), 0.0);
            } else if (i == intervals) {
                QCOMPARE(label.topLeft.x() + label.width, width);  // flush with the right edge
            } else {
                // Labels in between begin at their time's position and are not centred on it: on
                // 1000 px with four intervals the second starts at 250.
                QCOMPARE(label.topLeft.x(), width * i / intervals);
            }
        }
    }

    void rulerTicks() {
        const RulerShape shape =
            rulerShape(QSizeF(400, 27), 1000, [](const QString&) { return 20.0; });
        QCOMPARE(shape.lines.size(), std::size_t{42});
        QCOMPARE(shape.lines[0], QLineF(0, 27, 400, 27));
        // Ticks 0, 10 and 40 are 8 px tall, from 19 to 27, while tick 1 is 4 px. The tall tick at
        // 100 shows that they do not depend on labels alone, as one second has labels just at its
        // two ends.
        QCOMPARE(shape.lines[1], QLineF(0, 19, 0, 27));
        QCOMPARE(shape.lines[2], QLineF(10, 23, 10, 27));
        QCOMPARE(shape.lines[11], QLineF(100, 19, 100, 27));
        QCOMPARE(shape.lines[41], QLineF(400, 19, 400, 27));
    }

    void waveformBars_data() {
        QTest::addColumn<QList<double>>("peaks");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<std::optional<std::int64_t>>("sourceDuration");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<double>("gain");
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("bars");
        QTest::addColumn<QList<double>>("seams");
        // Column to check (x = 1 + 2.5 * column) and its expected half-height reach.
        QTest::addColumn<int>("column");
        QTest::addColumn<double>("reach");

        // The expected reaches follow from the peaks: a peak is multiplied by 3, cut at 1 and then
        // scaled to 11 px. So 0.1 gives 3.3, 0.3 gives 9.9, and 0.4 is already at the full 11.
        const QList<double> rising{0.1, 0.2, 0.3, 0.4};
        // An empty source duration means that the overview's own length sets how much can be
        // drawn.
        const std::optional<std::int64_t> none;
        // Height 24: a full bar reaches 11 above and below the middle.
        QTest::newRow("plain") << rising << qint64(4000) << qint64(4000) << qint64(0) << none
                               << false << 1.0 << 100.0 << 40 << QList<double>{} << 0 << 3.3;
        // Column 20 lies at x = 51, which is 2040 ms of 4000. With one peak for each 1000 ms that
        // is the third, 0.3.
        QTest::newRow("middle column reads the third peak")
            << rising << qint64(4000) << qint64(4000) << qint64(0) << none << false << 1.0 << 100.0
            << 40 << QList<double>{} << 20 << 9.9;
        // Without the cut the peak of 0.5 would reach 16.5 and leave the 24 px strip.
        QTest::newRow("loud peaks are cut at full height")
            << QList<double>{0.5} << qint64(1000) << qint64(1000) << qint64(0) << none << false
            << 1.0 << 100.0 << 40 << QList<double>{} << 7 << 11.0;
        // Half the gain halves the bar: 3.3 becomes 1.65.
        QTest::newRow("gain scales") << rising << qint64(4000) << qint64(4000) << qint64(0) << none
                                     << false << 0.5 << 100.0 << 40 << QList<double>{} << 0 << 1.65;
        // A gain of zero still yields all 40 bars, each with no height. Column 39 is checked
        // because its peak is the loudest.
        QTest::newRow("muted: flat at every column")
            << rising << qint64(4000) << qint64(4000) << qint64(0) << none << false << 0.0 << 100.0
            << 40 << QList<double>{} << 39 << 0.0;
        // 1000 ms of 4000 cover 25 px, which hold 10 bars. Column 9 at x = 23.5 is 940 ms into the
        // source, so it reads the last peak.
        QTest::newRow("longer than the source, no loop: only the first span")
            << rising << qint64(1000) << qint64(4000) << qint64(0) << none << false << 1.0 << 100.0
            << 10 << QList<double>{} << 9 << 11.0;
        // The source repeats every 25 px and each seam stands 1 px after the join: 26, 51 and 76.
        // Column 10 is at x = 26, just past the first join, so it reads the first peak again.
        QTest::newRow("looping: a seam at each repetition")
            << rising << qint64(1000) << qint64(4000) << qint64(0) << none << true << 1.0 << 100.0
            << 40 << QList<double>{26, 51, 76} << 10 << 3.3;
        // Only 500 of the 1000 ms may play, so the bars fill half of the width. Column 19 at x =
        // 48.5 is 485 ms in and reads the second peak, 0.2, which gives 0.6 of 11 px.
        QTest::newRow("source duration limits the span")
            << rising << qint64(1000) << qint64(1000) << qint64(0)
            << std::optional<std::int64_t>(500) << false << 1.0 << 100.0 << 20 << QList<double>{}
            << 19 << 11 * 0.6;
        // Column 0 is a little over 500 ms into the source, which falls on the third of the four
        // peaks.
        QTest::newRow("start inside the source")
            << rising << qint64(1000) << qint64(500) << qint64(500) << none << false << 1.0 << 100.0
            << 40 << QList<double>{} << 0 << 9.9;
        // Looping is on in this row on purpose: with nothing left after the start there is no span
        // to repeat. Column -1 skips the check of a single bar.
        QTest::newRow("start at the end draws nothing")
            << rising << qint64(1000) << qint64(500) << qint64(1000) << none << true << 1.0 << 100.0
            << 0 << QList<double>{} << -1 << 0.0;
        QTest::newRow("no peaks") << QList<double>{} << qint64(1000) << qint64(1000) << qint64(0)
                                  << none << false << 1.0 << 100.0 << 0 << QList<double>{} << -1
                                  << 0.0;
        // A width of zero must yield no bars and no seams, even though there are peaks to draw.
        QTest::newRow("no width") << rising << qint64(1000) << qint64(1000) << qint64(0) << none
                                  << false << 1.0 << 0.0 << 0 << QList<double>{} << -1 << 0.0;
    }
    void waveformBars() {
        QFETCH(QList<double>, peaks);
        QFETCH(qint64, duration);
        QFETCH(qint64, length);
        QFETCH(qint64, start);
        QFETCH(std::optional<std::int64_t>, sourceDuration);
        QFETCH(bool, loop);
        QFETCH(double, gain);
        QFETCH(double, width);
        QFETCH(int, bars);
        QFETCH(QList<double>, seams);
        QFETCH(int, column);
        QFETCH(double, reach);

        const AudioOverview overview{duration, std::vector<double>(peaks.begin(), peaks.end())};
        // The painter keeps a pointer to the overview, so the overview has to outlive it; here
        // both are locals of the test.
        const WaveformPainter painter{&overview, length, start,    sourceDuration,
                                      loop,      gain,   Qt::black};
        const double height = 24;
        const WaveformShape shape = waveformShape(painter, QSizeF(width, height));
        // The count is compared before any bar is indexed, so a shape with too few bars fails here
        // instead of reading past the end.
        QCOMPARE(static_cast<int>(shape.bars.size()), bars);
        QList<double> seamXs;
        for (const QLineF& seam : shape.seams) {
            // A seam spans the full height of the strip, unlike the bars, which stop 1 px short of
            // each edge.
            QCOMPARE(seam.y1(), 0.0);
            QCOMPARE(seam.y2(), height);
            seamXs << seam.x1();
        }
        QCOMPARE(seamXs, seams);
        for (int i = 0; i < bars; ++i) {
            const QLineF& bar = shape.bars[static_cast<std::size_t>(i)];
            // Bars are 2.5 px apart and the first stands at x = 1, so the column of a row can be
            // turned into a position in time.
            QCOMPARE(bar.x1(), 1 + 2.5 * i);
            QCOMPARE(bar.x2(), bar.x1());
            QVERIFY(qFuzzyCompare(bar.y1() + bar.y2(), height));  // centred
        }
        if (column >= 0) {
            const QLineF& bar = shape.bars[static_cast<std::size_t>(column)];
            // The reach is measured downwards from the middle. A small tolerance is allowed
            // because values such as 3.3 have no exact binary form, and the message prints the
            // reach that was found.
            QVERIFY2(std::abs(bar.y2() - height / 2 - reach) < 1e-9,
                     qPrintable(QString::number(bar.y2() - height / 2)));
        }
    }

    // --- Lane geometry

    void scaleRounding_data() {
        // The scale is 1000 px for 4000 ms. Thus 0.125 px is exactly 0.5 ms and rounds to 1, while
        // 0.12 px is 0.48 ms and rounds to 0.
        QTest::addColumn<double>("x");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("left edge") << 0.0 << qint64(0);
        QTest::newRow("before the left edge") << -5.0 << qint64(0);
        QTest::newRow("half rounds away from zero") << 0.125 << qint64(1);
        QTest::newRow("just below half") << 0.12 << qint64(0);
        QTest::newRow("middle") << 500.0 << qint64(2000);
        // Position 1000 would be 4000 ms, but the result is held to the last millisecond inside
        // the project, the duration less one. The left side is held to 0 in the same way.
        QTest::newRow("right edge is the last ms") << 1000.0 << qint64(3999);
        QTest::newRow("past the right edge") << 1200.0 << qint64(3999);
    }
    void scaleRounding() {
        QFETCH(double, x);
        QFETCH(qint64, ms);
        QCOMPARE(LaneScale({1000, 4000}).ms(x), ms);
    }

    // The drawn width is held between 80 and 20000 px, whatever room is available.
    void widthClamps_data() {
        QTest::addColumn<double>("available");
        QTest::addColumn<double>("drawn");
        QTest::newRow("too narrow") << 50.0 << 80.0;
        QTest::newRow("too wide") << 30000.0 << 20000.0;
        QTest::newRow("in range") << 700.0 << 700.0;
    }
    void widthClamps() {
        QFETCH(double, available);
        QFETCH(double, drawn);
        // These lanes are given no width by call, so they have to take it from their parent. The
        // parent also owns and deletes them.
        QWidget viewport;
        auto* lanes = new TimelineLanes(&viewport);
        QSignalSpy widths(lanes, &TimelineLanes::laneWidthChanged);
        lanes->setModel(modelOf(project(threeClips()), 4000));
        viewport.resize(static_cast<int>(available), 200);
        viewport.show();
        // The resize reaches the lanes through events, so the test waits for the window before it
        // reads any width.
        QVERIFY(QTest::qWaitForWindowExposed(&viewport));
        QCOMPARE(lanes->laneWidth(), drawn);
        QCOMPARE(lanes->width(), static_cast<int>(drawn));
        QCOMPARE(lanes->elementRect("timeline-ruler").width(), static_cast<int>(drawn));
        // Several width changes may be announced on the way, so only the last is compared with the
        // final width.
        QVERIFY(!widths.isEmpty());
        QCOMPARE(widths.last().at(0).toDouble(), drawn);

        // Lanes without a parent, a model or a window must apply the same limits as soon as the
        // width is set.
        TimelineLanes fixed;
        fixed.setAvailableWidth(available);
        QCOMPARE(fixed.laneWidth(), drawn);
    }

    void clipsAndButtons_data() {
        QTest::addColumn<double>("w");
        QTest::addColumn<int>("firstCells");
        QTest::newRow("1000 px") << 1000.0 << 8;
        QTest::newRow("500 px") << 500.0 << 4;
    }
    void clipsAndButtons() {
        QFETCH(double, w);
        QFETCH(int, firstCells);
        // The markers are out of time order and one lies exactly at the end, to show below that a
        // marker's key follows its place in the document and not its place on the screen.
        const Json markers = Json::array({{{"position_ms", 1000}, {"label", "Intro"}},
                                          {{"position_ms", 4000}, {"label", "End"}},
                                          {{"position_ms", 3990}, {"label", "Late"}},
                                          {{"position_ms", 0}, {"label", "Start"}}});
        TimelineLanesModel model = modelOf(project(threeClips(), {{"markers", markers}}), 4000);
        model.playheadMs = 2000;
        model.selectedClip = 1;
        const LaneGeometry geometry = laneGeometry(model, w);

        QCOMPARE(geometry.height, 27.0 + 46.0);
        QCOMPARE(geometry.clips.size(), std::size_t{3});
        // The slot is the clip's full share of the time, 2000 of 4000 ms or half the width; the
        // visible strip is 4 px narrower, which leaves the gap before the next clip.
        QCOMPARE(geometry.clips[0].slot, QRectF(0, 27, w / 2, 46));
        QCOMPARE(geometry.clips[0].rect, QRectF(0, 27, w / 2 - 4, 46));
        QCOMPARE(geometry.clips[1].rect, QRectF(w / 2, 27, w / 4 - 4, 46));
        QCOMPARE(geometry.clips[2].rect, QRectF(3 * w / 4, 27, w / 4 - 4, 46));
        QCOMPARE(geometry.clips[1].name, QStringLiteral("b.mp4"));
        QVERIFY(!geometry.clips[0].selected);
        QVERIFY(geometry.clips[1].selected);
        QVERIFY(geometry.canReorder);

        // Thumbnail cells split the strip evenly and sample the middle of each slice.
        const ClipStrip& first = geometry.clips[0];
        QCOMPARE(static_cast<int>(first.cells.size()), firstCells);
        QCOMPARE(first.cells[0].rect, QRectF(0, 27, (w / 2 - 4) / firstCells, 46));
        QCOMPARE(first.cells[0].elementKey, QStringLiteral("timeline-frame-0-0"));
        // The clip's last millisecond is 1999, and the middle of the first of n slices is 1999 /
        // (2n): 124 ms with eight cells and 249 with four. Half as many cells means other sample
        // times, so other thumbnails.
        QCOMPARE(first.cells[0].thumbnail, ThumbnailKey("/m/a.mp4", 1999 / (2 * firstCells)));
        // The same rule counted from the clip's in point of 500, with a span of 999 ms; four
        // cells, for example, would give 500 + 124 = 624.
        QCOMPARE(geometry.clips[1].cells[0].thumbnail.second,
                 500 + 999 * 1 / (2 * static_cast<std::int64_t>(geometry.clips[1].cells.size())));

        QCOMPARE(geometry.transitions.size(), std::size_t{2});
        // The 26 px button is centred on the boundary between the slots, so it overlaps the end of
        // one strip and the start of the next. Three clips have two boundaries.
        QCOMPARE(geometry.transitions[0].rect, QRectF(w / 2 - 13, 36, 26, 26));
        // The first clip names no transition, so its boundary counts as a cut; the second has
        // `fade_black` in the fixture.
        QVERIFY(geometry.transitions[0].cut);
        QCOMPARE(geometry.transitions[1].rect, QRectF(3 * w / 4 - 13, 36, 26, 26));
        QVERIFY(!geometry.transitions[1].cut);

        // The hit area is 26 px wide around a line of 2 px, which makes the line easy to grab. The
        // line starts at 9, one pixel above the bottom of the handle, so no gap shows between
        // them.
        QCOMPARE(geometry.playhead.hitArea, QRectF(w / 2 - 13, 0, 26, 73));
        QCOMPARE(geometry.playhead.line, QRectF(w / 2 - 1, 9, 2, 64));
        QCOMPARE(geometry.playhead.handle, QRectF(w / 2 - 7, 0, 14, 10));

        // The marker at the end is not drawn; the ones near the edges stay inside.
        QCOMPARE(geometry.markers.size(), std::size_t{3});
        // A marker is 16 px wide and centred on its time. At 3990 ms of 4000 the centre would be
        // 997.5 on 1000 px, so the box is pushed back to start at 984.
        QCOMPARE(laneElementRect(geometry, "timeline-marker-0"), QRectF(w / 4 - 8, 0, 16, 17));
        // Asking for an element that is not drawn gives an empty rectangle. The later markers keep
        // their numbers 2 and 3 although this one is missing.
        QCOMPARE(laneElementRect(geometry, "timeline-marker-1"), QRectF());
        QCOMPARE(laneElementRect(geometry, "timeline-marker-2"), QRectF(w - 16, 0, 16, 17));
        QCOMPARE(laneElementRect(geometry, "timeline-marker-3"), QRectF(0, 0, 16, 17));
        QCOMPARE(laneElementRect(geometry, "clip-transition-1"), geometry.transitions[1].rect);
        QCOMPARE(laneElementRect(geometry, "timeline-frame-2-0"), geometry.clips[2].cells[0].rect);
    }

    void playheadAtTheEdges_data() {
        QTest::addColumn<qint64>("playhead");
        QTest::addColumn<QRectF>("hitArea");
        QTest::addColumn<double>("lineLeft");
        QTest::addColumn<double>("handleLeft");
        QTest::newRow("start") << qint64(0) << QRectF(0, 0, 26, 73) << 0.0 << 0.0;
        // 20 ms is x = 5. The line can stand there, from 4 to 6, but the handle and the hit area
        // would begin left of the widget and are held at 0.
        QTest::newRow("near the start") << qint64(20) << QRectF(0, 0, 26, 73) << 4.0 << 0.0;
        // The line, the handle and the hit area are each held inside by their own width: 1000 less
        // 2, 14 and 26.
        QTest::newRow("end") << qint64(4000) << QRectF(974, 0, 26, 73) << 998.0 << 986.0;
    }
    void playheadAtTheEdges() {
        QFETCH(qint64, playhead);
        QFETCH(QRectF, hitArea);
        QFETCH(double, lineLeft);
        QFETCH(double, handleLeft);
        TimelineLanesModel model = modelOf(project(threeClips()), 4000);
        model.playheadMs = playhead;
        const LaneGeometry geometry = laneGeometry(model, 1000);
        QCOMPARE(geometry.playhead.hitArea, hitArea);
        QCOMPARE(geometry.playhead.line.left(), lineLeft);
        QCOMPARE(geometry.playhead.handle.left(), handleLeft);
    }

    void audioTracks_data() {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<qint64>("overviewMs");  // 0: no overview
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<double>("stripWidth");
        QTest::addColumn<bool>("waveform");
        // One 4 s clip on 1000 px; the track row starts at 73, its box 2 lower.
        QTest::newRow("starts at the end: a 14-wide box at the right end")
            << R"({"start_ms": 4000})" << qint64(3000) << QRectF(986, 75, 14, 37) << 4.0 << false;
        QTest::newRow("starts after the end")
            << R"({"start_ms": 9000})" << qint64(0) << QRectF(986, 75, 14, 37) << 4.0 << false;
        // Without an overview, a range or a loop the length is unknown, and the strip is 120 px at
        // most; in the next row just 25 px are left before the end.
        QTest::newRow("unknown length, no loop: at most 120")
            << R"({"start_ms": 1000})" << qint64(0) << QRectF(250, 75, 120, 37) << 120.0 << false;
        QTest::newRow("unknown length near the end")
            << R"({"start_ms": 3900})" << qint64(0) << QRectF(975, 75, 25, 37) << 25.0 << false;
        // The range gives a start but no duration, so the rest of the overview counts: 2000 less
        // 500 is 1500 ms, or 375 px.
        QTest::newRow("length from the overview")
            << R"({"source_range": {"start_ms": 500}})" << qint64(2000) << QRectF(0, 75, 375, 37)
            << 375.0 << true;
        QTest::newRow("looped fills the rest")
            << R"({"start_ms": 1000, "looped": true})" << qint64(0) << QRectF(250, 75, 750, 37)
            << 750.0 << false;
        // The duration in the range wins over the longer overview: 800 ms are 200 px, not the 1250
        // px of 5000 ms.
        QTest::newRow("source range duration")
            << R"({"start_ms": 1000, "source_range": {"start_ms": 0, "duration_ms": 800}})"
            << qint64(5000) << QRectF(250, 75, 200, 37) << 200.0 << true;
        // The start is at x = 999 and 10 ms would be 2.5 px, but the strip is cut to the 1 px that
        // remains. The box is widened to 14 and moved left to fit.
        QTest::newRow("very short: the box is still 14 wide")
            << R"({"start_ms": 3996, "source_range": {"start_ms": 0, "duration_ms": 10}})"
            << qint64(0) << QRectF(986, 75, 14, 37) << 1.0 << false;
    }
    void audioTracks() {
        QFETCH(QString, extra);
        QFETCH(qint64, overviewMs);
        QFETCH(QRectF, box);
        QFETCH(double, stripWidth);
        QFETCH(bool, waveform);
        // The rows hold the extra keys as JSON text, which is parsed here and merged over the
        // fixture's track.
        const Json tracks = Json::array({track("song.wav", Json::parse(extra.toStdString()))});
        TimelineLanesModel model = modelOf(
            project(Json::array({clip("a.mp4", 0, 4000)}), {{"audio_tracks", tracks}}), 4000);
        // Overviews are looked up by the source's path, which the fixture builds as /m/ plus the
        // name.
        if (overviewMs > 0) model.overviews.insert("/m/song.wav", AudioOverview{overviewMs, {0.2}});
        const LaneGeometry geometry = laneGeometry(model, 1000);
        // One track row adds 41 px, of which the box takes 37.
        QCOMPARE(geometry.height, 73.0 + 41.0);
        QCOMPARE(geometry.tracks.size(), std::size_t{1});
        QCOMPARE(laneElementRect(geometry, "project-audio-0"), box);
        QCOMPARE(geometry.tracks[0].rect.width(), stripWidth);
        // The strip starts at the left edge of the box, even where the box was moved left to keep
        // its least width.
        QCOMPARE(geometry.tracks[0].rect.left(), box.left());
        QCOMPARE(geometry.tracks[0].showsWaveform, waveform);
        // The waveform has a key of its own, made from the file's name, and an empty rectangle
        // when it is not shown.
        QCOMPARE(laneElementRect(geometry, "waveform-song.wav").isEmpty(), !waveform);
    }

    void linkedAudio_data() {
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("overviewPath");
        QTest::addColumn<qint64>("overviewMs");
        QTest::addColumn<double>("stripWidth");  // 0: no strip
        QTest::addColumn<QString>("name");
        // The clip plays 1000 .. 3000 of its source over the whole 1000 px.
        const QString own = R"({"source": {"path": "/m/v.wav", "name": "v.wav", "bookmark": null},
                                "volume": 100, "muted": false, "offset_ms": 500})";
        QTest::newRow("overview not known yet: as long as the clip")
            << own << QString() << qint64(0) << 1000.0 << "v.wav";
        // 1500 ms less the offset of 500 leaves 1000 ms, half of the clip.
        QTest::newRow("shorter audio is cut to its length")
            << own << "/m/v.wav" << qint64(1500) << 500.0 << "v.wav";
        // The offset of 500 lies beyond the 400 ms of sound, so there is nothing to draw.
        QTest::newRow("audio ending before its offset: no strip")
            << own << "/m/v.wav" << qint64(400) << 0.0 << "";
        // No `source` is given, so the clip's own file is used from its in point: 2500 less 1000
        // is 1500 ms, or 750 px. Muting does not remove the strip.
        QTest::newRow("the clip's own sound starts at its in point")
            << R"({"volume": 80, "muted": true})"
            << "/m/a.mp4" << qint64(2500) << 750.0 << "a.mp4";
    }
    void linkedAudio() {
        QFETCH(QString, audio);
        QFETCH(QString, overviewPath);
        QFETCH(qint64, overviewMs);
        QFETCH(double, stripWidth);
        QFETCH(QString, name);
        const Json clips =
            Json::array({clip("a.mp4", 1000, 3000, {{"audio", Json::parse(audio.toStdString())}})});
        TimelineLanesModel model = modelOf(project(clips), 2000);
        if (!overviewPath.isEmpty()) {
            model.overviews.insert(overviewPath, AudioOverview{overviewMs, {0.2, 0.4}});
        }
        const LaneGeometry geometry = laneGeometry(model, 1000);
        // The row is there even when the strip is not.
        QCOMPARE(geometry.height, 73.0 + 37.0);
        const QRectF rect = laneElementRect(geometry, "timeline-audio-0");
        // With no strip there is no entry to read a name from, so the test has to stop before the
        // checks that index linkedAudio[0].
        if (stripWidth == 0) {
            QVERIFY(geometry.linkedAudio.empty());
            QVERIFY(rect.isEmpty());
            return;
        }
        QCOMPARE(rect, QRectF(0, 73, stripWidth, 37));
        QCOMPARE(geometry.linkedAudio[0].name, name);
        // The strip alone does not need an overview, but its waveform does.
        QCOMPARE(laneElementRect(geometry, "waveform-" + name).isEmpty(), overviewPath.isEmpty());
    }

    // Each title that is shown takes a lane of 31 px, even when it would fit beside another in
    // time. The late one starts at the project's end and takes none, so the third title sits
    // directly below the first, at 75 + 31 = 106.
    void overlaysAndMarkersAtTheEnd() {
        const Json overlays = Json::array(
            {title("Hello", 1000, 9000), title("Late", 4000, 5000), title("Early", 0, 1000)});
        const Json markers = Json::array({{{"position_ms", 4000}, {"label", "End"}},
                                          {{"position_ms", 5000}, {"label", "After"}}});
        TimelineLanesModel model =
            modelOf(project(threeClips(), {{"overlays", overlays}, {"markers", markers}}), 4000);
        model.selectedOverlay = 2;
        const LaneGeometry geometry = laneGeometry(model, 1000);
        QCOMPARE(geometry.overlays.size(), std::size_t{2});
        QCOMPARE(geometry.height, 73.0 + 2 * 31.0);
        // Cut at the end of the project.
        QCOMPARE(laneElementRect(geometry, "timeline-overlay-0"), QRectF(250, 75, 750, 27));
        QCOMPARE(laneElementRect(geometry, "timeline-overlay-1"), QRectF());
        QCOMPARE(laneElementRect(geometry, "timeline-overlay-2"), QRectF(0, 106, 250, 27));
        // Entry 1 of the drawn overlays is title 2 of the document: the selection and the element
        // keys count by document, the vector by what is drawn.
        QVERIFY(geometry.overlays[1].selected);
        QVERIFY(geometry.markers.empty());
    }

    // Each offset is the clip's old left edge less its new one, listed in the new order. Moving
    // the last clip to the front gives the order c, a, b: c goes from 300 to 0 and gets 300, while
    // a and b move 100 to the right and get -100.
    void reorderOffsets_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<std::vector<double>>("offsets");
        // Clips 100, 200 and 100 px wide.
        QTest::newRow("last to first") << 2 << 0 << std::vector<double>{300, -100, -100};
        QTest::newRow("first to last") << 0 << 2 << std::vector<double>{100, 100, -300};
        // The order becomes b, a, c: b came from 100, a moves from 0 to 200, and c stays where it
        // was.
        QTest::newRow("neighbours") << 0 << 1 << std::vector<double>{100, -200, 0};
        // An index that names no clip gives a zero for each clip, so nothing slides.
        QTest::newRow("out of range") << 3 << 0 << std::vector<double>{0, 0, 0};
    }
    void reorderOffsets() {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(std::vector<double>, offsets);
        const auto snapshot =
            snapshotOf(project(Json::array({clip("a.mp4", 0, 1000), clip("b.mp4", 0, 2000),
                                            clip("c.mp4", 0, 1000)})),
                       4000);
        QCOMPARE(reorderSlideOffsets(*snapshot, 400, from, to), offsets);
    }

    // --- The widget: seeking and the playhead

    void rulerTapSeeks_data() {
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("x");
        QTest::addColumn<qint64>("seek");
        // Pixel 999 of 1000 is 399.6 ms, which rounds to 400 and is then held to the last
        // millisecond.
        QTest::newRow("right end seeks the last ms") << qint64(400) << 999 << qint64(399);
        QTest::newRow("middle") << qint64(4000) << 500 << qint64(2000);
        // A playhead at the start has a hit area from 0 to 26, and a tap inside it still seeks: 5
        // px are 20 ms.
        QTest::newRow("under the playhead") << qint64(4000) << 5 << qint64(20);
    }
    void rulerTapSeeks() {
        QFETCH(qint64, duration);
        QFETCH(int, x);
        QFETCH(qint64, seek);
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(Json::array({clip("a.mp4", 0, duration)})), duration));
        QSignalSpy seeks(&lanes, &TimelineLanes::seekRequested);
        QSignalSpy scrubs(&lanes, &TimelineLanes::scrubbed);
        // The y of 20 is inside the ruler's 27 px and below the 17 px of a marker.
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, QPoint(x, 20));
        QCOMPARE(seeks.size(), 1);
        QCOMPARE(seeks[0][0].toLongLong(), seek);
        // A press and release without a move is a tap, so it sends the one seek and no scrub.
        QVERIFY(scrubs.isEmpty());
    }

    // Dragging along the ruler sends a scrub for each move and one seek on release. The press at
    // 100 sends nothing, so the two moves account for both scrubs: 300 px is 1200 ms and 500 px is
    // 2000.
    void rulerScrubThenSeek() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(threeClips()), 4000));
        QSignalSpy seeks(&lanes, &TimelineLanes::seekRequested);
        QSignalSpy scrubs(&lanes, &TimelineLanes::scrubbed);
        QTest::mousePress(&lanes, Qt::LeftButton, {}, QPoint(100, 15));
        QTest::mouseMove(&lanes, QPoint(300, 15));
        QTest::mouseMove(&lanes, QPoint(500, 18));
        // Seeking is left to the release; a seek for each move would ask the editor for many
        // positions that the user only passes over.
        QVERIFY(seeks.isEmpty());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, QPoint(500, 18));
        QCOMPARE(scrubs.size(), 2);
        QCOMPARE(scrubs[0][0].toLongLong(), 1200);
        QCOMPARE(scrubs[1][0].toLongLong(), 2000);
        QCOMPARE(seeks.size(), 1);
        QCOMPARE(seeks[0][0].toLongLong(), 2000);
        // The playhead follows the scrub before the editor answers.
        QCOMPARE(lanes.elementRect("timeline-playhead-handle").left(), 493);
    }

    void playheadDragSeeksOnce_data() {
        QTest::addColumn<QPoint>("press");
        QTest::addColumn<qint64>("seek");
        // The handle follows the pointer to where it is released; the line's drag ends where
        // it was last moved.
        QTest::newRow("by the handle") << QPoint(500, 5) << qint64(3000);
        // The press is 10 px right of the line and that distance is kept: the last move, to 710,
        // puts the line at 700, or 2800 ms. The last 50 px of the release do not count.
        QTest::newRow("by the line") << QPoint(510, 20) << qint64(2800);
    }
    // The playhead stands at x = 500. The first press hits the handle, which ends at y = 10; the
    // second is below it, on the hit area of the line.
    void playheadDragSeeksOnce() {
        QFETCH(QPoint, press);
        QFETCH(qint64, seek);
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        TimelineLanesModel model = modelOf(project(threeClips()), 4000);
        model.playheadMs = 2000;
        lanes.setModel(model);
        QSignalSpy seeks(&lanes, &TimelineLanes::seekRequested);
        QSignalSpy scrubs(&lanes, &TimelineLanes::scrubbed);
        QSignalSpy stops(&lanes, &TimelineLanes::playbackStopRequested);
        QTest::mousePress(&lanes, Qt::LeftButton, {}, press);
        QTest::mouseMove(&lanes, press + QPoint(100, 0));
        QTest::mouseMove(&lanes, press + QPoint(200, 3));
        // Playback is asked to stop once for the whole drag, although two moves have been sent.
        QCOMPARE(stops.size(), 1);
        QVERIFY(seeks.isEmpty());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, press + QPoint(250, 3));
        QCOMPARE(seeks.size(), 1);
        QCOMPARE(seeks[0][0].toLongLong(), seek);
        QVERIFY(!scrubs.isEmpty());
        // The last scrub and the seek must agree, so that the picture shown during the drag is the
        // one where the playhead lands. For the handle this means that the release sends a scrub
        // as well.
        QCOMPARE(scrubs.last()[0].toLongLong(), seek);
        QCOMPARE(stops.size(), 1);
    }

    // --- Clips

    void clipTapAndMenu() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(fourClips()), 4000));
        QSignalSpy selected(&lanes, &TimelineLanes::clipSelected);
        QSignalSpy menus(&lanes, &TimelineLanes::clipMenuRequested);
        QTest::mouseClick(&lanes, Qt::LeftButton, {},
                          centreOf(lanes.elementRect("timeline-clip-2")));
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0][0].toInt(), 2);
        const QPoint at = centreOf(lanes.elementRect("timeline-clip-1"));
        QTest::mouseClick(&lanes, Qt::RightButton, {}, at);
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus[0][0].toInt(), 1);
        // The menu's position is in screen coordinates, at the point that was clicked.
        QCOMPARE(menus[0][1].toPoint(), lanes.mapToGlobal(at));
        // The count is unchanged: a right click opens the menu without selecting the clip.
        QCOMPARE(selected.size(), 1);
    }

    // A drag starts only after the button has been held for a while. Hovering another clip then
    // marks where the clip would go, and the release sends one request with the old and the new
    // index.
    void clipReorderByLongPress() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(fourClips()), 4000));
        QSignalSpy reorders(&lanes, &TimelineLanes::clipReorderRequested);
        QSignalSpy selected(&lanes, &TimelineLanes::clipSelected);
        const QPoint start = centreOf(lanes.elementRect("timeline-clip-3"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, start);
        QVERIFY(!lanes.draggedClip());
        // The hold is timed by a running timer, so the test waits for the state to change, for 5 s
        // at most, and not for a fixed time.
        QTRY_COMPARE_WITH_TIMEOUT(lanes.draggedClip(), std::optional<int>(3), 5000);

        const QRect target = lanes.elementRect("timeline-clip-1");
        QTest::mouseMove(&lanes, QPoint(target.center().x(), start.y()));
        QCOMPARE(lanes.hoveredClip(), std::optional<int>(1));
        const QRect marker = lanes.elementRect("clip-insertion-marker");
        // Clip 3 is moving left, so the marker stands at the left edge of the target, 2 px in, and
        // is 3 px wide. It is 3 px shorter than the strip at the top and at the bottom.
        QCOMPARE(marker, QRect(target.left() + 2, target.top() + 3, 3, target.height() - 6));
        QCOMPARE(lanes.cursor().shape(), Qt::ClosedHandCursor);

        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, QPoint(target.center().x(), start.y()));
        QCOMPARE(reorders.size(), 1);
        QCOMPARE(reorders[0][0].toInt(), 3);
        QCOMPARE(reorders[0][1].toInt(), 1);
        // The release that ends a drag must not also count as a tap on the clip.
        QVERIFY(selected.isEmpty());
        QVERIFY(!lanes.draggedClip());
        QVERIFY(lanes.elementRect("clip-insertion-marker").isEmpty());
    }

    void clipDropOnItselfDoesNothing() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(fourClips()), 4000));
        QSignalSpy reorders(&lanes, &TimelineLanes::clipReorderRequested);
        QSignalSpy selected(&lanes, &TimelineLanes::clipSelected);
        const QPoint start = centreOf(lanes.elementRect("timeline-clip-0"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, start);
        QTRY_COMPARE_WITH_TIMEOUT(lanes.draggedClip(), std::optional<int>(0), 5000);
        // A drop to the right shows the marker at the right edge of the target.
        QTest::mouseMove(&lanes, centreOf(lanes.elementRect("timeline-clip-2")));
        const QRect right = lanes.elementRect("timeline-clip-2");
        // QRect::right() is the last pixel inside, so 1 is added to get the edge. The marker's 2
        // px inset and 3 px width are then taken off: a strip ending at 746 has it at 741.
        QCOMPARE(lanes.elementRect("clip-insertion-marker").left(), right.right() + 1 - 2 - 3);
        QTest::mouseMove(&lanes, start + QPoint(20, 0));
        // Back over its own place the clip has no target, so the release below asks for nothing.
        QCOMPARE(lanes.hoveredClip(), std::nullopt);
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, start + QPoint(20, 0));
        QVERIFY(reorders.isEmpty());
        QVERIFY(selected.isEmpty());
    }

    void singleClipCannotBeDragged() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(Json::array({clip("a.mp4", 0, 1000)})), 1000));
        // The timer is found by its object name, which the widget has to keep for this test and
        // for busyDisablesGestures().
        auto* longPress = lanes.findChild<QTimer*>("_longPress");
        QVERIFY(longPress != nullptr);
        QVERIFY(!lanes.laneGeometry().canReorder);
        const QPoint at = centreOf(lanes.elementRect("timeline-clip-0"));
        // The tooltip must not offer a gesture that is not available; toolTips() checks the full
        // text for clips that can be moved.
        QVERIFY(!toolTipAt(&lanes, at).contains("Hold and drag to reorder"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, at);
        // The timer is read right after the press, so the test can show that no drag will begin
        // without waiting for one.
        QVERIFY(!longPress->isActive());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, at);

        // With two clips the same press arms the long press.
        lanes.setModel(modelOf(project(fourClips()), 4000));
        const QPoint first = centreOf(lanes.elementRect("timeline-clip-0"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, first);
        QVERIFY(longPress->isActive());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, first);
        // Letting go early has to stop the timer, or a drag would start with no button held.
        QVERIFY(!longPress->isActive());
    }

    // startSlide() takes one offset for each clip. The clips are first shown displaced by it and
    // then run back to their real places, which makes a finished reorder look like a movement.
    void slideAfterReorder() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        lanes.setModel(modelOf(project(fourClips()), 4000));
        lanes.startSlide({100, -50, 0, 0});
        QVERIFY(lanes.isSliding());
        QCOMPARE(lanes.elementRect("timeline-clip-0").left(), 100);
        // The thumbnails move with their clip: the strip's place is 250 and the offset -50.
        QCOMPARE(lanes.elementRect("timeline-frame-1-0").left(), 200);
        QTRY_VERIFY_WITH_TIMEOUT(!lanes.isSliding(), 5000);
        QCOMPARE(lanes.elementRect("timeline-clip-0").left(), 0);
        QCOMPARE(lanes.elementRect("timeline-clip-1").left(), 250);

        StillStyle still;
        lanes.setStyle(&still);
        lanes.startSlide({100, -50, 0, 0});
        // With an animation duration of zero no slide begins, and the clip is at its real place at
        // once.
        QVERIFY(!lanes.isSliding());
        QCOMPARE(lanes.elementRect("timeline-clip-0").left(), 0);
        // A widget does not own the style set on it, and `still` is destroyed before `lanes`
        // because it was declared later. Without this reset the lanes would be left with a style
        // that no longer exists.
        lanes.setStyle(nullptr);
    }

    // --- Audio tracks, overlays, markers, transitions

    void audioTrackDragMovesOnce() {
        // A track of 1000 ms from 1000 ms fills 250 to 500. The test drags it twice: once to a
        // place inside the project and once far past the end.
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json tracks = Json::array(
            {track("song.wav", {{"start_ms", 1000},
                                {"source_range", {{"start_ms", 0}, {"duration_ms", 1000}}}})});
        lanes.setModel(modelOf(project(threeClips(), {{"audio_tracks", tracks}}), 4000));
        QSignalSpy moved(&lanes, &TimelineLanes::audioTrackMoved);
        QSignalSpy selected(&lanes, &TimelineLanes::trackSelected);
        QSignalSpy stops(&lanes, &TimelineLanes::playbackStopRequested);
        const QRect box = lanes.elementRect("project-audio-0");
        QCOMPARE(box, QRect(250, 75, 250, 37));
        hover(&lanes, box.center());
        QCOMPARE(lanes.cursor().shape(), Qt::OpenHandCursor);

        // The press is 50 px inside the box, and the drag keeps that distance: the pointer at 400
        // puts the left edge at 350.
        const QPoint press(300, box.center().y());
        QTest::mousePress(&lanes, Qt::LeftButton, {}, press);
        QTest::mouseMove(&lanes, press + QPoint(100, 0));
        QCOMPARE(lanes.trackDrag(), std::optional<TrackDrag>(TrackDrag{0, 350}));
        // The track is selected and playback is stopped when the drag begins, once each; the later
        // moves and the release add nothing.
        QCOMPARE(selected.size(), 1);
        QCOMPARE(stops.size(), 1);
        QCOMPARE(lanes.cursor().shape(), Qt::ClosedHandCursor);
        QTest::mouseMove(&lanes, press + QPoint(200, 4));
        QCOMPARE(lanes.elementRect("project-audio-0").left(), 450);
        // The new start is sent on release, as 450 px or 1800 ms. Until then the move is shown by
        // the lanes alone.
        QVERIFY(moved.isEmpty());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, press + QPoint(200, 4));
        QCOMPARE(moved.size(), 1);
        QCOMPARE(moved[0][0].toInt(), 0);
        QCOMPARE(moved[0][1].toLongLong(), 1800);
        QVERIFY(!lanes.trackDrag());
        QCOMPARE(selected.size(), 1);

        // A drag past the right end stops at the last ms.
        QTest::mousePress(&lanes, Qt::LeftButton, {}, press);
        QTest::mouseMove(&lanes, press + QPoint(2000, 0));
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, press + QPoint(2000, 0));
        QCOMPARE(moved.size(), 2);
        QCOMPARE(moved[1][1].toLongLong(), 3999);
    }

    // Each kind of element has its own signals for a tap and for a menu. One project holds them
    // all, so a click that reaches the wrong element changes another count.
    void tapsAndMenusOfTheOtherElements() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json overlays = Json::array({title("Hello", 1000, 2000)});
        const Json markers = Json::array({marker(1000, "Intro")});
        const Json tracks = Json::array({track("song.wav")});
        const Json clips =
            Json::array({clip("a.mp4", 0, 2000, {{"audio", {{"volume", 100}, {"muted", false}}}}),
                         clip("b.mp4", 0, 2000)});
        TimelineLanesModel model = modelOf(
            project(clips,
                    {{"overlays", overlays}, {"markers", markers}, {"audio_tracks", tracks}}),
            4000);
        // This puts the playhead at x = 750. Its hit area crosses the rows, so it has to stay
        // clear of the points clicked below.
        model.playheadMs = 3000;
        lanes.setModel(model);

        QSignalSpy overlaySelected(&lanes, &TimelineLanes::overlaySelected);
        QSignalSpy overlayActivated(&lanes, &TimelineLanes::overlayActivated);
        QSignalSpy overlayMenus(&lanes, &TimelineLanes::overlayMenuRequested);
        QSignalSpy markerTaps(&lanes, &TimelineLanes::markerActivated);
        QSignalSpy markerMenus(&lanes, &TimelineLanes::markerMenuRequested);
        QSignalSpy transitionMenus(&lanes, &TimelineLanes::transitionMenuRequested);
        QSignalSpy clipSelected(&lanes, &TimelineLanes::clipSelected);
        QSignalSpy linkedMenus(&lanes, &TimelineLanes::linkedAudioMenuRequested);
        QSignalSpy trackSelected(&lanes, &TimelineLanes::trackSelected);
        QSignalSpy trackMenus(&lanes, &TimelineLanes::trackMenuRequested);

        const QPoint chip = centreOf(lanes.elementRect("timeline-overlay-0"));
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, chip);
        // A single tap on a title is held back for a moment in case a second one follows, so its
        // signal is waited for and not read at once.
        QTRY_COMPARE_WITH_TIMEOUT(overlaySelected.size(), 1, 5000);
        QCOMPARE(overlaySelected[0][0].toInt(), 0);
        // A double tap opens the overlay and drops the pending single tap.
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, chip);
        QTest::mouseDClick(&lanes, Qt::LeftButton, {}, chip);
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, chip);
        QCOMPARE(overlayActivated.size(), 1);
        // The timer of the held tap must be stopped, or the title would be selected as well a
        // moment after it was opened.
        QVERIFY(!lanes.findChild<QTimer*>("_overlayTap")->isActive());
        QTest::mouseClick(&lanes, Qt::RightButton, {}, chip);
        QCOMPARE(overlayMenus.size(), 1);

        const QPoint marker = centreOf(lanes.elementRect("timeline-marker-0"));
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, marker);
        QTest::mouseClick(&lanes, Qt::RightButton, {}, marker);
        QCOMPARE(markerTaps.size(), 1);
        QCOMPARE(markerMenus.size(), 1);
        QCOMPARE(markerMenus[0][1].toPoint(), lanes.mapToGlobal(marker));

        QTest::mouseClick(&lanes, Qt::LeftButton, {},
                          centreOf(lanes.elementRect("clip-transition-0")));
        QCOMPARE(transitionMenus.size(), 1);
        QCOMPARE(transitionMenus[0][0].toInt(), 0);
        // The button overlaps the clip strips on both sides, and a click on it must not reach
        // them.
        QVERIFY(clipSelected.isEmpty());

        const QPoint linked = centreOf(lanes.elementRect("timeline-audio-0"));
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, linked);
        QTest::mouseClick(&lanes, Qt::RightButton, {}, linked);
        // A tap on a clip's own sound selects the clip, since the sound is no separate selection.
        // The right click adds no second one.
        QCOMPARE(clipSelected.size(), 1);
        QCOMPARE(linkedMenus.size(), 1);

        const QPoint song = centreOf(lanes.elementRect("project-audio-0"));
        QTest::mouseClick(&lanes, Qt::LeftButton, {}, song);
        QTest::mouseClick(&lanes, Qt::RightButton, {}, song);
        QCOMPARE(trackSelected.size(), 1);
        QCOMPARE(trackMenus.size(), 1);
    }

    // Goes through the gestures that work elsewhere in these tests and expects silence from each
    // while the model is busy. All the spies are compared at the end, so a gesture that sends some
    // other signal is noticed too.
    void busyDisablesGestures() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json tracks = Json::array({track("song.wav", {{"looped", true}})});
        TimelineLanesModel model = modelOf(project(fourClips(), {{"audio_tracks", tracks}}), 4000);
        model.playheadMs = 2000;
        model.busy = true;
        lanes.setModel(model);
        QVERIFY(!lanes.laneGeometry().canReorder);
        QSignalSpy seeks(&lanes, &TimelineLanes::seekRequested);
        QSignalSpy scrubs(&lanes, &TimelineLanes::scrubbed);
        QSignalSpy selected(&lanes, &TimelineLanes::clipSelected);
        QSignalSpy menus(&lanes, &TimelineLanes::clipMenuRequested);
        QSignalSpy transitions(&lanes, &TimelineLanes::transitionMenuRequested);
        QSignalSpy moved(&lanes, &TimelineLanes::audioTrackMoved);
        QSignalSpy stops(&lanes, &TimelineLanes::playbackStopRequested);

        QTest::mouseClick(&lanes, Qt::LeftButton, {}, QPoint(100, 15));
        // This press is on the playhead's handle, as 2000 ms is x = 500.
        QTest::mousePress(&lanes, Qt::LeftButton, {}, QPoint(500, 5));
        QTest::mouseMove(&lanes, QPoint(700, 5));
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, QPoint(700, 5));
        const QPoint clipAt = centreOf(lanes.elementRect("timeline-clip-1"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, clipAt);
        // An armed timer would start a drag later, so it is checked while the button is still
        // down.
        QVERIFY(!lanes.findChild<QTimer*>("_longPress")->isActive());
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, clipAt);
        QTest::mouseClick(&lanes, Qt::RightButton, {}, clipAt);
        QTest::mouseClick(&lanes, Qt::LeftButton, {},
                          centreOf(lanes.elementRect("clip-transition-0")));
        const QPoint song = centreOf(lanes.elementRect("project-audio-0"));
        QTest::mousePress(&lanes, Qt::LeftButton, {}, song);
        QTest::mouseMove(&lanes, song + QPoint(100, 0));
        QTest::mouseRelease(&lanes, Qt::LeftButton, {}, song + QPoint(100, 0));
        for (const QSignalSpy* spy :
             {&seeks, &scrubs, &selected, &menus, &transitions, &moved, &stops}) {
            QCOMPARE(spy->size(), 0);
        }
        // The playhead and the button of the middle boundary both lie at this point, and each has
        // its own cursor when the lanes are not busy.
        hover(&lanes, QPoint(500, 40));
        QCOMPARE(lanes.cursor().shape(), Qt::ArrowCursor);
    }

    // Work can begin while the user holds a clip. The model that arrives with `busy` set has to
    // drop the drag, and the release that still follows must not send a reorder.
    void busyEndsADrag() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        TimelineLanesModel model = modelOf(project(fourClips()), 4000);
        lanes.setModel(model);
        QSignalSpy reorders(&lanes, &TimelineLanes::clipReorderRequested);
        QTest::mousePress(&lanes, Qt::LeftButton, {},
                          centreOf(lanes.elementRect("timeline-clip-0")));
        QTRY_VERIFY_WITH_TIMEOUT(lanes.draggedClip().has_value(), 5000);
        model.busy = true;
        lanes.setModel(model);
        QVERIFY(!lanes.draggedClip());
        // The button is still down as far as the test's mouse is concerned, so this is the rest of
        // the gesture that was cut off.
        QTest::mouseMove(&lanes, centreOf(lanes.elementRect("timeline-clip-2")));
        QTest::mouseRelease(&lanes, Qt::LeftButton, {},
                            centreOf(lanes.elementRect("timeline-clip-2")));
        QVERIFY(reorders.isEmpty());
    }

    // --- Cursors, tooltips, accessibility and painting

    void cursors_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Qt::CursorShape>("shape");
        QTest::newRow("playhead") << "timeline-playhead" << Qt::SizeHorCursor;
        QTest::newRow("track") << "project-audio-0" << Qt::OpenHandCursor;
        QTest::newRow("clip that can be reordered") << "timeline-clip-3" << Qt::OpenHandCursor;
        QTest::newRow("transition") << "clip-transition-2" << Qt::PointingHandCursor;
        QTest::newRow("ruler") << "timeline-ruler" << Qt::ArrowCursor;
    }
    void cursors() {
        QFETCH(QString, key);
        QFETCH(Qt::CursorShape, shape);
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json tracks = Json::array({track("song.wav", {{"looped", true}})});
        TimelineLanesModel model = modelOf(project(fourClips(), {{"audio_tracks", tracks}}), 4000);
        // The playhead is at x = 400, where its hit area touches neither the boundary buttons at
        // 250, 500 and 750 nor the other points tried.
        model.playheadMs = 1600;
        lanes.setModel(model);
        const QRect rect = lanes.elementRect(key);
        // A key that names nothing gives an empty rectangle; failing here is clearer than a wrong
        // cursor later.
        QVERIFY(!rect.isEmpty());
        // Most elements are tried near their bottom edge, which for a clip is away from the
        // boundary buttons. The ruler is tried at x = 100, well left of the playhead.
        hover(&lanes, key == "timeline-ruler" ? QPoint(100, 20)
                                              : QPoint(rect.center().x(), rect.bottom() - 2));
        QCOMPARE(lanes.cursor().shape(), shape);
    }

    void toolTips() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json markers = Json::array({{{"position_ms", 65000}, {"label", "Intro"}}});
        const Json tracks = Json::array({track("song.wav", {{"looped", true}})});
        // Two clips of a minute each bring the marker past 1:00, so its tooltip has to show
        // minutes as well as seconds.
        const Json clips = Json::array({clip("a.mp4", 0, 60000), clip("b.mp4", 0, 60000)});
        TimelineLanesModel model =
            modelOf(project(clips, {{"markers", markers}, {"audio_tracks", tracks}}), 120000);
        // The playhead is put near the right end, at about x = 992, so that it does not cover the
        // points asked about.
        model.playheadMs = 119000;
        lanes.setModel(model);
        QCOMPARE(toolTipAt(&lanes, QPoint(100, 50)),
                 QStringLiteral("a.mp4 · Right-click for tools · Hold and drag to reorder"));
        QCOMPARE(toolTipAt(&lanes, centreOf(lanes.elementRect("clip-transition-0"))),
                 QStringLiteral("Choose transition"));
        QCOMPARE(toolTipAt(&lanes, centreOf(lanes.elementRect("timeline-marker-0"))),
                 QStringLiteral("1:05 · Intro"));
        QCOMPARE(toolTipAt(&lanes, centreOf(lanes.elementRect("project-audio-0"))),
                 QStringLiteral("song.wav"));
        // An empty part of the ruler has no tooltip, and the one shown just before must not be
        // reported for it.
        QCOMPARE(toolTipAt(&lanes, QPoint(300, 10)), QString());
    }

    void accessibleElements() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(1000);
        const Json markers = Json::array({{{"position_ms", 1000}, {"label", "Intro"}}});
        const Json tracks = Json::array({track("song.wav", {{"looped", true}})});
        TimelineLanesModel model =
            modelOf(project(threeClips(), {{"markers", markers}, {"audio_tracks", tracks}}), 4000);
        model.selectedClip = 1;
        lanes.setModel(model);
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&lanes);
        QVERIFY(root != nullptr);
        // Three clips, two transition buttons, the track and the marker.
        QCOMPARE(root->childCount(), 7);
        QStringList names;
        for (int i = 0; i < root->childCount(); ++i) {
            QAccessibleInterface* child = root->child(i);
            QVERIFY(child != nullptr);
            // The index and the parent have to lead back to where the child came from, since
            // assistive tools walk the tree in both directions.
            QCOMPARE(root->indexOfChild(child), i);
            QCOMPARE(child->parent(), root);
            names << child->text(QAccessible::Name);
        }
        // In screen order: the ruler's marker, the clip row with its boundaries, the track.
        QCOMPARE(names, (QStringList{"Marker: Intro, at 0:01", "Clip 1 of 3, a.mp4, 0:00 to 0:02",
                                     "Transition between clip 1 and clip 2: none",
                                     "Clip 2 of 3, b.mp4, 0:02 to 0:03",
                                     "Transition between clip 2 and clip 3: Cross dissolve",
                                     "Clip 3 of 3, c.mp4, 0:03 to 0:04",
                                     "Audio track 1 of 1: song.wav, starts at 0:00"}));
        // Asking twice has to give the same object, not a new one for each call, so that a tool
        // can recognise an element it has already seen.
        QCOMPARE(root->child(1), root->child(1));
        QCOMPARE(root->child(1)->role(), QAccessible::Button);
        QCOMPARE(root->child(2)->role(), QAccessible::ButtonMenu);
        QVERIFY(!root->child(1)->state().selected);
        QVERIFY(root->child(3)->state().selected);
        // Only the sizes are compared, because an accessible rectangle is in screen coordinates
        // and elementRect() is in the widget's own.
        QCOMPARE(root->child(3)->rect().size(), lanes.elementRect("timeline-clip-1").size());

        QSignalSpy transitions(&lanes, &TimelineLanes::transitionMenuRequested);
        QSignalSpy selected(&lanes, &TimelineLanes::clipSelected);
        // Pressing through the accessible action has to send the same signals as a click. Child 4
        // is the second boundary, index 1, and child 5 is the third clip, index 2.
        root->child(4)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        root->child(5)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(transitions.size(), 1);
        QCOMPARE(transitions[0][0].toInt(), 1);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected[0][0].toInt(), 2);

        model.busy = true;
        lanes.setModel(model);
        QVERIFY(root->child(0)->state().disabled);
        // A disabled element also offers no actions, so an assistive tool cannot start what the
        // mouse cannot.
        QVERIFY(root->child(0)->actionInterface()->actionNames().isEmpty());
    }

    // Paints the lanes into an image twice, before and after thumbnails and a new selection
    // arrive, and reads single pixels whose colour tells what was drawn there.
    void paintsThumbnailsAndPlayhead() {
        TimelineLanes lanes;
        lanes.setAvailableWidth(400);
        TimelineLanesModel model =
            modelOf(project(Json::array({clip("a.mp4", 0, 1000), clip("b.mp4", 0, 1000)})), 2000);
        model.colours = fixedColours();
        model.playheadMs = 1500;
        // The geometry is calculated for the same 400 px as the widget, so its rectangles give the
        // pixels to read in the image.
        const LaneGeometry geometry = laneGeometry(model, 400);
        const QPoint decoded = geometry.clips[0].cells[0].rect.center().toPoint();
        // The top row of the strip, where its frame is drawn; the colour there shows whether the
        // clip is selected.
        const QPoint frame(geometry.clips[0].rect.center().toPoint().x(), 27);
        QImage image(geometry.scale.width, geometry.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        lanes.setModel(model);
        lanes.render(&image);
        // A cell whose thumbnail has not arrived is filled with a plain colour of the scheme, not
        // left white.
        QCOMPARE(image.pixelColor(decoded), fixedColours().surfaceContainerHigh);
        QCOMPARE(image.pixelColor(frame), fixedColours().primary);  // clip 0 is selected

        // Thumbnails that arrive later and a new selection show at the next repaint.
        QImage red(128, 72, QImage::Format_ARGB32_Premultiplied);
        red.fill(Qt::red);
        // Clip 0: every cell decoded; clip 1: its first cell failed, the rest still missing.
        for (const ThumbnailCell& cell : geometry.clips[0].cells) {
            model.thumbnails.insert(cell.thumbnail, red);
        }
        // An entry without an image means that decoding failed, which differs from having no entry
        // at all. Both are painted in the same plain colour, as the check below shows.
        model.thumbnails.insert(geometry.clips[1].cells[0].thumbnail, std::nullopt);
        // Choosing a track takes the selection away from the clip, so the clip's frame changes
        // from the primary colour to the outline.
        model.selectedTrack = 0;
        lanes.setModel(model);
        lanes.render(&image);
        QCOMPARE(image.pixelColor(decoded), QColor(Qt::red));
        QCOMPARE(image.pixelColor(frame), fixedColours().outlineVariant);
        const QPoint failed = geometry.clips[1].cells[0].rect.center().toPoint();
        QCOMPARE(image.pixelColor(failed), fixedColours().surfaceContainerHigh);
        // The handle's centre is at y = 4, so 30 px lower is on the line, over the second clip.
        // The line must be painted above the clip.
        const QPoint line = lanes.elementRect("timeline-playhead-handle").center() + QPoint(0, 30);
        QCOMPARE(image.pixelColor(line), fixedColours().primary);
    }
};

// The application object has to exist before any widget is made. Fusion comes with Qt itself, so
// the results do not follow the style of the desktop on which the tests run.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    LanesTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "lanes_tests.moc"
