/*
 * Lets the user create or edit a title, logo or image overlay, with a live preview, and hands the
 * result back as a Json object. The dialog's _start, _end, _x, _y and _width are the shared state:
 * the sliders and drags write them and then call _refresh, which pushes them back into the
 * controls and the preview. showModal opens the dialog and waits for its end; save checks the
 * input, obtains the PNG, stores the map in _result and accepts. The preview's child measures
 * itself while it is being placed, so its text or picture must be set before place runs. After a
 * wait, the code checks that the dialog still exists before touching it.
 */
#include "presentation/dialogs/timeline_overlay_dialog.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

// Both texts are keys for EditorStrings. _setError passes its message through shownMessageKey, so
// a wording that is in neither table would be replaced by the generic failure.
const QString kInvalidFields = QStringLiteral("Enter a label and a valid time range.");
const QString kGenericFailure = QStringLiteral("The media operation could not be completed.");

constexpr int kPreviewHeight = 140;
constexpr int kDialogWidth = 450;
// The same limit as kTitleMaxLines of titleImage: where the preview starts to cut the text with an
// ellipsis, rendering the title fails.
constexpr int kTitlePreviewLines = 4;

QString kindKey(TimelineOverlayKind kind) {
    switch (kind) {
        case TimelineOverlayKind::title:
            return QStringLiteral("Title");
        case TimelineOverlayKind::logo:
            return QStringLiteral("Logo");
        case TimelineOverlayKind::image:
            return QStringLiteral("Image");
    }
    // Reached only by a value outside the three enumerators; it keeps the function from ending
    // without a result.
    return QStringLiteral("Title");
}

// A message that no table knows (an unexpected platform text) is never shown raw.
QString shownMessageKey(const QString& message) {
    const bool known = EditorStrings::englishToVietnamese().contains(message) ||
                       EditorStrings::vietnameseToEnglish().contains(message);
    return known ? message : kGenericFailure;
}

// Counts what a reader sees as characters, not QChar units: "n", "e" and a combining accent have
// boundaries at 1 and 3, so three units count as two. The finder answers -1 past the end, which
// stops the loop; an empty text gives 0.
int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// The first `limit` characters (grapheme clusters) of `text`.
QString firstGraphemes(const QString& text, int limit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // The last boundary passed, so the cut never splits a cluster. With "n", "e", an accent and
    // "!", a limit of 2 ends at 3 and keeps the accent. A text shorter than the limit comes back
    // whole.
    qsizetype end = 0;
    for (int count = 0; count < limit; ++count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) break;
        end = next;
    }
    return text.left(end);
}

// The live title text of the preview: at most four lines within `maxWidth`, the last one cut
// with an ellipsis when the text goes on.
struct PreviewText {
    std::vector<QString> lines;
    QSizeF size;
};

// Lays the whole text out first, because only the number of lines tells whether the fourth must be
// cut. An empty label gives no lines and a default size, which PreviewChild::_plate takes as
// nothing to show.
PreviewText previewText(const QString& label, const QFont& font, qreal maxWidth) {
    PreviewText result;
    if (label.isEmpty() || maxWidth <= 0) return result;
    QString text = label;
    // QTextLayout breaks a line at a LineSeparator, not at a newline, so the user's own line
    // breaks have to be converted.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    struct Span {
        int start;
        int length;
    };
    std::vector<Span> spans;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(maxWidth);
        spans.push_back({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    const QFontMetricsF metrics(font);
    for (std::size_t index = 0; index < spans.size(); ++index) {
        const Span span = spans[index];
        const bool last = static_cast<int>(index) == kTitlePreviewLines - 1;
        if (last && spans.size() > static_cast<std::size_t>(kTitlePreviewLines)) {
            // The fourth line takes all the remaining text. The ellipsis is appended by hand
            // because elidedText leaves a text that fits unchanged: five one-letter lines a to e
            // give a, b, c and "d e…", which shows that the text goes on.
            QString rest = text.mid(span.start);
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            rest.append(QChar(0x2026));
            result.lines.push_back(metrics.elidedText(rest, Qt::ElideRight, maxWidth));
            break;
        }
        QString line = text.mid(span.start, span.length);
        // The span of a line can include the separator that ended it, which must not be measured
        // or drawn.
        line.remove(QChar::LineSeparator);
        result.lines.push_back(line.trimmed());
    }
    qreal width = 0;
    for (const QString& line : result.lines) {
        width = std::max(width, metrics.horizontalAdvance(line));
    }
    // Rounded up so that the widest line is not clipped, yet never beyond the width it was wrapped
    // to. The height counts the lines kept, not all those laid out.
    result.size = QSizeF(std::min(std::ceil(width), maxWidth),
                         metrics.lineSpacing() * static_cast<qreal>(result.lines.size()));
    return result;
}

}  // namespace

