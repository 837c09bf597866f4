#pragma once

#include <QString>
#include <memory>

#include "host/desktop_services.h"
#include "infrastructure/workspace_channel.h"

namespace montaro::host {

struct HostOptions {
    // Folder of the ffmpeg helper; empty: the bundle's "Helpers" folder beside "bin".
    QString helpersFolder;
    // Where language, appearance and the tutorial flag are kept; empty: the App's config
    // folder.
    QString settingsFile;
    // Empty: the desktop's own services.
    std::shared_ptr<DesktopServices> desktop;
};

// The Linux host side of the workspace channel: folders under the user's standard locations
// (made on first use), bookmarks, reveal in the file manager, waveform overviews, stored
// settings and the support actions.
class HostWorkspaceChannel : public WorkspaceChannel {
  public:
    explicit HostWorkspaceChannel(HostOptions options = {});

    QCoro::Task<nlohmann::ordered_json> invoke(QString method,
                                               nlohmann::ordered_json arguments) override;

    // <executable's parent's parent>/Helpers
    static QString bundledHelpersFolder();

    struct State {
        QString ffmpeg;
        QString settingsFile;
        std::shared_ptr<DesktopServices> desktop;
    };

  private:
    std::shared_ptr<const State> _state;
};

}  // namespace montaro::host
