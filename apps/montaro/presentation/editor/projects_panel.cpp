// The projects and drafts panel: the project actions card, the drafts card with its grid and
// menu, and the flows behind them (save, open, new project, keeping the current work as a
// draft, draft information, deleting a draft, the settings).

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include <QCoro/QCoroFuture>

#include "presentation/dialogs/draft_dialogs.h"
#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/editor/editor_menus.h"
#include "presentation/editor/projects_panel.h"
#include "presentation/widgets/editor_icons.h"
#include "presentation/widgets/editor_panel.h"
#include "presentation/widgets/editor_strings.h"
#include "presentation/widgets/editor_theme.h"

namespace montaro {

namespace {

// The gap counts both inside the actions list and between the list and what the card holds below
// it, so the two stay alike in the wide layout.
constexpr int kActionGap = 9;
// Both a button's own height and the least height the layout gives any item, so a widget adopted
// from the card lines up with the buttons.
constexpr int kActionHeight = 44;
// Below this card width the compact actions form one scrolling row instead of wrapping.
constexpr int kActionRowBelow = 500;
// Set as the card's margins in build() and added back in _rowFor(), which needs the card's width
// but is given the scroll area's; both must use the same value.
constexpr int kActionsCardMargin = 8;
// The fixed height of the drafts card's content in the compact layout. The grid also works out its
// number of lines from it, before it has a real height.
constexpr int kDraftsCompactHeight = 64;
constexpr int kDraftCellMaxAcross = 250;
constexpr int kDraftCellGap = 10;
// The cell's extent along the scroll direction: its height in the wide layout, while
// kDraftCellCompact is its width in the compact one. The other side follows from the space at
// hand.
constexpr int kDraftCellWide = 68;
constexpr int kDraftCellCompact = 168;

// Takes the colour by value, so the shared colour scheme is left untouched; alpha runs from 0 to
// 1.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

// A button of the project actions card: icon in a tinted box, then the label on one line.
class ProjectActionButton : public QPushButton {
  public:
    ProjectActionButton(const QString& key, EditorIcon icon, QWidget* parent)
        : QPushButton(parent), _icon(icon) {
        setObjectName(key);
        setMinimumHeight(kActionHeight);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    // The sum mirrors paintEvent: 7 to the icon box, 26 for the box, 10 to the label, 7 after it
    // and 4 spare. A label of 100 px asks for 154, and painting then gives it 154 - 50 = 104, so
    // it isn't elided at this width.
    QSize sizeHint() const override {
        const int label = fontMetrics().horizontalAdvance(text());
        return {7 + 26 + 10 + label + 7 + 4, kActionHeight};
    }
    // Just the icon box with its margins, 40 px, so a narrow column may squeeze the label away but
    // not the icon.
    QSize minimumSizeHint() const override { return {7 + 26 + 7, kActionHeight}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        const ColorScheme& scheme = colorScheme(this);
        const bool enabled = isEnabled();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor background = enabled ? scheme.surfaceContainerHigh : scheme.surfaceContainerLow;
        if (enabled && isDown()) background = background.darker(106);
        painter.setBrush(background);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        if (hasFocus()) {
            painter.setPen(QPen(scheme.primary, 1.5));
            painter.setBrush(Qt::NoBrush);
            // Inset by 1 px with a radius one smaller, so the 1.5 px pen stays within the widget
            // and runs parallel to the filled shape's corners.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
            painter.setPen(Qt::NoPen);
        }
        const QRectF box(7, (height() - 26) / 2.0, 26, 26);
        painter.setBrush(withAlpha(scheme.primary, enabled ? 0.12 : 0.04));
        painter.drawRoundedRect(box, 6, 6);
        const QColor iconColor = enabled ? scheme.primary : withAlpha(scheme.onSurface, 0.38);
        // The offset of 5 centres the icon in its box: 5 + 16 + 5 = 26.
        painter.drawPixmap(QPointF(box.x() + 5, box.y() + 5),
                           editorIcon(_icon, iconColor).pixmap(16, 16));
        QColor foreground = scheme.onSurface;
        if (!enabled) foreground = withAlpha(foreground, 0.38);
        painter.setPen(foreground);
        // The label starts 10 px after the box and keeps 7 px free at the right, hence the 17. At
        // the minimum width of 40 the difference is -10, which the clamp turns into an empty
        // label.
        const QRect label(int(box.right()) + 10, 0, std::max(0, width() - int(box.right()) - 17),
                          height());
        painter.drawText(label, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideRight, label.width()));
    }

  private:
    EditorIcon _icon;
};

// One draft of the grid: its name and its save time, as a card.
class DraftCell : public QWidget {
  public:
    // The time comes already formatted, so a cell doesn't follow a change of language;
    // refreshDraftGrid() builds new cells for that.
    DraftCell(const TimelineDraft& draft, QString time, QWidget* parent)
        : QWidget(parent), _name(draft.name), _time(std::move(time)) {
        // The path tells apart two drafts that bear the same name.
        setObjectName(draft.path);
        setAccessibleName(_name);
        setAccessibleDescription(_time);
        setToolTip(plainToolTip(_name));
        // A keyboard stop: the menu key and Shift+F10 open the draft menu.
        setFocusPolicy(Qt::TabFocus);
    }

    // Receives the menu's position in global coordinates. It may be unset, in which case the mouse
    // and key handlers pass their events on to QWidget.
    std::function<void(QPoint)> onSecondaryClick;

