/*
 * Runs a guided tour as a layer that covers a window: a dimmed shade with a hole around the
 * control under discussion, and a dialog with the step's text and buttons. Editor widgets register
 * as anchors in a program-wide table, where each step looks up its target. Changes of anchors,
 * scroll positions or sizes go through relocate, which defers to _locate and _measure; a changed
 * spotlight leads to _render, which asks for another look until nothing differs. finish closes the
 * tour once and emits closed, which ends the wait in openEditorTutorial. The anchor table and the
 * list of open tours are plain statics without locks, so they belong to the GUI thread.
 */
#include "presentation/dialogs/editor_tutorial.h"

#include <QAbstractScrollArea>
#include <QChildEvent>
#include <QEasingCurve>
#include <QEvent>
#include <QFrame>
#include <QFuture>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>

#include <QCoro/QCoroFuture>

#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

// --- Anchors

struct Attachment {
    QPointer<QWidget> element;
    // Gives the part of the element to light up, in the element's own coordinates. An empty
    // function means the whole element, while a call that yields no value means the target has no
    // place just now.
    std::function<std::optional<QRect>()> rect;
    // Kept so that release can cut it. If it outlived its entry, the death of an old element would
    // clear the anchor of the widget that replaced it.
    QMetaObject::Connection destroyed;
};

// Anchors live for the whole run of the program; the editor re-attaches them as it rebuilds.
std::array<Attachment, kTutorialTargetCount>& attachments() {
    static std::array<Attachment, kTutorialTargetCount> table;
    return table;
}

// The enumerator's value is the index, so it must lie from 0 to below kTutorialTargetCount; the
// access has no bounds check.
Attachment& attachmentOf(TutorialTarget target) {
    return attachments()[static_cast<std::size_t>(target)];
}

// Tours enter this list in their constructor and leave it in their destructor. One that has closed
// but awaits deletion is still here, and its relocate does nothing.
QList<QPointer<EditorTutorial>>& openTours() {
    static QList<QPointer<EditorTutorial>> tours;
    return tours;
}

// relocate merely queues work on the event loop, so no tour is created or destroyed while this
// loop walks the list.
void relocateOpenTours() {
    for (const QPointer<EditorTutorial>& tour : openTours()) {
        if (tour) tour->relocate();
    }
}

// Disconnecting comes first because the assignment overwrites the handle. An entry that is already
// empty passes through unchanged.
void release(Attachment& attachment) {
    QObject::disconnect(attachment.destroyed);
    attachment = Attachment{};
}

// --- Glyphs, drawn on a 24-unit grid

constexpr qreal kGrid = 24;
constexpr int kIconSize = 34;
constexpr int kCloseIconSize = 18;

// The fill takes the pen's colour, so a caller sets one colour for a whole glyph. It must be read
// before the pen is switched off, and the restore gives the strokes that follow their pen and
// empty brush back.
void fillPolygon(QPainter& painter, std::initializer_list<QPointF> points) {
    const QColor colour = painter.pen().color();
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPolygon(QPolygonF(QList<QPointF>(points)));
    painter.restore();
}

