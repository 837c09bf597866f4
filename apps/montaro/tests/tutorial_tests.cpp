/*
 * Drives the editor's tutorial overlay against real widgets and compares what it shows, which
 * element it spotlights, where its dialog lies and how it closes with values worked out by hand. A
 * typical test builds a window, attaches widgets as anchors, shows the window, opens the tour and
 * moves it to a step, then waits until the tour has settled before reading the spotlight. Anchors
 * are attached without naming a window, so tests depend on their widgets being destroyed at the
 * end to leave none behind for the next one. Placement and shading are also tested as plain
 * calculations, without a tour.
 */
#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include <QCoro/QCoroTask>

#include "presentation/widgets/editor_strings.h"
#include "presentation/dialogs/editor_tutorial.h"

using namespace montaro;

// Lets an optional rectangle be a column type, so that a data row can state "no spotlight" as an
// empty value. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<QRect>)

namespace QTest {
// Has to be declared before the first QCOMPARE of two optional rectangles, so that a failed
// comparison prints both values.
template <>
inline char* toString(const std::optional<QRect>& rect) {
    // Qt Test frees the returned text with delete[], so even the constant has to be a heap copy; a
    // plain literal would be freed by mistake.
    if (!rect) return qstrdup("none");
    return QTest::toString(*rect);
}
}  // namespace QTest

namespace {

// Milliseconds, as an upper bound: the QTRY macros run the event loop and return as soon as their
// condition holds, so a large value costs time only when a test fails.
constexpr int kTimeout = 5000;
const QSize kWindowSize(800, 600);

// A stand-in for the editor: anchors at fixed places of an 800 × 600 window.
struct Screen {
    // Gives the widgets the window or the timeline as parent, which makes the window their owner;
    // the pointers kept here own nothing. As they are created before the window is shown, they
    // appear together with it unless a test hides one first.
    Screen() {
        window.resize(kWindowSize);
        createProject = new QPushButton(QStringLiteral("create"), &window);
        createProject->setGeometry(100, 100, 120, 40);
        addVideo = new QPushButton(QStringLiteral("add"), &window);
        addVideo->setGeometry(300, 60, 40, 30);
        timeline = new QWidget(&window);
        timeline->setGeometry(20, 380, 760, 200);
        lanes = new QWidget(timeline);
        lanes->setGeometry(10, 40, 740, 150);
    }

    // Kept apart from the constructor so that a test can hide or attach elements before the window
    // appears. False means the window was not exposed in time, and callers stop there because
    // visibility checks would mean nothing.
    bool show() {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    QWidget window;
    QPushButton* createProject;
    QPushButton* addVideo;
    QWidget* timeline;
    QWidget* lanes;  // paints the transition buttons
};

// The painted transition button between the first two clips, in the lanes' coordinates.
const QRect kTransitionButton(200, 50, 24, 24);

// Moves each edge outwards by the margin. With the margin of 5 that the data rows below imply,
// (300, 200, 100 × 50) becomes (295, 195, 110 × 60). Nothing is cut at the window's edge, so it
// suits expectations for elements that lie well inside.
QRect grown(QRect rect) {
    const int margin = EditorTutorial::kSpotlightMargin;
    return rect.adjusted(-margin, -margin, margin, margin);
}

// The window has to be an ancestor of the element, as mapTo demands. The lanes lie at (10, 40) in
// a timeline at (20, 380), so a rectangle at (200, 50) in them comes out at (230, 470) in the
// window, with its size unchanged.
QRect inWindow(const QWidget* element, const QRect& rect, const QWidget* window) {
    return QRect(element->mapTo(window, rect.topLeft()), rect.size());
}

// Finds a widget at any depth below the tour by its object name, which makes those names a
// contract between the tour and these tests. A renamed widget or a wrong type gives null, and
// callers use the result unchecked.
template <typename T>
T* part(EditorTutorial* tour, const char* key) {
    return tour->findChild<T*>(QString::fromLatin1(key));
}

// Moves the tour to step `index` with its Next button.
void clickNext(EditorTutorial* tour, int times) {
    // Counts clicks from wherever the tour stands; callers begin with a tour just opened at step
    // 0, so the count is also the index reached. It must not exceed 12 from there, because on the
    // last step the same button reads Done and ends the tour.
    for (int i = 0; i < times; ++i) {
        QTest::mouseClick(part<QPushButton>(tour, "tutorial-next"), Qt::LeftButton);
    }
}

QString shadeKey(EditorTutorial* tour) {
    // Looks at direct children alone, so nothing inside the dialog can match. The name found tells
    // whether the layer is plain shade or has a hole, and an empty string means that neither name
    // is present.
    for (QWidget* child : tour->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QString key = child->objectName();
        if (key == QLatin1String("tutorial-shade") || key == QLatin1String("tutorial-spotlight")) {
            return key;
        }
    }
    return {};
}

// Runs the tour and notes when it has ended.
struct TourRun {
    // The coroutine starts running inside this constructor and goes on until its first suspension,
    // so the tour is already open when the constructor returns.
    explicit TourRun(QWidget* window) : task(run(window, done)) {}