  protected:
    void paintEvent(QPaintEvent*) override {
        const ColorScheme& scheme = colorScheme(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(scheme.outlineVariant, 1));
        painter.setBrush(scheme.surfaceContainerHigh);
        // The half-pixel inset puts the centre of the 1 px pen in the middle of a pixel, so the
        // straight edges stay sharp and nothing is cut off at the border.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        if (hasFocus()) {
            painter.setPen(QPen(scheme.primary, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 9, 9);
        }

        QFont title = font();
        title.setPixelSize(15);
        title.setWeight(QFont::Medium);
        QFont small = font();
        small.setPixelSize(12);
        const QFontMetrics titleMetrics(title);
        const QFontMetrics smallMetrics(small);
        // Takes 12 px off each side; a cell narrower than 24 px gets an empty text width instead
        // of a negative one.
        const int inner = std::max(0, width() - 24);
        const int total = titleMetrics.height() + 4 + smallMetrics.height();
        // Centres the two lines as one block, with the 4 px between them counted in. With line
        // heights of 18 and 14 the block is 36, so it starts at 16 in a 68 px cell.
        const int top = (height() - total) / 2;
        painter.setPen(scheme.onSurface);
        painter.setFont(title);
        painter.drawText(QRect(12, top, inner, titleMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         titleMetrics.elidedText(_name, Qt::ElideRight, inner));
        painter.setPen(scheme.onSurfaceVariant);
        painter.setFont(small);
        painter.drawText(QRect(12, top + titleMetrics.height() + 4, inner, smallMetrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         smallMetrics.elidedText(_time, Qt::ElideRight, inner));
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton && onSecondaryClick) {
            // Opens on the press, not the release. The event is accepted so that it doesn't travel
            // on to the parent widgets.
            onSecondaryClick(event->globalPosition().toPoint());
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override {
        // The modifiers must be exactly Shift: Ctrl+Shift+F10, for one, goes on to QWidget.
        const bool menuKey =
            event->key() == Qt::Key_Menu ||
            (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
        if (menuKey && onSecondaryClick) {
            // A key press has no pointer position, so the menu opens at the middle of the cell.
            onSecondaryClick(mapToGlobal(rect().center()));
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }

  private:
    QString _name;
    QString _time;
};

// Wraps a known answer in a task, for callers that must return a task without being coroutines
// themselves, such as the question open() hands to the workflow.
QCoro::Task<bool> answered(bool answer) {
    co_return answer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layouts of the two cards.

namespace {

// The item list both card layouts keep; they differ only in where the items go.
class ItemListLayout : public QLayout {
  public:
    using QLayout::QLayout;

    void addItem(QLayoutItem* item) override { _items.push_back(item); }
    int count() const override { return int(_items.size()); }
    // QLayout walks its items by raising the index until it gets null, so an index out of range
    // must give null and not fail.
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? _items[std::size_t(index)] : nullptr;
    }
    // The caller owns the item it gets. The items behind it move up by one, which is why the
    // clearing loops keep taking index 0 until they get null.
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = _items[std::size_t(index)];
        _items.erase(_items.begin() + index);
        invalidate();
        return item;
    }

  protected:
    // Owned by the layout, but this base deletes nothing: each derived layout empties the list in
    // its own destructor, since takeAt() is virtual and the list must still exist.
    std::vector<QLayoutItem*> _items;
};

}  // namespace

// The project actions: a column in the wide layout; in the compact one a single row (which
// scrolls) or rows that wrap.
class ProjectsPanel::ActionsLayout : public ItemListLayout {
  public:
    enum class Mode { column, row, wrap };

    explicit ActionsLayout(QWidget* parent) : ItemListLayout(parent) {
        setContentsMargins(0, 0, 0, 0);
        // The measuring and placing code below reads kActionGap itself and not spacing(), so a
        // different spacing set here would not move the items.
        setSpacing(kActionGap);
    }
    ~ActionsLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }

    void setMode(Mode mode) {
        // ActionsScroll sets the mode again on every resize; leaving early when it is the same
        // avoids invalidating the layout each time.
        if (_mode == mode) return;
        _mode = mode;
        invalidate();
    }
    Mode mode() const { return _mode; }

    // Asks for no space beyond the hints; the stretch given to the scroll area in build() hands
    // out the free height.
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return _mode == Mode::wrap; }
    // A dry run of the same flow that places the items, so the height told and the rows drawn
    // can't disagree. It doesn't look at the mode, so the scroll area may ask before the layout
    // has switched to wrapping.
    int heightForWidth(int width) const override { return _flow(QRect(0, 0, width, 0), false); }

    // For the wrap mode this is the width of one unbroken row; the height the rows really take
    // comes from heightForWidth().
    QSize sizeHint() const override { return sizeHintFor(_mode); }
    // The size the items want laid out in `mode`.
    QSize sizeHintFor(Mode mode) const {
        int across = 0;
        int along = 0;
        int shown = 0;
        for (QLayoutItem* item : _items) {
            // A hidden widget's item counts as empty: it takes neither room nor a gap, here as in
            // the placing loops.
            if (item->isEmpty()) continue;
            const QSize hint = _hint(item);
            if (mode == Mode::column) {
                across = std::max(across, hint.width());
                along += hint.height();
            } else {
                across += hint.width();
                along = std::max(along, hint.height());
            }
            ++shown;
        }
        // One gap fewer than the items shown, and none for an empty list. Three 44 px buttons in a
        // column take 132 + 18 = 150 px.
        const int gaps = std::max(0, shown - 1) * kActionGap;
        return mode == Mode::column ? QSize(across, along + gaps) : QSize(across + gaps, along);
    }
    // This decides what the scroll area scrolls. A column may become as narrow as the viewport but
    // insists on its height; a row insists on its full width, so a narrow card scrolls it
    // sideways.
    QSize minimumSize() const override {
        const QSize hint = sizeHint();
        switch (_mode) {
            case Mode::column:
                return {0, hint.height()};
            case Mode::row:
                return hint;
            case Mode::wrap:
                break;
        }
        // Wrapped rows can be no narrower than the widest single item's minimum. Their height is
        // left at 0, as it depends on the width and comes from heightForWidth().
        int widest = 0;
        for (QLayoutItem* item : _items) {
            if (!item->isEmpty()) widest = std::max(widest, item->minimumSize().width());
        }
        return {widest, 0};
    }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (_mode == Mode::wrap) {
            _flow(rect, true);
            return;
        }
        int position = _mode == Mode::column ? rect.y() : rect.x();
        for (QLayoutItem* item : _items) {
            if (item->isEmpty()) continue;
            const QSize hint = _hint(item);
            if (_mode == Mode::column) {
                // In a column each item gets the full width and its own height; height left over
                // stays free below the last one.
                item->setGeometry(QRect(rect.x(), position, rect.width(), hint.height()));
                position += hint.height() + kActionGap;
            } else {
                item->setGeometry(QRect(position, rect.y(), hint.width(), hint.height()));
                position += hint.width() + kActionGap;
            }
        }
    }

  private:
    // The hint is raised to the item's minimum and to the common height. Measuring and placing
    // both go through here, so they agree.
    static QSize _hint(QLayoutItem* item) {
        const QSize hint = item->sizeHint().expandedTo(item->minimumSize());
        return {hint.width(), std::max(hint.height(), kActionHeight)};
    }

    // Lays the items out in rows that wrap within `rect`'s width; the height they take.
    int _flow(const QRect& rect, bool apply) const {
        int x = rect.x();
        int y = rect.y();
        int rowHeight = 0;
        for (QLayoutItem* item : _items) {
            if (item->isEmpty()) continue;
            const QSize hint = _hint(item);
            // An item wider than the whole row is cut down to the row's width, as wrapping it
            // would not help.
            const int width = std::min(hint.width(), rect.width());
            // The first item of a row never wraps, which would leave an empty row. QRect::right()
            // is the last pixel inside, hence the + 1: at width 300 an item of 150 puts the next
            // at 159, so 141 still fits and 142 wraps.
            if (x > rect.x() && x + width > rect.right() + 1) {
                x = rect.x();
                y += rowHeight + kActionGap;
                rowHeight = 0;
            }
            if (apply) item->setGeometry(QRect(x, y, width, hint.height()));
            x += width + kActionGap;
            rowHeight = std::max(rowHeight, hint.height());
        }
        // The last row has no gap after it: two rows of 44 px take 44 + 9 + 44 = 97. With nothing
        // shown the result is 0.
        return y + rowHeight - rect.y();
    }

    Mode _mode = Mode::column;
};

// The scroll area of the actions: vertical in the wide layout, horizontal for the compact
// row, none when the compact rows wrap. It tells its height for a width, so the preview area
// can give the compact card the height it needs.
class ProjectsPanel::ActionsScroll : public QScrollArea {
  public:
    ActionsScroll(ActionsLayout* layout, QWidget* body, QWidget* parent)
        : QScrollArea(parent), _layout(layout) {
        setFrameShape(QFrame::NoFrame);
        // Only the buttons it holds take the focus.
        setFocusPolicy(Qt::NoFocus);
        // Lets the body follow the viewport's width, down to the layout's minimum size; below that
        // the area scrolls.
        setWidgetResizable(true);
        setWidget(body);
        viewport()->setAutoFillBackground(false);
        // Must come after setWidget(), which turns the body's background filling on.
        body->setAutoFillBackground(false);
        setCompact(false);
    }

