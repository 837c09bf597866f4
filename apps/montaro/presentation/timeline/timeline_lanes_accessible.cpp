// Accessibility of the painted lane elements: the lanes widget reports one child per element
// that acts like a control, with its name, selection and press/menu actions.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QWindow>
#include <algorithm>

#include "presentation/preview/transition_example.h"
#include "presentation/timeline/timeline_lanes.h"
#include "presentation/widgets/editor_strings.h"

namespace montaro {

// Stands for one painted element, which has no QObject of its own. It keeps only a guarded pointer
// to the lanes and the element's key, and looks the element up again for each answer, so name,
// role and state follow the current layout. Once the key leaves the list the object stays usable
// but reports itself invalid, with an empty name and no role. Both actions go through
// TimelineLanes::_activate, the path the keyboard takes too.
class LaneElementAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    LaneElementAccessible(TimelineLanes* lanes, QString key)
        : _lanes(lanes), _key(std::move(key)) {}

    bool isValid() const override { return _element().has_value(); }
    QObject* object() const override { return nullptr; }
    // The handle belongs to the top-level widget and is null until that widget has a native
    // window.
    QWindow* window() const override { return _lanes ? _lanes->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return _lanes ? QAccessible::queryAccessibleInterface(_lanes.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // Kinds other than Name, such as Description or Value, come back empty.
    QString text(QAccessible::Text kind) const override {
        const auto element = _element();
        if (!element || kind != QAccessible::Name) return {};
        return element->name;
    }
    void setText(QAccessible::Text, const QString&) override {}

    // Screen coordinates are expected here. Only the corner is mapped and the size is kept: an 80
    // by 30 element at (10, 20) in lanes whose origin is at (100, 200) on screen gives (110, 220),
    // 80 by 30.
    QRect rect() const override {
        if (!_lanes) return {};
        const QRect local = _lanes->elementRect(_key);
        return QRect(_lanes->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::Role role() const override {
        const auto element = _element();
        return element ? static_cast<QAccessible::Role>(element->role) : QAccessible::NoRole;
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        const auto element = _element();
        // Returning here also guards the uses of _lanes below, since _element() finds nothing once
        // the lanes are gone.
        if (!element) {
            state.invalid = true;
            return state;
        }
        state.selectable = element->selectable;
        state.selected = element->selected;
        // Matches actionNames() and _activate(), which offer and do nothing while the model is
        // busy.
        state.disabled = _lanes->model().busy;
        state.invisible = !_lanes->isVisible();
        // Transition buttons are listed with the ButtonMenu role and without setting hasMenu, so
        // the role has to be tested as well.
        state.hasPopup = element->hasMenu || element->role == QAccessible::ButtonMenu;
        state.focusable = true;
        // Qt's focus rests on the lanes widget as a whole; _focusKey tells which element inside it
        // has the focus, so both must hold.
        state.focused = _lanes->hasFocus() && _lanes->_focusKey == _key;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) {
            // The cast must come before the conversion to void*: with two base classes the action
            // part lies at another address than the object's first base, and the caller casts the
            // void* straight back to the action interface.
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return nullptr;
    }

    QStringList actionNames() const override {
        const auto element = _element();
        if (!element || _lanes->model().busy) return {};
        QStringList names{pressAction()};
        if (element->hasMenu) names << showMenuAction();
        return names;
    }
    // Does not consult actionNames(): _activate() itself refuses while busy or when the key is
    // gone, and its result is dropped. Other action names do nothing.
    void doAction(const QString& action) override {
        if (!_lanes) return;
        if (action == pressAction()) _lanes->_activate(_key, false);
        if (action == showMenuAction()) _lanes->_activate(_key, true);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    const QString& key() const { return _key; }

  private:
    std::optional<TimelineLanes::Element> _element() const {
        if (!_lanes) return std::nullopt;
        for (TimelineLanes::Element& element : _lanes->_elements()) {
            // Moving out is fine because _elements() returns a fresh list by value, which is
            // discarded after this loop.
            if (element.key == _key) return std::move(element);
        }
        return std::nullopt;
    }

    // Becomes null when the widget is destroyed, which this object may outlive in Qt's registry.
    QPointer<TimelineLanes> _lanes;
    // A key rather than an index, so that the object stays with its element when others are added
    // or removed before it.
    QString _key;
};

// The container side. A child's index is its position in TimelineLanes::_elements(), the same
// order that _focusedIndex() and the arrow keys use, so _announceFocus() can pass its index
// straight to child(). A change to that order changes all of them together.
class TimelineLanesAccessible : public QAccessibleWidget {
  public:
    explicit TimelineLanesAccessible(TimelineLanes* lanes)
        : QAccessibleWidget(lanes, QAccessible::Pane) {}

    int childCount() const override { return static_cast<int>(_lanes()->_elements().size()); }

    // Hands out the same object for the same key as long as Qt still knows it: if an element moves
    // from index 0 to index 2, child(2) returns what child(0) returned before.
    QAccessibleInterface* child(int index) const override {
        const auto elements = _lanes()->_elements();
        if (index < 0 || index >= static_cast<int>(elements.size())) return nullptr;
        const QString& key = elements[static_cast<std::size_t>(index)].key;
        auto& known = _lanes()->_accessibleChildren;
        if (const auto found = known.constFind(key); found != known.constEnd()) {
            // A remembered id may no longer have an interface in Qt's registry; the lookup then
            // gives null and a new object replaces the entry below.
            if (QAccessibleInterface* existing = QAccessible::accessibleInterface(*found)) {
                return existing;
            }
        }
        auto* element = new LaneElementAccessible(_lanes(), key);
        // Registering hands ownership to Qt, so the object must not be deleted here; the lanes
        // keep just the id.
        known.insert(key, QAccessible::registerAccessibleInterface(element));
        return element;
    }

    // Compares keys, not addresses. A null pointer or an interface of another class fails the cast
    // and gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* element = dynamic_cast<const LaneElementAccessible*>(child);
        if (element == nullptr) return -1;
        const auto elements = _lanes()->_elements();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].key == element->key()) return static_cast<int>(i);
        }
        return -1;
    }

    // Takes screen coordinates, and gives null for a point between the elements.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = _lanes()->mapFromGlobal(QPoint(x, y));
        const auto elements = _lanes()->_elements();
        // Later elements lie on top.
        for (int i = static_cast<int>(elements.size()) - 1; i >= 0; --i) {
            // Uses elementRect(), as the child's own rect() does, so the hit agrees with the
            // rectangle reported for it.
            if (_lanes()->elementRect(elements[static_cast<std::size_t>(i)].key).contains(local)) {
                return child(i);
            }
        }
        return nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        if (!_lanes()->hasFocus()) return QAccessibleWidget::focusChild();
        const auto elements = _lanes()->_elements();
        // Before any element was chosen this is the selected clip, else the first element; it is
        // empty only when there are no elements, and then the base class answers.
        const auto focused = _lanes()->_focusedIndex(elements);
        return focused ? child(static_cast<int>(*focused)) : QAccessibleWidget::focusChild();
    }