    // Static and with the flag taken by value: the coroutine's frame then keeps its own share of
    // the flag and needs no pointer to the TourRun.
    static QCoro::Task<void> run(QWidget* window, std::shared_ptr<bool> done) {
        auto opened = openEditorTutorial(window);
        // Suspends until the tour ends, however it ends; the flag set after it is therefore proof
        // that the waiting caller was resumed.
        co_await std::move(opened);
        *done = true;
    }

    // Must stay declared before the task. Members are initialised in this order, and the
    // constructor passes the flag to the coroutine; the other way round it would copy a pointer
    // that does not exist yet.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    QCoro::Task<void> task;
};

}  // namespace

// Qt Test runs each private slot as a test. A slot ending in _data runs first and fills a table,
// and its partner then runs once per row with a window of its own, so rows share no widgets. The
// names and types given to QFETCH have to match the columns.
class TutorialTests : public QObject {
    Q_OBJECT

  private slots:
    // --- The step dialog

    void dialogShowsStep_data() {
        // Steps count from 0 and the counter text from 1, so step 12 reads "Step 13 of 13". The
        // rows take both ends because the buttons differ there: no Back on the first step, and
        // Done in place of Next on the last.
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<bool>("back");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("close");
        QTest::newRow("first, English") << "en" << 0 << "Step 1 of 13" << false << "Next"
                                        << "Start a project"
                                        << "Close";
        QTest::newRow("first, Vietnamese") << "vi" << 0 << "Bước 1 / 13" << false << "Tiếp theo"
                                           << "Tạo dự án"
                                           << "Đóng";
        QTest::newRow("second, English") << "en" << 1 << "Step 2 of 13" << true << "Next"
                                         << "Edit the timeline"
                                         << "Close";
        QTest::newRow("second, Vietnamese") << "vi" << 1 << "Bước 2 / 13" << true << "Tiếp theo"
                                            << "Chỉnh sửa dòng thời gian"
                                            << "Đóng";
        QTest::newRow("last, English") << "en" << 12 << "Step 13 of 13" << true << "Done"
                                       << "Export the video"
                                       << "Close";
        QTest::newRow("last, Vietnamese") << "vi" << 12 << "Bước 13 / 13" << true << "Hoàn tất"
                                          << "Xuất video"
                                          << "Đóng";
    }
    void dialogShowsStep() {
        QFETCH(QString, language);
        QFETCH(int, step);
        QFETCH(QString, counter);
        QFETCH(bool, back);
        QFETCH(QString, next);
        QFETCH(QString, title);
        QFETCH(QString, close);
        Screen screen;
        // Set before the tour opens, so the first texts are already in the row's language; the
        // switch while it is open has its own test.
        EditorStrings::provide(&screen.window, language);
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        clickNext(tour, step);

        QCOMPARE(tour->stepIndex(), step);
        QCOMPARE(part<QLabel>(tour, "tutorial-counter")->text(), counter);
        // A widget counts as visible only when its ancestors are too, so the window has to be on
        // screen by now. Otherwise this would be false on every step.
        QCOMPARE(part<QPushButton>(tour, "tutorial-back")->isVisible(), back);
        QCOMPARE(part<QPushButton>(tour, "tutorial-next")->text(), next);
        QCOMPARE(part<QLabel>(tour, "tutorial-title")->text(), title);
        // The long text is compared with the step table itself instead of being repeated in the
        // rows, so rewording a step needs no change here.
        const TutorialStep& shown = tutorialSteps()[static_cast<std::size_t>(step)];
        QCOMPARE(part<QLabel>(tour, "tutorial-text")->text(),
                 QString::fromUtf8(language == "vi" ? shown.vietnameseText : shown.englishText));
        auto* closeButton = part<QToolButton>(tour, "tutorial-close");
        QCOMPARE(closeButton->toolTip(), close);
        QCOMPARE(closeButton->accessibleName(), close);
    }