    void setCompact(bool compact) {
        // Set before arranging, as _arrange() picks the mode and the scroll bars by it.
        _compact = compact;
        _arrange(width());
    }

    bool hasHeightForWidth() const override { return _compact; }
    int heightForWidth(int width) const override {
        if (!_compact) return -1;
        // Decided from the width asked about and not from the mode in use, so the answer holds
        // even before the layout has switched to it.
        if (_rowFor(width)) {
            const QSize hint = _layout->sizeHintFor(ActionsLayout::Mode::row);
            const bool overflows = hint.width() > width;
            // A row that doesn't fit gets a scroll bar below it, so the bar's height is added;
            // without it the bar would cover part of the buttons.
            return hint.height() + (overflows ? horizontalScrollBar()->sizeHint().height() : 0);
        }
        return _layout->heightForWidth(width);
    }
    QSize sizeHint() const override {
        if (!_compact) return QScrollArea::sizeHint();
        return {QScrollArea::sizeHint().width(), std::max(0, heightForWidth(width()))};
    }
    // In the compact layout the hint's height is also the minimum, so the card can't be squeezed
    // below its rows. The wide one may shrink to nothing, as it scrolls.
    QSize minimumSizeHint() const override {
        return _compact ? QSize(0, sizeHint().height()) : QSize(0, 0);
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        // The mode is settled for the new width before the base class handles the resize, since
        // crossing the limit changes what has to be laid out.
        _arrange(event->size().width());
        QScrollArea::resizeEvent(event);
    }