void fillCircle(QPainter& painter, QPointF centre, qreal radius) {
    const QColor colour = painter.pen().color();
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

void drawPolyline(QPainter& painter, std::initializer_list<QPointF> points) {
    painter.drawPolyline(QPolygonF(QList<QPointF>(points)));
}

QPolygonF gearOutline() {
    QPolygonF outline;
    constexpr int kTeeth = 8;
    constexpr qreal kPi = 3.14159265358979323846;
    const auto at = [](qreal radius, qreal degrees) {
        const qreal radians = degrees * kPi / 180;
        return QPointF(12 + radius * std::cos(radians), 12 + radius * std::sin(radians));
    };
    for (int tooth = 0; tooth < kTeeth; ++tooth) {
        const qreal centre = tooth * 360.0 / kTeeth;
        outline << at(7.6, centre - 16) << at(10.2, centre - 9) << at(10.2, centre + 9)
                << at(7.6, centre + 16);
    }
    return outline;
}

// Expects a painter already scaled to the grid, with the pen in the glyph's colour and no brush,
// as paintTutorialIcon prepares it. Outlines come from the pen, solid parts from the fill helpers.
void paintGlyph(QPainter& painter, TutorialIcon icon) {
    switch (icon) {
        case TutorialIcon::videoCollection:
            painter.drawRoundedRect(QRectF(7, 3, 14, 14), 2, 2);
            drawPolyline(painter, {{3, 7}, {3, 21}, {17, 21}});
            fillPolygon(painter, {{12, 7}, {12, 13}, {17, 10}});
            break;
        case TutorialIcon::scissors:
            painter.drawEllipse(QPointF(6, 6), 3, 3);
            painter.drawEllipse(QPointF(6, 18), 3, 3);
            painter.drawLine(QPointF(8.4, 7.8), QPointF(20, 19));
            painter.drawLine(QPointF(8.4, 16.2), QPointF(20, 5));
            break;
        case TutorialIcon::title:
            fillPolygon(painter, {{5, 4}, {19, 4}, {19, 7}, {5, 7}});
            fillPolygon(painter, {{10.5, 7}, {13.5, 7}, {13.5, 20}, {10.5, 20}});
            break;
        case TutorialIcon::image:
            painter.drawRoundedRect(QRectF(3, 3, 18, 18), 2, 2);
            fillCircle(painter, {8.5, 8.5}, 1.8);
            fillPolygon(painter, {{5.5, 18}, {10, 12}, {13, 15.5}, {15.5, 12.5}, {18.5, 18}});
            break;
        case TutorialIcon::watermark:
            painter.drawRoundedRect(QRectF(2, 4, 20, 16), 2, 2);
            fillPolygon(painter, {{12, 12}, {19, 12}, {19, 17}, {12, 17}});
            break;
        case TutorialIcon::soundGraph:
            painter.drawLine(QPointF(4, 10), QPointF(4, 14));
            painter.drawLine(QPointF(8, 6), QPointF(8, 18));
            painter.drawLine(QPointF(12, 3), QPointF(12, 21));
            painter.drawLine(QPointF(16, 8), QPointF(16, 16));
            painter.drawLine(QPointF(20, 11), QPointF(20, 13));
            break;
        case TutorialIcon::addBookmark:
            drawPolyline(painter, {{13, 4}, {5, 4}, {5, 21}, {10.5, 17}, {16, 21}, {16, 11}});
            painter.drawLine(QPointF(19, 2), QPointF(19, 8));
            painter.drawLine(QPointF(16, 5), QPointF(22, 5));
            break;
        case TutorialIcon::swapArrows:
            painter.drawLine(QPointF(4, 8), QPointF(19, 8));
            drawPolyline(painter, {{15, 4}, {19, 8}, {15, 12}});
            painter.drawLine(QPointF(20, 16), QPointF(5, 16));
            drawPolyline(painter, {{9, 12}, {5, 16}, {9, 20}});
            break;
        case TutorialIcon::aspectRatio:
            painter.drawRoundedRect(QRectF(2, 5, 20, 14), 2, 2);
            drawPolyline(painter, {{14, 8.5}, {17.5, 8.5}, {17.5, 12}});
            drawPolyline(painter, {{6.5, 12}, {6.5, 15.5}, {10, 15.5}});
            break;
        case TutorialIcon::playCircle:
            painter.drawEllipse(QPointF(12, 12), 9.5, 9.5);
            fillPolygon(painter, {{9.8, 7.8}, {9.8, 16.2}, {16.5, 12}});
            break;
        case TutorialIcon::folder:
            painter.drawPolygon(QPolygonF(
                QList<QPointF>{{3, 5}, {10, 5}, {12, 7.5}, {21, 7.5}, {21, 19}, {3, 19}}));
            break;
        case TutorialIcon::gear:
            painter.drawPolygon(gearOutline());
            painter.drawEllipse(QPointF(12, 12), 3.2, 3.2);
            break;
        case TutorialIcon::share:
            fillCircle(painter, {18, 5}, 2.8);
            fillCircle(painter, {6, 12}, 2.8);
            fillCircle(painter, {18, 19}, 2.8);
            painter.drawLine(QPointF(8.3, 10.7), QPointF(15.7, 6.3));
            painter.drawLine(QPointF(8.3, 13.3), QPointF(15.7, 17.7));
            break;
    }
}

// The close button's cross, in the text colour of the dialog.
QIcon crossIcon(const QColor& colour, qreal ratio) {
    // The pixmap is sized in device pixels but drawn in logical ones: at a ratio of 2 it holds 36
    // by 36 pixels, while the painter still sees 18 by 18. The scale of 18 / 24 = 0.75 then maps
    // the grid onto it.
    QPixmap pixmap(QSize(kCloseIconSize, kCloseIconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(kCloseIconSize / kGrid, kCloseIconSize / kGrid);
    painter.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(6, 6), QPointF(18, 18));
    painter.drawLine(QPointF(18, 6), QPointF(6, 18));
    return QIcon(pixmap);
}

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

}  // namespace

// --- Anchors

const char* tutorialTargetName(TutorialTarget target) {
    switch (target) {
        case TutorialTarget::createProject:
            return "createProject";
        case TutorialTarget::addVideo:
            return "addVideo";
        case TutorialTarget::timeline:
            return "timeline";
        case TutorialTarget::title:
            return "title";
        case TutorialTarget::image:
            return "image";
        case TutorialTarget::logo:
            return "logo";
        case TutorialTarget::marker:
            return "marker";
        case TutorialTarget::transition:
            return "transition";
        case TutorialTarget::aspect:
            return "aspect";
        case TutorialTarget::preview:
            return "preview";
        case TutorialTarget::project:
            return "project";
        case TutorialTarget::settings:
            return "settings";
        case TutorialTarget::audio:
            return "audio";
        // The enumerator carries an underscore because export is a C++ keyword; the name goes
        // without it.
        case TutorialTarget::export_:
            return "export";
    }
    return "";
}

void attachTutorialTarget(TutorialTarget target, QWidget* element,
                          std::function<std::optional<QRect>()> rect) {
    Attachment& attachment = attachmentOf(target);
    // Runs for a null element too, which makes attaching null a way to clear the anchor, whoever
    // holds it.
    release(attachment);
    if (element != nullptr) {
        attachment.element = element;
        attachment.rect = std::move(rect);
        // An element that goes away takes its anchor with it; an open tour looks again.
        attachment.destroyed = QObject::connect(element, &QObject::destroyed, [target] {
            // This cuts the very connection the lambda runs from, so target is read before the
            // release and not used after it.
            release(attachmentOf(target));
            relocateOpenTours();
        });
    }
    relocateOpenTours();
}

void detachTutorialTarget(TutorialTarget target, const QWidget* element) {
    Attachment& attachment = attachmentOf(target);
    // Only the element that still holds the anchor may detach it. When a new widget attaches
    // before the old one detaches, the late call must leave the newcomer in place.
    if (element == nullptr || attachment.element.data() != element) return;
    release(attachment);
    relocateOpenTours();
}

// The rectangle is in the element's own coordinates and not clipped; _spotlightOf does that. A
// hidden element counts as no target, so a step can fall back to its next one.
std::optional<std::pair<QWidget*, QRect>> tutorialTargetElement(TutorialTarget target) {
    const Attachment& attachment = attachmentOf(target);
    QWidget* element = attachment.element.data();
    if (element == nullptr || !element->isVisible()) return std::nullopt;
    if (!attachment.rect) return std::make_pair(element, element->rect());
    const std::optional<QRect> rect = attachment.rect();
    if (!rect) return std::nullopt;
    return std::make_pair(element, *rect);
}

// --- Steps

const std::array<TutorialStep, kTutorialStepCount>& tutorialSteps() {
    using T = TutorialTarget;
    // Rows run in the order of the tour, and their number has to match kTutorialStepCount: a
    // surplus row does not compile, and a missing one leaves an empty step at the end. The targets
    // of a row are tried from left to right, so the first step points at createProject and takes
    // addVideo when the former does not show.
    static const std::array<TutorialStep, kTutorialStepCount> steps{{
        {TutorialIcon::videoCollection,
         "Start a project",
         "Tạo dự án",
         "Create a project and choose your videos. Add more clips at any time from the timeline "
         "toolbar.",
         "Tạo dự án và chọn video. Dùng thanh công cụ của dòng thời gian để thêm clip bất cứ lúc "
         "nào.",
         {T::createProject, T::addVideo}},
        {TutorialIcon::scissors,
         "Edit the timeline",
         "Chỉnh sửa dòng thời gian",
         "Drag the playhead to jump to a moment. Rearrange clips, drag the trim handles, or split "
         "a clip at the playhead.",
         "Kéo vạch phát để đến đoạn cần xem. Sắp xếp clip, kéo tay nắm để cắt đầu hoặc cuối, hoặc "
         "tách clip tại vạch phát.",
         {T::timeline}},
        {TutorialIcon::title,
         "Add text",
         "Thêm chữ",
         "Add a title. Drag it in the preview and use the handles to resize or rotate it.",
         "Thêm tiêu đề. Kéo trong khung xem trước và dùng tay nắm để đổi kích thước hoặc xoay.",
         {T::title}},
        {TutorialIcon::image,
         "Add an image",
         "Thêm hình ảnh",
         "Place an image over the video, for example to cover part of the frame.",
         "Đặt hình lên video, chẳng hạn để che một phần khung hình.",
         {T::image}},
        {TutorialIcon::watermark,
         "Add a logo",
         "Thêm logo",
         "Choose a logo and move it to the desired position in the preview.",
         "Chọn logo rồi kéo tới vị trí mong muốn trong khung xem trước.",
         {T::logo}},
        {TutorialIcon::soundGraph,
         "Work with audio",
         "Chỉnh âm thanh",
         "Import audio or detach it from a video. Use each track’s controls to adjust its volume "
         "and choose audio effects.",
         "Thêm tệp âm thanh hoặc tách tiếng từ video. Mở tùy chọn của từng track để chỉnh âm "
         "lượng và chọn hiệu ứng âm thanh.",
         {T::audio}},
        {TutorialIcon::addBookmark,
         "Add a marker",
         "Thêm điểm đánh dấu",
         "Mark the current position so you can find it again while editing.",
         "Đánh dấu vị trí đang xem để dễ quay lại khi chỉnh sửa.",
         {T::marker}},
        {TutorialIcon::swapArrows,
         "Choose a transition",
         "Chọn chuyển cảnh",
         "Add an effect between two adjacent video clips.",
         "Thêm hiệu ứng giữa hai clip video liền nhau.",
         {T::transition, T::timeline}},
        {TutorialIcon::aspectRatio,
         "Change aspect ratio",
         "Đổi tỷ lệ khung hình",
         "Switch between portrait and landscape for preview and export.",
         "Đổi giữa khung dọc và ngang để xem trước và xuất video.",
         {T::aspect}},
        {TutorialIcon::playCircle,
         "Preview the video",
         "Xem trước video",
         "Play your edit from the current position.",
         "Phát video đang chỉnh từ vị trí hiện tại.",
         {T::preview}},
        {TutorialIcon::folder,
         "Save your work",
         "Lưu dự án",
         "Save a project or draft to continue editing later.",
         "Lưu dự án hoặc bản nháp để chỉnh sửa tiếp sau.",
         {T::project}},
        {TutorialIcon::gear,
         "Settings",
         "Cài đặt",
         "Change the language or appearance, find support, or replay this guide.",
         "Đổi ngôn ngữ hoặc giao diện, xem hỗ trợ hoặc mở lại hướng dẫn.",
         {T::settings}},
        {TutorialIcon::share,
         "Export the video",
         "Xuất video",
         "Export your project as an MP4.",
         "Xuất dự án thành video MP4.",
         {T::export_}},
    }};
    return steps;
}

// Fits the 24-unit grid into box: a box of 34 scales by about 1.42, which makes the pen of 2 units
// about 2.8 wide. A box that is not square stretches the glyph.
void paintTutorialIcon(QPainter& painter, TutorialIcon icon, const QRectF& box,
                       const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / kGrid, box.height() / kGrid);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    paintGlyph(painter, icon);
    painter.restore();
}

