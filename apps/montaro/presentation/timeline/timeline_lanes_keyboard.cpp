// The timeline lanes from the keyboard: one focus stop whose arrow keys move among the painted
// elements, the keys that tap them or open their menu, the focus mark and what assistive tools
// hear when the focus moves.
#include <QAccessible>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "presentation/timeline/timeline_lanes.h"
#include "presentation/timeline/timeline_lanes_metrics.h"

namespace montaro {

namespace {

// The mark lies this far outside the element, this wide.
constexpr double kFocusGap = 1.5;
constexpr double kFocusWidth = 2;

bool isMenuKey(const QKeyEvent& event) {
    return event.key() == Qt::Key_Menu ||
           (event.key() == Qt::Key_F10 && event.modifiers() == Qt::ShiftModifier);
}

bool isActivationKey(const QKeyEvent& event) {
    return event.key() == Qt::Key_Space || event.key() == Qt::Key_Return ||
           event.key() == Qt::Key_Enter;
}

}  // namespace

QString TimelineLanes::focusedElement() const {
    const std::vector<Element> elements = _elements();
    const auto focused = _focusedIndex(elements);
    return focused ? elements[*focused].key : QString();
}

std::optional<std::size_t> TimelineLanes::_focusedIndex(
    const std::vector<Element>& elements) const {
    if (elements.empty()) return std::nullopt;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].key == _focusKey) return i;
    }
    // Nothing chosen yet: the selected clip, else the first element.
    if (_focusKey.isEmpty()) {
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].hit.target == Target::clip && elements[i].selected) return i;
        }
        return 0;
    }
    // The element went away (a clip removed, a track deleted): the one now in its place.
    return std::min(_focusPosition, elements.size() - 1);
}

void TimelineLanes::_moveFocus(const std::vector<Element>& elements, std::size_t position) {
    if (position >= elements.size()) return;
    const bool changed = elements[position].key != _focusKey || position != _focusPosition;
    _focusKey = elements[position].key;
    _focusPosition = position;
    update();
    _scrollToFocus();
    if (changed) _announceFocus();
}

void TimelineLanes::_keepFocusAfterLayout() {
    if (_focusKey.isEmpty()) return;
    const std::vector<Element> elements = _elements();
    const auto focused = _focusedIndex(elements);
    if (!focused) {
        _focusKey.clear();
        _focusPosition = 0;
        return;
    }
    if (elements[*focused].key == _focusKey) {
        _focusPosition = *focused;
        return;
    }
    _focusKey = elements[*focused].key;
    _focusPosition = *focused;
    if (hasFocus()) _announceFocus();
}

void TimelineLanes::_scrollToFocus() {
    const QRect rect = elementRect(_focusKey);
    if (rect.isNull()) return;
    // The lanes are the contents of a scroll area: its viewport is their parent.
    QWidget* viewport = parentWidget();
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    if (area == nullptr || area->widget() != this) return;
    const int margin = static_cast<int>(std::ceil(kFocusGap + kFocusWidth)) + 2;
    area->ensureVisible(rect.center().x(), rect.center().y(), rect.width() / 2 + margin,
                        rect.height() / 2 + margin);
}

