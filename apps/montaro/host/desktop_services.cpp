/*
 * Asks the desktop's file manager over the session bus to show a file, and opens its folder
 * through QDesktopServices when there is no bus or the call fails.
 */
#include "host/desktop_services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <memory>

#include <QCoro/QCoroSignal>

namespace montaro::host {

QCoro::Task<bool> SystemDesktopServices::showInFileManager(QString path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"),
            QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        auto watcher =
            std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, 5000), nullptr);
        // The coroutine suspends only while the reply is pending; an error or the 5000 ms timeout
        // ends the wait too. Its frame owns the parentless watcher across the suspension.
        if (!watcher->isFinished()) {
            auto finished = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
            co_await std::move(finished);
        }
        if (!watcher->isError()) co_return true;
    }
    // Here true means only that the folder was opened, not that the file was selected.
    co_return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool SystemDesktopServices::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

}  // namespace montaro::host
