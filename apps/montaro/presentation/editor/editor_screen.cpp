/*
 * Builds the editor's widgets once and afterwards brings them in line with the state it is given.
 * Control runs in a circle: a widget's signal calls one of the injected actions, and a later
 * refresh receives a ScreenState and writes it into the status lines, lanes, preview and
 * transport. build must come before the other calls, several of which return early until then.
 * Updates of the position slider block its signals, or a refresh would look like a seek by the
 * user. The screen also keeps the Tab order, places the first focus and can hold Tab presses back
 * while the next control is disabled.
 */
#include "presentation/editor/editor_screen.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/preview/overlay_transform.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

// Doubles as a marker: refreshStatusLines compares the notice with this text to colour it as an
// error, so it must match the notice's wording exactly.
const QString kProxyUnavailable =
    QStringLiteral("Proxy unavailable. Preview can use the original.");

// The key becomes the object name. Focus comes by Tab and not by click, so a mouse press leaves
// the focus where it was.
QToolButton* iconButton(const QString& key, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(key);
    button->setAutoRaise(true);
    button->setIconSize(QSize(18, 18));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// An icon-only button speaks its tooltip to assistive tools.
void setTip(QToolButton* button, const QString& text) {
    button->setToolTip(text);
    button->setAccessibleName(text);
}

// Tests whether the widget can take the focus right now. collectStops looks at the policy alone
// and also lists hidden and disabled widgets.
bool takesFocus(const QWidget* widget) {
    return widget != nullptr && widget->isVisible() && widget->isEnabled() &&
           (widget->focusPolicy() & Qt::TabFocus) != 0;
}

// Declared ahead because the two collectors call each other.
void collectStops(QWidget* widget, std::vector<QWidget*>& stops);

// Every widget found in a layout is noted in seen, nested layouts included, so that the walk over
// the children in collectStops does not list it twice.
void collectLayoutStops(QLayout* layout, std::vector<QWidget*>& stops, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            seen.insert(widget);
            collectStops(widget, stops);
        } else if (QLayout* inner = item->layout()) {
            collectLayoutStops(inner, stops, seen);
        }
    }
}

// The widgets under `widget` that Tab can stop at, in their layouts' order; a widget that
// takes the focus itself (the lanes) is one stop.
void collectStops(QWidget* widget, std::vector<QWidget*>& stops) {
    if (widget == nullptr) return;
    // Visibility and enabled state are ignored on purpose of the result: the Tab order must also
    // hold for controls that appear or are enabled later.
    if ((widget->focusPolicy() & Qt::TabFocus) != 0) {
        stops.push_back(widget);
        return;
    }
    // The content of a scroll area sits under its viewport, so it is entered directly; the area's
    // own parts, such as scroll bars, are passed over.
    if (auto* area = qobject_cast<QScrollArea*>(widget)) {
        collectStops(area->widget(), stops);
        return;
    }
    QSet<QWidget*> seen;
    if (QLayout* layout = widget->layout()) collectLayoutStops(layout, stops, seen);
    // Children placed without a layout follow the laid-out ones, in the order of the children
    // list. Separate windows are left out, since they have a focus chain of their own.
    for (QObject* child : widget->children()) {
        auto* inner = qobject_cast<QWidget*>(child);
        if (inner != nullptr && !inner->isWindow() && !seen.contains(inner)) {
            collectStops(inner, stops);
        }
    }
}

// No colour means the application's normal text colour. It is written explicitly because the same
// label may still carry the colour of an earlier message.
void setLabelColor(QLabel* label, const std::optional<QColor>& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     color ? *color : QApplication::palette(label).color(QPalette::WindowText));
    label->setPalette(palette);
}

}  // namespace

// The transport's position slider: it knows the project's length, so it can speak its value as
// a time.
class PositionSlider : public QSlider {
  public:
    explicit PositionSlider(QWidget* parent);

    std::int64_t durationMs() const { return _durationMs; }
    void setDurationMs(std::int64_t ms) { _durationMs = ms; }

  private:
    // Kept apart from the slider's range, which ends at duration - 1, is cut to an int and reads 0
    // to 1 on an empty project.
    std::int64_t _durationMs = 0;
};

namespace {

// To assistive tools the position slider's value is the playhead's time out of the project's,
// in the UI's language, not a count of milliseconds.
class PositionSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit PositionSliderAccessible(PositionSlider* slider)
        : QAccessibleWidget(slider, QAccessible::Slider), _slider(slider) {}

    // Qt offers the factory objects of other classes too; null leaves those to the other
    // factories. The class has no Q_OBJECT macro, so dynamic_cast does the test.
    static QAccessibleInterface* create(const QString&, QObject* object) {
        auto* slider = dynamic_cast<PositionSlider*>(object);
        return slider != nullptr ? new PositionSliderAccessible(slider) : nullptr;
    }