    QString text(QAccessible::Text kind) const override {
        QString text = QAccessibleWidget::text(kind);
        // Only a fallback: a name set on the widget itself wins.
        if (kind == QAccessible::Name && text.isEmpty()) {
            text = EditorStrings::text(_lanes(), QStringLiteral("Timeline"));
        }
        return text;
    }

  private:
    // The cast holds because the constructor accepts nothing but TimelineLanes.
    TimelineLanes* _lanes() const { return static_cast<TimelineLanes*>(widget()); }
};

namespace {

// Qt asks its factories about objects of many classes; null leaves the object to the others.
QAccessibleInterface* lanesAccessible(const QString&, QObject* object) {
    if (auto* lanes = qobject_cast<TimelineLanes*>(object)) {
        return new TimelineLanesAccessible(lanes);
    }
    return nullptr;
}

}  // namespace

void installLanesAccessibility() {
    // The initializer of a local static runs once, even with concurrent calls, so repeated calls
    // do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&lanesAccessible);
        return true;
    }();
    (void)installed;
}

namespace {

QString localized(const QObject* context, const char* key) {
    return EditorStrings::text(context, QString::fromUtf8(key));
}

// Indices count from 0, spoken numbers from 1.
QString ordinal(int index) {
    return QString::number(index + 1);
}

QString clipName(const QObject* context, const ClipStrip& strip, std::size_t count) {
    return localized(context, "Clip %1 of %2, %3, %4 to %5")
        .arg(ordinal(strip.index), QString::number(count), strip.name,
             formatMediaTime(strip.startMs), formatMediaTime(strip.endMs));
}

// Boundary n lies between clips n and n + 1 counted from 0, so boundary 0 reads "clip 1 and clip
// 2".
QString transitionName(const QObject* context, const TransitionButton& button) {
    const QString first = ordinal(button.boundary);
    const QString second = ordinal(button.boundary + 1);
    if (button.cut) {
        return localized(context, "Transition between clip %1 and clip %2: none")
            .arg(first, second);
    }
    // The raw kind stays as the label when the table has no entry for it, so the name is not left
    // blank.
    QString label = button.kind;
    for (const TransitionKind& kind : transitionKinds()) {
        if (button.kind == QLatin1String(kind.kind)) label = localized(context, kind.label);
    }
    return localized(context, "Transition between clip %1 and clip %2: %3")
        .arg(first, second, label);
}

QString overlayName(const QObject* context, const OverlayChip& chip) {
    // Title is the default for whatever is neither logo nor image.
    const char* key = "Title: %1, %2 to %3";
    if (chip.kind == TimelineOverlayKind::logo) key = "Logo: %1, %2 to %3";
    if (chip.kind == TimelineOverlayKind::image) key = "Image: %1, %2 to %3";
    return localized(context, key)
        .arg(chip.label, formatMediaTime(chip.startMs), formatMediaTime(chip.endMs));
}

QString markerName(const QObject* context, const MarkerButton& marker) {
    return localized(context, "Marker: %1, at %2")
        .arg(marker.label, formatMediaTime(marker.positionMs));
}

QString linkedAudioName(const QObject* context, const AudioStrip& strip) {
    return localized(context, "Audio of clip %1: %2").arg(ordinal(strip.index), strip.name);
}

QString trackName(const QObject* context, const AudioStrip& strip, std::size_t count) {
    return localized(context, "Audio track %1 of %2: %3, starts at %4")
        .arg(ordinal(strip.index), QString::number(count), strip.name,
             formatMediaTime(strip.timelineStartMs));
}

}  // namespace