// --- Spotlight

SpotlightPicture spotlightPicture(const QRectF& canvas, const std::optional<QRect>& spotlight,
                                  const QColor& primary) {
    SpotlightPicture picture;
    picture.shadeColour = QColor::fromRgba(SpotlightPicture::kShadeColour);
    QPainterPath whole;
    whole.addRect(canvas);
    if (!spotlight) {
        picture.shade = whole;
        return picture;
    }
    const QRectF hole(*spotlight);
    QPainterPath cut;
    cut.addRoundedRect(hole, SpotlightPicture::kRadius, SpotlightPicture::kRadius);
    // Taking the hole out of the path leaves its pixels unpainted, so the editor shows through
    // there at full brightness.
    picture.shade = whole.subtracted(cut);
    picture.outline = hole;
    picture.outlineRadius = SpotlightPicture::kRadius;
    picture.outlineWidth = SpotlightPicture::kOutlineWidth;
    picture.outlineColour = primary;
    return picture;
}

void paintSpotlight(QPainter& painter, const SpotlightPicture& picture) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(picture.shade, picture.shadeColour);
    if (picture.outline) {
        painter.setPen(QPen(picture.outlineColour, picture.outlineWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(*picture.outline, picture.outlineRadius, picture.outlineRadius);
    }
    painter.restore();
}

// --- Placement

QRect tutorialDialogGeometry(QSize layer, int natural, int minimum,
                             const std::optional<QRect>& spotlight, int spotlightHeight) {
    using Tour = EditorTutorial;
    // spotlight and spotlightHeight come from the last measurement, while layer is the size right
    // now; between a resize and the next measurement the two heights can differ. natural is the
    // height that shows all the content, minimum the one that keeps the title row and the actions
    // in reach.
    const int layerWidth = layer.width();
    const int layerHeight = layer.height();
    const int width = std::min(Tour::kDialogWidth, std::max(0, layerWidth - 2 * Tour::kInsetX));
    const int x = (layerWidth - width) / 2;

    enum class Align { centre, bandBottom, bandTop };
    Align align = Align::centre;
    int bandTop = 0;
    int bandBottom = layerHeight;
    if (spotlight) {
        const int top = spotlight->top();
        // Written out because QRect::bottom() is one less than top plus height.
        const int bottom = spotlight->top() + spotlight->height();
        // The dialog takes the larger of the free bands above and below, and a tie goes to the
        // lower one. With both heights at 600 and a spotlight from 500 to 540, the 500 above beat
        // the 60 below, so the dialog sits at the top.
        if (top <= spotlightHeight - bottom) {
            bandTop = bottom;
            align = Align::bandBottom;
        } else {
            // Keeps the spotlight's measured distance from the lower edge. For a top of 500
            // measured at a height of 600 the band ends at 500; if the layer has since grown to
            // 700, it ends at 600.
            bandBottom = layerHeight - (spotlightHeight - top);
            align = Align::bandTop;
        }
    }
    // The content scrolls when the band is short, but the title row and the actions stay
    // reachable even when that means covering part of the spotlight.
    const int room = std::max(0, bandBottom - bandTop - 2 * Tour::kInsetY);
    const int most = std::max(0, layerHeight - 2 * Tour::kInsetY);
    // The band's room decides unless it is below the minimum, and neither the natural height nor
    // the layer's is exceeded. With natural 300, minimum 150 and most 500, a room of 400 gives
    // 300, a room of 200 gives 200 and a room of 80 gives 150.
    const int height = std::min({natural, std::max(room, std::min(minimum, natural)), most});
    int y = Tour::kInsetY;
    switch (align) {
        case Align::centre:
            // Without a spotlight the band is the entire layer, so room equals most and the
            // difference cannot be negative.
            y = Tour::kInsetY + (room - height) / 2;
            break;
        case Align::bandBottom:
            y = layerHeight - Tour::kInsetY - height;
            break;
        case Align::bandTop:
            y = Tour::kInsetY;
            break;
    }
    return QRect(x, y, width, height);
}

// --- The tour's parts

// The dimmed window with the spotlight cut out; clicks pass through to the layer.
class EditorTutorial::Shade : public QWidget {
  public:
    explicit Shade(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("tutorial-shade"));
    }

    void setSpotlight(const std::optional<QRect>& spotlight) {
        if (spotlight == _spotlight) return;
        _spotlight = spotlight;
        setObjectName(spotlight ? QStringLiteral("tutorial-spotlight")
                                : QStringLiteral("tutorial-shade"));
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintSpotlight(painter, spotlightPicture(QRectF(rect()), _spotlight,
                                                 palette().color(QPalette::Highlight)));
    }

  private:
    std::optional<QRect> _spotlight;
};

