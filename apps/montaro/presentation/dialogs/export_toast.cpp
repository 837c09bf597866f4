/*
 * Stacks short-lived notices at the bottom of a window and shows the receipt of a finished export
 * as one of them. showExportToast() gets the window's single NoticeArea, clears it and hands it a
 * new ExportToast. A click, a key or an assistive press all end in activate(), which removes the
 * receipt and starts the reveal; a failed reveal comes back to the same area as an error message.
 * The window owns area and notices, and QPointers cover whatever is deleted earlier.
 */
#include "presentation/dialogs/export_toast.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

constexpr int kSideMargin = 16;
constexpr int kBottomMargin = 16;
constexpr int kNoticeSpacing = 8;
constexpr int kMaxNoticeWidth = 400;

const char* const kComplete = "Export complete";
const char* const kShowInFinder = "Show in Finder";
const char* const kRevealFailed = "Could not show the exported file in Finder.";

// The object name in the selector limits the border to the notice itself. QLabel is a QFrame too,
// so a bare QFrame rule would also frame the labels inside.
const QString kNoticeStyle = QStringLiteral(
    "QFrame#%1 { background: palette(base); border: 1px solid palette(mid);"
    " border-radius: 10px; }");

// One line of text cut with an ellipsis to the width it is given.
class ElidedLabel : public QLabel {
  public:
    ElidedLabel(QString text, QWidget* parent) : QLabel(parent), _full(std::move(text)) {
        // A file's name, never markup.
        setTextFormat(Qt::PlainText);
        // With the horizontal hint ignored, a long name cannot widen the notice, and the setText()
        // in _render() does not change the width it was cut for.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(plainToolTip(_full));
        _render();
    }
    const QString& fullText() const { return _full; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        _render();
    }

  private:
    void _render() {
        const int room = std::max(1, width());
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, room));
    }
    QString _full;
};

// The last segment of a path, also when it ends with a slash.
QString lastPathSegment(const QString& path) {
    // "/a/clip.mp4/" gives "clip.mp4", and a name without a slash is returned whole. A lone "/" is
    // not shortened and gives an empty name.
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed.section(QLatin1Char('/'), -1);
}

// The receipt is a button to assistive technology: it says what happened and which file, and
// its press action shows the file as a click does.
class ExportToastAccessible : public QAccessibleWidget {
  public:
    explicit ExportToastAccessible(ExportToast* toast)
        : QAccessibleWidget(toast, QAccessible::Button), _toast(toast) {}

    // Qt offers the factory objects of other classes too; null tells it to look elsewhere for
    // those.
    static QAccessibleInterface* create(const QString&, QObject* object) {
        auto* toast = qobject_cast<ExportToast*>(object);
        return toast != nullptr ? new ExportToastAccessible(toast) : nullptr;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            return EditorStrings::text(_toast, QString::fromUtf8(kComplete)) +
                   QStringLiteral(": ") + _toast->fileName();
        }
        if (kind == QAccessible::Description) {
            return EditorStrings::text(_toast, QString::fromUtf8(kShowInFinder));
        }
        return QAccessibleWidget::text(kind);
    }

    // Replaces the base class's list, which would offer setting the focus on a focusable widget.
    QStringList actionNames() const override { return {pressAction()}; }
    QString localizedActionDescription(const QString& name) const override {
        if (name == pressAction()) return text(QAccessible::Description);
        return QString();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) _toast->activate();
    }

  private:
    ExportToast* _toast;
};

// The parameters are taken by value because the coroutine can outlast the toast that started it.
// `area` turns null if the window goes away during the wait, and the failure is then dropped.
QCoro::Task<void> revealOrComplain(RevealFile revealFile, QString path, QPointer<NoticeArea> area) {
    bool failed = false;
    try {
        co_await revealFile(path);
    } catch (...) {
        // Any failure of the file manager is told the same way.
        failed = true;
    }
    if (failed && area) area->showMessage(QString::fromUtf8(kRevealFailed), true);
}

}  // namespace

// --- NoticeArea

NoticeArea::NoticeArea(QWidget* window) : QObject(window), _window(window) {
    setObjectName(QStringLiteral("_noticeArea"));
    window->installEventFilter(this);
}

NoticeArea* NoticeArea::of(QWidget* context) {
    if (context == nullptr) return nullptr;
    QWidget* window = context->window();
    // Only direct children are searched, since a dialog parented to this window may have an area
    // of its own further down.
    if (auto* area = window->findChild<NoticeArea*>(QString(), Qt::FindDirectChildrenOnly)) {
        return area;
    }
    return new NoticeArea(window);
}

int NoticeArea::noticeWidth(int windowWidth) {
    // A 1200 px window gives 1168, cut to 400; a 360 px window gives 328. The lower bound keeps
    // the width positive in a window narrower than its margins.
    return std::clamp(windowWidth - 2 * kSideMargin, 1, kMaxNoticeWidth);
}

QList<QWidget*> NoticeArea::notices() const {
    QList<QWidget*> shown;
    for (const auto& notice : _notices) {
        if (notice) shown.push_back(notice);
    }
    return shown;
}

// Takes ownership of the notice through its parent. The list stays in order of arrival, which
// _layout() relies on.
void NoticeArea::show(QWidget* notice, int durationMs) {
    notice->setParent(_window);
    _notices.push_back(notice);
    // The timer is the notice's child and dies with it, so the raw pointer in the timeout handler
    // cannot outlive the notice.
    auto* timer = new QTimer(notice);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, notice] { remove(notice); });
    timer->start(durationMs);
    // Covers a notice deleted without remove(). QPointers are already cleared when destroyed() is
    // emitted, hence the null test beside the comparison.
    connect(notice, &QObject::destroyed, this, [this](QObject* gone) {
        _notices.removeIf([gone](const QPointer<QWidget>& shown) {
            return shown.isNull() || static_cast<QObject*>(shown.data()) == gone;
        });
        _layout();
    });
    notice->show();
    notice->raise();
    _layout();
}

