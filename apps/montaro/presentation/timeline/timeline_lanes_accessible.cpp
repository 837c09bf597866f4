// Accessibility of the painted lane elements: the lanes widget reports one child per element
// that acts like a control, with its name, selection and press/menu actions.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QWindow>

#include "presentation/widgets/editor_strings.h"
#include "presentation/timeline/timeline_lanes.h"

namespace montaro {

class LaneElementAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    LaneElementAccessible(TimelineLanes* lanes, QString key)
        : _lanes(lanes), _key(std::move(key)) {}

    bool isValid() const override { return _element().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return _lanes ? _lanes->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return _lanes ? QAccessible::queryAccessibleInterface(_lanes.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override {
        const auto element = _element();
        if (!element || kind != QAccessible::Name) return {};
        return element->name;
    }
    void setText(QAccessible::Text, const QString&) override {}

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
        if (!element) {
            state.invalid = true;
            return state;
        }
        state.selectable = element->selectable;
        state.selected = element->selected;
        state.disabled = _lanes->model().busy;
        state.invisible = !_lanes->isVisible();
        state.hasPopup = element->hasMenu;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) {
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
            if (element.key == _key) return std::move(element);
        }
        return std::nullopt;
    }

    QPointer<TimelineLanes> _lanes;
    QString _key;
};

class TimelineLanesAccessible : public QAccessibleWidget {
  public:
    explicit TimelineLanesAccessible(TimelineLanes* lanes)
        : QAccessibleWidget(lanes, QAccessible::Pane) {}

    int childCount() const override { return static_cast<int>(_lanes()->_elements().size()); }

    QAccessibleInterface* child(int index) const override {
        const auto elements = _lanes()->_elements();
        if (index < 0 || index >= static_cast<int>(elements.size())) return nullptr;
        const QString& key = elements[static_cast<std::size_t>(index)].key;
        auto& known = _lanes()->_accessibleChildren;
        if (const auto found = known.constFind(key); found != known.constEnd()) {
            if (QAccessibleInterface* existing = QAccessible::accessibleInterface(*found)) {
                return existing;
            }
        }
        auto* element = new LaneElementAccessible(_lanes(), key);
        known.insert(key, QAccessible::registerAccessibleInterface(element));
        return element;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* element = dynamic_cast<const LaneElementAccessible*>(child);
        if (element == nullptr) return -1;
        const auto elements = _lanes()->_elements();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].key == element->key()) return static_cast<int>(i);
        }
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = _lanes()->mapFromGlobal(QPoint(x, y));
        const auto elements = _lanes()->_elements();
        // Later elements lie on top.
        for (int i = static_cast<int>(elements.size()) - 1; i >= 0; --i) {
            if (_lanes()->elementRect(elements[static_cast<std::size_t>(i)].key).contains(local)) {
                return child(i);
            }
        }
        return nullptr;
    }

    QString text(QAccessible::Text kind) const override {
        QString text = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && text.isEmpty()) {
            text = EditorStrings::text(_lanes(), QStringLiteral("Timeline"));
        }
        return text;
    }

  private:
    TimelineLanes* _lanes() const { return static_cast<TimelineLanes*>(widget()); }
};

namespace {

QAccessibleInterface* lanesAccessible(const QString&, QObject* object) {
    if (auto* lanes = qobject_cast<TimelineLanes*>(object)) {
        return new TimelineLanesAccessible(lanes);
    }
    return nullptr;
}

}  // namespace

void installLanesAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&lanesAccessible);
        return true;
    }();
    (void)installed;
}

std::vector<TimelineLanes::Element> TimelineLanes::_elements() const {
    std::vector<Element> elements;
    for (const ClipStrip& strip : _geometry.clips) {
        elements.push_back(
            {strip.elementKey, strip.name, QAccessible::Button, strip.selected, true, true});
    }
    for (const TransitionButton& button : _geometry.transitions) {
        elements.push_back({button.elementKey,
                            EditorStrings::text(this, QStringLiteral("Choose transition")),
                            QAccessible::ButtonMenu, false, false, false});
    }
    for (const OverlayChip& chip : _geometry.overlays) {
        elements.push_back(
            {chip.elementKey, chip.label, QAccessible::Button, chip.selected, true, true});
    }
    for (const auto* strips : {&_geometry.linkedAudio, &_geometry.tracks}) {
        for (const AudioStrip& strip : *strips) {
            elements.push_back(
                {strip.elementKey, strip.name, QAccessible::Button, strip.selected, true, true});
        }
    }
    for (const MarkerButton& marker : _geometry.markers) {
        elements.push_back(
            {marker.elementKey,
             formatMediaTime(marker.positionMs) + QStringLiteral(" · ") + marker.label,
             QAccessible::Button, false, false, true});
    }
    return elements;
}

bool TimelineLanes::_activate(const QString& key, bool menu) {
    if (_model.busy) return false;
    Hit hit;
    QRectF rect;
    const auto pick = [&](const QString& elementKey, Target target, int index, QRectF area) {
        if (elementKey != key) return;
        hit = {target, index};
        rect = area;
    };
    for (const ClipStrip& strip : _geometry.clips) {
        pick(strip.elementKey, Target::clip, strip.index, strip.rect);
    }
    for (const TransitionButton& button : _geometry.transitions) {
        pick(button.elementKey, Target::transition, button.boundary, button.rect);
    }
    for (const OverlayChip& chip : _geometry.overlays) {
        pick(chip.elementKey, Target::overlay, chip.index, chip.rect);
    }
    for (const AudioStrip& strip : _geometry.linkedAudio) {
        pick(strip.elementKey, Target::linkedAudio, strip.index, strip.rect);
    }
    for (const AudioStrip& strip : _geometry.tracks) {
        pick(strip.elementKey, Target::track, strip.index, strip.hitRect);
    }
    for (const MarkerButton& marker : _geometry.markers) {
        pick(marker.elementKey, Target::marker, marker.index, marker.rect);
    }
    if (hit.target == Target::none) return false;
    if (menu) {
        _menu(hit, mapToGlobal(rect.center().toPoint()));
    } else if (hit.target == Target::overlay) {
        // No second tap can follow an accessible press.
        emit overlaySelected(hit.index);
    } else {
        _tap(hit, rect.center());
    }
    return true;
}

}  // namespace montaro