// Paints the step's icon in the palette's highlight colour, the same as the spotlight's outline.
// The colour is looked up at each paint, so a change of theme needs no extra work here.
class EditorTutorial::IconView : public QWidget {
  public:
    explicit IconView(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("tutorial-icon"));
        setFixedSize(kIconSize, kIconSize);
    }

    void setIcon(TutorialIcon icon) {
        if (icon == _icon) return;
        _icon = icon;
        update();
    }
    TutorialIcon icon() const { return _icon; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintTutorialIcon(painter, _icon, QRectF(rect()), palette().color(QPalette::Highlight));
    }

  private:
    TutorialIcon _icon = TutorialIcon::videoCollection;
};

// --- EditorTutorial

EditorTutorial::EditorTutorial(QWidget* window) : QWidget(window), _window(window) {
    setObjectName(QStringLiteral("tutorial-layer"));
    // Mouse events that reach the layer must not travel on to its parent, the editor's window.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    // Created before the dialog, so it lies below it. Both must exist before _render, which sets
    // the hole and sizes the dialog.
    _shade = new Shade(this);
    _buildDialog();
    openTours().append(this);
    if (window != nullptr) {
        setGeometry(window->rect());
        window->installEventFilter(this);
    }
    _render();
}

EditorTutorial::~EditorTutorial() {
    _unwatch();
    if (_window) _window->removeEventFilter(this);
    // A QPointer to this tour is not yet null here, since QObject's own destructor clears it
    // later, so the entry has to be matched by address. Entries that are already null go out in
    // the same pass.
    openTours().removeIf(
        [this](const QPointer<EditorTutorial>& tour) { return tour.isNull() || tour == this; });
}