// Finds the overlay's rectangle in `frame`. `width` is a percentage that bounds the box offered to
// `fit`, while x and y share out the space left over. For a 200 x 100 frame, width 50 and a fitted
// child of 100 x 50, x = 95 and y = 5 give left = 100 * 0.95 = 95 and top = 50 * 0.05 = 2.5. So 0
// and 100 touch the edges and the child never leaves the frame.
QRectF positionOverlay(const QSizeF& frame, const std::function<QSizeF(const QSizeF&)>& fit,
                       int width, int x, int y) {
    const QSizeF box(frame.width() * width / 100.0, frame.height());
    QSizeF child = fit(box);
    // `fit` may answer a default QSizeF, whose sides are -1; the clamp turns that into an empty
    // child instead of a negative size.
    child = QSizeF(std::clamp(child.width(), 0.0, box.width()),
                   std::clamp(child.height(), 0.0, box.height()));
    // Alignment (x / 50 - 1, y / 50 - 1) on a -1..1 scale: a share of the free space.
    const qreal left = (frame.width() - child.width()) * x / 100.0;
    const qreal top = (frame.height() - child.height()) * y / 100.0;
    return QRectF(QPointF(left, top), child);
}

// The largest size with the picture's proportions that fits the box. A 200 x 100 picture has
// aspect 2, so in a box of 100 x 30 the width is min(100, 60) = 60 and the height 30. It reads
// just the PNG header, so it is cheap enough to run on each placement; unreadable bytes give an
// empty size.
QSizeF overlayImageSize(const QByteArray& png, const QSizeF& box) {
    const auto size = pngSize(png);
    if (!size || box.isEmpty()) return {};
    const qreal aspect = qreal(size->width()) / size->height();
    const qreal width = std::min(box.width(), box.height() * aspect);
    return QSizeF(width, width / aspect);
}

// --- TimeRangeSlider

namespace {
constexpr qreal kThumbRadius = 8;

// The range is a slider to assistive technology: its value is the two times it spans, and it
// offers the steps the arrow keys take.
class TimeRangeAccessible : public QAccessibleWidget {
  public:
    explicit TimeRangeAccessible(TimeRangeSlider* slider)
        : QAccessibleWidget(slider, QAccessible::Slider), _slider(slider) {}

    static QAccessibleInterface* create(const QString&, QObject* object) {
        auto* slider = qobject_cast<TimeRangeSlider*>(object);
        // An accessibility factory is asked about other objects too; null tells Qt to go on to the
        // next factory.
        return slider != nullptr ? new TimeRangeAccessible(slider) : nullptr;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return formatMediaTime(_slider->start()) + QStringLiteral(" – ") +
                   formatMediaTime(_slider->end());
        }
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // Steps the thumb that _focused names, as the arrow keys do. Other action names have no
    // effect.
    void doAction(const QString& name) override {
        if (name == increaseAction()) _slider->step(+1);
        if (name == decreaseAction()) _slider->step(-1);
    }

  private:
    TimeRangeSlider* _slider;
};

}  // namespace

