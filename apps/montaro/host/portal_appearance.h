#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>
#include <optional>

#include "infrastructure/desktop_appearance.h"

namespace montaro::host {

// The desktop's colour scheme from the XDG desktop portal's settings: read once when made, then
// followed through the portal's change signal. Every call is asynchronous. Without a portal, or
// while it says "no preference", the preference is none.
class PortalAppearance : public DesktopAppearance {
    Q_OBJECT

  public:
    explicit PortalAppearance(QDBusConnection bus = QDBusConnection::sessionBus(),
                              QObject* parent = nullptr);

    std::optional<bool> prefersDark() const override { return _prefersDark; }
    bool hasAnswered() const override { return _answered; }

  private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  private:
    void read(const QString& method);
    void take(const QVariant& value);
    void finishRead();

    QDBusConnection _bus;
    std::optional<bool> _prefersDark;
    bool _answered = false;
};

}  // namespace montaro::host