QWidget* EditorTutorial::dialog() const {
    return _dialog;
}

void EditorTutorial::_buildDialog() {
    _dialog = new QFrame(this);
    _dialog->setObjectName(QStringLiteral("tutorial-dialog"));
    // The selector names this one frame, so the border and background do not spread to the labels
    // inside, which are QFrames too.
    _dialog->setStyleSheet(QStringLiteral(
        "QFrame#tutorial-dialog { background: palette(base); border: 1px solid palette(mid);"
        " border-radius: 16px; }"));
    // _place reads this layout by position: item 0 must stay the title row and item 2 the row of
    // actions, with the scrolling content between them.
    auto* layout = new QVBoxLayout(_dialog);
    layout->setContentsMargins(20, 12, 16, 14);
    layout->setSpacing(10);

    auto* titleRow = new QHBoxLayout;
    _counter = new QLabel(_dialog);
    _counter->setObjectName(QStringLiteral("tutorial-counter"));
    _counter->setTextFormat(Qt::PlainText);
    _close = new QToolButton(_dialog);
    _close->setObjectName(QStringLiteral("tutorial-close"));
    _close->setAutoRaise(true);
    _close->setIconSize(QSize(kCloseIconSize, kCloseIconSize));
    titleRow->addWidget(_counter);
    titleRow->addStretch(1);
    titleRow->addWidget(_close);
    layout->addLayout(titleRow);

    _contentScroll = new QScrollArea(_dialog);
    _contentScroll->setObjectName(QStringLiteral("tutorial-content-scroll"));
    _contentScroll->setFrameShape(QFrame::NoFrame);
    _contentScroll->setWidgetResizable(true);
    _contentScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget;
    auto* contentLayout = new QVBoxLayout(_content);
    contentLayout->setContentsMargins(0, 0, 4, 0);
    contentLayout->setSpacing(8);
    _icon = new IconView(_content);
    _title = new QLabel(_content);
    _title->setObjectName(QStringLiteral("tutorial-title"));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    _text = new QLabel(_content);
    _text->setObjectName(QStringLiteral("tutorial-text"));
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    contentLayout->addWidget(_icon);
    contentLayout->addWidget(_title);
    contentLayout->addWidget(_text);
    contentLayout->addStretch(1);
    _contentScroll->setWidget(_content);
    // The dialog's own background shows behind the content.
    _contentScroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches the content's automatic background on.
    _content->setAutoFillBackground(false);
    layout->addWidget(_contentScroll, 1);

    auto* actions = new QHBoxLayout;
    _back = new QPushButton(_dialog);
    _back->setObjectName(QStringLiteral("tutorial-back"));
    _back->setFlat(true);
    _back->setAutoDefault(false);
    _next = new QPushButton(_dialog);
    _next->setObjectName(QStringLiteral("tutorial-next"));
    _next->setAutoDefault(false);
    actions->addStretch(1);
    actions->addWidget(_back);
    actions->addWidget(_next);
    layout->addLayout(actions);

    connect(_close, &QToolButton::clicked, this, &EditorTutorial::finish);
    connect(_back, &QPushButton::clicked, this, [this] { showStep(_index - 1); });
    connect(_next, &QPushButton::clicked, this, [this] {
        // The table has 13 steps, so the last index is 12; there 12 + 1 reaches the count and the
        // button ends the tour instead.
        if (_index + 1 >= kTutorialStepCount) {
            finish();
        } else {
            showStep(_index + 1);
        }
    });
}

// Starts a step from a clean state, so that nothing the previous step had lit or was scrolling to
// shows under the new text. The dialog stands in the centre until the new target is measured. An
// index out of range, or a call after the tour has closed, changes nothing.
void EditorTutorial::showStep(int index) {
    if (_closed || index < 0 || index >= kTutorialStepCount) return;
    if (_scrollAnimation) _scrollAnimation->stop();
    _scrolling = false;
    _index = index;
    _spotlight.reset();
    _spotlightHeight = 0;
    // Allows one scroll towards the target per visit to a step. Later looks just measure, so they
    // do not pull the view back.
    _firstLook = true;
    _render();
    // Comes after _render, which may just have hidden a focused Back button.
    _next->setFocus();
}