    // Assistive tools reach the value methods through this cast; without it the value interface
    // would stay hidden behind the base class.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return EditorStrings::text(_slider, QStringLiteral("%1 of %2"))
                .arg(formatMediaTime(_slider->value()), formatMediaTime(_slider->durationMs()));
        }
        return QAccessibleWidget::text(kind);
    }

    QVariant currentValue() const override { return _slider->value(); }
    // Moves the slider as a key would, so the playhead seeks there.
    void setCurrentValue(const QVariant& value) override {
        // setValue works on a disabled slider as well, so the enabled state is tested here. The
        // change then emits valueChanged and takes the same way as a key press.
        if (_slider->isEnabled()) _slider->setValue(value.toInt());
    }
    QVariant maximumValue() const override { return _slider->maximum(); }
    QVariant minimumValue() const override { return _slider->minimum(); }
    QVariant minimumStepSize() const override { return _slider->singleStep(); }

  private:
    PositionSlider* _slider;
};

}  // namespace

PositionSlider::PositionSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // A static initialiser runs once per process, so the factory is installed with the first
    // slider and not again. The comma expression only supplies a value for the variable.
    static const bool accessible =
        (QAccessible::installFactory(&PositionSliderAccessible::create), true);
    Q_UNUSED(accessible);
}

EditorScreen::EditorScreen(Actions actions) : _actions(std::move(actions)) {}

EditorScreen::~EditorScreen() = default;

// The order matters: the preview panel must exist before its footer is set, the cards before
// PreviewArea takes them, and the buttons and lanes before the tutorial targets and retranslate
// use them.
void EditorScreen::build(QWidget* root, const Parts& parts) {
    _root = root;
    QVBoxLayout* column = buildWorkspace();
    buildStatusLines(column);
    buildPreviewPanel();
    _previewPanel->setFooter(buildTransport());
    buildSidebarCards(parts);

    _previewArea = new PreviewArea(_draftsCard, _actionsCard, _previewPanel, _workspace);
    column->addWidget(_previewArea, 1);
    // The caller fills both cards here, after buildSidebarCards has given them their layouts.
    parts.projectCards(_draftsCard, _draftsText, _actionsCard, _previewArea);
    // The column already spaces its items by 4, so this adds another 4 to reach a gap of 8 above
    // the timeline.
    column->addSpacing(8 - column->spacing());

    buildTimelinePanel();
    _timelinePanel->setBody(buildTimelineBody());
    column->addWidget(_timelinePanel);
    _proxyRow = parts.proxyRow(_workspace);
    column->addWidget(_proxyRow);
    attachTutorialTargets();
    // Return and Enter press the focused button, as Space does.
    _root->installEventFilter(this);
    // The compact layout moves the export button into the actions list.
    connect(_previewArea, &PreviewArea::compactChanged, this, [this] { orderFocus(); });
    // Most buttons were created without icon or text; this gives them their first ones.
    retranslate();
}

// The start-up page and the scrolling workspace page; answers the workspace's column.
QVBoxLayout* EditorScreen::buildWorkspace() {
    auto* root = new QVBoxLayout(_root);
    root->setContentsMargins(0, 0, 0, 0);
    _pages = new QStackedWidget(_root);
    root->addWidget(_pages);
    // Page 0 is the start-up page and page 1 the workspace; refresh and orderFocus rely on these
    // numbers.
    _pages->addWidget(new StartupScreen(_pages));

    _workspaceScroll = new QScrollArea(_pages);
    _workspaceScroll->setObjectName(QStringLiteral("editor-workspace-scroll"));
    _workspaceScroll->setFrameShape(QFrame::NoFrame);
    _workspaceScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Containers never take the focus; the controls inside them do.
    _workspaceScroll->setFocusPolicy(Qt::NoFocus);
    // The workspace does not follow the viewport by itself: layoutWorkspace fixes its size
    // whenever the watched viewport is resized.
    _workspaceScroll->setWidgetResizable(false);
    _workspace = new QWidget;
    _workspace->setObjectName(QStringLiteral("editor-workspace"));
    _workspaceScroll->setWidget(_workspace);
    _workspaceScroll->viewport()->installEventFilter(this);
    _pages->addWidget(_workspaceScroll);

    auto* column = new QVBoxLayout(_workspace);
    column->setContentsMargins(12, 8, 12, 12);
    column->setSpacing(4);
    return column;
}

// The status, error and notice lines.
void EditorScreen::buildStatusLines(QVBoxLayout* column) {
    _activityRow = new QWidget(_workspace);
    auto* activity = new QVBoxLayout(_activityRow);
    activity->setContentsMargins(0, 0, 0, 0);
    activity->setSpacing(2);
    _activityIndicator = new QProgressBar(_activityRow);
    _activityIndicator->setObjectName(QStringLiteral("activity-indicator"));
    // An empty range makes the bar show running activity instead of a share of work done.
    _activityIndicator->setRange(0, 0);
    _activityIndicator->setTextVisible(false);
    _activityIndicator->setFixedHeight(4);
    activity->addWidget(_activityIndicator);
    _activityStatus = new EditorText(QString(), _activityRow);
    _activityStatus->setObjectName(QStringLiteral("activity-status"));
    activity->addWidget(_activityStatus);
    column->addWidget(_activityRow);
    // Its room stays when it hides, so an action (the seek that ends a play among them) never
    // moves or resizes the preview under the picture.
    QSizePolicy keepRoom = _activityRow->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    _activityRow->setSizePolicy(keepRoom);

    _errorLine = new EditorText(QString(), _workspace, std::nullopt, std::nullopt, true);
    _errorLine->setObjectName(QStringLiteral("timeline-error"));
    _errorLine->setWordWrap(true);
    column->addWidget(_errorLine);

    // The notice may name a path the user chose: shown as it is, never as markup.
    _noticeLine = new EditorText(QString(), _workspace);
    _noticeLine->setObjectName(QStringLiteral("timeline-notice"));
    _noticeLine->setElided(true);
    column->addWidget(_noticeLine);
}

