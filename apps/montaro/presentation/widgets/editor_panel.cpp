/*
 * Builds the editor screen's frames and its preview, mostly with geometry and stacking set by
 * hand. Resizing flows downwards: PreviewArea places its three children, PreviewStage fits the
 * canvas into its own size and announces the new rectangle, and PreviewCanvas stretches its layers
 * over itself. A play moves through the canvas in order: setVideoView, revealVideoView once there
 * is a picture, stopVideoView, and releaseStoppedView if the last picture was kept. Painting reads
 * the colour scheme each time, so a theme change needs extra work just for the panel's icon.
 */
#include "presentation/widgets/editor_panel.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // A QFrame without a frame shape paints nothing itself; the filled background is the line.
    // Using a palette role lets it follow palette changes without code here.
    line->setAutoFillBackground(true);
    line->setBackgroundRole(QPalette::Mid);
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EditorPanel::EditorPanel(EditorIcon icon, QString titleKey, QWidget* parent)
    : QWidget(parent), _icon(icon) {
    _header = new QWidget(this);
    _header->setFixedHeight(40);
    auto* headerLayout = new QHBoxLayout(_header);
    headerLayout->setContentsMargins(12, 0, 12, 0);
    headerLayout->setSpacing(8);
    _iconLabel = new QLabel(_header);
    _iconLabel->setFixedSize(16, 16);
    headerLayout->addWidget(_iconLabel);
    QFont titleFont = font();
    titleFont.setBold(true);
    _title = new EditorText(std::move(titleKey), _header, titleFont);
    // Eliding together with a zero minimum width lets the title give way when the action row needs
    // the space.
    _title->setElided(true);
    _title->setMinimumWidth(0);
    headerLayout->addWidget(_title, 1);

    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    _actions = new QWidget;
    _actionsLayout = new QHBoxLayout(_actions);
    _actionsLayout->setContentsMargins(0, 0, 0, 0);
    _actionsLayout->setSpacing(2);
    _actionsScroll = new QScrollArea(_header);
    _actionsScroll->setFrameShape(QFrame::NoFrame);
    // Only the buttons it holds take the focus.
    _actionsScroll->setFocusPolicy(Qt::NoFocus);
    _actionsScroll->setWidgetResizable(true);
    _actionsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _actionsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _actionsScroll->setWidget(_actions);
    _actionsScroll->setFixedHeight(36);
    _actionsScroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches this property on; otherwise the row would paint a
    // plain background over the panel's own surface.
    _actions->setAutoFillBackground(false);
    // A button shown, hidden or retitled changes what the row needs.
    _actions->installEventFilter(this);
    headerLayout->addWidget(_actionsScroll, 0, Qt::AlignRight | Qt::AlignVCenter);

    _layout = new QVBoxLayout(this);
    // Keeps the children off the one-pixel outline that paintEvent draws along the edge.
    _layout->setContentsMargins(1, 1, 1, 1);
    _layout->setSpacing(0);
    _layout->addWidget(_header);
    _layout->addWidget(divider(this));
    // Gives the icon its first pixmap; later ones come from changeEvent.
    _restyle();
}

void EditorPanel::setBody(QWidget* body) {
    _body = body;
    body->setParent(this);
    // Index 2 is right after the header and its divider, so the body lands above the footer even
    // when setFooter ran first. The stretch gives it the height the other rows leave over.
    _layout->insertWidget(2, body, 1);
}

void EditorPanel::setFooter(QWidget* footer) {
    _footerDivider = divider(this);
    _layout->addWidget(_footerDivider);
    footer->setParent(this);
    _layout->addWidget(footer);
}

void EditorPanel::addAction(QWidget* action) {
    _actionsLayout->addWidget(action);
    // The layout change also posts a LayoutRequest to the row, which eventFilter catches to refit
    // the scroll area.
    _actions->adjustSize();
}

void EditorPanel::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(scheme.outlineVariant, 1));
    painter.setBrush(scheme.surface);
    // Half a pixel of inset centres the 1 px pen on the pixels: in a panel 200 wide the line runs
    // from 0.5 to 199.5 and covers whole columns, so it is neither blurred nor clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void EditorPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitActions();
}

bool EditorPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _actions && event->type() == QEvent::LayoutRequest) fitActions();
    // The event is observed, not consumed, so the row still carries out its own layout.
    return QWidget::eventFilter(watched, event);
}

// The action row is as wide as its buttons ask; it scrolls rather than squeezing the title
// away.
void EditorPanel::fitActions() {
    // Margins, icon and gaps take 24 + 16 + 16 = 56 px, so 104 leaves the title 48. At width 300
    // the room is 196: a row asking for 120 gets at least 120, one asking for 250 is held to 196
    // and scrolls. Below 104 the room is zero.
    const int room = std::max(0, width() - 104);
    _actionsScroll->setMaximumWidth(room);
    _actionsScroll->setMinimumWidth(std::min(room, _actions->sizeHint().width()));
}

void EditorPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The icon's colour is baked into its pixmap, so it has to be drawn again; the frame picks up
    // new colours when it repaints.
    if (event->type() == QEvent::PaletteChange) _restyle();
}

void EditorPanel::_restyle() {
    _iconLabel->setPixmap(editorIcon(_icon, colorScheme(this).primary).pixmap(16, 16));
}

// ---------------------------------------------------------------------------------------------

StartupScreen::StartupScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("montaro-splash"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("montaro-splash-mark"));
    mark->setPixmap(brandMark(QSize(122, 148), devicePixelRatioF()));
    mark->setAlignment(Qt::AlignCenter);
    mark->setAccessibleName(QStringLiteral("Montaro"));
    layout->addWidget(mark, 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("Montaro"), this);
    QFont headline = font();
    headline.setPixelSize(32);
    headline.setWeight(QFont::Bold);
    headline.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    name->setFont(headline);
    name->setAlignment(Qt::AlignCenter);
    layout->addSpacing(12);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// ---------------------------------------------------------------------------------------------

FrameView::FrameView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("timeline-frame"));
    // The fitted picture may leave bars uncovered, and without an image nothing is painted, so
    // what lies behind has to be drawn first.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void FrameView::setImage(std::optional<QImage> image) {
    _image = std::move(image);
    update();
}

void FrameView::paintEvent(QPaintEvent*) {
    if (!_image || _image->isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Scales to the largest size that fits: 1920 x 1080 in a 400 x 400 view becomes 400 x 225, and
    // centring puts its top at 87.5.
    QSizeF size = QSizeF(_image->size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawImage(target, *_image);
}

void FrameView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked();
    // The base handler ignores the press, so it also travels on to the parent after the signal,
    // whichever button it was.
    QWidget::mousePressEvent(event);
}

TransitionOverlay::TransitionOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("preview-transition"));
    // The layer is stacked on top of the canvas, so without this it would swallow the clicks meant
    // for the frame view.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

// The function is kept and run on each repaint, so whatever it refers to must stay valid until
// another call replaces or clears it.
void TransitionOverlay::setPicture(std::function<void(QPainter&, const QRectF&)> picture) {
    _picture = std::move(picture);
    setVisible(static_cast<bool>(_picture));
    update();
}

void TransitionOverlay::paintEvent(QPaintEvent*) {
    if (!_picture) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    _picture(painter, QRectF(rect()));
}

PreviewCanvas::PreviewCanvas(QWidget* parent)
    : QWidget(parent), _frame(new FrameView(this)), _transition(new TransitionOverlay(this)) {
    setObjectName(QStringLiteral("preview-canvas"));
    setAccessibleName(EditorStrings::text(this, QStringLiteral("Preview")));
}

namespace {

// Hides at once because deleteLater waits for the event loop, and clears the caller's pointer so
// the view is not touched again. A view that is null or already destroyed is skipped.
void dispose(QPointer<QWidget>& view) {
    if (!view) return;
    view->hide();
    view->deleteLater();
    view = nullptr;
}

}  // namespace

void PreviewCanvas::setVideoView(QWidget* view) {
    // Setting the same view again must not destroy it. The stopped view is left alone here, so the
    // previous play's last picture stays on top until the new one is revealed.
    if (_video != view) dispose(_video);
    _video = view;
    _revealed = false;
    if (_video) {
        // Reparenting leaves a widget hidden, hence the explicit show further down.
        _video->setParent(this);
        _video->setGeometry(rect());
        // Shown, though covered, so that it receives and scales its frames.
        _video->show();
    }
    _stack();
}

void PreviewCanvas::revealVideoView() {
    if (!_video) return;
    _revealed = true;
    // The old picture goes in the same step that lifts the new video, so the still frame does not
    // flash between the two plays.
    dispose(_stopped);
    _stack();
}

void PreviewCanvas::stopVideoView(bool keepPicture) {
    if (!_video) return;
    // A view that was never revealed has no moving picture on show, so it is disposed of even when
    // the caller asks to keep one.
    if (keepPicture && _revealed) {
        dispose(_stopped);
        _stopped = _video;
        // Hands the view over to _stopped; if _video still pointed to it, the next setVideoView
        // would dispose of the picture being kept.
        _video = nullptr;
    } else {
        dispose(_video);
    }
    _revealed = false;
    _stack();
}

void PreviewCanvas::releaseStoppedView() {
    dispose(_stopped);
}