    // Provides no language at first, so the English counter also shows which language the tour
    // falls back to.
    void backReturnsAndLanguageFollows() {
        Screen screen;
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        clickNext(tour, 2);
        QTest::mouseClick(part<QPushButton>(tour, "tutorial-back"), Qt::LeftButton);
        QCOMPARE(tour->stepIndex(), 1);
        QCOMPARE(part<QLabel>(tour, "tutorial-counter")->text(), QStringLiteral("Step 2 of 13"));
        QTest::mouseClick(part<QPushButton>(tour, "tutorial-back"), Qt::LeftButton);
        QCOMPARE(tour->stepIndex(), 0);
        QVERIFY(!part<QPushButton>(tour, "tutorial-back")->isVisible());

        // A language switch while the tour is open speaks the new language at once.
        EditorStrings::provide(&screen.window, QStringLiteral("vi"));
        QCOMPARE(part<QLabel>(tour, "tutorial-counter")->text(), QStringLiteral("Bước 1 / 13"));
        QCOMPARE(part<QLabel>(tour, "tutorial-title")->text(), QStringLiteral("Tạo dự án"));
        QCOMPARE(part<QToolButton>(tour, "tutorial-close")->accessibleName(),
                 QStringLiteral("Đóng"));
    }

    void stepsCarryTheirTexts() {
        // Each step has its four texts, and the apostrophe of step 6 is the typographic one.
        for (const TutorialStep& step : tutorialSteps()) {
            // Reads the first character of each text, so an empty string fails.
            QVERIFY(*step.englishTitle && *step.vietnameseTitle);
            QVERIFY(*step.englishText && *step.vietnameseText);
            QVERIFY(!step.targets.empty());
        }
        QVERIFY(QString::fromUtf8(tutorialSteps()[5].englishText)
                    .contains(QStringLiteral("track\u2019s controls")));
        // The order is a preference: the transition button comes first, and the timeline panel
        // serves when there is no such button. The rows for step 7 in the next table depend on it.
        QCOMPARE(tutorialSteps()[7].targets,
                 (std::vector{TutorialTarget::transition, TutorialTarget::timeline}));
        // The enumerator carries an underscore because export is a C++ keyword; the name handed
        // out does not.
        QCOMPARE(QString::fromLatin1(tutorialTargetName(TutorialTarget::export_)),
                 QStringLiteral("export"));
        QCOMPARE(QString::fromLatin1(tutorialTargetName(TutorialTarget::createProject)),
                 QStringLiteral("createProject"));
    }