// The maximum is at least 1 because _positionOf divides by it. The range starts out spanning
// everything up to it.
TimeRangeSlider::TimeRangeSlider(std::int64_t maximum, QWidget* parent)
    : QWidget(parent), _maximum(std::max<std::int64_t>(1, maximum)), _end(_maximum) {
    // A static local runs its initialiser once, so the factory is installed with the first slider
    // and not again for later ones. The comma expression merely gives the variable a value.
    static const bool accessible =
        (QAccessible::installFactory(&TimeRangeAccessible::create), true);
    Q_UNUSED(accessible);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Clamps the start first and then the end against that start, so 0 <= _start <= _end <= _maximum
// holds afterwards. With a maximum of 10000, the pair (12000, 3000) becomes (10000, 10000).
void TimeRangeSlider::setValues(std::int64_t start, std::int64_t end) {
    start = std::clamp<std::int64_t>(start, 0, _maximum);
    end = std::clamp<std::int64_t>(end, start, _maximum);
    // This also ends the loop with the dialog: valuesChanged leads to _refresh, which calls
    // setValues again with the same pair. Without the return the two would call each other
    // endlessly.
    if (start == _start && end == _end) return;
    _start = start;
    _end = end;
    setToolTip(formatMediaTime(_start) + QStringLiteral(" – ") + formatMediaTime(_end));
    update();
    emit valuesChanged(_start, _end);
}

QSize TimeRangeSlider::sizeHint() const {
    return QSize(200, static_cast<int>(kThumbRadius * 4));
}

QSize TimeRangeSlider::minimumSizeHint() const {
    return QSize(static_cast<int>(kThumbRadius * 6), static_cast<int>(kThumbRadius * 4));
}

// Inset on both sides by the thumb radius and 2 px, so that a thumb at either end is drawn whole,
// focus outline included.
QRectF TimeRangeSlider::_track() const {
    return QRectF(kThumbRadius + 2, height() / 2.0 - 2, width() - 2 * (kThumbRadius + 2), 4);
}

// The inverse of _valueAt. At 200 px wide the track runs from 10 to 190, so 5000 of 10000 sits at
// 10 + 180 * 0.5 = 100.
qreal TimeRangeSlider::_positionOf(std::int64_t value) const {
    const QRectF track = _track();
    return track.left() + track.width() * static_cast<qreal>(value) / _maximum;
}

// Positions beyond the track count as its ends, so a drag may leave the widget. The pointer's
// precision is limited by the width: on a 180 px track over 60000 ms, one pixel is about 333 ms.
std::int64_t TimeRangeSlider::_valueAt(qreal x) const {
    const QRectF track = _track();
    // A widget narrower than the two insets has no track, and the division below needs a positive
    // width.
    if (track.width() <= 0) return 0;
    const qreal share = std::clamp((x - track.left()) / track.width(), 0.0, 1.0);
    return std::llround(share * static_cast<qreal>(_maximum));
}

// Thumbs may meet but not cross. With a range of 2000 to 5000, dragging the start to 7000 stops it
// at 5000; passed on unchecked, 7000 would make setValues push the end along. Meeting thumbs give
// an empty range, which save refuses.
void TimeRangeSlider::_moveThumb(int thumb, std::int64_t value) {
    if (thumb == 0) {
        setValues(std::min(value, _end), _end);
    } else {
        setValues(_start, std::max(value, _start));
    }
}

void TimeRangeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette colours = palette();
    const QColor active = isEnabled() ? colours.color(QPalette::Highlight)
                                      : colours.color(QPalette::Disabled, QPalette::WindowText);
    const QRectF track = _track();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours.color(QPalette::Mid));
    painter.drawRoundedRect(track, 2, 2);
    const qreal left = _positionOf(_start);
    const qreal right = _positionOf(_end);
    painter.setBrush(active);
    painter.drawRect(QRectF(left, track.top(), right - left, track.height()));
    for (int thumb = 0; thumb < 2; ++thumb) {
        const qreal x = thumb == 0 ? left : right;
        // Just the thumb that the keys would move gets an outline, and only while the slider has
        // the focus.
        if (hasFocus() && thumb == _focused) {
            painter.setPen(QPen(colours.color(QPalette::Highlight), 2));
        } else {
            painter.setPen(Qt::NoPen);
        }
        painter.drawEllipse(QPointF(x, height() / 2.0), kThumbRadius, kThumbRadius);
    }
}

// Picks the nearer thumb and moves it to the pointer at once, so a click on the track works
// without a drag.
void TimeRangeSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const qreal x = event->position().x();
    const qreal toStart = std::abs(x - _positionOf(_start));
    // When the thumbs coincide, only the one on the side of the press can move there, since
    // _moveThumb keeps them from crossing. Two thumbs at the far right could otherwise not be
    // pulled apart again.
    const qreal toEnd = std::abs(x - _positionOf(_end));
    // On a tie (both thumbs at one place) the side of the press decides.
    _dragged = toStart < toEnd || (toStart == toEnd && x < _positionOf(_start)) ? 0 : 1;
    // The arrow keys go on with the thumb that was last pressed.
    _focused = _dragged;
    _moveThumb(_dragged, _valueAt(x));
}

void TimeRangeSlider::mouseMoveEvent(QMouseEvent* event) {
    // A _dragged of -1 means that no drag is running; 0 is the start thumb and 1 the end thumb.
    if (_dragged < 0) return QWidget::mouseMoveEvent(event);
    _moveThumb(_dragged, _valueAt(event->position().x()));
}

void TimeRangeSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (_dragged < 0) return QWidget::mouseReleaseEvent(event);
    _dragged = -1;
}

// One step is a hundredth of the range but at least 1 ms: 600 ms for a maximum of 60000, and 1 ms
// for 50, where the integer division gives 0.
void TimeRangeSlider::step(int direction) {
    const std::int64_t step = std::max<std::int64_t>(1, _maximum / 100);
    const std::int64_t value = _focused == 0 ? _start : _end;
    _moveThumb(_focused, std::clamp<std::int64_t>(value + direction * step, 0, _maximum));
}

void TimeRangeSlider::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            step(-1);
            break;
        case Qt::Key_Right:
        case Qt::Key_Up:
            step(+1);
            break;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // The second thumb takes the focus before the next control does.
            if ((event->key() == Qt::Key_Tab) == (_focused == 0)) {
                _focused = 1 - _focused;
                update();
                break;
            }
            return QWidget::keyPressEvent(event);
        default:
            return QWidget::keyPressEvent(event);
    }
}

// --- The preview

