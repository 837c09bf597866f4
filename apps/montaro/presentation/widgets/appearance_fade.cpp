#include "presentation/widgets/appearance_fade.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <utility>
#include <vector>

namespace montaro {

namespace {

// To assistive tools the cover is what it is, a passing animation that is never shown as
// content and never takes focus; the controls under it stay the ones they reach.
class AppearanceFadeAccessible : public QAccessibleWidget {
  public:
    explicit AppearanceFadeAccessible(QWidget* cover)
        : QAccessibleWidget(cover, QAccessible::Animation) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        state.focusable = false;
        return state;
    }

    static QAccessibleInterface* create(const QString&, QObject* object) {
        if (auto* cover = qobject_cast<AppearanceFade*>(object)) {
            return new AppearanceFadeAccessible(cover);
        }
        return nullptr;
    }
};

bool fadesWithTheLook(const QWidget* window) {
    const Qt::WindowType type = window->windowType();
    return window->isVisible() && !window->isMinimized() && !window->size().isEmpty() &&
           (type == Qt::Window || type == Qt::Dialog);
}

// The window's cover that is still fading; one that has finished is already on its way out.
AppearanceFade* fadingCover(const QWidget* window) {
    for (auto* cover : window->findChildren<AppearanceFade*>(Qt::FindDirectChildrenOnly)) {
        if (cover->animation()->state() != QAbstractAnimation::Stopped) return cover;
    }
    return nullptr;
}

}  // namespace

AppearanceFade::AppearanceFade(QWidget* window, std::chrono::milliseconds duration)
    : QWidget(window) {
    static const bool accessible =
        (QAccessible::installFactory(&AppearanceFadeAccessible::create), true);
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("appearance-fade"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);

    _animation = new QVariantAnimation(this);
    _animation->setStartValue(1.0);
    _animation->setEndValue(0.0);
    _animation->setDuration(int(duration.count()));
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _opacity = value.toReal();
        update();
    });
    connect(_animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
}

void AppearanceFade::restart(QPixmap picture) {
    _picture = std::move(picture);
    _animation->stop();
    _opacity = 1.0;
    raise();
    show();
    update();
    _animation->start();
}

void AppearanceFade::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(_opacity);
    painter.drawPixmap(0, 0, _picture);
}

bool AppearanceFade::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void fadeToNextLook(std::chrono::milliseconds duration) {
    // Every window is pictured first, so that all of them fade in step.
    std::vector<std::pair<QWidget*, QPixmap>> pictures;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!fadesWithTheLook(window)) continue;
        // The picture holds a cover that is still fading, so a change in the middle of a fade
        // starts from what is on screen.
        pictures.emplace_back(window, window->grab());
    }
    for (auto& [window, picture] : pictures) {
        AppearanceFade* cover = fadingCover(window);
        if (cover == nullptr) cover = new AppearanceFade(window, duration);
        cover->restart(std::move(picture));
    }
}

}  // namespace montaro
