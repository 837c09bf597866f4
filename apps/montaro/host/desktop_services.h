#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

namespace montaro::host {

// The desktop services that the host uses, behind an interface so tests never open windows
// or other programs.
class DesktopServices {
  public:
    virtual ~DesktopServices() = default;
    // Shows the file selected in the file manager; false when nothing could show it.
    virtual QCoro::Task<bool> showInFileManager(QString path) = 0;
    virtual bool openUrl(const QUrl& url) = 0;
};

// The freedesktop file-manager interface over D-Bus, else the containing folder opened
// through QDesktopServices.
class SystemDesktopServices : public DesktopServices {
  public:
    QCoro::Task<bool> showInFileManager(QString path) override;
    bool openUrl(const QUrl& url) override;
};

}  // namespace montaro::host