// The preview panel with its overlay and aspect actions, around the preview stage.
void EditorScreen::buildPreviewPanel() {
    _previewPanel = new EditorPanel(EditorIcon::video, QStringLiteral("Preview"));
    _previewPanel->setObjectName(QStringLiteral("preview-panel"));
    _deleteOverlayButton = iconButton(QStringLiteral("preview-delete-overlay"), _previewPanel);
    connect(_deleteOverlayButton, &QToolButton::clicked, this,
            [this] { _actions.removeSelectedOverlay(); });
    _previewPanel->addAction(_deleteOverlayButton);
    _aspectButton = iconButton(QStringLiteral("preview-aspect"), _previewPanel);
    _aspectButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(_aspectButton, &QToolButton::clicked, this, [this] { _actions.togglePreviewAspect(); });
    _previewPanel->addAction(_aspectButton);

    _stage = new PreviewStage;
    _stage->setObjectName(QStringLiteral("preview-stage"));
    // A child of the stage outside any layout; eventFilter stretches it over the stage at each
    // resize.
    _noFrameText = new EditorText(QStringLiteral("No frame at this position."), _stage,
                                  std::nullopt, Qt::AlignCenter, true);
    _noFrameText->setObjectName(QStringLiteral("preview-no-frame"));
    _canvas = _stage->canvas();
    // A click on the bare picture clears the overlay selection.
    connect(_canvas->frameView(), &FrameView::clicked, this,
            [this] { _actions.selectOverlay(std::nullopt); });
    // The overlay boxes are children of the stage, not of the canvas, so they have to be told when
    // the canvas moves or changes size.
    connect(_stage, &PreviewStage::canvasMoved, this, [this](QRect rect) {
        for (const auto& box : _overlayBoxes) {
            if (box) box->setFrameRect(rect);
        }
    });
    _stage->installEventFilter(this);
    _previewPanel->setBody(_stage);
}

// The play button, the position slider and the time.
QWidget* EditorScreen::buildTransport() {
    // The slider reports in three ways: movement during a drag scrubs, the release seeks, and a
    // change without a drag, by key, click or assistive tool, jumps.
    auto* transport = new QWidget;
    transport->setObjectName(QStringLiteral("timeline-transport"));
    auto* transportRow = new QHBoxLayout(transport);
    transportRow->setContentsMargins(10, 2, 10, 2);
    _playButton = iconButton(QStringLiteral("timeline-play"), transport);
    transportRow->addWidget(_playButton);
    connect(_playButton, &QToolButton::clicked, this, [this] { _actions.togglePlayback(); });
    _positionSlider = new PositionSlider(transport);
    _positionSlider->setObjectName(QStringLiteral("timeline-position"));
    // The value is in ms: the arrow keys step half a second, fine enough to land inside a
    // one-second clip; Page Up and Down step five.
    _positionSlider->setSingleStep(500);
    _positionSlider->setPageStep(5000);
    transportRow->addWidget(_positionSlider, 1);
    _timeLabel = new QLabel(transport);
    _timeLabel->setTextFormat(Qt::PlainText);
    _timeLabel->setObjectName(QStringLiteral("timeline-time"));
    QFont small = _timeLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    small.setStyleHint(QFont::Monospace);
    small.setFamily(QStringLiteral("DejaVu Sans Mono"));
    _timeLabel->setFont(small);
    transportRow->addWidget(_timeLabel);
    connect(_positionSlider, &QSlider::sliderMoved, this,
            [this](int value) { _actions.scrub(value); });
    connect(_positionSlider, &QSlider::sliderReleased, this,
            [this] { _actions.seek(_positionSlider->value()); });
    // A drag seeks at its release; every other change of the value seeks at once. The screen's
    // own updates of the value are made with the signals blocked.
    connect(_positionSlider, &QSlider::valueChanged, this, [this](int value) {
        // A drag changes the value as well; without this test each step of it would jump in
        // addition to the scrub.
        if (!_positionSlider->isSliderDown()) _actions.jump(value);
    });
    return transport;
}

// The drafts card and the project actions card with the export button.
void EditorScreen::buildSidebarCards(const Parts& parts) {
    _draftsCard = new SidebarCard;
    _draftsCard->setObjectName(QStringLiteral("sidebar-brand"));
    auto* draftsLayout = new QVBoxLayout(_draftsCard);
    draftsLayout->setContentsMargins(10, 10, 10, 10);
    // Shown as long as there are no drafts; refresh switches it.
    _draftsText = new QLabel(_draftsCard);
    _draftsText->setTextFormat(Qt::PlainText);
    _draftsText->setAlignment(Qt::AlignCenter);
    _draftsText->setWordWrap(true);
    draftsLayout->addWidget(_draftsText);
    _actionsCard = new SidebarCard;
    _actionsCard->setObjectName(QStringLiteral("sidebar-tools"));
    auto* actionsLayout = new QVBoxLayout(_actionsCard);
    actionsLayout->setContentsMargins(8, 8, 8, 8);
    // The stretch takes up the free height, so the export button added after it sits at the bottom
    // of the card.
    actionsLayout->addStretch(1);
    // Kept as a member because the layout may move the button out of this card, while focusStops
    // still has to give it a fixed place.
    _exportButton = parts.exportButton(_actionsCard);
    actionsLayout->addWidget(_exportButton);
}