// The overlay inside the preview: the live title text or the picture; dragged to move it.
class TimelineOverlayDialog::PreviewChild : public QWidget {
  public:
    PreviewChild(TimelineOverlayDialog* dialog, QWidget* parent)
        : QWidget(parent), _dialog(dialog) {
        setObjectName(QStringLiteral("overlay-position-handle"));
        setCursor(Qt::SizeAllCursor);
    }

    void setTitle(QString text) {
        _title = std::move(text);
        _isTitle = true;
        update();
    }
    // Keeps the bytes as well as the decoded image: fit reads the proportions from the PNG header,
    // paintEvent draws the image. Bytes that cannot be decoded leave a null image, and nothing is
    // drawn.
    void setPicture(QByteArray png) {
        _png = std::move(png);
        _image = QImage::fromData(_png, "png");
        _isTitle = false;
        update();
    }

    // A title is laid out as its picture will be (title font, 480 wide, padded as on the
    // plate) and then scaled into the box, so it wraps where the picture will, whatever the
    // preview's size.
    QSizeF fit(const QSizeF& box) {
        if (!_isTitle) return overlayImageSize(_png, box);
        const QSizeF plate = _plate();
        if (plate.isEmpty() || box.isEmpty()) return {};
        // fit also stores the scale that paintEvent draws with, so a changed title needs a new
        // placement, not just a repaint. A plate 512 wide in a box 128 wide is shown at 0.25 if
        // the height allows it.
        _scale = std::min(box.width() / plate.width(), box.height() / plate.height());
        return plate * _scale;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                               QPainter::SmoothPixmapTransform);
        if (!_isTitle) {
            if (!_image.isNull()) painter.drawImage(QRectF(rect()), _image);
            return;
        }
        const QFont font = titlePictureFont();
        const PreviewText text = previewText(_title, font, kTitlePictureTextWidth);
        // From here on the coordinates are those of the full-size title picture, which is why the
        // font and the padding are used unscaled.
        painter.scale(_scale, _scale);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const qreal lineHeight = QFontMetricsF(font).lineSpacing();
        const qreal plateWidth = text.size.width() + 2 * kTitlePicturePadding;
        for (std::size_t index = 0; index < text.lines.size(); ++index) {
            // Each row spans the whole plate so that its text is centred on it. With a line
            // spacing of 46, the rows start at 16, 62, 108 and 154.
            const QRectF line(0, kTitlePicturePadding + lineHeight * static_cast<qreal>(index),
                              plateWidth, lineHeight);
            painter.drawText(line, Qt::AlignHCenter | Qt::AlignVCenter, text.lines[index]);
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || _dialog->busy()) return;
        _dragging = true;
        // Global positions, because the widget moves under the pointer during the drag and local
        // ones would shift with it.
        _last = event->globalPosition();
        _dialog->_dragStart();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // The dialog can turn busy while a button is held; a move must not change the placement
        // once save has begun.
        if (!_dragging || _dialog->busy()) return;
        const QPointF delta = event->globalPosition() - _last;
        _last = event->globalPosition();
        _dialog->_dragUpdate(delta);
    }
    void mouseReleaseEvent(QMouseEvent*) override { _dragging = false; }

  private:
    // The title's plate at the picture's own size: its lines and the padding around them.
    QSizeF _plate() const {
        const PreviewText text = previewText(_title, titlePictureFont(), kTitlePictureTextWidth);
        // Without this check, an empty label would still produce a plate made of padding alone.
        if (text.lines.empty()) return {};
        return text.size + QSizeF(2 * kTitlePicturePadding, 2 * kTitlePicturePadding);
    }

    // Not owned: the dialog is an ancestor of this widget and so outlives it.
    TimelineOverlayDialog* _dialog;
    bool _isTitle = true;
    QString _title;
    QByteArray _png;
    QImage _image;
    qreal _scale = 1;
    bool _dragging = false;
    QPointF _last;
};

// Black, the editor's current frame contained in it, and the overlay placed on top.
class TimelineOverlayDialog::Preview : public QWidget {
  public:
    Preview(TimelineOverlayDialog* dialog, double aspectRatio, std::optional<QImage> frame,
            QWidget* parent)
        : QWidget(parent), _frame(std::move(frame)) {
        setObjectName(QStringLiteral("overlay-preview"));
        // An unusable ratio falls back to 16:9, which gives a width of round(140 * 16 / 9) = 249.
        const double aspect = aspectRatio > 0 ? aspectRatio : 16.0 / 9.0;
        setFixedSize(static_cast<int>(std::lround(kPreviewHeight * aspect)), kPreviewHeight);
        child = new PreviewChild(dialog, this);
    }

    // The way to move or resize the child. It calls the child's fit, so it must follow any change
    // of title or picture, and it records the unrounded rectangle for _dragUpdate.
    void place(int width, int x, int y) {
        placed = positionOverlay(
            QSizeF(size()), [&](const QSizeF& fitIn) { return child->fit(fitIn); }, width, x, y);
        // Position and size rounded apart, so the child keeps its size while it moves.
        child->setGeometry(qRound(placed.x()), qRound(placed.y()), qRound(placed.width()),
                           qRound(placed.height()));
        update();
    }