// Builds the one flat list behind arrow keys, focus mark and accessible children, afresh from
// _geometry on each call. Order and row both matter: Left and Right follow the order, Up and Down
// the row numbers.
std::vector<TimelineLanes::Element> TimelineLanes::_elements() const {
    std::vector<Element> elements;
    // Advances only past groups that have elements. Two markers, three clips, one overlay and one
    // track give rows 0, 1, 2 and 3; without the markers the clips start at row 0.
    int row = 0;
    // The markers lie on the ruler, in the order of their places.
    std::vector<const MarkerButton*> markers;
    for (const MarkerButton& marker : _geometry.markers) markers.push_back(&marker);
    // Sorts pointers, leaving _geometry as it is; markers with the same left edge keep their
    // order. The hit below still carries the marker's own index, not its sorted position.
    std::stable_sort(markers.begin(), markers.end(),
                     [](const auto* a, const auto* b) { return a->rect.left() < b->rect.left(); });
    for (const MarkerButton* marker : markers) {
        elements.push_back({.key = marker->elementKey,
                            .name = markerName(this, *marker),
                            .role = QAccessible::Button,
                            .hasMenu = true,
                            .hit = {Target::marker, marker->index},
                            .rect = marker->rect,
                            .row = row});
    }
    if (!markers.empty()) ++row;
    // The clip row: each clip followed by the button at its right boundary.
    const std::size_t clips = _geometry.clips.size();
    for (const ClipStrip& strip : _geometry.clips) {
        elements.push_back({.key = strip.elementKey,
                            .name = clipName(this, strip, clips),
                            .role = QAccessible::Button,
                            .selected = strip.selected,
                            .selectable = true,
                            .hasMenu = true,
                            .hit = {Target::clip, strip.index},
                            .rect = strip.rect,
                            .row = row});
        for (const TransitionButton& button : _geometry.transitions) {
            // Scanning the transitions for each clip interleaves them: clip 0, boundary 0, clip 1,
            // and so on. They share the clips' row, so Left and Right pass through them.
            if (button.boundary != strip.index) continue;
            elements.push_back({.key = button.elementKey,
                                .name = transitionName(this, button),
                                .role = QAccessible::ButtonMenu,
                                .hit = {Target::transition, button.boundary},
                                .rect = button.rect,
                                .row = row,
                                .round = true});
        }
    }
    if (clips > 0) ++row;
    // Each overlay gets a row of its own through row++, as do the audio strips below, so Down
    // steps through them one at a time.
    for (const OverlayChip& chip : _geometry.overlays) {
        elements.push_back({.key = chip.elementKey,
                            .name = overlayName(this, chip),
                            .role = QAccessible::Button,
                            .selected = chip.selected,
                            .selectable = true,
                            .hasMenu = true,
                            .hit = {Target::overlay, chip.index},
                            .rect = chip.rect,
                            .row = row++});
    }
    for (const AudioStrip& strip : _geometry.linkedAudio) {
        elements.push_back({.key = strip.elementKey,
                            .name = linkedAudioName(this, strip),
                            .role = QAccessible::Button,
                            .selected = strip.selected,
                            .selectable = true,
                            .hasMenu = true,
                            .hit = {Target::linkedAudio, strip.index},
                            .rect = strip.rect,
                            .row = row++});
    }
    const std::size_t tracks = _geometry.tracks.size();
    for (const AudioStrip& strip : _geometry.tracks) {
        elements.push_back({.key = strip.elementKey,
                            .name = trackName(this, strip, tracks),
                            .role = QAccessible::Button,
                            .selected = strip.selected,
                            .selectable = true,
                            .hasMenu = true,
                            .hit = {Target::track, strip.index},
                            .rect = strip.hitRect,
                            .row = row++});
    }
    return elements;
}

// Returns true when the element was found and acted on, false while busy or when the key is not in
// the list.
bool TimelineLanes::_activate(const QString& key, bool menu) {
    if (_model.busy) return false;
    // Walks its own copy of the list, so element stays valid if the handler changes the model. The
    // key may refer to _focusKey, as in keyPressEvent(), and is not read again after the handler
    // has run.
    for (const Element& element : _elements()) {
        if (element.key != key) continue;
        // Tested first, so an overlay asked for its menu gets the menu, not a selection.
        if (menu) {
            // The same menu as a right click, opened at the element.
            _menu(element.hit, mapToGlobal(element.rect.center().toPoint()));
        } else if (element.hit.target == Target::overlay) {
            // No second tap can follow a press from the keyboard or an assistive tool.
            emit overlaySelected(element.hit.index);
        } else {
            _tap(element.hit, element.rect.center());
        }
        return true;
    }
    return false;
}

}  // namespace montaro
