#pragma once

#include <QString>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "domain/video_media.h"
#include "infrastructure/workspace_channel.h"

namespace montaro {

// Client of the host's storage and media services: the engine's three folders, bookmarks of
// picked files, showing a file in the file manager and waveform overviews.
class WorkspaceAccess {
  public:
    explicit WorkspaceAccess(std::shared_ptr<WorkspaceChannel> channel)
        : _channel(std::move(channel)) {}

    QCoro::Task<QString> journalFolder() const;
    QCoro::Task<QString> proxyFolder() const;
    QCoro::Task<QString> renderFolder() const;

    // None when the host cannot make one; the import goes on without it.
    QCoro::Task<std::optional<QString>> bookmark(QString path) const;
    // The source with its bookmark resolved again (new path and fresh bookmark).
    QCoro::Task<MediaSource> reopen(MediaSource source) const;
    QCoro::Task<void> revealFile(QString path) const;
    QCoro::Task<std::optional<AudioOverview>> audioOverview(QString path) const;

    const std::shared_ptr<WorkspaceChannel>& channel() const { return _channel; }

  private:
    std::shared_ptr<WorkspaceChannel> _channel;
};

}  // namespace montaro
