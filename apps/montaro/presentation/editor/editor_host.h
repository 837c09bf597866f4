#pragma once
// What the editor's collaborators (playback, thumbnails and proxies, export, projects panel,
// menus and commands) may ask of the editor, and nothing more: the project on screen, the
// selection and the playhead, one action at a time and the status lines. Each collaborator
// holds an `EditorHost&`, never the editor itself, so a test can hand it a fake.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "application/timeline_workflow.h"
#include "domain/timeline.h"

class QWidget;

namespace montaro {

// Starts `task` and lets it run to its end on its own; a failure it lets through is dropped.
void launchTask(QCoro::Task<> task);

// What the error line says of the failure being handled (call it inside a catch block): a
// MediaFailure's own message, anything else `otherwise`.
QString failureMessage(const QString& otherwise);
// The error line's words for a failure that is not the media's own.
QString timelineFault();

// The selected clip, audio track and overlay.
struct EditorSelection {
    int clip = 0;
    std::optional<int> track;
    std::optional<int> overlay;

    bool operator==(const EditorSelection&) const = default;
};

class EditorHost {
  public:
    virtual ~EditorHost() = default;

    // The widget the collaborators' dialogs and menus open over; it carries the language.
    virtual QWidget* screen() = 0;
    virtual const TimelineWorkflow& workflow() const = 0;

    virtual const TimelineSnapshotPtr& snapshot() const = 0;
    // Takes a snapshot that a collaborator already had the engine make, without a new frame.
    virtual void adoptSnapshot(TimelineSnapshotPtr snapshot) = 0;
    virtual bool busy() const = 0;
    // True once the app is being left: no new background work starts.
    virtual bool stopped() const = 0;
    virtual std::int64_t playheadMs() const = 0;
    virtual void movePlayhead(std::int64_t ms) = 0;
    virtual const EditorSelection& selection() const = 0;
    // Changes the selection; the screen shows it at the next `refresh`.
    virtual void select(EditorSelection selection) = 0;
    virtual ExportAspect previewAspect() const = 0;
    virtual const std::optional<QImage>& frame() const = 0;
    // Shows a preview frame's PNG bytes; none clears the frame.
    virtual void showFrame(std::optional<QByteArray> png) = 0;

    // Runs one user action under the busy flag; ignored while another runs.
    virtual QCoro::Task<> run(std::optional<QString> status,
                              std::function<QCoro::Task<>()> action) = 0;
    // Sends one edit command ("op" first, then `args` in their order).
    virtual QCoro::Task<> edit(QString op, Json args, bool preview) = 0;
    // Installs a snapshot that came back from the engine.
    virtual QCoro::Task<> showSnapshot(TimelineSnapshotPtr snapshot, bool preview) = 0;

    virtual void showError(QString message) = 0;
    virtual void showNotice(QString message) = 0;
    // Brings the screen up to date with the state.
    virtual void refresh() = 0;
};

}  // namespace montaro