void EditorTutorial::finish() {
    if (_closed) return;
    // Set before anything else, so that a second call, or a relocate caused by the hiding, returns
    // at once.
    _closed = true;
    if (_scrollAnimation) _scrollAnimation->stop();
    _unwatch();
    hide();
    emit closed();
    // Not a plain delete: finish is called from a button's clicked signal and from the layer's own
    // event handlers, which are still running when it returns.
    deleteLater();
}

// Many requests in one turn of the event loop become a single look, because the flag stays up
// until the queued call runs. One layout pass can move several watched widgets and would otherwise
// cause a measurement for each.
void EditorTutorial::relocate() {
    if (_closed || _locatePending) return;
    _locatePending = true;
    // After the events in flight, so the editor's layout has settled.
    QTimer::singleShot(0, this, [this] {
        _locatePending = false;
        _locate();
    });
}

// Draws with the spotlight known so far, then asks for a new look. The cycle ends in _measure,
// which comes back here only when the spotlight or the layer's height has changed.
void EditorTutorial::_render() {
    _renderTexts();
    _shade->setSpotlight(_spotlight);
    _place();
    relocate();
}

void EditorTutorial::_renderTexts() {
    const bool vietnamese = EditorStrings::isVietnamese(this);
    const TutorialStep& step = tutorialSteps()[static_cast<std::size_t>(_index)];
    const QString number = QString::number(_index + 1);
    const QString count = QString::number(kTutorialStepCount);
    _counter->setText(vietnamese
                          ? QStringLiteral("Bước ") + number + QStringLiteral(" / ") + count
                          : QStringLiteral("Step ") + number + QStringLiteral(" of ") + count);
    const QString closeText = vietnamese ? QStringLiteral("Đóng") : QStringLiteral("Close");
    _close->setToolTip(closeText);
    _close->setAccessibleName(closeText);
    // The cross is a pixmap in a fixed colour, so it is made again on each pass to follow the
    // palette and the pixel ratio.
    _close->setIcon(crossIcon(palette().color(QPalette::WindowText), devicePixelRatioF()));
    _icon->setIcon(step.icon);
    _title->setText(utf8(vietnamese ? step.vietnameseTitle : step.englishTitle));
    _text->setText(utf8(vietnamese ? step.vietnameseText : step.englishText));
    _back->setText(vietnamese ? QStringLiteral("Quay lại") : QStringLiteral("Back"));
    _back->setVisible(_index > 0);
    const bool last = _index + 1 >= kTutorialStepCount;
    _next->setText(last ? (vietnamese ? QStringLiteral("Hoàn tất") : QStringLiteral("Done"))
                        : (vietnamese ? QStringLiteral("Tiếp theo") : QStringLiteral("Next")));
}

void EditorTutorial::_place() {
    // The frame's border (from the style sheet) counts once the dialog is polished.
    _dialog->ensurePolished();
    auto* layout = static_cast<QVBoxLayout*>(_dialog->layout());
    const QMargins margins = layout->contentsMargins() + _dialog->contentsMargins();
    const int frame = 2 * _dialog->frameWidth();
    // The same width as tutorialDialogGeometry computes. The two must agree, or the text would be
    // measured for another line length than the one it wraps at.
    const int width = std::min(kDialogWidth, std::max(0, this->width() - 2 * kInsetX));
    const int inner = std::max(0, width - margins.left() - margins.right() - frame);
    int content = _content->heightForWidth(inner);
    // A negative answer means that the content's height does not depend on its width.
    if (content < 0) content = _content->sizeHint().height();
    // Everything but the content: margins, frame, the two fixed rows and the two gaps around the
    // scroll area.
    const int chrome = margins.top() + margins.bottom() + frame +
                       layout->itemAt(0)->sizeHint().height() +
                       layout->itemAt(2)->sizeHint().height() + 2 * layout->spacing();
    const int natural = chrome + content;
    // A short band may squeeze the content down to the icon's height of 34, and the rest is
    // reached by scrolling. Content of 200 with a chrome of 110 gives a natural height of 310 and
    // a minimum of 144.
    const int minimum = chrome + std::min(content, kIconSize);
    _dialog->setGeometry(
        tutorialDialogGeometry(size(), natural, minimum, _spotlight, _spotlightHeight));
    _dialog->raise();
}

// Takes the first target of the step that is visible and lies inside this tour's window. The table
// serves the whole program, so an anchor in another window is passed over.
std::optional<EditorTutorial::Found> EditorTutorial::_findTarget() const {
    if (!_window) return std::nullopt;
    for (TutorialTarget target : tutorialSteps()[static_cast<std::size_t>(_index)].targets) {
        const auto element = tutorialTargetElement(target);
        if (element && _window->isAncestorOf(element->first)) {
            return Found{target, element->first, element->second};
        }
    }
    return std::nullopt;
}

void EditorTutorial::_locate() {
    if (_closed) return;
    const std::optional<Found> found = _findTarget();
    // Done even when nothing was found, so that the filters on the former target go away. It must
    // also precede the scroll below, whose progress is noticed through the connections made here.
    _watch(found ? found->element : nullptr);
    if (_firstLook) {
        _firstLook = false;
        // A started scroll skips the measurement for now. The moving bars call relocate, so the
        // spotlight follows the target on the way, and it is measured once more at the end.
        if (found && _scrollIntoView(found->element, found->rect, _index)) return;
    }
    _measure();
}