    PreviewChild* child;
    // The child's exact place; drags measure the free space with it.
    QRectF placed;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (!_frame || _frame->isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Keeps the frame's proportions and leaves black bars beside it: a square frame in a 249 x
        // 140 preview is drawn 140 x 140, starting at x = 54.5.
        QSizeF shown = QSizeF(_frame->size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QPointF corner((width() - shown.width()) / 2, (height() - shown.height()) / 2);
        painter.drawImage(QRectF(corner, shown), *_frame);
    }

  private:
    std::optional<QImage> _frame;
};

// --- TimelineOverlayDialog

TimelineOverlayDialog::State TimelineOverlayDialog::initialState(const Options& options) {
    const std::int64_t duration = std::max<std::int64_t>(1, options.durationMs);
    const TimelineOverlayKind kind = options.kind;
    const bool title = kind == TimelineOverlayKind::title;
    const bool logo = kind == TimelineOverlayKind::logo;
    const auto& overlay = options.overlay;
    const auto percent = [](std::int64_t value, int low) {
        return static_cast<int>(std::clamp<std::int64_t>(value, low, 100));
    };

    State state;
    state.label = overlay ? overlay->label() : options.picked ? options.picked->name : QString();
    // Stopping at duration - 1 leaves room for an end after the start, and keeps the lower bound
    // of the next clamp from exceeding its upper one.
    state.startMs = std::clamp<std::int64_t>(overlay ? overlay->startMs() : options.playheadMs, 0,
                                             duration - 1);
    // A new title lasts 3 seconds, other new overlays run to the end. In a timeline of 60000 ms, a
    // title at playhead 10000 spans 10000 to 13000; at playhead 60000 it starts at 59999 and its
    // end, 62999, is cut to 60000.
    const std::int64_t end = overlay ? overlay->endMs() : title ? state.startMs + 3000 : duration;
    state.endMs = std::clamp<std::int64_t>(end, state.startMs + 1, duration);
    state.x = overlay ? percent(overlay->x(), 0) : logo ? 95 : 50;
    state.y = overlay ? percent(overlay->y(), 0) : title ? 90 : logo ? 5 : 50;
    // The lower limit of 5 matches the range of the "Size" slider in _buildPlacement; the two have
    // to change together.
    state.width = overlay ? percent(overlay->width(), 5) : logo ? 22 : 55;
    return state;
}

// The order matters: the fields are set before _buildForm, which gives the sliders their first
// values from them, and the form and buttons exist before _limitLabel, _retranslate and _refresh
// touch them.
TimelineOverlayDialog::TimelineOverlayDialog(Options options, QWidget* parent)
    : QDialog(parent), _options(std::move(options)) {
    setObjectName(QStringLiteral("overlay-dialog"));
    setModal(true);
    _options.durationMs = std::max<std::int64_t>(1, _options.durationMs);
    const State state = initialState(_options);
    _start = state.startMs;
    _end = state.endMs;
    _x = state.x;
    _y = state.y;
    _width = state.width;

    setFixedWidth(kDialogWidth);
    auto* content = new QWidget(this);
    _buildForm(content, state.label);
    const DialogButtons buttons = frameDialog(this, content);
    _cancelButton = buttons.cancel;
    _cancelButton->setObjectName(QStringLiteral("overlay-cancel"));
    connect(_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    _applyButton = buttons.confirm;
    _applyButton->setObjectName(QStringLiteral("overlay-apply"));
    connect(_applyButton, &QPushButton::clicked, this, [this] { _apply(); });

    // Just one of _titleField and _nameField is created, and the other methods tell a title from a
    // picture by this pointer.
    if (_titleField) {
        _titleField->setFocus();
        _preview->child->setTitle(state.label);
    } else {
        _preview->child->setPicture(_picture());
    }
    // Run once by hand because the initial text was set before the signal was connected. It cuts
    // an overlong label and fills the counter.
    _limitLabel();
    _retranslate();
    _refresh();
    // Room for the whole form; the scroll area takes over when the screen is shorter.
    resize(kDialogWidth,
           framedDialogHeight(_content->sizeHint().height(), _applyButton->sizeHint().height()));
}

// Top to bottom: the preview, the label, the time range, the placement and the message.
void TimelineOverlayDialog::_buildForm(QWidget* content, const QString& label) {
    _content = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);

    // Being inside the content widget, the preview is disabled with the rest of the form by
    // _setBusy.
    _preview = new Preview(this, _options.aspectRatio, _options.frame, content);
    column->addWidget(_preview, 0, Qt::AlignHCenter);
    _buildLabelField(content, column, label);
    _buildRange(content, column);
    _buildPlacement(content, column);

    _errorText = new EditorText(QString(), content, std::nullopt, std::nullopt, true);
    _errorText->setObjectName(QStringLiteral("overlay-error"));
    _errorText->setWordWrap(true);
    _errorText->hide();
    column->addWidget(_errorText);
    column->addStretch(1);
}

// A title takes two lines of text, a logo or image name one; a counter shows the length.
void TimelineOverlayDialog::_buildLabelField(QWidget* content, QVBoxLayout* column,
                                             const QString& label) {
    const bool title = _options.kind == TimelineOverlayKind::title;
    column->addWidget(
        new EditorText(title ? QStringLiteral("Title") : QStringLiteral("Name"), content));
    if (title) {
        _titleField = new QPlainTextEdit(content);
        _titleField->setObjectName(QStringLiteral("overlay-label"));
        _titleField->setPlainText(label);
        const int lineHeight = _titleField->fontMetrics().lineSpacing();
        // Fixed at two lines plus the frame and the document margin on both sides: a line of 16, a
        // frame of 1 and a margin of 4 give 32 + 2 + 8 = 42. Longer titles scroll.
        _titleField->setFixedHeight(
            2 * lineHeight + 2 * _titleField->frameWidth() +
            static_cast<int>(2 * _titleField->document()->documentMargin()));
        // Connected after the text is set: _limitLabel writes to the counter and to sliders that
        // have not been built yet.
        connect(_titleField, &QPlainTextEdit::textChanged, this, [this] { _limitLabel(); });
        column->addWidget(_titleField);
    } else {
        _nameField = new QLineEdit(content);
        _nameField->setObjectName(QStringLiteral("overlay-label"));
        _nameField->setText(label);
        connect(_nameField, &QLineEdit::textChanged, this, [this] { _limitLabel(); });
        column->addWidget(_nameField);
    }
    _counter = new QLabel(content);
    _counter->setObjectName(QStringLiteral("overlay-label-counter"));
    column->addWidget(_counter, 0, Qt::AlignRight);
}

void TimelineOverlayDialog::_buildRange(QWidget* content, QVBoxLayout* column) {
    _range = new QLabel(content);
    _range->setObjectName(QStringLiteral("overlay-range-text"));
    column->addWidget(_range);
    _rangeSlider = new TimeRangeSlider(_options.durationMs, content);
    _rangeSlider->setObjectName(QStringLiteral("overlay-range"));
    // Set before the connection below, as _refresh needs the placement sliders, which come later.
    _rangeSlider->setValues(_start, _end);
    connect(_rangeSlider, &TimeRangeSlider::valuesChanged, this,
            [this](std::int64_t start, std::int64_t end) {
                _start = start;
                _end = end;
                _refresh();
            });
    column->addWidget(_rangeSlider);
}

// Three rows of a name, a percent slider and its value.
void TimelineOverlayDialog::_buildPlacement(QWidget* content, QVBoxLayout* column) {
    auto* rows = new QGridLayout();
    // `field` points to the dialog's own member that the slider edits. `slider` and `shown` are
    // references to the member pointers, so the row stores the widgets it creates there.
    const auto addRow = [&](int row, const char* key, const char* name, int low, int value,
                            QSlider*& slider, QLabel*& shown, int* field) {
        rows->addWidget(new EditorText(QString::fromLatin1(key), content), row, 0);
        slider = new QSlider(Qt::Horizontal, content);
        slider->setObjectName(QString::fromLatin1(name));
        // The range comes before the value: a new QSlider ends at 99 and would cut a value of 100.
        slider->setRange(low, 100);
        slider->setValue(value);
        rows->addWidget(slider, row, 1);
        shown = new QLabel(content);
        shown->setObjectName(QString::fromLatin1(name) + QStringLiteral("-value"));
        // Room for the widest value, so that the sliders do not change width as the numbers grow.
        shown->setMinimumWidth(shown->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
        shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rows->addWidget(shown, row, 2);
        // Connected after setValue, because _refresh uses the sliders of all three rows and the
        // later ones do not exist yet.
        connect(slider, &QSlider::valueChanged, this, [this, field](int changed) {
            *field = changed;
            _refresh();
        });
    };
    addRow(0, "Horizontal", "overlay-x", 0, _x, _xSlider, _xValue, &_x);
    addRow(1, "Vertical", "overlay-y", 0, _y, _ySlider, _yValue, &_y);
    addRow(2, "Size", "overlay-width", 5, _width, _widthSlider, _widthValue, &_width);
    rows->setColumnStretch(1, 1);
    column->addLayout(rows);
}

QCoro::Task<std::optional<Json>> TimelineOverlayDialog::showModal(Options options,
                                                                  QWidget* parent) {
    // The parent may be destroyed during the wait and take the dialog with it; the guarded pointer
    // then turns null and the answer is none.
    QPointer<TimelineOverlayDialog> dialog = new TimelineOverlayDialog(std::move(options), parent);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    co_await std::move(finished);
    if (!dialog) co_return std::nullopt;
    // Stays empty unless save filled it before accepting, so a cancelled dialog answers none.
    std::optional<Json> result = dialog->_result;
    // Deferred, since this code may be running from within the dialog's own finished signal.
    dialog->deleteLater();
    co_return result;
}

QString TimelineOverlayDialog::_labelText() const {
    return _titleField ? _titleField->toPlainText() : _nameField->text();
}

// Runs on each edit: cuts the label to kLabelMaxLength visible characters, then updates the
// counter, the title in the preview and, through _refresh, its placement, as a new text has a new
// size.
void TimelineOverlayDialog::_limitLabel() {
    QString text = _labelText();
    int count = graphemeCount(text);
    if (count > kLabelMaxLength) {
        text = firstGraphemes(text, kLabelMaxLength);
        count = kLabelMaxLength;
        if (_titleField) {
            // Writing the shortened text would otherwise emit textChanged and enter this method
            // again.
            const QSignalBlocker blocker(_titleField);
            _titleField->setPlainText(text);
            // setPlainText puts the cursor at the start, which would make the user's next letters
            // land there.
            _titleField->moveCursor(QTextCursor::End);
        } else {
            const QSignalBlocker blocker(_nameField);
            _nameField->setText(text);
        }
    }
    _counter->setText(QString::number(count) + QLatin1Char('/') + QString::number(kLabelMaxLength));
    if (_titleField) _preview->child->setTitle(text);
    _refresh();
}

// Brings all controls and the preview in line with the fields. The sliders signal changes back
// here, but only when a value differs, so nested calls come to an end. Callers must set all the
// fields they change beforehand, because a nested call already reads them.
void TimelineOverlayDialog::_refresh() {
    _range->setText(formatMediaTime(_start) + QStringLiteral(" – ") + formatMediaTime(_end));
    _rangeSlider->setValues(_start, _end);
    _xSlider->setValue(_x);
    _ySlider->setValue(_y);
    _widthSlider->setValue(_width);
    _xValue->setText(QString::number(_x) + QLatin1Char('%'));
    _yValue->setText(QString::number(_y) + QLatin1Char('%'));
    _widthValue->setText(QString::number(_width) + QLatin1Char('%'));
    // Each slider says its value as it is shown beside it.
    _xSlider->setAccessibleDescription(_xValue->text());
    _ySlider->setAccessibleDescription(_yValue->text());
    _widthSlider->setAccessibleDescription(_widthValue->text());
    _preview->place(_width, _x, _y);
}

void TimelineOverlayDialog::_retranslate() {
    setWindowTitle(EditorStrings::text(this, kindKey(_options.kind)));
    // What each control is, in the UI's language, for assistive technology.
    const bool title = _options.kind == TimelineOverlayKind::title;
    QWidget* labelField = _titleField ? static_cast<QWidget*>(_titleField) : _nameField;
    labelField->setAccessibleName(
        EditorStrings::text(this, title ? QStringLiteral("Title") : QStringLiteral("Name")));
    _rangeSlider->setAccessibleName(EditorStrings::text(this, QStringLiteral("Time range")));
    _xSlider->setAccessibleName(EditorStrings::text(this, QStringLiteral("Horizontal")));
    _ySlider->setAccessibleName(EditorStrings::text(this, QStringLiteral("Vertical")));
    _widthSlider->setAccessibleName(EditorStrings::text(this, QStringLiteral("Size")));
    _cancelButton->setText(EditorStrings::text(this, QStringLiteral("Cancel")));
    _applyButton->setText(EditorStrings::text(this, QStringLiteral("Apply")));
}

void TimelineOverlayDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        // The button is the last control that the constructor stores, so once it is set everything
        // _retranslate uses exists. Change events can arrive before that.
        if (_applyButton) _retranslate();
    }
}