// The timeline panel with its toolbar.
void EditorScreen::buildTimelinePanel() {
    _timelinePanel = new EditorPanel(EditorIcon::timeline, QStringLiteral("Timeline"), _workspace);
    _timelinePanel->setObjectName(QStringLiteral("timeline-panel"));
    // The order title, logo, image is relied on elsewhere: retranslate picks its tooltips and
    // attachTutorialTargets its anchors by the same indexes.
    const std::array<std::pair<TimelineOverlayKind, EditorIcon>, 3> overlayKinds{{
        {TimelineOverlayKind::title, EditorIcon::title},
        {TimelineOverlayKind::logo, EditorIcon::logo},
        {TimelineOverlayKind::image, EditorIcon::image},
    }};
    for (const auto& [kind, icon] : overlayKinds) {
        auto* button = iconButton(
            QStringLiteral("add-overlay-") + QString::fromUtf8(overlayKindName(kind).data()),
            _timelinePanel);
        // The icon is remembered as a number so that retranslate can draw it again in the colours
        // of the current scheme.
        button->setProperty("editorIcon", int(icon));
        connect(button, &QToolButton::clicked, this,
                [this, kind = kind] { _actions.addOverlay(kind); });
        _timelinePanel->addAction(button);
        _overlayButtons.push_back(button);
    }
    _markerButton = iconButton(QStringLiteral("add-marker"), _timelinePanel);
    connect(_markerButton, &QToolButton::clicked, this, [this] { _actions.addMarker(); });
    _timelinePanel->addAction(_markerButton);
    _addVideoButton = iconButton(QStringLiteral("timeline-add-video"), _timelinePanel);
    connect(_addVideoButton, &QToolButton::clicked, this, [this] { _actions.addVideo(); });
    _timelinePanel->addAction(_addVideoButton);
    _addAudioTrackButton = iconButton(QStringLiteral("timeline-add-audio-track"), _timelinePanel);
    connect(_addAudioTrackButton, &QToolButton::clicked, this,
            [this] { _actions.addAudioTrack(); });
    _timelinePanel->addAction(_addAudioTrackButton);
}

// The timeline's body: the "create project" button while it is empty, else the lanes.
QWidget* EditorScreen::buildTimelineBody() {
    // Page 0 is the empty state and page 1 the lanes; refresh chooses by whether the snapshot has
    // a clip.
    _timelineBody = new QStackedWidget;
    auto* empty = new QWidget;
    auto* emptyLayout = new QVBoxLayout(empty);
    _createProjectButton = new QPushButton(empty);
    _createProjectButton->setObjectName(QStringLiteral("timeline-create-project"));
    _createProjectButton->setMinimumHeight(40);
    _createProjectButton->setIconSize(QSize(18, 18));
    // Creating a project starts by adding a video, so this button and the toolbar's run the same
    // action.
    connect(_createProjectButton, &QPushButton::clicked, this, [this] { _actions.addVideo(); });
    emptyLayout->addWidget(_createProjectButton, 0, Qt::AlignCenter);
    _timelineBody->addWidget(empty);
    auto* lanesFrame = new QWidget;
    auto* lanesLayout = new QVBoxLayout(lanesFrame);
    lanesLayout->setContentsMargins(10, 4, 10, 8);
    _lanesScroll = new QScrollArea(lanesFrame);
    _lanesScroll->setObjectName(QStringLiteral("timeline-lanes-scroll"));
    _lanesScroll->setFrameShape(QFrame::NoFrame);
    // Tab goes straight into the lanes, which show their own focus.
    _lanesScroll->setFocusPolicy(Qt::NoFocus);
    // The lanes set their own size. They learn the width they may use through setAvailableWidth,
    // when the watched viewport is resized.
    _lanesScroll->setWidgetResizable(false);
    _lanes = new TimelineLanes;
    _lanesScroll->setWidget(_lanes);
    _lanesScroll->viewport()->installEventFilter(this);
    lanesLayout->addWidget(_lanesScroll);
    _timelineBody->addWidget(lanesFrame);
    return _timelineBody;
}

// The tour's anchors.
void EditorScreen::attachTutorialTargets() {
    attachTutorialTarget(TutorialTarget::createProject, _createProjectButton);
    attachTutorialTarget(TutorialTarget::addVideo, _addVideoButton);
    attachTutorialTarget(TutorialTarget::timeline, _timelinePanel);
    attachTutorialTarget(TutorialTarget::title, _overlayButtons[0]);
    attachTutorialTarget(TutorialTarget::logo, _overlayButtons[1]);
    attachTutorialTarget(TutorialTarget::image, _overlayButtons[2]);
    attachTutorialTarget(TutorialTarget::marker, _markerButton);
    attachTutorialTarget(TutorialTarget::audio, _addAudioTrackButton);
    attachTutorialTarget(TutorialTarget::aspect, _aspectButton);
    attachTutorialTarget(TutorialTarget::preview, _playButton);
    // The transition mark is drawn by the lanes and is no widget, so its rectangle is looked up
    // when asked for. An empty one, or lanes that are gone, answers with no target.
    attachTutorialTarget(TutorialTarget::transition, _lanes, [lanes = QPointer(_lanes)] {
        const QRect rect =
            lanes ? lanes->elementRect(QStringLiteral("clip-transition-0")) : QRect();
        return rect.isEmpty() ? std::nullopt : std::optional<QRect>(rect);
    });
}