void EditorTutorial::_measure() {
    if (_closed) return;
    // Looked up again rather than passed in, since this also runs after a scroll, when the anchor
    // may have changed or gone.
    const std::optional<Found> found = _findTarget();
    const std::optional<QRect> spotlight =
        found ? _spotlightOf(found->element, found->rect) : std::nullopt;
    // This comparison stops the cycle of _render and relocate. The height takes part because the
    // dialog's place is computed from it, even when the spotlight has not moved.
    if (spotlight == _spotlight && height() == _spotlightHeight) return;
    _spotlight = spotlight;
    _spotlightHeight = height();
    _render();
}

std::optional<QRect> EditorTutorial::_spotlightOf(QWidget* element, const QRect& rect) const {
    if (!_window || rect.isEmpty() || width() <= 0 || height() <= 0) return std::nullopt;
    // Only the part that shows: scroll viewports and the window cut the element.
    QRect visible = rect & element->rect();
    for (QWidget* widget = element; widget != _window; widget = widget->parentWidget()) {
        QWidget* parent = widget->parentWidget();
        // The chain ended without meeting the window, so the element is not inside it.
        if (parent == nullptr) return std::nullopt;
        // Moves into the parent's coordinates and clips there, one level at a time. An element of
        // 40 by 30 at (50, -10) in a viewport of 200 by 100 becomes 40 by 20 at (50, 0).
        visible = visible.translated(widget->pos()) & parent->rect();
    }
    if (visible.isEmpty()) return std::nullopt;
    // Goes from the window's coordinates to the layer's and adds a margin around the target, cut
    // off at the layer's edges.
    const QRect grown = visible.translated(-pos()).adjusted(-kSpotlightMargin, -kSpotlightMargin,
                                                            kSpotlightMargin, kSpotlightMargin) &
                        QRect(QPoint(0, 0), size());
    if (grown.isEmpty()) return std::nullopt;
    return grown;
}

// Brings the element into place in each scroll area around it, from the innermost outwards, and
// tells whether an animation has started. False means that no bar has to move or can, and the
// caller measures at once.
bool EditorTutorial::_scrollIntoView(QWidget* element, const QRect& rect, int index) {
    struct Move {
        QPointer<QScrollBar> bar;
        int from;
        int to;
    };
    std::vector<Move> moves;
    // How far the scrolls of inner areas will move the element inside the outer ones.
    QPoint shift;
    const auto scrollAxis = [&moves](QScrollBar* bar, int start, int extent, int viewport) {
        if (bar == nullptr || bar->maximum() <= bar->minimum()) return 0;
        // Where the element should start inside the viewport: an alignment of 0 is the near edge,
        // 1 the far edge. If it were 0.5, an element of 40 at 300 in a viewport of 200 would want
        // to start at 80, and the bar would move by 220, as far as its range allows. Bar values
        // are taken as pixels.
        const double wanted = kScrollAlignment * (viewport - extent);
        const int to = std::clamp(bar->value() + static_cast<int>(std::lround(start - wanted)),
                                  bar->minimum(), bar->maximum());
        if (to == bar->value()) return 0;
        moves.push_back({bar, bar->value(), to});
        // The distance after clamping, since that is how far the element will really travel.
        return to - bar->value();
    };
    for (QWidget* widget = element; widget != nullptr && widget != _window;
         widget = widget->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
        if (area == nullptr || area->viewport() != widget) continue;
        // mapTo sees the bars as they stand now; subtracting shift gives the place the element
        // will have once the inner areas have scrolled. After an inner move of 50, an element now
        // at 300 counts as being at 250.
        const QRect target(element->mapTo(widget, rect.topLeft()) - shift, rect.size());
        shift += QPoint(
            scrollAxis(area->horizontalScrollBar(), target.left(), target.width(), widget->width()),
            scrollAxis(area->verticalScrollBar(), target.top(), target.height(), widget->height()));
    }
    if (moves.empty()) return false;

    if (_scrollAnimation) _scrollAnimation->stop();
    auto* animation = new QVariantAnimation(this);
    _scrollAnimation = animation;
    animation->setDuration(kScrollMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The lambda holds its own copy of the moves, as the vector is gone once this function
    // returns. Each tick sets a position computed from the fixed ends, so rounding does not add
    // up: from 100 to 320, t = 0.5 sets 210.
    connect(animation, &QVariantAnimation::valueChanged, this, [moves](const QVariant& value) {
        const double t = value.toDouble();
        for (const Move& move : moves) {
            if (move.bar) {
                move.bar->setValue(
                    static_cast<int>(std::lround(move.from + (move.to - move.from) * t)));
            }
        }
    });
    connect(animation, &QVariantAnimation::finished, this, [this, index] {
        QTimer::singleShot(0, this, [this, index] {
            // The user may have changed the step or closed the tour between the end of the scroll
            // and this call.
            if (_closed || _index != index) return;
            _scrolling = false;
            _measure();
        });
    });
    _scrolling = true;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return true;
}

void EditorTutorial::_watch(QWidget* element) {
    // A null element must go on to _unwatch even when _watched is null as well: the target may
    // have died while filters and connections on its former ancestors remain.
    if (element != nullptr && element == _watched.data()) return;
    _unwatch();
    _watched = element;
    // A move or resize of the target or of anything around it moves the spotlight.
    for (QWidget* widget = element; widget != nullptr && widget != _window;
         widget = widget->parentWidget()) {
        // The window itself stays out of the chain. It already has the constructor's filter, and
        // _unwatch would remove that one along with the rest.
        widget->installEventFilter(this);
        _watchedChain.append(widget);
        auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
        if (area == nullptr || area->viewport() != widget) continue;
        for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
            _watchedScrolls.append(
                connect(bar, &QScrollBar::valueChanged, this, &EditorTutorial::relocate));
        }
    }
}