void TimelineLanes::_announceFocus() {
    if (!hasFocus() || !QAccessible::isActive()) return;
    QAccessibleInterface* lanes = QAccessible::queryAccessibleInterface(this);
    if (lanes == nullptr) return;
    const std::vector<Element> elements = _elements();
    const auto focused = _focusedIndex(elements);
    if (!focused) return;
    if (QAccessibleInterface* element = lanes->child(static_cast<int>(*focused))) {
        QAccessibleEvent event(element, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

QStringList TimelineLanes::_selectedElements() const {
    QStringList keys;
    for (const Element& element : _elements()) {
        if (element.selected) keys << element.key;
    }
    return keys;
}

void TimelineLanes::_announceSelection(const QStringList& before) {
    QAccessibleInterface* lanes = QAccessible::queryAccessibleInterface(this);
    if (lanes == nullptr) return;
    const std::vector<Element> elements = _elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        if (!element.selectable || element.selected == before.contains(element.key)) continue;
        if (QAccessibleInterface* child = lanes->child(static_cast<int>(i))) {
            QAccessible::State changed;
            changed.selected = true;
            QAccessibleStateChangeEvent event(child, changed);
            QAccessible::updateAccessibility(&event);
        }
    }
}

bool TimelineLanes::_showsFocusMark() const {
    return hasFocus() && _keyboardFocus;
}

// Left and Right walk the whole order; Up and Down go to the nearest element of the row above
// or below; Home and End go to the ends.
bool TimelineLanes::_navigate(int key) {
    const std::vector<Element> elements = _elements();
    const auto focused = _focusedIndex(elements);
    if (!focused) return false;
    const std::size_t here = *focused;
    std::size_t target = here;
    switch (key) {
        case Qt::Key_Left:
            if (here > 0) target = here - 1;
            break;
        case Qt::Key_Right:
            if (here + 1 < elements.size()) target = here + 1;
            break;
        case Qt::Key_Home:
            target = 0;
            break;
        case Qt::Key_End:
            target = elements.size() - 1;
            break;
        case Qt::Key_Up:
        case Qt::Key_Down: {
            const bool up = key == Qt::Key_Up;
            const int row = elements[here].row;
            // The nearest row in that direction that holds an element.
            std::optional<int> next;
            for (const Element& element : elements) {
                const bool beyond = up ? element.row < row : element.row > row;
                if (beyond && (!next || (up ? element.row > *next : element.row < *next))) {
                    next = element.row;
                }
            }
            if (!next) break;
            const double x = elements[here].rect.center().x();
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].row != *next) continue;
                const double distance = std::abs(elements[i].rect.center().x() - x);
                if (distance < best) {
                    best = distance;
                    target = i;
                }
            }
            break;
        }
        default:
            return false;
    }
    _moveFocus(elements, target);
    return true;
}

void TimelineLanes::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            if (event->modifiers() & ~Qt::KeypadModifier) break;
            _keyboardFocus = true;
            _navigate(event->key());
            // Also at the ends: the arrows must not scroll the surrounding area instead.
            event->accept();
            return;
        case Qt::Key_Escape:
            // Ends a drag held by the pointer, as if it had never started; nothing else.
            if (_cancelGestures()) {
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    if (isActivationKey(*event) || isMenuKey(*event)) {
        _keyboardFocus = true;
        update();
        const std::vector<Element> elements = _elements();
        const auto focused = _focusedIndex(elements);
        if (focused && !event->isAutoRepeat()) {
            _focusKey = elements[*focused].key;
            _focusPosition = *focused;
            _activate(_focusKey, isMenuKey(*event));
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TimelineLanes::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key arrives as a key press as well, which opens the element's menu; taking the
    // keyboard's own event here keeps one key from opening two menus.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}

void TimelineLanes::focusInEvent(QFocusEvent* event) {
    switch (event->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            _keyboardFocus = true;
            break;
        case Qt::MouseFocusReason:
            _keyboardFocus = false;
            break;
        default:
            break;
    }
    const std::vector<Element> elements = _elements();
    if (const auto focused = _focusedIndex(elements)) {
        _focusKey = elements[*focused].key;
        _focusPosition = *focused;
        // A click names the element it lands on once it has chosen it.
        if (event->reason() != Qt::MouseFocusReason) _announceFocus();
        // After the scroll area has made the lanes themselves visible.
        QTimer::singleShot(0, this, [this] {
            if (hasFocus()) _scrollToFocus();
        });
    }
    update();
    QWidget::focusInEvent(event);
}

void TimelineLanes::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

void TimelineLanes::_paintFocus(QPainter& painter, const PaintContext& context) const {
    if (!_showsFocusMark()) return;
    for (const Element& element : _elements()) {
        if (element.key != _focusKey) continue;
        const QRectF shown = QRectF(elementRect(element.key));
        if (shown.isEmpty()) return;
        const double out = kFocusGap + kFocusWidth / 2;
        // Kept inside the lanes, where an element touches their edge.
        const QRectF bounds = QRectF(rect()).adjusted(kFocusWidth / 2, kFocusWidth / 2,
                                                      -kFocusWidth / 2, -kFocusWidth / 2);
        const QRectF ring = shown.adjusted(-out, -out, out, out).intersected(bounds);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // The text colour stands out from the lanes' background in both themes.
        painter.setPen(QPen(context.colours.onSurface, kFocusWidth));
        painter.setBrush(Qt::NoBrush);
        if (element.round) {
            painter.drawEllipse(ring);
        } else {
            const double radius = lanes::kClipRadius + out;
            painter.drawRoundedRect(ring, radius, radius);
        }
        painter.restore();
        return;
    }
}

}  // namespace montaro
