#pragma once
// The cross-fade of an appearance change: each shown window is covered with a picture of how it
// looked before the change, and the picture fades out.

#include <QPixmap>
#include <QWidget>
#include <chrono>

class QVariantAnimation;

namespace montaro {

inline constexpr std::chrono::milliseconds kAppearanceFadeDuration{200};

// A picture laid over a whole window that fades from opaque to clear and then goes away. It
// takes no mouse, keyboard or focus, so the window stays usable under it.
class AppearanceFade : public QWidget {
    Q_OBJECT

  public:
    AppearanceFade(QWidget* window, std::chrono::milliseconds duration);

    // Shows `picture` opaque and starts fading it out again.
    void restart(QPixmap picture);

    const QPixmap& picture() const { return _picture; }
    qreal opacity() const { return _opacity; }
    QVariantAnimation* animation() const { return _animation; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPixmap _picture;
    qreal _opacity = 1.0;
    QVariantAnimation* _animation = nullptr;
};

// Covers every shown window of the app with a picture of it as it looks now (a fade still
// running included) and fades the pictures out over `duration`. Called right before the
// palette changes, the windows go from the old look to the new.
void fadeToNextLook(std::chrono::milliseconds duration = kAppearanceFadeDuration);

}  // namespace montaro