void EditorTutorial::_unwatch() {
    for (const QPointer<QWidget>& widget : std::as_const(_watchedChain)) {
        if (widget) widget->removeEventFilter(this);
    }
    for (const QMetaObject::Connection& connection : std::as_const(_watchedScrolls)) {
        disconnect(connection);
    }
    _watchedChain.clear();
    _watchedScrolls.clear();
    _watched = nullptr;
}

bool EditorTutorial::eventFilter(QObject* watched, QEvent* event) {
    // The window is handled apart from the watched chain, and its events are observed but not
    // consumed. The raise is queued because ChildAdded can arrive while the new child is still
    // under construction.
    if (watched == _window) {
        if (event->type() == QEvent::Resize) {
            setGeometry(_window->rect());
        } else if (event->type() == QEvent::ChildAdded &&
                   static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
            // Stay above whatever the window adds later.
            QMetaObject::invokeMethod(
                this, [this] { raise(); }, Qt::QueuedConnection);
        }
        return false;
    }
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            relocate();
            break;
        default:
            break;
    }
    return false;
}

bool EditorTutorial::event(QEvent* event) {
    // The window's shortcuts stay quiet while the tour is open: its keys go to the dialog.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting makes Qt deliver the key as an ordinary key press instead of triggering a
        // shortcut. An override that the focused control does not accept climbs up to this layer.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

// QWidget hands a Tab press up through the parents until one of them answers, so requests from the
// buttons arrive here. Returning true keeps the focus from leaving for the editor below.
bool EditorTutorial::focusNextPrevChild(bool next) {
    // Tab cycles through the dialog's controls only.
    QList<QWidget*> chain;
    for (QWidget* control : {static_cast<QWidget*>(_close), static_cast<QWidget*>(_back),
                             static_cast<QWidget*>(_next)}) {
        // Back drops out at the first step, where it is hidden. Close and Next stay, so the chain
        // has at least two entries and the remainder below is defined.
        if (control->isVisibleTo(this)) chain.append(control);
    }
    const qsizetype at = chain.indexOf(focusWidget());
    const qsizetype count = chain.size();
    // Adding count - 1 steps back without a negative remainder: with three controls, Shift+Tab on
    // the first gives (0 + 2) % 3 = 2, the last. If none of them has the focus, the cycle starts
    // at the first.
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void EditorTutorial::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _shade->setGeometry(rect());
    // Places the dialog at once, still with the spotlight of the old size; _spotlightHeight lets
    // the geometry allow for that until the queued look has measured anew.
    _place();
    relocate();
}

void EditorTutorial::mousePressEvent(QMouseEvent* event) {
    // Remembers where the press began, so that a drag from the dialog out onto the shade, or the
    // other way round, does not close the tour.
    _pressedOutside = !_dialog->geometry().contains(event->position().toPoint());
    event->accept();
}

void EditorTutorial::mouseReleaseEvent(QMouseEvent* event) {
    const bool outside = !_dialog->geometry().contains(event->position().toPoint());
    event->accept();
    if (_pressedOutside && outside) finish();
    _pressedOutside = false;
}

void EditorTutorial::wheelEvent(QWheelEvent* event) {
    // A wheel turn that the dialog's content did not use stops here, before it could scroll the
    // editor beneath.
    event->accept();
}

void EditorTutorial::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        finish();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EditorTutorial::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
        // New words may wrap to another number of lines, so the dialog has to be placed again
        // after the texts are set.
        _renderTexts();
        _place();
    }
}

// --- Opening

EditorTutorial* showEditorTutorial(QWidget* window) {
    if (window == nullptr) return nullptr;
    for (auto* open : window->findChildren<EditorTutorial*>(Qt::FindDirectChildrenOnly)) {
        // A closed tour remains a child until its deferred deletion, so it has to be passed over.
        // An open one is returned as it is, at the step the user has reached, which keeps a window
        // to one tour.
        if (!open->isClosed()) return open;
    }
    auto* tour = new EditorTutorial(window);
    tour->show();
    tour->raise();
    tour->showStep(0);
    return tour;
}

QCoro::Task<void> openEditorTutorial(QWidget* window) {
    // This may be a tour that was already open. Each caller waits on a promise of its own, so
    // several can wait for the same tour to close.
    EditorTutorial* tour = showEditorTutorial(window);
    if (tour == nullptr) co_return;
    QFuture<void> done;
    {
        // The promise lives in the connection only: when the tour goes away without closing
        // (its window was destroyed), dropping the connection cancels it and the wait ends.
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        done = promise->future();
        QObject::connect(tour, &EditorTutorial::closed, tour, [promise] { promise->finish(); });
    }
    co_await done;
}

}  // namespace montaro
