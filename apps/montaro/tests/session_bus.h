#pragma once

// A private D-Bus session bus for tests (a dbus-daemon of their own, never the user's) and a
// fake XDG desktop portal on it that answers the colour-scheme setting.

#include <sys/prctl.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <optional>

namespace montaro::testing {

// A bus daemon that only this test talks to: no service files, so nothing is ever started on
// it. Ended when dropped; a test that crashes takes it along (parent-death signal).
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        if (!_dir.isValid()) return;
        const QString config = _dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                       .arg(_dir.path())
                       .toUtf8());
        file.close();
        _daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"),
                       QStringLiteral("--nofork")});
        QElapsedTimer clock;
        clock.start();
        QByteArray printed;
        while (!printed.contains('\n') && clock.elapsed() < 10000 &&
               _daemon.state() != QProcess::NotRunning) {
            _daemon.waitForReadyRead(100);
            printed += _daemon.readAllStandardOutput();
        }
        if (printed.contains('\n')) _address = QString::fromUtf8(printed.trimmed());
    }
    ~PrivateSessionBus() {
        for (const QString& name : _connections) QDBusConnection::disconnectFromBus(name);
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) _daemon.kill();
        _daemon.waitForFinished(5000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ready() const { return !_address.isEmpty(); }
    QString address() const { return _address; }
    QString errors() { return QString::fromUtf8(_daemon.readAllStandardError()); }

    // A new connection of this process to the bus, closed with the bus.
    QDBusConnection connect() {
        static int made = 0;
        const QString name = QStringLiteral("montaro-test-bus-%1").arg(++made);
        _connections << name;
        return QDBusConnection::connectToBus(_address, name);
    }

  private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
    QStringList _connections;
};

// org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop, answering the appearance's
// color-scheme (or that there is none), as a current portal ("ReadOne" and "Read") or an older
// one ("Read" only, whose answer is a variant inside a variant).
class FakePortal : public QDBusVirtualObject {
  public:
    static inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
    static inline const QString kGroup = QStringLiteral("org.freedesktop.appearance");
    static inline const QString kKey = QStringLiteral("color-scheme");

    // None: the portal has no such setting.
    std::optional<uint> colorScheme;
    bool hasReadOne = true;
    std::atomic<int> reads = 0;

    explicit FakePortal(QDBusConnection connection) : _connection(std::move(connection)) {}
    ~FakePortal() override { _connection.unregisterObject(kPath); }

    // Owns the portal's name on the bus; false when it could not.
    bool publish() {
        return _connection.registerVirtualObject(kPath, this) &&
               _connection.registerService(kService);
    }

    // Changes the setting and tells the bus, as the desktop does when the user switches.
    void change(uint value) {
        colorScheme = value;
        announce(kGroup, value);
    }
    // Reports a change of the setting `key` of `group`, without changing the colour scheme.
    void announce(const QString& group, uint value, const QString& key = kKey) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        _connection.send(signal);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString method = message.member();
        const bool known =
            method == QLatin1String("Read") || (method == QLatin1String("ReadOne") && hasReadOne);
        if (message.interface() != kInterface || !known) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, method));
            return true;
        }
        ++reads;
        const QVariantList arguments = message.arguments();
        if (!colorScheme || arguments.size() != 2 || arguments[0].toString() != kGroup ||
            arguments[1].toString() != kKey) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                         QStringLiteral("Requested setting not found")));
            return true;
        }
        QVariant value = QVariant::fromValue(QDBusVariant(*colorScheme));
        if (method == QLatin1String("Read")) value = QVariant::fromValue(QDBusVariant(value));
        connection.send(message.createReply(value));
        return true;
    }

  private:
    QDBusConnection _connection;
};

}  // namespace montaro::testing