  private:
    // The card is the scroll area plus its margins on both sides.
    static bool _rowFor(int width) { return width + 2 * kActionsCardMargin < kActionRowBelow; }

    void _arrange(int width) {
        if (!_compact) {
            _layout->setMode(ActionsLayout::Mode::column);
            setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        } else if (_rowFor(width)) {
            _layout->setMode(ActionsLayout::Mode::row);
            setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        } else {
            // No bars are needed here, as heightForWidth() reports the full height of the wrapped
            // rows.
            _layout->setMode(ActionsLayout::Mode::wrap);
            setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        // Always announced, because the height for a width can change with the mode or with the
        // room for a scroll bar.
        updateGeometry();
    }

    ActionsLayout* _layout;
    bool _compact = false;
};

// The drafts grid: cells at most 250 px across, 10 px apart; 68 px tall rows that scroll
// vertically in the wide layout, 168 px wide columns that scroll horizontally in the compact
// one.
class ProjectsPanel::DraftGridLayout : public ItemListLayout {
  public:
    explicit DraftGridLayout(QWidget* parent) : ItemListLayout(parent) {
        setContentsMargins(0, 0, 0, 0);
    }
    ~DraftGridLayout() override { clear(); }

    // Removes the cells along with their items, unlike the actions layout, which deletes its items
    // and leaves the buttons to their parent.
    void clear() {
        while (QLayoutItem* item = takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // A cell may be the one whose click is being handled: it goes once that is done.
                widget->hide();
                // Detaches the cell at once, so that one still waiting for its deletion is no
                // longer a child of the grid when the new cells are added.
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            // Deleting a widget's layout item doesn't delete the widget, so this doesn't clash
            // with the deletion queued above.
            delete item;
        }
    }
    void setCompact(bool compact) {
        _compact = compact;
        invalidate();
    }

    Qt::Orientations expandingDirections() const override { return {}; }
    // In the wide layout the scroll area gets the height of the content this way, which is why
    // minimumSize() can be empty there.
    bool hasHeightForWidth() const override { return !_compact; }
    int heightForWidth(int width) const override { return _along(width); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override {
        if (!_compact) return {0, 0};
        // Uses the fixed compact height, as the minimum is asked for before the grid has its
        // geometry. At 64 px that is one line, so five drafts need 5 * 168 + 4 * 10 = 880 px.
        const int lines = _lines(kDraftsCompactHeight);
        const int columns = (count() + lines - 1) / lines;
        return {columns * kDraftCellCompact + std::max(0, columns - 1) * kDraftCellGap, 0};
    }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        // One calculation serves both directions: `cross` is the side the cells share out, and the
        // grid scrolls along the other.
        const int cross = _compact ? rect.height() : rect.width();
        const int lines = _lines(cross);
        // Shares out what the gaps leave. A width of 400 takes two cells: (400 - 10) / 2 = 195
        // each, the second starting at 205.
        const double size = (cross - kDraftCellGap * (lines - 1)) / double(lines);
        const int extent = _compact ? kDraftCellCompact : kDraftCellWide;
        for (int i = 0; i < count(); ++i) {
            // Cells fill one line across before the next begins. With two across in the wide
            // layout, the cell with index 5 goes to the third row, 2 * 78 = 156 px down, on the
            // right.
            const int along = (i / lines) * (extent + kDraftCellGap);
            // Rounded from the exact position each time, so errors don't add up. At 700 px three
            // cells are 226.67 wide: they start at 0, 237 and 473 with width 227, and the last
            // ends at 700.
            const int across = int(std::lround((i % lines) * (size + kDraftCellGap)));
            const int width = int(std::lround(size));
            _items[std::size_t(i)]->setGeometry(
                _compact ? QRect(rect.x() + along, rect.y() + across, extent, width)
                         : QRect(rect.x() + across, rect.y() + along, width, extent));
        }
    }

  private:
    // How many cells sit side by side across `cross` pixels.
    static int _lines(int cross) {
        // The number of cells is rounded up, so cells shrink to fit one more instead of growing:
        // 400 px gives 400 / 260 = 1.54, so two. At least one, which keeps the divisions by it
        // valid for an empty size.
        return std::max(1, int(std::ceil(cross / double(kDraftCellMaxAcross + kDraftCellGap))));
    }
    int _along(int cross) const {
        const int lines = _lines(cross);
        // Rounds up, so a row that is partly filled counts in full: five cells, two across, make
        // three rows of 3 * 68 + 2 * 10 = 224 px.
        const int rows = (count() + lines - 1) / lines;
        return rows * kDraftCellWide + std::max(0, rows - 1) * kDraftCellGap;
    }