    void iconsDrawInTheirColour() {
        const QColor colour(0, 135, 121);
        // Walks the icons by number up to and including share, so the enumerators must run on
        // without gaps. An icon numbered after share would not be drawn here.
        for (int icon = 0; icon <= static_cast<int>(TutorialIcon::share); ++icon) {
            QImage image(34, 34, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                // The inner block ends the painter before the pixels are read, so that all drawing
                // has reached the image.
                QPainter painter(&image);
                paintTutorialIcon(painter, static_cast<TutorialIcon>(icon), QRectF(0, 0, 34, 34),
                                  colour);
            }
            int solid = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Only opaque pixels are compared: smoothed edges are partly transparent, and
                    // premultiplied storage rounds their colour. The count below guards against an
                    // icon that draws nothing, for which this check would never run.
                    if (pixel.alpha() == 255) {
                        QCOMPARE(pixel, colour);
                        ++solid;
                    }
                }
            }
            QVERIFY2(solid > 20, qPrintable(QStringLiteral("icon %1 is nearly empty").arg(icon)));
        }
    }

    // --- Which element a step spotlights

    void stepFindsItsTarget_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<QStringList>("attached");
        QTest::addColumn<bool>("createShown");
        QTest::addColumn<bool>("transitionPainted");
        QTest::addColumn<QString>("expected");  // the element the spotlight is around

        // Attached is not the same as usable. The rows separately leave a target out, hide its
        // widget or let its callback return nothing, and in each case the step has to go on to its
        // next choice.
        const QStringList all{"createProject", "addVideo", "timeline", "transition"};
        QTest::newRow("empty timeline: create project") << 0 << all << true << true << "create";
        QTest::newRow("with clips: add video") << 0 << all << false << true << "add";
        QTest::newRow("create project not attached")
            << 0 << QStringList{"addVideo"} << true << true << "add";
        QTest::newRow("two clips: transition button") << 7 << all << true << true << "transition";
        QTest::newRow("single clip: timeline panel") << 7 << all << true << false << "timeline";
        QTest::newRow("transition not attached")
            << 7 << QStringList{"timeline"} << true << true << "timeline";
        // Step 2 points at something other than these four anchors, so with all of them attached
        // it still gets plain shade.
        QTest::newRow("nothing attached") << 2 << all << true << true << "";
    }
    void stepFindsItsTarget() {
        QFETCH(int, step);
        QFETCH(QStringList, attached);
        QFETCH(bool, createShown);
        QFETCH(bool, transitionPainted);
        QFETCH(QString, expected);
        Screen screen;
        // Hidden explicitly before the window is shown, the button stays hidden when the window
        // appears. With true it simply appears along with the window.
        screen.createProject->setVisible(createShown);
        if (attached.contains("createProject")) {
            attachTutorialTarget(TutorialTarget::createProject, screen.createProject);
        }
        if (attached.contains("addVideo")) {
            attachTutorialTarget(TutorialTarget::addVideo, screen.addVideo);
        }
        if (attached.contains("timeline")) {
            attachTutorialTarget(TutorialTarget::timeline, screen.timeline);
        }
        if (attached.contains("transition")) {
            // The button is painted and has no widget of its own, so the anchor is the lanes plus
            // a callback giving the rectangle in their coordinates. An empty result means that
            // nothing is painted at the moment.
            attachTutorialTarget(TutorialTarget::transition, screen.lanes,
                                 [transitionPainted]() -> std::optional<QRect> {
                                     if (!transitionPainted) return std::nullopt;
                                     return kTransitionButton;
                                 });
        }
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        clickNext(tour, step);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);

        // Stays empty for the row that expects no element, so the comparison then demands that the
        // tour has no spotlight either.
        std::optional<QRect> spotlight;
        if (expected == "create") {
            spotlight = grown(screen.createProject->geometry());
        } else if (expected == "add") {
            spotlight = grown(screen.addVideo->geometry());
        } else if (expected == "timeline") {
            spotlight = grown(screen.timeline->geometry());
        } else if (expected == "transition") {
            // Needs mapping because the lanes are nested in the timeline. The other elements are
            // direct children of the window, so their geometry is already in its coordinates.
            spotlight = grown(inWindow(screen.lanes, kTransitionButton, &screen.window));
        }
        QCOMPARE(tour->spotlight(), spotlight);
        QCOMPARE(shadeKey(tour), spotlight ? QStringLiteral("tutorial-spotlight")
                                           : QStringLiteral("tutorial-shade"));
    }

    void partlyHiddenTarget_data() {
        QTest::addColumn<QRect>("element");
        QTest::addColumn<std::optional<QRect>>("spotlight");
        QTest::newRow("inside") << QRect(300, 200, 100, 50)
                                << std::optional<QRect>(QRect(295, 195, 110, 60));
        // The element spans -40 to 60 across. Its visible part, 0 to 60, grows to -5 to 65 and is
        // cut at the window again, which leaves a width of 65.
        QTest::newRow("past the left edge")
            << QRect(-40, 100, 100, 50) << std::optional<QRect>(QRect(0, 95, 65, 60));
        // 580 to 640 is cut to 580 to 600, grows to 575 to 605 and is cut at 600: a height of 25.
        QTest::newRow("past the bottom edge")
            << QRect(300, 580, 100, 60) << std::optional<QRect>(QRect(295, 575, 110, 25));
        QTest::newRow("wholly right of the window")
            << QRect(820, 100, 50, 50) << std::optional<QRect>();
        QTest::newRow("wholly above the window")
            << QRect(100, -80, 50, 50) << std::optional<QRect>();
    }
    void partlyHiddenTarget() {
        QFETCH(QRect, element);
        QFETCH(std::optional<QRect>, spotlight);
        Screen screen;
        auto* target = new QWidget(&screen.window);
        target->setGeometry(element);
        attachTutorialTarget(TutorialTarget::timeline, target);
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        tour->showStep(1);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);
        QCOMPARE(tour->spotlight(), spotlight);
    }

    void targetInsideAScrolledArea() {
        // A target below the fold is scrolled to 0.4 of the viewport, then spotlighted there;
        // the viewport cuts what shows of it.
        Screen screen;
        auto* area = new QScrollArea(&screen.window);
        area->setFrameShape(QFrame::NoFrame);
        area->setGeometry(0, 0, 800, 300);
        auto* content = new QWidget;
        content->resize(700, 3000);
        auto* target = new QWidget(content);
        target->setGeometry(50, 2000, 300, 100);
        area->setWidget(content);
        attachTutorialTarget(TutorialTarget::timeline, target);
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        tour->showStep(1);

        // The sum below takes a viewport of exactly 300. That holds because the area has no frame
        // and the content, 700 wide, needs no horizontal scroll bar that would take height away.
        QCOMPARE(area->viewport()->height(), 300);
        // The room left beside the target is 300 - 100 = 200, and 0.4 of it is 80. The bar
        // therefore stops at 2000 - 80 = 1920, the target's top is at 80 in the viewport, and the
        // margin makes that 75.
        const int wanted = 2000 - qRound(EditorTutorial::kScrollAlignment * (300 - 100));
        QTRY_COMPARE_WITH_TIMEOUT(area->verticalScrollBar()->value(), wanted, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);
        QCOMPARE(tour->spotlight(), std::optional<QRect>(QRect(45, 75, 310, 110)));

        // Scrolled by hand, the spotlight follows: half under the viewport's edge, then gone
        // although the window would still have room for it.
        area->verticalScrollBar()->setValue(1750);
        // At 1750 the target spans 250 to 350 and the viewport ends at 300. The visible part is
        // cut first and grown afterwards, giving 245 to 305, so the margin may reach past the
        // viewport. Growing first would give a height of 55.
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(QRect(45, 245, 310, 60)),
                                  kTimeout);
        area->verticalScrollBar()->setValue(1600);
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(), kTimeout);
        QCOMPARE(shadeKey(tour), QStringLiteral("tutorial-shade"));
    }

    void paintedTargetInsideLanes() {
        // The transition button is painted by the lanes' viewport at its scrolled place.
        Screen screen;
        auto* lanes = new QAbstractScrollArea(&screen.window);
        lanes->setFrameShape(QFrame::NoFrame);
        lanes->setGeometry(0, 400, 800, 200);
        lanes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        lanes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QScrollBar* bar = lanes->horizontalScrollBar();
        // A plain QAbstractScrollArea does not work out a range from any content, so it is set by
        // hand; with the default range the bar could not reach the value wanted below.
        bar->setRange(0, 3000);
        // The callback reads the bar whenever it is asked, so the rectangle moves with the
        // scrolling. At value 0 the button would be at 1500, far beyond the 800 wide viewport, and
        // the tour has to scroll to it.
        attachTutorialTarget(TutorialTarget::transition, lanes->viewport(), [bar] {
            return std::optional<QRect>(QRect(1500 - bar->value(), 20, 24, 24));
        });
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        tour->showStep(7);

        // The same alignment as in the vertical case, applied across: 0.4 of 800 - 24 is 310.4,
        // rounded to 310, so the bar goes to 1190. The 420 expected below is the area's top at 400
        // plus the button's 20.
        const int left =
            qRound(EditorTutorial::kScrollAlignment * (lanes->viewport()->width() - 24));
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 1500 - left, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);
        QCOMPARE(tour->spotlight(), std::optional<QRect>(grown(QRect(left, 420, 24, 24))));

        bar->setValue(bar->value() + 100);
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(),
                                  std::optional<QRect>(grown(QRect(left - 100, 420, 24, 24))),
                                  kTimeout);
    }

    void anchorsFollowTheirElements() {
        Screen screen;
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        tour->showStep(1);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);
        // Nothing is attached yet. This also relies on the anchors of earlier tests having gone
        // with their widgets.
        QCOMPARE(tour->spotlight(), std::optional<QRect>());

        // Attached while the tour is open: the spotlight finds it.
        attachTutorialTarget(TutorialTarget::timeline, screen.timeline);
        QTRY_COMPARE_WITH_TIMEOUT(
            tour->spotlight(), std::optional<QRect>(grown(screen.timeline->geometry())), kTimeout);

        // A detach for another element leaves the anchor alone; a later attach replaces it.
        detachTutorialTarget(TutorialTarget::timeline, screen.lanes);
        QCOMPARE(tutorialTargetElement(TutorialTarget::timeline)->first, screen.timeline);
        attachTutorialTarget(TutorialTarget::timeline, screen.addVideo);
        QTRY_COMPARE_WITH_TIMEOUT(
            tour->spotlight(), std::optional<QRect>(grown(screen.addVideo->geometry())), kTimeout);

        // Hidden or destroyed, the element is no target.
        screen.addVideo->hide();
        // The lookup answers at once, whereas the spotlight catches up through the event loop and
        // has to be waited for.
        QVERIFY(!tutorialTargetElement(TutorialTarget::timeline));
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(), kTimeout);
        // Shown again without a new attach: hiding suspends the anchor and does not drop it.
        screen.addVideo->show();
        QTRY_VERIFY_WITH_TIMEOUT(tour->spotlight().has_value(), kTimeout);
        // Deleting a child also takes it off its parent's list, so the window does not delete it
        // again. The pointer in the screen is dangling from here on and must not be used.
        delete screen.addVideo;
        QVERIFY(!tutorialTargetElement(TutorialTarget::timeline));
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(), kTimeout);
    }

    // --- Placement

    void dialogAvoidsTheTarget_data() {
        QTest::addColumn<std::optional<QRect>>("element");
        QTest::addColumn<QString>("where");
        // Grown, the element spans 45 to 115, leaving 45 above and 485 below, so the dialog goes
        // below. In the next row it spans 455 to 545, and the larger room is above.
        QTest::newRow("upper half") << std::optional<QRect>(QRect(100, 50, 600, 60)) << "bottom";
        QTest::newRow("lower half") << std::optional<QRect>(QRect(100, 460, 600, 80)) << "top";
        // Grown, it spans 290 to 310: as much room above as below, and below wins.
        QTest::newRow("as much room above as below")
            << std::optional<QRect>(QRect(100, 295, 600, 10)) << "bottom";
        QTest::newRow("no target") << std::optional<QRect>() << "centre";
    }
    void dialogAvoidsTheTarget() {
        QFETCH(std::optional<QRect>, element);
        QFETCH(QString, where);
        Screen screen;
        if (element) {
            auto* target = new QWidget(&screen.window);
            target->setGeometry(*element);
            attachTutorialTarget(TutorialTarget::timeline, target);
        }
        QVERIFY(screen.show());
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        tour->showStep(1);
        QTRY_VERIFY_WITH_TIMEOUT(tour->isSettled(), kTimeout);
        QCOMPARE(tour->spotlight().has_value(), element.has_value());

        const QRect dialog = tour->dialog()->geometry();
        QCOMPARE(dialog.width(), EditorTutorial::kDialogWidth);
        QCOMPARE(dialog.left(), (kWindowSize.width() - EditorTutorial::kDialogWidth) / 2);
        if (where == "bottom") {
            // Top plus height gives the edge just past the dialog; QRect::bottom() is one less and
            // would miss the inset by a pixel.
            QCOMPARE(dialog.top() + dialog.height(),
                     kWindowSize.height() - EditorTutorial::kInsetY);
            QVERIFY(dialog.top() >= tour->spotlight()->bottom());
        } else if (where == "top") {
            QCOMPARE(dialog.top(), EditorTutorial::kInsetY);
            QVERIFY(dialog.bottom() < tour->spotlight()->top());
        } else {
            // Integer halves can round either way, so the centre may be off by one pixel.
            QVERIFY(qAbs(dialog.center().y() - kWindowSize.height() / 2) <= 1);
        }
    }

    void placementRule_data() {
        QTest::addColumn<QSize>("layer");
        QTest::addColumn<std::optional<QRect>>("spotlight");
        QTest::addColumn<QRect>("expected");
        // natural height 200, minimum 120 throughout
        QTest::newRow("centred") << QSize(800, 600) << std::optional<QRect>()
                                 << QRect(180, 200, 440, 200);
        // The width gives way first: 300 - 2 × 24 = 252.
        QTest::newRow("narrow window: inset 24 each side")
            << QSize(300, 600) << std::optional<QRect>() << QRect(24, 200, 252, 200);
        // The dialog sits against the window's inset and not against the spotlight: its bottom is
        // at 600 - 10 = 590, hence the top at 390.
        QTest::newRow("below") << QSize(800, 600) << std::optional<QRect>(QRect(0, 0, 800, 100))
                               << QRect(180, 390, 440, 200);
        QTest::newRow("above") << QSize(800, 600) << std::optional<QRect>(QRect(0, 450, 800, 150))
                               << QRect(180, 10, 440, 200);
        // Between 430 and 600 there are 170, and an inset of 10 at both ends leaves 150, less than
        // the natural 200. The dialog shrinks to that.
        QTest::newRow("short band: content scrolls")
            << QSize(800, 600) << std::optional<QRect>(QRect(0, 0, 800, 430))
            << QRect(180, 440, 440, 150);
        // Only 10 are left below, so the height stops at the minimum of 120. The dialog keeps its
        // bottom at 590 and covers part of the spotlight.
        QTest::newRow("no band: title and actions stay")
            << QSize(800, 600) << std::optional<QRect>(QRect(0, 0, 800, 590))
            << QRect(180, 470, 440, 120);
        // The window's own limit beats the minimum: 100 less both insets is 80, although 120 was
        // asked for.
        QTest::newRow("window lower than the dialog")
            << QSize(800, 100) << std::optional<QRect>() << QRect(180, 10, 440, 80);
    }
    void placementRule() {
        QFETCH(QSize, layer);
        QFETCH(std::optional<QRect>, spotlight);
        QFETCH(QRect, expected);
        QCOMPARE(tutorialDialogGeometry(layer, 200, 120, spotlight, layer.height()), expected);
    }

    void resizeMovesSpotlightAndDialog() {
        QWidget window;
        window.resize(kWindowSize);
        // A layout in place of fixed positions, because the element has to move by itself when the
        // window is resized.
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        auto* target = new QWidget(&window);
        target->setFixedHeight(60);
        layout->addWidget(target);
        attachTutorialTarget(TutorialTarget::timeline, target);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        EditorTutorial* tour = showEditorTutorial(&window);
        tour->showStep(1);
        // The element fills the bottom 60, from 540 to 600. The margin adds 5 above, and what it
        // adds at the sides and below is cut at the window.
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(QRect(0, 535, 800, 65)),
                                  kTimeout);
        QCOMPARE(tour->dialog()->geometry().top(), EditorTutorial::kInsetY);

        window.resize(1000, 900);
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(QRect(0, 835, 1000, 65)),
                                  kTimeout);
        QCOMPARE(tour->geometry(), QRect(0, 0, 1000, 900));
        QCOMPARE(tour->dialog()->geometry().left(), (1000 - EditorTutorial::kDialogWidth) / 2);
        QCOMPARE(tour->dialog()->geometry().top(), EditorTutorial::kInsetY);

        // Moved to the top by the editor's layout: the dialog goes below it.
        layout->removeWidget(target);
        layout->insertWidget(0, target);
        QTRY_COMPARE_WITH_TIMEOUT(tour->spotlight(), std::optional<QRect>(QRect(0, 0, 1000, 65)),
                                  kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(tour->dialog()->geometry().bottom() + 1,
                                  900 - EditorTutorial::kInsetY, kTimeout);
    }

    // --- Closing

    void closingCompletesTheTour_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("click outside the dialog") << "outside";
        QTest::newRow("Close") << "close";
        QTest::newRow("Done on the last step") << "done";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("window destroyed") << "window";
    }
    void closingCompletesTheTour() {
        QFETCH(QString, how);
        // On the heap so that the last row can destroy the window, and the tour with it, in the
        // middle of the test.
        auto screen = std::make_unique<Screen>();
        QVERIFY(screen->show());
        TourRun run(&screen->window);
        // A guarded pointer, which turns null when the tour is deleted; the final check reads it
        // after that. The lookup can follow directly because the coroutine has already opened the
        // tour.
        QPointer<EditorTutorial> tour = screen->window.findChild<EditorTutorial*>();
        QVERIFY(tour);
        // The tour takes the window's clicks; one inside its dialog keeps it open.
        QCOMPARE(screen->window.childAt(QPoint(5, 5)), tour.data());
        const QRect dialog = tour->dialog()->geometry();
        // The point is just under the dialog's top edge, and the event goes to the tour itself,
        // which has to tell by position that it is not an outside click.
        QTest::mouseClick(tour, Qt::LeftButton, {}, QPoint(dialog.center().x(), dialog.top() + 4));
        QVERIFY(!tour->isClosed());

        if (how == "outside") {
            QTest::mouseClick(tour, Qt::LeftButton, {}, QPoint(5, 5));
        } else if (how == "close") {
            QTest::mouseClick(part<QToolButton>(tour, "tutorial-close"), Qt::LeftButton);
        } else if (how == "done") {
            tour->showStep(kTutorialStepCount - 1);
            QTest::mouseClick(part<QPushButton>(tour, "tutorial-next"), Qt::LeftButton);
        } else if (how == "escape") {
            QTest::keyClick(tour, Qt::Key_Escape);
        } else {
            // Nobody closes the tour here, yet the awaiting coroutine must still be resumed, or a
            // caller would wait for good.
            screen.reset();
        }
        // Two separate ends: the caller is resumed, and the tour object is really deleted and not
        // just hidden.
        QTRY_VERIFY_WITH_TIMEOUT(*run.done, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(tour.isNull(), kTimeout);
    }

    void keysStayInTheTour() {
        Screen screen;
        int fired = 0;
        auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Space), &screen.window);
        connect(shortcut, &QShortcut::activated, this, [&fired] { ++fired; });
        QVERIFY(screen.show());
        screen.window.activateWindow();
        // Keyboard focus and shortcuts work only in an active window; without this wait the focus
        // checks would depend on timing.
        QVERIFY(QTest::qWaitForWindowActive(&screen.window));
        EditorTutorial* tour = showEditorTutorial(&screen.window);
        // Step 1 and not 0, because Back is hidden on the first step and would be missing from the
        // cycle.
        tour->showStep(1);
        auto* next = part<QPushButton>(tour, "tutorial-next");
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), next, kTimeout);

        // Tab cycles Close, Back and Next, never the window's own controls.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), part<QToolButton>(tour, "tutorial-close"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), next);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), part<QPushButton>(tour, "tutorial-back"));

        // Space presses the focused button instead of the window's shortcut.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // Both halves matter: the step going from 1 to 0 shows that Back was pressed, and the zero
        // count that the window's shortcut did not take the key as well.
        QCOMPARE(tour->stepIndex(), 0);
        QCOMPARE(fired, 0);
    }

    void secondOpenReusesTheTour() {
        Screen screen;
        QVERIFY(screen.show());
        EditorTutorial* first = showEditorTutorial(&screen.window);
        first->showStep(3);
        // A second call hands back the open tour and leaves its step alone; a window of null gives
        // no tour.
        QCOMPARE(showEditorTutorial(&screen.window), first);
        QCOMPARE(first->stepIndex(), 3);
        QCOMPARE(showEditorTutorial(nullptr), nullptr);
    }

    // --- Spotlight painter

    void spotlightPainter_data() {
        QTest::addColumn<std::optional<QRect>>("spotlight");
        QTest::addColumn<QList<QPoint>>("shaded");
        QTest::addColumn<QList<QPoint>>("clear");
        QTest::newRow("none: all shaded")
            << std::optional<QRect>() << QList<QPoint>{{2, 2}, {100, 50}, {197, 97}}
            << QList<QPoint>{};
        // The corners of the hole are rounded: the pixel at its very corner is still shaded.
        QTest::newRow("a rectangle") << std::optional<QRect>(QRect(50, 20, 100, 60))
                                     << QList<QPoint>{{2, 2}, {197, 97}, {50, 20}, {40, 50}}
                                     << QList<QPoint>{{100, 50}, {56, 50}, {100, 24}};
        QTest::newRow("a rectangle at the corner")
            << std::optional<QRect>(QRect(0, 0, 60, 40)) << QList<QPoint>{{100, 50}, {197, 97}}
            << QList<QPoint>{{30, 20}};
    }
    void spotlightPainter() {
        QFETCH(std::optional<QRect>, spotlight);
        QFETCH(QList<QPoint>, shaded);
        QFETCH(QList<QPoint>, clear);
        const QRectF canvas(0, 0, 200, 100);
        const QColor primary(0x78, 0xE6, 0xD4);
        const SpotlightPicture picture = spotlightPicture(canvas, spotlight, primary);

        QCOMPARE(picture.shadeColour, QColor::fromRgba(0xAA000000));
        QCOMPARE(picture.outline.has_value(), spotlight.has_value());
        if (spotlight) {
            QCOMPARE(*picture.outline, QRectF(*spotlight));
            QCOMPARE(picture.outlineRadius, 10.0);
            QCOMPARE(picture.outlineWidth, 2.5);
            QCOMPARE(picture.outlineColour, primary);
        } else {
            // Without a spotlight the shade has no hole and must reach the canvas's edges.
            QCOMPARE(picture.shade.boundingRect(), canvas);
        }
        // Probed at the pixels' centres.
        const QPointF half(0.5, 0.5);
        // The same points are tested twice, first on the computed shape and later on the drawn
        // image, so a failure tells whether the calculation or the drawing is wrong.
        for (const QPoint& point : shaded) QVERIFY(picture.shade.contains(point + half));
        for (const QPoint& point : clear) QVERIFY(!picture.shade.contains(point + half));

        // The adapter draws exactly that.
        QImage image(canvas.size().toSize(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paintSpotlight(painter, picture);
        }
        // The image starts out transparent, so the alpha left in it is that of the shade alone,
        // and 0 where nothing was drawn.
        for (const QPoint& point : shaded) QCOMPARE(image.pixelColor(point).alpha(), 0xAA);
        for (const QPoint& point : clear) QCOMPARE(image.pixelColor(point).alpha(), 0);
        if (spotlight) {
            // The outline covers about 1.25 on either side of the edge, so the top row of the hole
            // lies under it. The tolerance on green allows for blending with the shade.
            const QColor edge = image.pixelColor(spotlight->center().x(), spotlight->top());
            QVERIFY(qAbs(edge.green() - primary.green()) < 40 && edge.alpha() > 0xAA);
        }
    }
};

// Supplies main() with an application object, which widgets need. The moc output is included after
// it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TutorialTests)
#include "tutorial_tests.moc"
