#pragma once
// The guided tour of the editor: 13 steps, each a small dialog over a dimmed window with a
// spotlight cut around the editor element the step is about.

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

class QFrame;
class QLabel;
class QPainter;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVariantAnimation;

namespace montaro {

// --- Anchors

// The editor elements the tour points at (`export_` because `export` is a keyword).
enum class TutorialTarget {
    createProject,
    addVideo,
    timeline,
    title,
    image,
    logo,
    marker,
    transition,
    aspect,
    preview,
    project,
    settings,
    audio,
    export_,
};
inline constexpr int kTutorialTargetCount = 14;

// "createProject", "addVideo", ..., "export".
const char* tutorialTargetName(TutorialTarget target);

// Attaches `target` to `element` (one element at a time: a later attach replaces the earlier
// one). `rect`, when given, is the part of `element` (in its own coordinates) that the target
// is: painted elements such as a transition button inside the timeline lanes use it; it may
// answer none when the painted element does not exist at the moment. Without it the whole
// element is the target.
void attachTutorialTarget(TutorialTarget target, QWidget* element,
                          std::function<std::optional<QRect>()> rect = {});
// Detaches `target`, but only while it is still attached to `element`.
void detachTutorialTarget(TutorialTarget target, const QWidget* element);
// The attached element when it still exists and is visible, with its target rect in its own
// coordinates.
std::optional<std::pair<QWidget*, QRect>> tutorialTargetElement(TutorialTarget target);

// --- Steps

enum class TutorialIcon {
    videoCollection,
    scissors,
    title,
    image,
    watermark,
    soundGraph,
    addBookmark,
    swapArrows,
    aspectRatio,
    playCircle,
    folder,
    gear,
    share,
};

struct TutorialStep {
    TutorialIcon icon;
    const char* englishTitle;  // UTF-8, as all four texts
    const char* vietnameseTitle;
    const char* englishText;
    const char* vietnameseText;
    std::vector<TutorialTarget> targets;  // in order of preference
};

inline constexpr int kTutorialStepCount = 13;
const std::array<TutorialStep, kTutorialStepCount>& tutorialSteps();

// Draws `icon` into `box` with strokes and fills of `colour`.
void paintTutorialIcon(QPainter& painter, TutorialIcon icon, const QRectF& box,
                       const QColor& colour);

// --- Spotlight

// What the shade draws: `shade` filled with `shadeColour`, then, when a spotlight is known, the
// rounded rectangle `outline` stroked with `outlineColour`.
struct SpotlightPicture {
    static constexpr QRgb kShadeColour = 0xAA000000;
    static constexpr qreal kRadius = 10;
    static constexpr qreal kOutlineWidth = 2.5;

    QPainterPath shade;
    QColor shadeColour;
    std::optional<QRectF> outline;
    qreal outlineRadius = 0;
    qreal outlineWidth = 0;
    QColor outlineColour;
};

// The shade of `canvas` with the spotlight `spotlight` (none: the whole canvas is shaded) and
// the primary colour `primary` for its outline.
SpotlightPicture spotlightPicture(const QRectF& canvas, const std::optional<QRect>& spotlight,
                                  const QColor& primary);
void paintSpotlight(QPainter& painter, const SpotlightPicture& picture);

// --- The tour

// The tour's layer: a child of the window that covers it, dims it, cuts out the spotlight and
// holds the step dialog. It takes every click while open; one outside the dialog closes it.
class EditorTutorial : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kDialogWidth = 440;
    static constexpr int kInsetX = 24;
    static constexpr int kInsetY = 10;
    static constexpr int kSpotlightMargin = 5;
    static constexpr int kScrollMs = 220;
    static constexpr double kScrollAlignment = 0.4;

    explicit EditorTutorial(QWidget* window);
    ~EditorTutorial() override;

    int stepIndex() const { return _index; }
    // The spotlight in the layer's coordinates, none while no target is known.
    std::optional<QRect> spotlight() const { return _spotlight; }
    QWidget* dialog() const;
    bool isClosed() const { return _closed; }
    // No look for the target is pending: the spotlight shows what the last one found.
    bool isSettled() const { return _closed || (!_firstLook && !_locatePending && !_scrolling); }

    // Moves to step `index` (0 to 12): the spotlight is looked for afresh and the new target
    // scrolled into view once.
    void showStep(int index);
    // Closes the tour (as Close and Done do); it deletes itself afterwards.
    void finish();
    // Looks for the step's target again soon (the editor's elements moved or changed).
    void relocate();

  signals:
    // Once, when Close, Done, Escape or a click outside the dialog ends the tour.
    void closed();

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    class Shade;
    class IconView;

    struct Found {
        TutorialTarget target;
        QWidget* element;
        QRect rect;
    };

    void _buildDialog();
    void _render();
    void _renderTexts();
    void _place();
    std::optional<Found> _findTarget() const;
    void _locate();
    void _measure();
    std::optional<QRect> _spotlightOf(QWidget* element, const QRect& rect) const;
    bool _scrollIntoView(QWidget* element, const QRect& rect, int index);
    void _watch(QWidget* element);
    void _unwatch();

    QPointer<QWidget> _window;
    int _index = 0;
    bool _firstLook = true;
    std::optional<QRect> _spotlight;
    int _spotlightHeight = 0;
    bool _closed = false;
    bool _locatePending = false;
    bool _scrolling = false;
    bool _pressedOutside = false;

    QPointer<QWidget> _watched;
    QList<QPointer<QWidget>> _watchedChain;
    QList<QMetaObject::Connection> _watchedScrolls;
    QPointer<QVariantAnimation> _scrollAnimation;

    Shade* _shade = nullptr;
    QFrame* _dialog = nullptr;
    QLabel* _counter = nullptr;
    QToolButton* _close = nullptr;
    QScrollArea* _contentScroll = nullptr;
    QWidget* _content = nullptr;
    IconView* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _text = nullptr;
    QPushButton* _back = nullptr;
    QPushButton* _next = nullptr;
};

// Where the step dialog goes in a layer of size `layer`: `natural` is the dialog's height with
// all its content, `minimum` the least height that still shows its title row and actions;
// `spotlight` and `spotlightHeight` are the spotlight and the layer height it was taken at.
QRect tutorialDialogGeometry(QSize layer, int natural, int minimum,
                             const std::optional<QRect>& spotlight, int spotlightHeight);

// Opens the tour over `window` (a child widget covering it) and returns it; it deletes itself
// when closed. When a tour is already open over `window`, that one is returned.
EditorTutorial* showEditorTutorial(QWidget* window);
// Runs the tour over `window`; completes when it closes (also when the window goes away).
QCoro::Task<void> openEditorTutorial(QWidget* window);

}  // namespace montaro