    bool _compact = false;
};

// ---------------------------------------------------------------------------------------------
// Building and refreshing the cards.

ProjectsPanel::ProjectsPanel(EditorHost& host, Hooks hooks)
    : _host(host), _hooks(std::move(hooks)) {}

ProjectsPanel::~ProjectsPanel() = default;

// To be called before the other methods that touch the cards, as it creates the widgets they use.
// The actions card must come with a QVBoxLayout, since the list is inserted by index and with a
// stretch.
void ProjectsPanel::build(SidebarCard* draftsCard, QLabel* draftsText, SidebarCard* actionsCard,
                          PreviewArea* previewArea) {
    _draftsCard = draftsCard;
    _draftsText = draftsText;
    _actionsCard = actionsCard;
    _previewArea = previewArea;
    // The project actions card: the buttons in a list, anything added after them below.
    auto* card = qobject_cast<QVBoxLayout*>(_actionsCard->layout());
    card->setContentsMargins(kActionsCardMargin, kActionsCardMargin, kActionsCardMargin,
                             kActionsCardMargin);
    card->setSpacing(kActionGap);
    // The placeholder stretch gives way to the list, which takes the free height.
    for (int i = card->count() - 1; i >= 0; --i) {
        // Runs from the end because takeAt() moves the later items up; going forwards would skip
        // the item after each one removed.
        if (card->itemAt(i)->spacerItem() != nullptr) delete card->takeAt(i);
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("sidebar-actions"));
    _actionsList = new ActionsLayout(list);
    _newProjectButton =
        new ProjectActionButton(QStringLiteral("project-new"), EditorIcon::plus, list);
    _openProjectButton =
        new ProjectActionButton(QStringLiteral("project-open"), EditorIcon::openProject, list);
    _saveProjectButton =
        new ProjectActionButton(QStringLiteral("project-save"), EditorIcon::saveProject, list);
    _settingsButton =
        new ProjectActionButton(QStringLiteral("project-settings"), EditorIcon::settings, list);
    // The order here is the order on screen, in the column as in the compact rows.
    for (QPushButton* button :
         {_newProjectButton, _openProjectButton, _saveProjectButton, _settingsButton}) {
        _actionsList->addWidget(button);
    }
    // The panel is the connection's context, so a click no longer reaches the lambda once the
    // panel is gone. The slot returns at once and the flow runs on as a task.
    connect(_newProjectButton, &QPushButton::clicked, this, [this] { launchTask(newProject()); });
    connect(_openProjectButton, &QPushButton::clicked, this, [this] { launchTask(open()); });
    connect(_saveProjectButton, &QPushButton::clicked, this, [this] { launchTask(save()); });
    connect(_settingsButton, &QPushButton::clicked, this, [this] { launchTask(openSettings()); });
    _actionsScroll = new ActionsScroll(_actionsList, list, _actionsCard);
    // Placed at index 0, so widgets already in the card come after it; the stretch of 1 gives it
    // the free height.
    card->insertWidget(0, _actionsScroll, 1);
    attachTutorialTarget(TutorialTarget::project, _saveProjectButton);
    attachTutorialTarget(TutorialTarget::settings, _settingsButton);

    // The drafts card: the empty text or the grid.
    _draftGrid = new QScrollArea(_draftsCard);
    _draftGrid->setObjectName(QStringLiteral("drafts-grid"));
    _draftGrid->setFrameShape(QFrame::NoFrame);
    // Each cell takes the focus, never the grid.
    _draftGrid->setFocusPolicy(Qt::NoFocus);
    _draftGrid->setWidgetResizable(true);
    _draftGrid->viewport()->setAutoFillBackground(false);
    auto* cells = new QWidget;
    _draftGridLayout = new DraftGridLayout(cells);
    _draftGrid->setWidget(cells);
    // The card's own colour shows between the cells.
    cells->setAutoFillBackground(false);
    // Stays hidden until refreshDraftGrid() finds drafts to show.
    _draftGrid->hide();
    _draftsCard->layout()->addWidget(_draftGrid);

    connect(_previewArea, &PreviewArea::compactChanged, this,
            [this](bool compact) { setCompact(compact); });
}

// Widgets added to the actions card after the list (the export button) belong below it in
// the wide layout and at the end of the list in the compact one.
void ProjectsPanel::adoptActionExtras() {
    QLayout* card = _actionsCard->layout();
    for (int i = 0; i < card->count(); ++i) {
        QWidget* widget = card->itemAt(i)->widget();
        if (widget == nullptr || widget == _actionsScroll) continue;
        // Remembered once each. In the compact layout an extra leaves the card's own layout, so
        // this list is the way to find it again for the move back.
        if (std::find(_actionExtras.begin(), _actionExtras.end(), widget) == _actionExtras.end()) {
            _actionExtras.emplace_back(widget);
        }
    }
    for (const QPointer<QWidget>& extra : _actionExtras) {
        // The list holds guarded pointers; an extra destroyed in the meantime reads as null.
        if (!extra) continue;
        // Where the widget is now decides whether it moves, so calling this again with the same
        // layout changes nothing.
        const bool inList = _actionsList->indexOf(extra) >= 0;
        if (_projectCompact && !inList) {
            card->removeWidget(extra);
            extra->setParent(_actionsList->parentWidget());
            _actionsList->addWidget(extra);
            // Changing a widget's parent hides it, so it has to be shown again after each move.
            extra->show();
        } else if (!_projectCompact && inList) {
            _actionsList->removeWidget(extra);
            extra->setParent(_actionsCard);
            card->addWidget(extra);
            extra->show();
        }
    }
}

void ProjectsPanel::setCompact(bool compact) {
    // Goes first, as adoptActionExtras() and refreshDraftGrid() read it. The extras move before
    // the scroll area is arranged, so its height already counts them.
    _projectCompact = compact;
    adoptActionExtras();
    _actionsScroll->setCompact(compact);
    _actionsCard->layout()->invalidate();
    for (QWidget* content :
         {static_cast<QWidget*>(_draftsText), static_cast<QWidget*>(_draftGrid)}) {
        if (compact) {
            content->setFixedHeight(kDraftsCompactHeight);
        } else {
            // A fixed height sets both the minimum and the maximum, so both have to be undone.
            content->setMinimumHeight(0);
            content->setMaximumHeight(QWIDGETSIZE_MAX);
        }
    }
    _draftGrid->setHorizontalScrollBarPolicy(compact ? Qt::ScrollBarAsNeeded
                                                     : Qt::ScrollBarAlwaysOff);
    _draftGrid->setVerticalScrollBarPolicy(compact ? Qt::ScrollBarAlwaysOff
                                                   : Qt::ScrollBarAsNeeded);
    _draftGridLayout->setCompact(compact);
    refreshDraftGrid();
}

void ProjectsPanel::refresh() {
    if (_draftGridLayout == nullptr) return;  // still being built
    const bool hasContent = _host.snapshot() && _host.snapshot()->hasContent();
    // A new project and a save need something on the timeline, while opening and the settings only
    // need the host to be idle. save() checks the same again when it runs.
    _newProjectButton->setEnabled(hasContent && !_host.busy());
    _openProjectButton->setEnabled(!_host.busy());
    _saveProjectButton->setEnabled(hasContent && !_host.busy());
    _settingsButton->setEnabled(!_host.busy());
    // The Vietnamese texts serve as the keys that EditorStrings looks up for the language of the
    // screen.
    const std::pair<QPushButton*, const char*> labels[] = {
        {_newProjectButton, "Tạo dự án mới"},
        {_openProjectButton, "Mở dự án"},
        {_saveProjectButton, "Lưu dự án"},
        {_settingsButton, "Cài đặt"},
    };
    bool relabelled = false;
    for (const auto& [button, key] : labels) {
        const QString text = EditorStrings::text(_host.screen(), QString::fromUtf8(key));
        // A refresh that changes no label stays cheap and causes no new layout.
        if (button->text() == text) continue;
        button->setText(text);
        button->setAccessibleName(text);
        button->updateGeometry();
        relabelled = true;
    }
    // More than one item means that the card holds something besides the scroll area, such as a
    // button added since the last refresh. In the compact layout the adopted extras no longer
    // count here.
    if (_actionsCard->layout()->count() > 1) adoptActionExtras();
    if (relabelled) {
        _actionsList->invalidate();
        _actionsScroll->updateGeometry();
        // Longer labels may wrap the compact list into more rows.
        if (_projectCompact) _previewArea->refit();
    }
    refreshDraftGrid();
}

void ProjectsPanel::refreshDraftGrid() {
    const auto strings = EditorStrings::of(_host.screen());
    const QString language = strings ? strings->languageCode() : QString();
    // Compares the draft's identity and what its cell shows. A draft saved again under the same
    // name still differs by its time, so its cell is renewed.
    const auto same = [](const TimelineDraft& a, const TimelineDraft& b) {
        return a.path == b.path && a.name == b.name && a.modified == b.modified;
    };
    // The language counts too, since the save times are written in its format. The lists are
    // compared with both ends given, so a different length is a difference as well.
    const bool unchanged =
        _gridCompact == _projectCompact && _gridLanguage == language &&
        std::equal(_drafts.begin(), _drafts.end(), _gridDrafts.begin(), _gridDrafts.end(), same);
    _draftGrid->setVisible(!_drafts.empty());
    // Without a rebuild the cells stay the same widgets, so the one with the keyboard focus keeps
    // it.
    if (unchanged) return;
    _gridDrafts = _drafts;
    _gridLanguage = language;
    _gridCompact = _projectCompact;
    _draftGridLayout->clear();
    QWidget* cells = _draftGrid->widget();
    for (const TimelineDraft& draft : _drafts) {
        auto* cell = new DraftCell(draft, draftSaveTime(draft.modified), cells);
        // The cell keeps its own copy of the draft, because `_drafts` can be replaced by
        // loadDrafts() while a menu is open.
        cell->onSecondaryClick = [this, draft](QPoint position) {
            if (_host.busy()) return;
            launchTask(draftMenu(draft, position));
        };
        _draftGridLayout->addWidget(cell);
        cell->show();
    }
}

QString ProjectsPanel::draftSaveTime(const QDateTime& time, bool seconds) const {
    const auto strings = EditorStrings::of(_host.screen());
    // English formats stand in when the screen has no strings.
    const QLocale locale(strings ? strings->languageCode() : QStringLiteral("en"));
    const QDateTime local = time.toLocalTime();
    // The locale's short date with the whole year.
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // The check comes first because replacing "yy" inside "yyyy" would double it: "dd/MM/yy"
    // becomes "dd/MM/yyyy", and a format that has the whole year stays as it is.
    if (!format.contains(QStringLiteral("yyyy"))) {
        format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    }
    // Pads with the locale's own zero, so the digits stay in one script: 7 becomes 07, and five
    // past nine reads 09:05.
    const auto twoDigits = [&locale](int value) {
        return locale.toString(value).rightJustified(2, locale.zeroDigit().at(0));
    };
    QString text = locale.toString(local.date(), format) + QStringLiteral(" · ") +
                   twoDigits(local.time().hour()) + QLatin1Char(':') +
                   twoDigits(local.time().minute());
    if (seconds) text += QLatin1Char(':') + twoDigits(local.time().second());
    return text;
}

// ---------------------------------------------------------------------------------------------
// The flows.

QCoro::Task<> ProjectsPanel::loadDrafts() {
    // The panel can be destroyed while a task waits. The guarded pointer then turns null, and the
    // code after the wait must check it before it touches a member; the other flows do the same.
    QPointer<ProjectsPanel> self(this);
    auto listing = _host.workflow().engine().repository->listTimelineDrafts();
    std::vector<TimelineDraft> drafts = co_await std::move(listing);
    if (!self) co_return;
    // Replaces the list but not the cells; they follow when refreshDraftGrid() compares it with
    // the drafts it last drew.
    _drafts = std::move(drafts);
    _host.refresh();
}

QCoro::Task<> ProjectsPanel::save() {
    if (!_host.snapshot() || !_host.snapshot()->hasContent() || _host.busy()) co_return;
    QPointer<ProjectsPanel> self(this);
    // A project that belongs to a draft is saved over it without a question. Any other asks for a
    // name first, before the work is handed to the host, and dismissing that question ends the
    // save.
    if (_currentDraft) {
        auto work = [this]() -> QCoro::Task<> {
            // Checked again because the work runs under the host's control, by which time the
            // draft may have been forgotten or the snapshot gone.
            if (!_currentDraft || !_host.snapshot()) co_return;
            auto replacing = _host.workflow().engine().repository->replaceTimelineDraft(
                _host.snapshot(), *_currentDraft);
            co_await std::move(replacing);
            // The draft's save time has changed, so the list is read again.
            auto loading = loadDrafts();
            co_await std::move(loading);
        };
        auto running = _host.run(QStringLiteral("Saving project…"), std::move(work));
        co_await std::move(running);
        co_return;
    }
    auto asking = askProjectName(_host.screen());
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || !answer) co_return;
    // The name is copied into the closure, so the work doesn't depend on the local answer.
    auto work = [this, name = *answer]() -> QCoro::Task<> {
        QPointer<ProjectsPanel> self(this);
        auto saving = _host.workflow().save(_host.snapshot(), name);
        const std::optional<QString> path = co_await std::move(saving);
        // No path means there is nothing to announce, so the notice is skipped.
        if (!path || !self) co_return;
        _host.showNotice((EditorStrings::isVietnamese(_host.screen()) ? QString::fromUtf8("Đã lưu")
                                                                      : QStringLiteral("Saved")) +
                         QLatin1Char(' ') + *path);
    };
    auto running = _host.run(QStringLiteral("Saving project…"), std::move(work));
    co_await std::move(running);
}

QCoro::Task<> ProjectsPanel::open(std::optional<TimelineDraft> draft) {
    // The draft on screen is open already.
    if (draft && _currentDraft && draft->path == _currentDraft->path) co_return;
    auto work = [this, draft]() -> QCoro::Task<> {
        QPointer<ProjectsPanel> self(this);
        // The question the workflow gets to ask. It guards the panel itself, as it may be called
        // later; once the panel is gone the answer is no, so nothing on screen is replaced.
        auto confirm = [self]() -> QCoro::Task<bool> {
            return self ? self->confirmDraftSwitch() : answered(false);
        };
        auto opening = _host.workflow().open(confirm, draft);
        TimelineSnapshotPtr snapshot = co_await std::move(opening);
        // Without a snapshot the project on screen and its draft stay as they were.
        if (!snapshot || !self) co_return;
        auto switching = switchProject(snapshot, draft);
        co_await std::move(switching);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

QCoro::Task<> ProjectsPanel::newProject() {
    auto work = [this]() -> QCoro::Task<> {
        QPointer<ProjectsPanel> self(this);
        auto confirming = confirmDraftSwitch();
        // The answer is also false when the panel went away during the question, so the members
        // used next still exist.
        if (!co_await std::move(confirming)) co_return;
        auto making = _host.workflow().newProject();
        TimelineSnapshotPtr snapshot = co_await std::move(making);
        if (!self) co_return;
        // This hook is optional, and runs before the new project is shown.
        if (_hooks.forgetProxies) _hooks.forgetProxies();
        // A new project belongs to no draft, so its first save asks for a name and doesn't
        // overwrite the previous draft.
        auto switching = switchProject(snapshot, std::nullopt);
        co_await std::move(switching);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

QCoro::Task<> ProjectsPanel::switchProject(TimelineSnapshotPtr snapshot,
                                           std::optional<TimelineDraft> draft) {
    // Set before the project is replaced, so whatever reads the current draft during the switch
    // sees the one that goes with the new project. The replaceProject hook must be set; it is
    // called without a check.
    _currentDraft = std::move(draft);
    auto showing = _hooks.replaceProject(std::move(snapshot));
    co_await std::move(showing);
}

// True means that the project on screen may be replaced. With nothing on the timeline there is
// nothing to keep, and no question is asked.
QCoro::Task<bool> ProjectsPanel::confirmDraftSwitch() {
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    if (!snapshot || !snapshot->hasContent()) co_return true;
    QPointer<ProjectsPanel> self(this);
    // Copied before the question, like the snapshot, so that what gets saved is what the user was
    // asked about, even if the panel's state changes while the dialog is open.
    const std::optional<TimelineDraft> current = _currentDraft;
    auto asking = askDraftSwitch(current ? std::optional<QString>(current->name) : std::nullopt,
                                 TimelineWorkflow::draftName(*snapshot), _host.screen());
    const DraftSwitchAnswer answer = co_await std::move(asking);
    if (!self || answer.choice == DraftSwitchChoice::stay) co_return false;
    // Any choice other than staying or saving falls through to the end: the switch goes on and the
    // current work is not kept.
    if (answer.choice == DraftSwitchChoice::save) {
        const auto& repository = _host.workflow().engine().repository;
        // Work that came from a draft replaces that draft; other work becomes a new one under the
        // name given in the dialog.
        if (current) {
            auto replacing = repository->replaceTimelineDraft(snapshot, *current);
            co_await std::move(replacing);
        } else {
            auto saving = repository->saveTimelineDraft(snapshot, answer.name);
            co_await std::move(saving);
        }
        if (!self) co_return false;
        auto loading = loadDrafts();
        co_await std::move(loading);
    }
    // Reading the list is one more wait, so the panel is checked once more before the caller is
    // told to go on.
    co_return self != nullptr;
}

QCoro::Task<> ProjectsPanel::showDraftInfo(TimelineDraft draft) {
    QPointer<ProjectsPanel> self(this);
    // The history is read while the dialog opens.
    const auto readHistory = [self, repository = _host.workflow().engine().repository,
                              draft](QPointer<DraftInfoDialog> dialog) {
        // Everything is passed as a parameter and nothing is captured: parameters are kept in the
        // coroutine's frame, while the captures of this temporary lambda would be gone once the
        // task first waits.
        launchTask([](QPointer<ProjectsPanel> panel, QPointer<DraftInfoDialog> dialog,
                      std::shared_ptr<TimelineRepository> repository,
                      TimelineDraft draft) -> QCoro::Task<> {
            // Empty means that reading failed, which is not the same as a history without entries;
            // the latter is shown as an empty list.
            std::optional<std::vector<QDateTime>> history;
            try {
                auto reading = repository->timelineDraftHistory(draft);
                history = co_await std::move(reading);
            } catch (...) {
                // Whatever went wrong, the dialog says it could not read the history.
            }
            // The dialog may have been closed before the history arrived, and formatting the times
            // needs the panel.
            if (!dialog || !panel) co_return;
            if (!history) {
                dialog->showFailure();
                co_return;
            }
            QStringList entries;
            for (const QDateTime& time : *history) {
                QString entry = panel->draftSaveTime(time, true);
                // The first time read is labelled as the last edit, so this relies on the
                // repository listing the newest first.
                if (entries.isEmpty()) {
                    entry = EditorStrings::text(panel->_host.screen(),
                                                QString::fromUtf8("Sửa lần cuối")) +
                            QLatin1Char(' ') + entry;
                }
                entries << entry;
            }
            dialog->showHistory(entries);
        }(self, dialog, repository, draft));
    };
    auto showing = openDraftInfo(draft.name, _host.screen(), readHistory);
    co_await std::move(showing);
}

QCoro::Task<> ProjectsPanel::deleteDraft(TimelineDraft draft) {
    QPointer<ProjectsPanel> self(this);
    auto asking = confirmDeleteDraft(draft.name, _host.screen());
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed) co_return;
    auto work = [this, draft]() -> QCoro::Task<> {
        QPointer<ProjectsPanel> self(this);
        auto deleting = _host.workflow().engine().repository->deleteTimelineDraft(draft);
        co_await std::move(deleting);
        if (!self) co_return;
        // Deleting the draft leaves its project on screen. Forgetting the link makes the next save
        // ask for a name instead of replacing a draft that no longer exists.
        if (_currentDraft && _currentDraft->path == draft.path) _currentDraft.reset();
        auto loading = loadDrafts();
        co_await std::move(loading);
    };
    auto running = _host.run(std::nullopt, std::move(work));
    co_await std::move(running);
}

QCoro::Task<> ProjectsPanel::openSettings() {
    // Does nothing until an opener has been set.
    if (!_settingsOpener) co_return;
    auto opening = _settingsOpener();
    co_await std::move(opening);
}

QCoro::Task<> ProjectsPanel::draftMenu(TimelineDraft draft, QPoint globalPosition) {
    QPointer<ProjectsPanel> self(this);
    // Taken before the menu opens, to be compared with the host's snapshot once it closes.
    const TimelineSnapshotPtr snapshot = _host.snapshot();
    // The editor's context-menu look; the items are told apart by their place.
    enum { info, edit, divider, remove };
    // Four places for three commands: the one at `divider` is left as constructed and separates
    // the deletion from the others.
    std::vector<EditorMenus::MenuItem> items(4);
    items[info] = {EditorIcon::draftInfo, QStringLiteral("Xem thông tin"), {}};
    items[edit] = {EditorIcon::continueEditing, QStringLiteral("Tiếp tục chỉnh sửa"), {}};
    items[remove] = {EditorIcon::remove, QStringLiteral("Xoá bản nháp"), {}, true};
    auto choosing = showContextMenu(_host.screen(), globalPosition, std::move(items));
    const std::optional<int> chosen = co_await std::move(choosing);
    // A menu that closes after the project on screen changed does nothing.
    if (!chosen || !self || _host.snapshot() != snapshot) co_return;
    switch (*chosen) {
        case info: {
            // The flows do their own checks and questions: open() returns at once for the draft
            // already on screen, and deleteDraft() asks before it removes anything.
            auto showing = showDraftInfo(draft);
            co_await std::move(showing);
            break;
        }
        case edit: {
            auto opening = open(draft);
            co_await std::move(opening);
            break;
        }
        case remove: {
            auto deleting = deleteDraft(draft);
            co_await std::move(deleting);
            break;
        }
        // An index that is no command, such as the divider's, does nothing.
        default:
            break;
    }
}

}  // namespace montaro