void TimelineOverlayDialog::_setBusy(bool busy) {
    _busy = busy;
    // Covers the fields, sliders and preview; the two buttons are switched separately.
    _content->setEnabled(!busy);
    _cancelButton->setEnabled(!busy);
    _applyButton->setEnabled(!busy);
}

// An empty message hides the line. Others are shown by key, so they follow the UI's language.
void TimelineOverlayDialog::_setError(QString message) {
    _error = std::move(message);
    _errorText->setKey(_error.isEmpty() ? QString() : shownMessageKey(_error));
    _errorText->setVisible(!_error.isEmpty());
}

void TimelineOverlayDialog::_dragStart() {
    // Holds the position with fractions during a drag, while _x and _y are whole percents.
    _dragOffset = QPointF(_x, _y);
}

// Turns pixels into shares of the free space, the reverse of positionOverlay. With 200 px free, a
// move of 5 px adds 2.5: from 50 the offset becomes 52.5 and _x 53, and a second move gives
// exactly 55. Adding to the rounded _x instead would reach 56 and drift away from the pointer.
void TimelineOverlayDialog::_dragUpdate(QPointF delta) {
    const QSizeF frame(_preview->size());
    const QSizeF child = _preview->placed.size();
    const qreal freeWidth = frame.width() - child.width();
    const qreal freeHeight = frame.height() - child.height();
    // A child that fills the frame in one direction has no room to move there, and dividing by
    // zero must be avoided.
    const qreal dx = freeWidth > 0 ? delta.x() * 100 / freeWidth : 0;
    const qreal dy = freeHeight > 0 ? delta.y() * 100 / freeHeight : 0;
    // Clamping the stored offset means that movement past an edge is not saved up: the overlay
    // follows as soon as the pointer turns back.
    _dragOffset = QPointF(std::clamp(_dragOffset.x() + dx, 0.0, 100.0),
                          std::clamp(_dragOffset.y() + dy, 0.0, 100.0));
    _x = static_cast<int>(std::lround(_dragOffset.x()));
    _y = static_cast<int>(std::lround(_dragOffset.y()));
    _refresh();
}

