#include "host/portal_appearance.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace montaro::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// The setting's value without the variants around it: "Read" wraps it twice, "ReadOne" and the
// change signal once.
QVariant unwrapped(QVariant value) {
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// 1 dark, 2 light; 0 (no preference) and anything else say nothing.
std::optional<bool> darkFromColorScheme(const QVariant& value) {
    const int type = value.typeId();
    if (type != QMetaType::UInt && type != QMetaType::Int) return std::nullopt;
    switch (value.toLongLong()) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return std::nullopt;
    }
}

}  // namespace

PortalAppearance::PortalAppearance(QDBusConnection bus, QObject* parent)
    : DesktopAppearance(parent), _bus(std::move(bus)) {
    if (!_bus.isConnected()) {
        _answered = true;
        return;
    }
    // The slot's argument type is looked up by name, and Qt registers that name only once
    // something has used the type: without this the first connection of the process fails.
    qRegisterMetaType<QDBusVariant>();
    // Matched on path and interface only, so that no lookup of the portal name's owner stands
    // between the app and the first change.
    _bus.connect(QString(), kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    read(QStringLiteral("ReadOne"));
}

void PortalAppearance::read(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kGroup << kKey;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    take(reply.arguments().constFirst());
                } else if (method == QLatin1String("ReadOne") &&
                           finished->error().type() == QDBusError::UnknownMethod) {
                    // Portals older than "ReadOne" answer the same question with "Read".
                    read(QStringLiteral("Read"));
                    return;
                }
                // Without a portal, or without the setting, "system" keeps the platform's rule.
                finishRead();
            });
}

void PortalAppearance::finishRead() {
    if (_answered) return;
    _answered = true;
    emit answered();
}

void PortalAppearance::settingChanged(const QString& group, const QString& key,
                                      const QDBusVariant& value) {
    if (group != kGroup || key != kKey) return;
    take(QVariant::fromValue(value));
}

void PortalAppearance::take(const QVariant& value) {
    const std::optional<bool> dark = darkFromColorScheme(unwrapped(value));
    if (dark == _prefersDark) return;
    _prefersDark = dark;
    emit preferenceChanged();
}

}  // namespace montaro::host
