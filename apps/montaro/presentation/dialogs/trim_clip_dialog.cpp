/*
 * Lets the user pick the part of a clip's source to keep by moving two grips over a strip of
 * images, and play that part. Selection, play position and flags live in the dialog; the grips,
 * whether dragged or driven by assistive technology, end in _move, and _render brings the widgets
 * in line with the state. For playback, _togglePlayback sets flags, _render reaches _syncView, and
 * _createView asks the host for a view whose channel _startPlayer opens; host reports return
 * through _hostCall. _clearPlayer raises _generation, and asynchronous answers carrying an older
 * number are dropped.
 */
#include "presentation/dialogs/trim_clip_dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include <QCoro/QCoroSignal>

#include "presentation/widgets/dialog_frame.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/preview/video_frame_view.h"

namespace montaro {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kDialogWidth = 660;
constexpr int kPreviewHeight = 170;
constexpr int kRulerHeight = 66;
// The ruler keeps this much free on both sides of its strip, because the grips sit outside the
// selection they bound.
constexpr int kGripWidth = 24;
constexpr double kStripInset = 3;
constexpr double kStripRadius = 5;
constexpr double kGripRadius = 7;
// Thumbnails are shrunk to this width once, on arrival, so that repainting the ruler during a drag
// doesn't scale full-size images.
constexpr int kCellImageWidth = 160;
// Up to this value a double holds every whole number exactly; it caps the audio offset sent to the
// host.
constexpr std::int64_t kLargestExactInteger = 9007199254740992;  // 2^53
// Black with alpha 0xAF, 175 of 255, so the images outside the selection stay faintly visible.
const QColor kDimmed = QColor::fromRgba(0xAF000000);

const char* const kTitle = "Trim clip";
const char* const kFailure = "Could not play this clip.";
const char* const kPauseTip = "Pause trim preview";
const char* const kPlayTip = "Play trim preview";
const char* const kStartName = "Trim start";
const char* const kEndName = "Trim end";
const char* const kCancel = "Cancel";
const char* const kSave = "Save";

// Unlike std::clamp, defined when the bounds cross (a source shorter than the shortest
// selection): the lower bound wins.
std::int64_t clampTo(std::int64_t value, std::int64_t low, std::int64_t high) {
    // With crossed bounds such as clampTo(30, 0, -50), min gives -50 and max then gives 0, the
    // lower bound.
    return std::max(low, std::min(value, high));
}

QColor primary(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

// The primary colour washed into the surface: a grip being dragged.
QColor primaryContainer(const QWidget* widget) {
    const QColor accent = primary(widget);
    const QColor surface = widget->palette().color(QPalette::Base);
    // Mixed per channel, three parts surface to one part accent: surface 1.0 and accent 0.2 give
    // 0.8.
    return QColor::fromRgbF(surface.redF() * 0.75f + accent.redF() * 0.25f,
                            surface.greenF() * 0.75f + accent.greenF() * 0.25f,
                            surface.blueF() * 0.75f + accent.blueF() * 0.25f);
}

// Centres the image in the box at the largest size that shows all of it. A 1920x1080 image in a
// 600x170 box becomes 302x170, with 149 pixels free on the left.
QRect fitted(const QSize& image, const QRect& box) {
    QSize size = image;
    size.scale(box.size(), Qt::KeepAspectRatio);
    return QRect(box.x() + (box.width() - size.width()) / 2,
                 box.y() + (box.height() - size.height()) / 2, size.width(), size.height());
}

// A shutdown call whose failure changes nothing; it must not touch the dialog, which may be
// gone by the time it ends.
QCoro::Task<> stopChannel(std::shared_ptr<PreviewChannel> channel) {
    // The shared pointer is held by value, so the channel outlives the dialog until the call ends.
    // Nobody awaits this task, so exceptions end here.
    try {
        auto stopping = channel->invoke(QStringLiteral("stop"));
        co_await std::move(stopping);
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Preview box: the ruler image at the selection start, the failure text or the native view.

class TrimClipDialog::PreviewBox : public QWidget {
  public:
    explicit PreviewBox(QWidget* parent) : QWidget(parent) {
        setFixedHeight(kPreviewHeight);
        // paintEvent fills the whole box, so Qt need not erase it first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setImage(const QImage& image) {
        // _render passes an image on every run, also during a drag. Equal keys mean the same pixel
        // data, and two null images both have key 0, so neither case repaints.
        if (image.cacheKey() == _image.cacheKey()) return;
        _image = image;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (_image.isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fitted(_image.size(), rect()), _image);
    }

    void resizeEvent(QResizeEvent*) override {
        // The failure text and the video view are in no layout; this keeps them as large as the
        // box. Only direct children are resized, so widgets nested inside them keep their own
        // geometry.
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            child->setGeometry(rect());
        }
    }

  private:
    QImage _image;
};

// ---------------------------------------------------------------------------------------------
// Grips.

class TrimClipDialog::GripHandle : public QWidget {
  public:
    GripHandle(TrimClipDialog* dialog, Grip grip, QWidget* parent)
        : QWidget(parent), _dialog(dialog), _grip(grip) {
        setObjectName(grip == Grip::start ? QStringLiteral("trim-start")
                                          : QStringLiteral("trim-end"));
        setCursor(Qt::SizeHorCursor);
    }

    TrimClipDialog* dialog() const { return _dialog; }
    Grip grip() const { return _grip; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        // Only the outer corners are rounded: the inner half is squared off again.
        QPainterPath shape;
        shape.addRoundedRect(box, kGripRadius, kGripRadius);
        QPainterPath inner;
        // For the start grip the right half is squared, for the end grip the left half, so the
        // straight side touches the selection.
        inner.addRect(_grip == Grip::start ? box.adjusted(box.width() / 2, 0, 0, 0)
                                           : box.adjusted(0, 0, -box.width() / 2, 0));
        const bool dragged = _dialog->_drag && _dialog->_drag->grip == _grip;
        painter.fillPath(shape.united(inner), dragged ? primaryContainer(this) : primary(this));
        // The drag-handle mark: two short bars.
        painter.setPen(
            QPen(palette().color(QPalette::HighlightedText), 1.5, Qt::SolidLine, Qt::RoundCap));
        const QPointF centre = box.center();
        for (const double dx : {-2.5, 2.5}) {
            painter.drawLine(QPointF(centre.x() + dx, centre.y() - 8),
                             QPointF(centre.x() + dx, centre.y() + 8));
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Global coordinates are needed because the grip itself moves during the drag; a local x
        // would shift along with it.
        _dialog->_dragStart(_grip, event->globalPosition().x());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // May arrive without a drag, for instance with another button held; _dragUpdate then
        // returns at once.
        _dialog->_dragUpdate(event->globalPosition().x());
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) _dialog->_dragEnd();
    }

  private:
    TrimClipDialog* _dialog;
    Grip _grip;
};

// Each grip is a slider to assistive technology: its value is its time, and it offers the
// steps that would move it.
class TrimClipDialog::GripAccessible : public QAccessibleWidget {
  public:
    explicit GripAccessible(GripHandle* grip)
        : QAccessibleWidget(grip, QAccessible::Slider), _handle(grip) {}

    static QAccessibleInterface* create(const QString&, QObject* object) {
        // The factory is asked about other objects in the application too. Returning null for
        // anything but a grip leaves those to Qt's other factories.
        auto* grip = dynamic_cast<GripHandle*>(object);
        return grip != nullptr ? new GripAccessible(grip) : nullptr;
    }

    QString text(QAccessible::Text kind) const override {
        TrimClipDialog* dialog = _handle->dialog();
        if (kind == QAccessible::Name) {
            return EditorStrings::text(
                dialog, QString::fromUtf8(_handle->grip() == Grip::start ? kStartName : kEndName));
        }
        if (kind == QAccessible::Value) return formatMediaTime(dialog->_gripTime(_handle->grip()));
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override {
        QStringList names;
        // A direction is offered only if it would change the time. At a limit _clampTime gives
        // back the current time and the action drops out of the list.
        if (_target(+1) != _time()) names << increaseAction();
        if (_target(-1) != _time()) names << decreaseAction();
        return names;
    }

    QString localizedActionDescription(const QString& name) const override {
        // The announced value: the time the grip would move to.
        if (name == increaseAction()) return formatMediaTime(_target(+1));
        if (name == decreaseAction()) return formatMediaTime(_target(-1));
        return QString();
    }

    // No keys are announced, since GripHandle reacts to the mouse only.
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    void doAction(const QString& name) override {
        // Checked again at the time of the call, so a step that has meanwhile become impossible
        // does nothing.
        if (!actionNames().contains(name)) return;
        // Takes the same path as a drag, so it also ends a running preview and redraws the dialog.
        _handle->dialog()->_move(_handle->grip(), _target(name == increaseAction() ? +1 : -1));
    }

  private:
    std::int64_t _time() const { return _handle->dialog()->_gripTime(_handle->grip()); }
    std::int64_t _target(int direction) const {
        TrimClipDialog* dialog = _handle->dialog();
        return dialog->_clampTime(_handle->grip(), _time() + direction * dialog->_step());
    }

    GripHandle* _handle;
};

// ---------------------------------------------------------------------------------------------
// Ruler: the source's images, the dimmed outside, the selection, the play position and grips.

class TrimClipDialog::Ruler : public QWidget {
  public:
    Ruler(TrimClipDialog* dialog, QWidget* parent)
        : QWidget(parent),
          startGrip(new GripHandle(dialog, Grip::start, this)),
          endGrip(new GripHandle(dialog, Grip::end, this)),
          positionLine(new QWidget(this)),
          _dialog(dialog) {
        setFixedHeight(kRulerHeight);
        positionLine->setObjectName(QStringLiteral("trim-preview-position"));
        // The line is only a marker, so mouse events pass through it.
        positionLine->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The line paints itself by filling its background with the palette's Window colour, which
        // place() sets.
        positionLine->setAutoFillBackground(true);
        positionLine->hide();
        // The grips stay above the play line, so it can't cover them when it stands at an end of
        // the selection.
        startGrip->raise();
        endGrip->raise();
    }

    // W: the width the source's length is spread over.
    double usable() const { return width() - 2.0 * kGripWidth; }
    // Maps a source time to an x in the ruler. With a width of 648, usable() is 600, and 15000 ms
    // of 60000 ms lands at 24 + 0.25 * 600 = 174. A length of zero counts as 1 to avoid dividing
    // by zero.
    double xOf(std::int64_t time) const {
        const auto length = static_cast<double>(std::max<std::int64_t>(1, _dialog->_lengthMs));
        return kGripWidth + static_cast<double>(time) / length * usable();
    }
    QRectF strip() const {
        return QRectF(kGripWidth, kStripInset, usable(), height() - 2 * kStripInset);
    }

    // Moves grips and play line to the dialog's current state. It must run after a change of the
    // selection, the position or the ruler's width, which _render and resizeEvent see to.
    void place() {
        const bool shown = usable() > 0;
        const int h = height();
        const double start = xOf(_dialog->_start);
        const double end = xOf(_dialog->_end);
        // The start grip ends where the selection starts, and the end grip begins where it ends.
        // At time 0 the start grip therefore fills exactly the margin left of the strip.
        startGrip->setGeometry(static_cast<int>(std::lround(start)) - kGripWidth, 0, kGripWidth, h);
        endGrip->setGeometry(static_cast<int>(std::lround(end)), 0, kGripWidth, h);
        startGrip->setVisible(shown);
        endGrip->setVisible(shown);
        startGrip->update();
        endGrip->update();

        // The line also stays while no view is up if a position was already reached, since the
        // next playback starts from there.
        const bool line = shown && (_dialog->_previewing || _dialog->_position > 0);
        if (line) {
            // _position counts from the start of the selection, not of the source.
            const double x = xOf(_dialog->_start + _dialog->_position);
            positionLine->setGeometry(static_cast<int>(std::lround(x - 1)), 0, 2, h);
            QPalette colours = positionLine->palette();
            colours.setColor(QPalette::Window, palette().color(QPalette::WindowText));
            positionLine->setPalette(colours);
        }
        positionLine->setVisible(line);
        update();
    }

    GripHandle* const startGrip;
    GripHandle* const endGrip;
    QWidget* const positionLine;

  protected:
    void resizeEvent(QResizeEvent*) override { place(); }

    void paintEvent(QPaintEvent*) override {
        if (usable() <= 0) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = strip();
        QPainterPath rounded;
        rounded.addRoundedRect(area, kStripRadius, kStripRadius);
        painter.save();
        painter.setClipPath(rounded);
        const double cellWidth = area.width() / kThumbnailCount;
        for (int i = 0; i < kThumbnailCount; ++i) {
            const QRectF cell(area.x() + i * cellWidth, area.y(), cellWidth, area.height());
            const QImage& image = _dialog->_cells[static_cast<std::size_t>(i)];
            // Images not yet received or not readable show as cells of alternating shades, so the
            // division of the strip remains visible.
            if (image.isNull()) {
                painter.fillRect(cell,
                                 palette().color(i % 2 == 0 ? QPalette::Mid : QPalette::Midlight));
                continue;
            }
            // Cover the cell, cropping what overflows.
            QSizeF size = image.size();
            // A 160x90 image in a 50x60 cell is scaled to about 107x60, and some 28 pixels are cut
            // off on either side.
            size.scale(cell.size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target(cell.center().x() - size.width() / 2,
                                cell.center().y() - size.height() / 2, size.width(), size.height());
            painter.save();
            // Intersecting keeps the strip's rounded outline in force; the inner save and restore
            // limit the cell's clip to this one image.
            painter.setClipRect(cell, Qt::IntersectClip);
            painter.drawImage(target, image);
            painter.restore();
        }
        // The clip must go before the frame is drawn: its bars lie at the very top and bottom of
        // the widget, outside the inset strip.
        painter.restore();

        const double start = xOf(_dialog->_start);
        const double end = xOf(_dialog->_end);
        painter.fillRect(QRectF(area.left(), area.top(), start - area.left(), area.height()),
                         kDimmed);
        painter.fillRect(QRectF(end, area.top(), area.right() - end, area.height()), kDimmed);
        const QColor frame = primary(this);
        painter.fillRect(QRectF(start, 0, end - start, 2), frame);
        painter.fillRect(QRectF(start, height() - 2, end - start, 2), frame);
    }

  private:
    TrimClipDialog* _dialog;
};

// ---------------------------------------------------------------------------------------------
// The dialog.

TrimClipDialog::TrimClipDialog(TimelineClip clip, Thumbnails thumbnails,
                               std::shared_ptr<PreviewHost> host, QWidget* parent)
    : QDialog(parent),
      _clip(std::move(clip)),
      _lengthMs(_clip.lengthMs()),
      _host(std::move(host)),
      _thumbnails(std::move(thumbnails)),
      _start(_clip.inMs()),
      _end(_clip.outMs()) {
    // A static local, so the factory is installed once per process, when the first dialog is
    // built, and not again for later ones.
    static const bool accessible = (QAccessible::installFactory(&GripAccessible::create), true);
    Q_UNUSED(accessible);
    setModal(true);
    setFixedWidth(kDialogWidth);

    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    _previewBox = new PreviewBox(content);
    _previewBox->setObjectName(QStringLiteral("_previewBox"));
    // A child of the preview box, whose resizeEvent gives it its size; _render decides whether it
    // shows.
    _failureText = new EditorText(QString::fromUtf8(kFailure), _previewBox, std::nullopt,
                                  Qt::AlignCenter, true);
    _failureText->setObjectName(QStringLiteral("_failure"));
    _failureText->setWordWrap(true);
    column->addWidget(_previewBox);

    _playButton = new QToolButton(content);
    _playButton->setObjectName(QStringLiteral("trim-playback"));
    _playButton->setAutoRaise(true);
    _playButton->setIconSize(QSize(28, 28));
    column->addWidget(_playButton, 0, Qt::AlignHCenter);

    _ruler = new Ruler(this, content);
    column->addWidget(_ruler);

    auto* times = new QHBoxLayout;
    _startLabel = new QLabel(content);
    _startLabel->setObjectName(QStringLiteral("_startTime"));
    _lengthLabel = new QLabel(content);
    _lengthLabel->setObjectName(QStringLiteral("_lengthTime"));
    _lengthLabel->setAlignment(Qt::AlignCenter);
    _endLabel = new QLabel(content);
    _endLabel->setObjectName(QStringLiteral("_endTime"));
    _endLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    times->addWidget(_startLabel, 1);
    times->addWidget(_lengthLabel, 1);
    times->addWidget(_endLabel, 1);
    column->addLayout(times);
    column->addStretch(1);

    const DialogButtons buttons = frameDialog(this, content);
    _cancelButton = buttons.cancel;
    _cancelButton->setObjectName(QStringLiteral("_cancel"));
    _saveButton = buttons.confirm;
    _saveButton->setObjectName(QStringLiteral("_save"));

    connect(_playButton, &QToolButton::clicked, this, &TrimClipDialog::_togglePlayback);
    connect(_cancelButton, &QPushButton::clicked, this, [this] { _close(false); });
    connect(_saveButton, &QPushButton::clicked, this, [this] { _close(true); });

    auto* watcher = new QFutureWatcher<std::vector<std::optional<QByteArray>>>(this);
    // Connected before setFuture, so that a future which has already finished is still reported.
    // The watcher belongs to the dialog and goes with it.
    connect(watcher, &QFutureWatcherBase::finished, this, &TrimClipDialog::_receiveThumbnails);
    watcher->setFuture(_thumbnails);

    // Both calls use the buttons, labels and grips, so they come after everything is built.
    _renderTexts();
    _render();
}

TrimClipDialog::~TrimClipDialog() {
    // Covers a dialog destroyed without done(): the host is still told to stop. After done() the
    // channel is already gone and _clearPlayer has nothing left to stop.
    _closed = true;
    _clearPlayer();
}

QCoro::Task<std::optional<TrimClipDialog::Selection>> TrimClipDialog::ask(
    QWidget* parent, TimelineClip clip, Thumbnails thumbnails, std::shared_ptr<PreviewHost> host) {
    // The caller is suspended while the dialog is open, and the parent may delete it in that time.
    // The guarded pointer then turns null and the answer is none.
    QPointer<TrimClipDialog> dialog =
        new TrimClipDialog(std::move(clip), std::move(thumbnails), std::move(host), parent);
    auto finished = qCoro(dialog.data(), &QDialog::finished);
    dialog->open();
    co_await std::move(finished);
    if (!dialog) co_return std::nullopt;
    const std::optional<Selection> answer = dialog->selection();
    // This can resume from within the dialog's own finished signal, so deletion waits for the
    // event loop. The answer is copied beforehand.
    dialog->deleteLater();
    co_return answer;
}

// Describes the preview as a list of one clip cut to the current selection, not to the in and out
// points the clip came with.
Json TrimClipDialog::creationParameters() const {
    Json clip = Json::object();
    clip["path"] = _clip.source().path.toStdString();
    clip["in"] = _start;
    clip["out"] = _end;
    clip["muted"] = _clip.muted();
    if (const std::optional<TimelineAudio> audio = _clip.audio()) {
        // Volume goes from percent to a fraction: 80 becomes 0.8, and muted audio becomes 0.
        const double volume = audio->muted() ? 0.0 : static_cast<double>(audio->volume()) / 100.0;
        if (const std::optional<MediaSource> source = audio->source()) {
            clip["audioPath"] = source->path.toStdString();
            clip["audioVolume"] = volume;
            // The separate audio shifts with the start grip. With offset 500, an original in point
            // of 2000 and a start of 3000, it begins at 1500; with a start of 1000 the sum is -500
            // and becomes 0.
            clip["audioOffset"] =
                clampTo(audio->offsetMs() + _start - _clip.inMs(), 0, kLargestExactInteger);
        } else {
            // Audio without a source of its own has no path or offset to send, only its volume.
            clip["detachedVolume"] = volume;
        }
    }
    Json parameters = Json::object();
    parameters["position"] = _startPosition;
    parameters["clips"] = Json::array();
    parameters["clips"].push_back(std::move(clip));
    return parameters;
}

QRect TrimClipDialog::elementRect(const QString& key) const {
    // The strip is painted by the ruler and is no widget, so its place is calculated; other keys
    // are looked up as object names. Anything absent or hidden gives an empty rectangle, otherwise
    // the result is in dialog coordinates.
    if (key == QLatin1String("trim-source-ruler")) {
        if (_ruler->usable() <= 0 || !_ruler->isVisible()) return QRect();
        const QRect strip = _ruler->strip().toAlignedRect();
        return QRect(_ruler->mapTo(this, strip.topLeft()), strip.size());
    }
    const auto* element = findChild<QWidget*>(key);
    if (element == nullptr || !element->isVisible()) return QRect();
    return QRect(element->mapTo(this, QPoint(0, 0)), element->size());
}

// Each grip stops kMinimumLengthMs short of the other and at its own end of the source. The limits
// depend on the other grip, so they must be worked out anew for every move.
std::int64_t TrimClipDialog::_clampTime(Grip grip, std::int64_t time) const {
    return grip == Grip::start ? clampTo(time, 0, _end - kMinimumLengthMs)
                               : clampTo(time, _start + kMinimumLengthMs, _lengthMs);
}

std::int64_t TrimClipDialog::_step() const {
    const auto thousandth = static_cast<std::int64_t>(std::llround(_lengthMs / 1000.0));
    // One thousandth of the source, within limits: 2000000 ms would give 2000 and is cut to 1000.
    // std::clamp requires kMinimumLengthMs to be no more than 1000.
    return std::clamp<std::int64_t>(thousandth, kMinimumLengthMs, 1000);
}

void TrimClipDialog::_move(Grip grip, std::int64_t time) {
    const std::int64_t clamped = _clampTime(grip, time);
    // A drag that doesn't change the time, such as one pushing against a limit, leaves the preview
    // running.
    if (clamped == _gripTime(grip)) return;
    // The host plays the old range, so its player is dropped and the position returns to the
    // start. The view itself is removed by _syncView within _render.
    _clearPlayer();
    _playing = false;
    _previewing = false;
    _position = 0;
    (grip == Grip::start ? _start : _end) = clamped;
    _render();
}

void TrimClipDialog::_dragStart(Grip grip, double screenX) {
    // The starting x and time stay fixed for the whole drag. Pulling past a limit and back
    // therefore keeps the grip's distance to the pointer.
    _drag = Drag{grip, screenX, _gripTime(grip)};
    _render();
}

void TrimClipDialog::_dragUpdate(double screenX) {
    if (!_drag || _ruler->usable() <= 0) return;
    // Pixels become time by the ruler's scale: 30 pixels of 600 on a 60000 ms source are 3000 ms.
    const double moved =
        (screenX - _drag->startX) / _ruler->usable() * static_cast<double>(_lengthMs);
    _move(_drag->grip, _drag->startTime + static_cast<std::int64_t>(std::llround(moved)));
}

void TrimClipDialog::_dragEnd() {
    if (!_drag) return;
    // Cleared before rendering, so the grip is painted in its normal colour again.
    _drag.reset();
    _render();
}

void TrimClipDialog::_togglePlayback() {
    const std::int64_t length = _end - _start;
    if (_playing && !_channel) {
        // The view is not up yet: drop it without a word to the host.
        _clearPlayer();
        _previewing = false;
        _playing = false;
    } else if (_playing) {
        // View and channel are kept on pause, which lets the next press resume in place.
        _playing = false;
        _controlPlayer(_channel, QStringLiteral("pause"));
    } else if (_channel && _position < length) {
        _playing = true;
        _controlPlayer(_channel, QStringLiteral("resume"));
    } else {
        // Starts afresh: first play, play after the end, or play after a failure. The new
        // generation makes _syncView replace a view left over from the last run.
        _clearPlayer();
        // At the end of the selection playback begins again at 0; otherwise it goes on from the
        // position last reached.
        _startPosition = _position < length ? _position : 0;
        _playing = true;
        _previewing = true;
        _failed = false;
    }
    _render();
}

QCoro::Task<> TrimClipDialog::_createView(int generation) {
    QPointer<TrimClipDialog> self(this);
    // Own reference to the host, so it survives the wait even if the dialog does not.
    const std::shared_ptr<PreviewHost> host = _host;
    // Parameters and sink are read before the first wait, while the dialog surely exists;
    // _syncView has set _frameView just before.
    Json parameters = creationParameters();
    QVideoSink* sink = _frameView->videoSink();
    int viewId = 0;
    try {
        auto creating = host->createView(std::move(parameters), sink);
        viewId = co_await std::move(creating);
    } catch (const ChannelPlatformFailure&) {
        if (self) self->_playbackFailed(generation);
        co_return;
    }
    if (self) self->_startPlayer(viewId, generation);
}

void TrimClipDialog::_startPlayer(int viewId, int generation) {
    // The answer may come after the dialog closed, a grip moved or play was pressed again; the
    // view id is then of no use.
    if (_closed || generation != _generation || !_playing) return;
    _channel = _host->channel(viewId);
    QPointer<TrimClipDialog> self(this);
    // The handler may be called after the dialog is gone or has moved on, so it checks both before
    // touching anything.
    _channel->setHandler([self, generation](QString method, Json argument) {
        if (!self || self->_closed || generation != self->_generation) return;
        self->_hostCall(method, argument);
    });
    // Sent only after the handler is set, so the first reports find a receiver.
    _controlPlayer(_channel, QStringLiteral("start"));
    _render();
}

void TrimClipDialog::_hostCall(const QString& method, const Json& argument) {
    const std::int64_t length = _end - _start;
    if (method == QLatin1String("position")) {
        // A position that is no number is ignored, and the last one stays.
        if (!argument.is_number()) return;
        const auto reported = argument.is_number_integer()
                                  ? argument.get<std::int64_t>()
                                  : static_cast<std::int64_t>(std::llround(argument.get<double>()));
        // Kept within the selection, so the play line can't leave it.
        _position = clampTo(reported, 0, length);
    } else if (method == QLatin1String("ended")) {
        _playing = false;
        // Set to the full length, which makes the next press in _togglePlayback start over from 0.
        _position = length;
    } else if (method == QLatin1String("failed")) {
        _playbackFailed(_generation);
        return;
    } else {
        return;
    }
    _render();
}

QCoro::Task<> TrimClipDialog::_controlPlayer(std::shared_ptr<PreviewChannel> channel,
                                             QString method) {
    QPointer<TrimClipDialog> self(this);
    // Taken before the wait: if the call fails after the player was replaced, _playbackFailed sees
    // the old number and doesn't stop the new one.
    const int generation = _generation;
    try {
        auto calling = channel->invoke(method);
        co_await std::move(calling);
    } catch (const ChannelPlatformFailure&) {
        if (self) self->_playbackFailed(generation);
    }
}

// Detaches the current player without touching the playback flags or the widgets; callers set the
// flags and then render or sync.
void TrimClipDialog::_clearPlayer() {
    // Raised even when there is no channel, since that is what cancels a view still being created.
    ++_generation;
    const std::shared_ptr<PreviewChannel> channel = std::exchange(_channel, nullptr);
    if (!channel) return;
    // The handler goes before the stop call, so reports sent while stopping no longer reach the
    // dialog.
    channel->setHandler({});
    stopChannel(channel);
}

void TrimClipDialog::_playbackFailed(int generation) {
    if (_closed || generation != _generation) return;
    _clearPlayer();
    _playing = false;
    _previewing = false;
    // Stays set until a new playback starts, so the failure text also outlasts a move of the
    // grips.
    _failed = true;
    _render();
}

void TrimClipDialog::_close(bool save) {
    // Written before accept(), because that emits finished and ask() then reads the selection.
    if (save) _result = Selection{_start, _end};
    if (save) {
        accept();
    } else {
        reject();
    }
}

// Save, Cancel and Escape all end here, so the player is stopped whichever way the dialog closes.
// _closed makes a second call skip the cleanup.
void TrimClipDialog::done(int result) {
    if (!_closed) {
        _clearPlayer();
        _playing = false;
        _closed = true;
        // With _closed set, this deletes the video view before QDialog::done announces the end.
        _syncView();
    }
    QDialog::done(result);
}

void TrimClipDialog::_receiveThumbnails() {
    std::vector<std::optional<QByteArray>> entries;
    try {
        // result() is asked only if there is one, and it rethrows what the producer threw. Either
        // way entries can stay empty.
        if (_thumbnails.resultCount() > 0) entries = _thumbnails.result();
    } catch (...) {
        // Without images the ruler shows plain cells.
    }
    // Bounded by both sizes, so a list that is too short or too long is accepted; missing or
    // undecodable entries keep their plain cell.
    for (std::size_t i = 0; i < _images.size() && i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const QImage image = QImage::fromData(*entries[i]);
        if (image.isNull()) continue;
        // The full image serves the preview box, the reduced copy the ruler.
        _images[i] = image;
        _cells[i] = image.scaledToWidth(kCellImageWidth, Qt::SmoothTransformation);
    }
    _render();
}

// Makes the video view match the flags: none when no preview is wanted, otherwise one belonging to
// the current generation. Repeated calls without a change do nothing.
void TrimClipDialog::_syncView() {
    const bool wanted = _previewing && !_closed;
    if (_frameView != nullptr && (!wanted || _viewGeneration != _generation)) {
        // Its sink goes with it, and the host releases the view it fed.
        delete _frameView;
        _frameView = nullptr;
    }
    if (!wanted || _frameView != nullptr) return;
    _frameView = new VideoFrameView(_previewBox);
    _frameView->setLayoutDirection(Qt::LeftToRight);
    _frameView->setGeometry(_previewBox->rect());
    _frameView->show();
    // Recorded before _createView, which runs at once up to its first wait and may come back into
    // _render with a failure.
    _viewGeneration = _generation;
    _createView(_generation);
}

// Rebuilds what is visible from the dialog's fields, so callers change the state first and then
// call this once. The view is synced first.
void TrimClipDialog::_render() {
    _syncView();
    _failureText->setVisible(!_previewing && _failed);
    QImage still;
    if (!_previewing && !_failed) {
        // Picks the image covering the start. Were there 10 images, 25000 of 60000 ms would give
        // index 4. A start at the very end would give 10, hence the clamp to the last.
        const std::int64_t index =
            _lengthMs > 0 ? clampTo(_start * kThumbnailCount / _lengthMs, 0, kThumbnailCount - 1)
                          : 0;
        still = _images[static_cast<std::size_t>(index)];
    }
    // While previewing, or after a failure, the image is null and leaves the box black behind the
    // video or the text.
    _previewBox->setImage(still);

    _playButton->setIcon(
        style()->standardIcon(_playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    _playButton->setToolTip(
        EditorStrings::text(this, QString::fromUtf8(_playing ? kPauseTip : kPlayTip)));
    _ruler->place();

    _startLabel->setText(formatMediaTime(_start));
    _lengthLabel->setText(formatMediaTime(_end - _start));
    QPalette accent = _lengthLabel->palette();
    accent.setColor(QPalette::WindowText, primary(this));
    _lengthLabel->setPalette(accent);
    _endLabel->setText(formatMediaTime(_end));

    // The value events are built only when assistive technology is listening; both grips report,
    // whichever one moved.
    if (QAccessible::isActive()) {
        for (GripHandle* grip : {_ruler->startGrip, _ruler->endGrip}) {
            QAccessibleValueChangeEvent changed(grip, formatMediaTime(_gripTime(grip->grip())));
            QAccessible::updateAccessibility(&changed);
        }
    }
}

// Sets the translated texts. The play button's tip is also set in _render, because it depends on
// _playing.
void TrimClipDialog::_renderTexts() {
    setWindowTitle(EditorStrings::text(this, QString::fromUtf8(kTitle)));
    _cancelButton->setText(EditorStrings::text(this, QString::fromUtf8(kCancel)));
    _saveButton->setText(EditorStrings::text(this, QString::fromUtf8(kSave)));
    _playButton->setToolTip(
        EditorStrings::text(this, QString::fromUtf8(_playing ? kPauseTip : kPlayTip)));
    _ruler->startGrip->setAccessibleName(EditorStrings::text(this, QString::fromUtf8(kStartName)));
    _ruler->endGrip->setAccessibleName(EditorStrings::text(this, QString::fromUtf8(kEndName)));
}

void TrimClipDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (_cancelButton == nullptr) return;  // still being built
    // The texts are looked up with the dialog as context, so they are fetched again after a new
    // parent as well as a new language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        _renderTexts();
    } else if (event->type() == QEvent::PaletteChange) {
        // Rendering again picks up the new highlight colour for the length label and play line,
        // and repaints the grips.
        _render();
    }
}

}  // namespace montaro