QWidget* NoticeArea::showMessage(const QString& key, bool error, int durationMs) {
    auto* notice = new QFrame;
    notice->setObjectName(QStringLiteral("_notice"));
    notice->setStyleSheet(kNoticeStyle.arg(notice->objectName()));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(14, 10, 14, 10);
    // Parented before the text is made, so the text finds the window's language.
    notice->setParent(_window);
    auto* text = new EditorText(key, notice, std::nullopt, std::nullopt, error);
    text->setWordWrap(true);
    row->addWidget(text);
    show(notice, durationMs);
    return notice;
}

void NoticeArea::remove(QWidget* notice) {
    const qsizetype at = _notices.indexOf(notice);
    // A notice that was already removed is no longer listed, so a second call does nothing.
    if (at < 0) return;
    _notices.removeAt(at);
    notice->hide();
    // Deletion is deferred because the call may come from the notice's own mouse or key handler,
    // by way of activate().
    notice->deleteLater();
    _layout();
}

void NoticeArea::clear() {
    // notices() returns a separate list, so remove() can change _notices during the loop. The
    // final clear() drops entries that are already null.
    for (QWidget* notice : notices()) remove(notice);
    _notices.clear();
}

bool NoticeArea::eventFilter(QObject* watched, QEvent* event) {
    // The resize is only observed; the event still reaches the window.
    if (watched == _window && event->type() == QEvent::Resize) _layout();
    return QObject::eventFilter(watched, event);
}

void NoticeArea::_layout() {
    const int width = noticeWidth(_window->width());
    int bottom = _window->height() - kBottomMargin;
    // Newest at the bottom, older ones above it.
    const QList<QWidget*> shown = notices();
    // In an 800 by 600 window, x is (800 - 400) / 2 = 200 and the first bottom edge is 584. A
    // newest notice 40 px high starts at y 544, and the next one up ends at 536.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        QWidget* notice = *it;
        notice->setFixedWidth(width);
        notice->adjustSize();
        const int height = notice->sizeHint().height();
        notice->setGeometry((_window->width() - width) / 2, bottom - height, width, height);
        bottom -= height + kNoticeSpacing;
    }
}

// --- ExportToast

ExportToast::ExportToast(QString path, RevealFile revealFile, NoticeArea* area)
    : QFrame(area != nullptr ? area->window() : nullptr),
      _path(std::move(path)),
      _revealFile(std::move(revealFile)),
      _area(area) {
    // A static initialiser, so the factory is installed once, when the first toast is made,
    // however many follow.
    static const bool accessible =
        (QAccessible::installFactory(&ExportToastAccessible::create), true);
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("export-receipt"));
    setStyleSheet(kNoticeStyle.arg(objectName()));
    setCursor(Qt::PointingHandCursor);
    // Lets Tab and clicks focus the receipt, without which keyPressEvent() would get no keys.
    setFocusPolicy(Qt::StrongFocus);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);

    auto* check = new QLabel(QStringLiteral("✓"), this);
    QFont checkFont = check->font();
    checkFont.setPointSizeF(checkFont.pointSizeF() * 1.4);
    checkFont.setBold(true);
    check->setFont(checkFont);
    QPalette primary = check->palette();
    primary.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
    check->setPalette(primary);
    row->addWidget(check);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    QFont heading = font();
    heading.setWeight(QFont::DemiBold);
    column->addWidget(new EditorText(QString::fromUtf8(kComplete), this, heading));
    auto* name = new ElidedLabel(fileName(), this);
    name->setObjectName(QStringLiteral("_exportReceiptName"));
    column->addWidget(name);
    // The stretch gives the text column all the width left by the two icons, and the file name is
    // cut to that.
    row->addLayout(column, 1);

    auto* folder = new QLabel(this);
    folder->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(20, 20));
    row->addWidget(folder);

    _renderTexts();
}

QString ExportToast::fileName() const {
    return lastPathSegment(_path);
}

void ExportToast::activate() {
    // Keys and clicks that arrive before the notice is deleted find it activated already.
    if (_activated) return;
    _activated = true;
    if (_area) {
        // The members stay readable below, since remove() only schedules the deletion. Removing
        // first also keeps the receipt from sharing the area with a failure message.
        _area->remove(this);
    } else {
        hide();
        deleteLater();
    }
    // The reveal outlives this notice; it reports to the area if that is still there.
    auto running = revealOrComplain(_revealFile, _path, _area);
}

void ExportToast::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // Dragging off the receipt before letting go does not activate it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        activate();
    }
}

void ExportToast::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        activate();
        return;
    }
    QFrame::keyPressEvent(event);
}

void ExportToast::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // Texts are looked up through the widget, so a new parent can mean another language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        _renderTexts();
    }
}

void ExportToast::_renderTexts() {
    setToolTip(EditorStrings::text(this, QString::fromUtf8(kShowInFinder)));
}

ExportToast* showExportToast(QWidget* context, const QString& path, RevealFile revealFile) {
    NoticeArea* area = NoticeArea::of(context);
    if (area == nullptr) return nullptr;
    // A new receipt replaces whatever notices are still up, including an earlier export's receipt
    // or error.
    area->clear();
    auto* toast = new ExportToast(path, std::move(revealFile), area);
    area->show(toast, ExportToast::kDurationMs);
    // The window owns the toast, which is deleted on timeout or activation; a caller that keeps
    // the pointer needs a QPointer.
    return toast;
}

}  // namespace montaro