bool EditorScreen::eventFilter(QObject* watched, QEvent* event) {
    // A key press that the focused control leaves unhandled travels up to the root and is seen
    // here; a control that uses the key itself keeps it.
    if (watched == _root && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers() == Qt::NoModifier && button != nullptr &&
            _root->isAncestorOf(button) && button->isEnabled() && button->isVisible()) {
            button->click();
            // Handled: the key must not travel further and trigger something else as well.
            return true;
        }
    }
    if (event->type() == QEvent::Resize) {
        if (_workspaceScroll && watched == _workspaceScroll->viewport()) layoutWorkspace();
        if (watched == _stage) _noFrameText->setGeometry(_stage->rect());
        if (_lanesScroll && watched == _lanesScroll->viewport()) {
            // The viewport's width already leaves out a visible vertical scroll bar, unlike the
            // width of the scroll area.
            _lanes->setAvailableWidth(_lanesScroll->viewport()->width());
        }
    }
    // Resizes are only observed: the event goes on to the widget it was meant for.
    return QObject::eventFilter(watched, event);
}

// Gives the stops in the order drafts, preview, project actions, export, timeline and proxy row.
// Hidden and disabled controls are included, so callers filter for what they need.
std::vector<QWidget*> EditorScreen::focusStops() const {
    std::vector<QWidget*> stops;
    if (!built()) return stops;
    collectStops(_draftsCard, stops);
    collectStops(_previewPanel, stops);
    std::vector<QWidget*> actions;
    collectStops(_actionsCard, actions);
    // The export button closes the project actions, wherever the layout holds it.
    std::erase(actions, _exportButton);
    stops.insert(stops.end(), actions.begin(), actions.end());
    if ((_exportButton->focusPolicy() & Qt::TabFocus) != 0) stops.push_back(_exportButton);
    collectStops(_timelinePanel, stops);
    collectStops(_proxyRow, stops);
    return stops;
}

// Links the Tab chain in the order of focusStops and, once in the screen's life, places the first
// focus.
void EditorScreen::orderFocus() {
    const std::vector<QWidget*> stops = focusStops();
    for (std::size_t i = 1; i < stops.size(); ++i) {
        // Pairs that already follow each other are left alone, so a repeated call on an unchanged
        // screen does no relinking.
        if (stops[i - 1]->nextInFocusChain() != stops[i])
            QWidget::setTabOrder(stops[i - 1], stops[i]);
    }
    // The first focus waits for the workspace page. Once placed it is never forced again, or a
    // later call would pull the focus away from the user.
    if (_focusPlaced || _pages->currentIndex() != 1) return;
    // The window's own focus widget is asked, since it is remembered even while another window is
    // active.
    QWidget* focus = _root->window()->focusWidget();
    if (focus != nullptr && focus != _root->window() && takesFocus(focus)) {
        _focusPlaced = true;
        return;
    }
    // If no stop can take the focus yet, _focusPlaced stays false and the next call tries again.
    for (QWidget* stop : stops) {
        if (!takesFocus(stop)) continue;
        stop->setFocus(Qt::ActiveWindowFocusReason);
        _focusPlaced = true;
        return;
    }
}

// Gives the focus back to the control that opened something, if it can still take it. An opener
// inside the timeline's body that cannot hands over to the lanes; otherwise nothing happens.
void EditorScreen::returnFocus(QWidget* opener) {
    if (!built() || opener == nullptr || !_root->isAncestorOf(opener)) return;
    QWidget* target = opener;
    if (!takesFocus(target) && _timelineBody->isAncestorOf(opener)) target = _lanes;
    if (!takesFocus(target) || _root->window()->focusWidget() == target) return;
    // As when the window comes back: the focus mark shows as it did before.
    target->setFocus(Qt::ActiveWindowFocusReason);
}

// Answers true when the press was stored for releaseHeldTabs, and false when Tab should go its
// normal way. A press is held when the neighbouring stop is visible but disabled, since Qt would
// skip over it.
bool EditorScreen::holdTab(bool next) {
    if (!built()) return false;
    // Once a press is held, the following ones join the queue without a test, so their order is
    // kept.
    if (_heldTabs.empty()) {
        QWidget* focus = _root->window()->focusWidget();
        // Qt moves the focus on by itself from a control it disables or hides: that move
        // goes ahead.
        if (focus == nullptr || !focus->isEnabled()) return false;
        std::vector<QWidget*> stops = focusStops();
        // Hidden stops are dropped, as Tab would not land there, but disabled ones stay: they are
        // what the test below looks for.
        std::erase_if(stops, [](const QWidget* stop) { return !stop->isVisible(); });
        const auto at = std::find(stops.begin(), stops.end(), focus);
        if (at == stops.end() || stops.size() < 2) return false;
        const std::size_t count = stops.size();
        const std::size_t index = std::size_t(at - stops.begin());
        // Wraps round at both ends. With five stops, going back from 0 gives (0 + 4) % 5 = 4, and
        // going on from 4 gives (4 + 1) % 5 = 0.
        if (stops[(index + (next ? 1 : count - 1)) % count]->isEnabled()) return false;
    }
    _heldTabs.push_back(next);
    return true;
}