// An existing overlay keeps its picture, even if a picked one is given too.
QByteArray TimelineOverlayDialog::_picture() const {
    if (_options.overlay) return _options.overlay->png();
    if (_options.picked) return _options.picked->png;
    return {};
}

Json TimelineOverlayDialog::_map(const QString& label, const QByteArray& png) const {
    Json map = Json::object();
    map["kind"] = std::string(overlayKindName(_options.kind));
    map["label"] = label.toStdString();
    map["png"] = png.toBase64().toStdString();
    map["start_ms"] = _start;
    map["end_ms"] = _end;
    map["x"] = _x;
    map["y"] = _y;
    map["width"] = _width;
    // The form has no controls for height and rotation, so an edited overlay's values are carried
    // over; otherwise an edit would drop them. New overlays get neither key.
    if (_options.overlay) {
        if (const auto height = _options.overlay->height()) map["height"] = *height;
        map["rotation"] = _options.overlay->rotation();
    }
    return map;
}

// Starts save without waiting for it. The dialog is handed to the coroutine as a parameter, not
// captured: parameters are kept in the coroutine's frame, whereas the lambda object is gone after
// the first suspension.
void TimelineOverlayDialog::_apply() {
    // A click has nowhere to pass a failure on to: an unexpected one is shown as a message.
    [](QPointer<TimelineOverlayDialog> dialog) -> QCoro::Task<> {
        try {
            auto saving = dialog->save();
            co_await std::move(saving);
        } catch (...) {
            if (dialog && !dialog->_closed) dialog->_setError(kGenericFailure);
        }
    }(this);
}

