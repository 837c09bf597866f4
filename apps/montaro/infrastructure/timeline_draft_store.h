#pragma once
// The drafts store: named projects kept as project files, one folder each, under
// "<journal folder>/Drafts". The engine writes and reads the files; the store manages the
// folders, the names, the save history and the safe replacement of a draft.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"

namespace montaro {

using TimelineSnapshotPtr = std::shared_ptr<const TimelineSnapshot>;

// One listed draft.
struct TimelineDraft {
    QString path;        // the full path of its project file
    QString name;        // the file name without ".montaro.json"
    QDateTime modified;  // the file's last-modified time

    // None when `name` is a valid draft name, else the message to show.
    static std::optional<QString> validateName(const std::optional<QString>& name);
};

class TimelineDraftStore {
  public:
    using JournalFolder = std::function<QCoro::Task<QString>()>;
    // (snapshot, folder, name) -> the path of the written project file.
    using SaveTimeline = std::function<QCoro::Task<QString>(TimelineSnapshotPtr, QString, QString)>;
    // Completes when the engine can open the project file at the path; fails otherwise.
    using Verify = std::function<QCoro::Task<void>(QString)>;

    struct Functions {
        JournalFolder journalFolder;
        SaveTimeline saveTimeline;
        Verify verify;
    };

    TimelineDraftStore(JournalFolder journalFolder, SaveTimeline saveTimeline, Verify verify);

    // The tasks keep what they need, so they may outlive the store.

    // Newest first.
    QCoro::Task<std::vector<TimelineDraft>> listTimelineDrafts() const;
    QCoro::Task<void> saveTimelineDraft(TimelineSnapshotPtr snapshot, QString name) const;
    QCoro::Task<void> replaceTimelineDraft(TimelineSnapshotPtr snapshot, TimelineDraft draft) const;
    QCoro::Task<void> deleteTimelineDraft(TimelineDraft draft) const;
    // The save times as stored, newest first.
    QCoro::Task<std::vector<QDateTime>> timelineDraftHistory(TimelineDraft draft) const;

  private:
    std::shared_ptr<const Functions> _functions;
};

}  // namespace montaro
