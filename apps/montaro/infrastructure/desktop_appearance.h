#pragma once

#include <QObject>
#include <optional>

namespace montaro {

// The desktop's light or dark preference as the host learns it while the app runs, so that the
// "system" appearance can follow it.
class DesktopAppearance : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    // True for dark, false for light; none while the desktop has not told a preference (or
    // cannot tell one).
    virtual std::optional<bool> prefersDark() const = 0;
    // Whether the desktop's first answer came, or it was found to have none.
    virtual bool hasAnswered() const = 0;

  signals:
    // The preference changed; it is delivered from the event loop.
    void preferenceChanged();
    // The first answer came (after preferenceChanged when it told a preference).
    void answered();
};

}  // namespace montaro