QCoro::Task<> TimelineOverlayDialog::save() {
    // Ignores a second call while the first is still rendering, and any call after the dialog has
    // ended.
    if (_busy || _closed) co_return;
    const QString label = _labelText().trimmed();
    // A label of spaces counts as empty. The slider lets its thumbs meet, so a range such as 5000
    // to 5000 is refused here.
    if (label.isEmpty() || _start >= _end) {
        _setError(kInvalidFields);
        co_return;
    }
    _setBusy(true);
    _setError(QString());

    // The dialog can be closed or deleted while the title is rendered. After the wait, its members
    // are reached through this pointer, not through `this`.
    QPointer<TimelineOverlayDialog> self(this);
    std::exception_ptr passedOn;
    try {
        QByteArray png;
        if (_options.kind == TimelineOverlayKind::title) {
            // Rendering and encoding a 2048 px title takes a moment: off the UI thread.
            QFuture<QByteArray> rendering =
                QtConcurrent::run([label] { return titleImage(label); });
            png = co_await std::move(rendering);
        } else {
            // No wait on this path: the bytes go into the result as they are, without being
            // encoded again.
            png = _picture();
        }
        // If the dialog ended during the rendering, the finished picture is dropped. Otherwise the
        // result must be stored before accept, whose finished signal lets showModal read it.
        if (self && !self->_closed) {
            self->_result = self->_map(label, png);
            self->accept();
        }
    } catch (const MediaFailure& failure) {
        if (self && !self->_closed) self->_setError(failure.message());
    } catch (...) {
        // Kept rather than thrown at once, so that the controls are enabled again before the
        // caller sees the failure.
        passedOn = std::current_exception();
    }
    // Skipped after a success, since accept has gone through done and set _closed.
    if (self && !self->_closed) self->_setBusy(false);
    if (passedOn) std::rethrow_exception(passedOn);
}

void TimelineOverlayDialog::done(int result) {
    // accept and reject both end here. The flag is set before the base class emits finished, so
    // whatever runs from that signal, or from a save still waiting, already finds the dialog
    // closed.
    _closed = true;
    QDialog::done(result);
}

}  // namespace montaro