// Replays the held presses in order and answers whether there were any, even if the replay ended
// early.
bool EditorScreen::releaseHeldTabs() {
    // The queue is emptied before the first key is sent, so a press that passes through holdTab
    // again is judged afresh and not simply appended.
    const std::vector<bool> held = std::exchange(_heldTabs, {});
    for (const bool next : held) {
        // Read anew in each round, because the press before has moved the focus. If it has left
        // the screen, the remaining presses are dropped.
        QWidget* focus = _root->window()->focusWidget();
        if (focus == nullptr || !_root->isAncestorOf(focus)) break;
        // Sent as the key itself, so the scroll areas on the way bring the new stop into view.
        QKeyEvent press(QEvent::KeyPress, next ? Qt::Key_Tab : Qt::Key_Backtab,
                        next ? Qt::NoModifier : Qt::ShiftModifier);
        QCoreApplication::sendEvent(focus, &press);
    }
    return !held.empty();
}

void EditorScreen::layoutWorkspace() {
    const QSize viewport = _workspaceScroll->viewport()->size();
    const int w = viewport.width();
    // The narrower the view, the taller the least height: a width of 500 asks for 650, 700 for 530
    // and 1000 for 440. A viewport of 700 by 400 therefore gets a workspace 530 high that scrolls.
    const int minimum = w < 520 ? 650 : (w < 804 ? 530 : 440);
    const int height = std::max(minimum, viewport.height());
    _workspace->setFixedSize(w, height);
    // The timeline takes a share of the height within limits. At 700 wide and 530 high that is
    // 0.33 * 530 = 174.9, cut to 174; at 1000 wide and 900 high, 0.46 * 900 = 414 is held at 336.
    const double panel =
        w < 804 ? std::clamp(0.33 * height, 125.0, 260.0) : std::clamp(0.46 * height, 175.0, 336.0);
    _timelinePanel->setFixedHeight(int(panel));
    _workspaceScroll->setVerticalScrollBarPolicy(
        height > viewport.height() ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// Reads the language and the colour scheme at the time of the call, so a change of either shows
// after the next call.
void EditorScreen::retranslate() {
    const ColorScheme& scheme = colorScheme(_root);
    static const char* const overlayTips[] = {"Title", "Logo", "Image"};
    // The tips and buttons are matched by index, in the order in which buildTimelinePanel added
    // them.
    for (std::size_t i = 0; i < _overlayButtons.size(); ++i) {
        setTip(_overlayButtons[i], EditorStrings::text(_root, QString::fromUtf8(overlayTips[i])));
        _overlayButtons[i]->setIcon(editorIcon(
            EditorIcon(_overlayButtons[i]->property("editorIcon").toInt()), scheme.primary));
    }
    setTip(_markerButton, EditorStrings::text(_root, QStringLiteral("Add marker")));
    _markerButton->setIcon(editorIcon(EditorIcon::marker, scheme.primary));
    setTip(_addVideoButton, EditorStrings::text(_root, QStringLiteral("Thêm video")));
    _addVideoButton->setIcon(editorIcon(EditorIcon::addVideo, scheme.primary));
    setTip(_addAudioTrackButton, EditorStrings::text(_root, QStringLiteral("Add audio track")));
    _addAudioTrackButton->setIcon(editorIcon(EditorIcon::audioTrack, scheme.primary));
    setTip(_deleteOverlayButton, EditorStrings::text(_root, QStringLiteral("Remove overlay")));
    _deleteOverlayButton->setIcon(editorIcon(EditorIcon::remove, scheme.error));
    // The aspect button gets its icon alone here: its text and tooltip depend on the current
    // aspect and are set by refreshPreview. The play button is left to refreshTransport in the
    // same way.
    _aspectButton->setIcon(editorIcon(EditorIcon::aspect, scheme.primary));
    _canvas->setAccessibleName(EditorStrings::text(_root, QStringLiteral("Preview")));
    _createProjectButton->setText(EditorStrings::text(_root, QStringLiteral("Tạo dự án")));
    _createProjectButton->setIcon(editorIcon(EditorIcon::plus, scheme.onPrimary));
    _draftsText->setText(EditorStrings::text(_root, QStringLiteral("Chưa có bản nháp nào")));
    // The filled look of the way in.
    QPalette filled = _createProjectButton->palette();
    filled.setColor(QPalette::Button, scheme.primary);
    filled.setColor(QPalette::ButtonText, scheme.onPrimary);
    _createProjectButton->setPalette(filled);
}

// May be called as often as needed, during playback too: it derives the widgets' state from the
// given one and makes no edit itself.
void EditorScreen::refresh(const ScreenState& state) {
    if (!built()) return;
    _pages->setCurrentIndex(state.starting ? 0 : 1);
    refreshStatusLines(state);

    const TimelineSnapshotPtr& snapshot = state.snapshot;
    // A snapshot can count as having content without having a clip, so the two are asked
    // separately: tools that need a clip follow hasClip.
    const bool hasClip = snapshot && !snapshot->clips().empty();
    const bool hasContent = snapshot && snapshot->hasContent();
    for (QToolButton* button : _overlayButtons) button->setEnabled(hasClip && !state.busy);
    _markerButton->setEnabled(hasClip && !state.busy);
    _addAudioTrackButton->setEnabled(hasClip && !state.busy);
    // With neither content nor drafts this button stays off, and the "create project" button in
    // the timeline's body is the way in.
    _addVideoButton->setEnabled(!state.busy && (hasContent || state.hasDrafts));
    _createProjectButton->setEnabled(!state.busy);
    _timelineBody->setCurrentIndex(hasClip ? 1 : 0);
    _draftsText->setVisible(!state.hasDrafts);

    refreshLanes(state);
    refreshPreview(state);
    refreshTransport(state);
}

// The activity, error and notice lines.
void EditorScreen::refreshStatusLines(const ScreenState& state) {
    _activityRow->setVisible(state.activity.has_value());
    // The text is written only when there is one; a hidden line keeps its last text, which is not
    // seen.
    if (state.activity) _activityStatus->setKey(*state.activity);
    _errorLine->setVisible(state.error.has_value());
    if (state.error) _errorLine->setMessage(*state.error);
    _noticeLine->setVisible(state.notice.has_value());
    if (state.notice) {
        _noticeLine->setKey(*state.notice);
        setLabelColor(_noticeLine, *state.notice == kProxyUnavailable
                                       ? std::optional<QColor>(colorScheme(_root).error)
                                       : std::nullopt);
    }
}

void EditorScreen::refreshLanes(const ScreenState& state) {
    TimelineLanesModel model;
    model.snapshot = state.snapshot;
    model.playheadMs = state.playheadMs;
    model.selectedClip = state.selection.clip;
    model.selectedTrack = state.selection.track;
    model.selectedOverlay = state.selection.overlay;
    model.busy = state.busy;
    model.thumbnails = state.thumbnails;
    model.overviews = state.overviews;
    const ColorScheme& scheme = colorScheme(_root);
    // The colours are matched by position, so this order has to follow the fields of LaneColours.
    model.colours = LaneColours{scheme.primary,
                                scheme.primaryContainer,
                                scheme.secondary,
                                scheme.secondaryContainer,
                                scheme.tertiary,
                                scheme.tertiaryContainer,
                                scheme.surfaceContainerLow,
                                scheme.surfaceContainerHigh,
                                scheme.surfaceContainerHighest,
                                scheme.outlineVariant,
                                scheme.onSurface,
                                scheme.onSurfaceVariant};
    // Compared before setModel, which replaces the model and with it the old snapshot.
    const bool newSnapshot = _lanes->model().snapshot != state.snapshot;
    _lanes->setModel(std::move(model));
    // The slide belongs to the result of an edit, so it waits through refreshes with the old
    // snapshot and starts with the first new one. It is cleared so that it runs once.
    if (newSnapshot && _pendingSlide) {
        _lanes->startSlide(*_pendingSlide);
        _pendingSlide.reset();
    }
}

void EditorScreen::refreshPreview(const ScreenState& state) {
    const TimelineSnapshotPtr& snapshot = state.snapshot;
    const bool playing = state.playing;
    const bool hasClip = snapshot && !snapshot->clips().empty();
    const int overlayCount = snapshot ? int(snapshot->overlays().size()) : 0;
    // The selected index may come from a longer list of overlays, so it is checked against the
    // current count.
    _deleteOverlayButton->setVisible(state.selection.overlay &&
                                     *state.selection.overlay < overlayCount);
    _deleteOverlayButton->setEnabled(!state.busy);

    const bool landscape = state.aspect == ExportAspect::landscape;
    _aspectButton->setText(landscape ? QStringLiteral("16:9") : QStringLiteral("9:16"));
    setTip(_aspectButton,
           EditorStrings::text(_root, landscape ? QStringLiteral("Đổi sang dọc 9:16")
                                                : QStringLiteral("Đổi sang ngang 16:9")));
    _aspectButton->setAccessibleName(_aspectButton->toolTip());
    _aspectButton->setEnabled(hasClip && !state.busy);

    // A timeline without clips shows neither canvas nor message. With a clip, a still frame or
    // running playback shows the canvas; otherwise the message that there is no frame takes its
    // place.
    const bool showCanvas = hasClip && (state.frame || playing);
    _stage->setPortrait(!landscape);
    _stage->setCanvasVisible(showCanvas);
    _noFrameText->setVisible(hasClip && !showCanvas);
    // Kept while playing: the still frame shows until the first moving picture covers it.
    _canvas->frameView()->setImage(state.frame);
    refreshOverlayBoxes(state);
}

// Keeps one box for each overlay on screen at the playhead. Boxes are rebuilt when the snapshot or
// the set of visible overlays changes; otherwise only their selection and editability are updated.
void EditorScreen::refreshOverlayBoxes(const ScreenState& state) {
    const TimelineSnapshotPtr& snapshot = state.snapshot;
    const bool playing = state.playing;
    const std::int64_t playhead = state.playheadMs;
    std::vector<int> visible;
    const bool showCanvas = snapshot && !snapshot->clips().empty() && (state.frame || playing);
    if (showCanvas) {
        const auto& overlays = snapshot->overlays();
        for (int i = 0; i < int(overlays.size()); ++i) {
            // The end is exclusive: an overlay from 1000 to 3000 shows at 1000 and at 2999, but
            // not at 3000.
            if (overlays[i].startMs() <= playhead && playhead < overlays[i].endMs()) {
                visible.push_back(i);
            }
        }
    }
    // Boxes of the same snapshot are kept, so a gesture that is being answered keeps its look.
    const bool sameSnapshot = _overlayBoxesSnapshot == snapshot;
    // The same snapshot is not enough, since the playhead may have entered or left an overlay; the
    // indexes are compared one by one.
    bool same = sameSnapshot && visible.size() == _overlayBoxes.size();
    for (std::size_t i = 0; same && i < visible.size(); ++i) {
        same = _overlayBoxes[i] && _overlayBoxes[i]->index() == visible[i];
    }
    if (!same) {
        for (auto& box : _overlayBoxes) {
            // Deletion is put off to the event loop, because this refresh may have been set off by
            // a callback of the very box being replaced.
            if (box) box->deleteLater();
        }
        _overlayBoxes.clear();
        _overlayBoxesSnapshot = snapshot;
        for (int index : visible) {
            auto* box =
                new OverlayTransform(snapshot->overlays()[std::size_t(index)], index, _stage);
            box->setOnSelect([this, index] { _actions.selectOverlay(index); });
            // The box passes on the snapshot it was built from, so its index is read against the
            // list it belongs to even if the timeline has changed meanwhile.
            box->setOnChanged([this, snapshot, index](Json change) {
                return _actions.changeOverlay(snapshot, index, std::move(change));
            });
            // canvasMoved reports later changes only; a new box needs the present rectangle at
            // once.
            box->setFrameRect(_stage->canvasRect());
            box->show();
            // Raising the boxes in list order puts later overlays above earlier ones.
            box->raise();
            _overlayBoxes.emplace_back(box);
        }
    }
    for (const auto& box : _overlayBoxes) {
        if (!box) continue;
        // An empty selection equals no index, so every box is then unselected.
        box->setSelected(state.selection.overlay == box->index());
        box->setEditable(!playing && !state.busy);
    }
}

void EditorScreen::refreshTransport(const ScreenState& state) {
    const TimelineSnapshotPtr& snapshot = state.snapshot;
    const bool playing = state.playing;
    const std::int64_t playhead = state.playheadMs;
    const std::int64_t duration = snapshot ? snapshot->durationMs() : 0;
    const ColorScheme& scheme = colorScheme(_root);
    _playButton->setIcon(
        editorIcon(playing ? EditorIcon::pause : EditorIcon::play, scheme.primary));
    setTip(_playButton, EditorStrings::text(_root, playing ? QStringLiteral("Pause preview")
                                                           : QStringLiteral("Play preview")));
    _playButton->setEnabled(duration > 1 && !state.busy);
    // Without the blocker, setting the range or value would emit valueChanged and call jump, so
    // each position reported by playback would turn into a seek.
    const QSignalBlocker blocker(_positionSlider);
    if (duration > 1) {
        // The last position is one below the duration: 10000 ms give a range of 0 to 9999. QSlider
        // counts in int, so longer projects stop at its maximum.
        _positionSlider->setRange(0, int(std::min<std::int64_t>(duration - 1, INT32_MAX)));
        // During a drag the handle belongs to the user; a refresh must not pull it back to the
        // playhead.
        if (!_positionSlider->isSliderDown()) {
            _positionSlider->setValue(int(std::clamp<std::int64_t>(playhead, 0, duration - 1)));
        }
        _positionSlider->setEnabled(true);
    } else {
        // A project of 0 or 1 ms has no position to choose, so the slider rests disabled at the
        // start of a dummy range.
        _positionSlider->setRange(0, 1);
        _positionSlider->setValue(0);
        _positionSlider->setEnabled(false);
    }
    _positionSlider->setDurationMs(duration);
    _positionSlider->setAccessibleName(
        EditorStrings::text(_root, QStringLiteral("Playhead position")));
    // The desktop's accessibility bridge carries the slider's number, not its value text: the
    // description tells the time. It changes where the playhead settles, not with every
    // position of a playback or a drag, so a screen reader is not flooded.
    if (!playing && !_positionSlider->isSliderDown()) {
        const QString time =
            EditorStrings::text(_root, QStringLiteral("%1 of %2"))
                .arg(formatMediaTime(_positionSlider->value()), formatMediaTime(duration));
        // Written only when the time differs, so repeated refreshes at one position do not
        // announce it again.
        if (_positionSlider->accessibleDescription() != time) {
            _positionSlider->setAccessibleDescription(time);
        }
    }
    // Shows the playhead and not the slider's value, so during a drag it follows the state and not
    // the handle.
    _timeLabel->setText(formatMediaTime(playhead) + QStringLiteral(" / ") +
                        formatMediaTime(duration));
}

}  // namespace montaro