// From the bottom: the video not yet revealed, the still frame, the revealed video, the
// stopped video's last picture, the transition layer.
void PreviewCanvas::_stack() {
    // The raises below build the order from the bottom up, as each one puts its widget on top of
    // the rest; the transition layer therefore has to come last.
    if (_video && !_revealed) _video->stackUnder(_frame);
    if (_video && _revealed) _video->raise();
    if (_stopped) _stopped->raise();
    _transition->raise();
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

void PreviewCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layers are in no layout, so each gets its size here. A video that arrives between
    // resizes is sized by setVideoView instead.
    _frame->setGeometry(rect());
    if (_video) _video->setGeometry(rect());
    if (_stopped) _stopped->setGeometry(rect());
    _transition->setGeometry(rect());
}

PreviewStage::PreviewStage(QWidget* parent) : QWidget(parent), _canvas(new PreviewCanvas(this)) {
    _canvas->hide();
}

void PreviewStage::setPortrait(bool portrait) {
    if (_portrait == portrait) return;
    _portrait = portrait;
    _place();
}

void PreviewStage::setCanvasVisible(bool visible) {
    _canvas->setVisible(visible);
}

QRect PreviewStage::canvasRect() const {
    // A stage of 416 x 316 leaves 400 x 300 inside the 8 px margins. Landscape gives 400 x 225 at
    // (8, 45); portrait gives 168.75 x 300, cut to 168 wide, at x = 124.
    const QSizeF box =
        QSizeF(_portrait ? 9 : 16, _portrait ? 16 : 9)
            .scaled(QSizeF(size()).shrunkBy(QMarginsF(8, 8, 8, 8)), Qt::KeepAspectRatio);
    // Cutting the fraction keeps the box within the space, and the lower bound catches a stage
    // smaller than its margins, where the scaled size can turn negative.
    const QSize whole(std::max(0, int(box.width())), std::max(0, int(box.height())));
    return QRect(QPoint((width() - whole.width()) / 2, (height() - whole.height()) / 2), whole);
}

void PreviewStage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), colorScheme(this).surfaceContainerLowest);
}

void PreviewStage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _place();
}

void PreviewStage::_place() {
    const QRect rect = canvasRect();
    // Listeners hear of real changes only; the signal follows setGeometry, so the canvas already
    // has the reported rectangle.
    if (_canvas->geometry() == rect) return;
    _canvas->setGeometry(rect);
    emit canvasMoved(rect);
}

// ---------------------------------------------------------------------------------------------

PreviewArea::PreviewArea(QWidget* drafts, QWidget* actions, QWidget* preview, QWidget* parent)
    : QWidget(parent), _drafts(drafts), _actions(actions), _preview(preview) {
    setObjectName(QStringLiteral("timeline-preview"));
    for (QWidget* child : {_drafts, _actions, _preview}) child->setParent(this);
}

void PreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _place();
}

void PreviewArea::_place() {
    const int v = width();
    const int h = height();
    const bool isCompact = compact();
    // _compact starts empty, so the first placement reports its mode whichever it is. The signal
    // goes out before anything is measured, so a card that a listener adapts is placed by its new
    // size hint.
    if (_compact != isCompact) {
        _compact = isCompact;
        emit compactChanged(isCompact);
    }
    if (isCompact) {
        const int draftsHeight = _drafts->sizeHint().height();
        // heightForWidth is -1 for a widget whose height does not depend on its width; its size
        // hint is used then.
        const int actionsHeight = _actions->heightForWidth(v) > 0 ? _actions->heightForWidth(v)
                                                                  : _actions->sizeHint().height();
        _drafts->setGeometry(0, 0, v, draftsHeight);
        _actions->setGeometry(0, draftsHeight + 6, v, actionsHeight);
        // With cards 100 and 60 high, the actions start at 106 and the preview at 174; in a height
        // of 600 it gets 426, and none once the cards use everything up.
        const int top = draftsHeight + 6 + actionsHeight + 8;
        _preview->setGeometry(0, top, v, std::max(0, h - top));
        return;
    }
    // A width of 780 gives 156, raised to 184; 1000 gives 200; 1400 gives 280, cut to 232. At 1000
    // the preview lies at 208 and is 584 wide, ending 8 px before the actions card at 800.
    const int card = std::clamp(int(0.2 * v), 184, 232);
    _drafts->setGeometry(0, 0, card, h);
    _preview->setGeometry(card + 8, 0, std::max(0, v - 2 * card - 16), h);
    _actions->setGeometry(v - card, 0, card, h);
}

}  // namespace montaro

namespace montaro {

// Draws the same outline and corners as EditorPanel, with another surface colour; a change to the
// frame's look belongs in both.
void SidebarCard::paintEvent(QPaintEvent*) {
    const ColorScheme& scheme = colorScheme(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(scheme.outlineVariant, 1));
    painter.setBrush(scheme.surfaceContainerLow);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

}  // namespace montaro
