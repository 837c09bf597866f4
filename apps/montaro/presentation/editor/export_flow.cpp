// The export flow: the export button, the options and the edits they make, the render with its
// progress dialog and cancel, and the receipt once the dialog is closed.

#include <QDialog>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include <QCoro/QCoroFuture>

#include "presentation/dialogs/editor_tutorial.h"
#include "presentation/dialogs/export_options_dialog.h"
#include "presentation/dialogs/export_progress_dialog.h"
#include "presentation/dialogs/export_toast.h"
#include "presentation/editor/export_flow.h"
#include "presentation/widgets/export_button.h"

namespace montaro {

namespace {

const QString kMediaFault = QStringLiteral("The media operation could not be completed.");

constexpr int kPollMs = 200;

QCoro::Task<TimelineSnapshotPtr> noSnapshot() {
    co_return TimelineSnapshotPtr();
}

}  // namespace

// One export: its file name, its progress (from the start of the render until the dialog has
// closed), the dialog that shows it and the poll of the job's progress.
class ExportFlow::Run {
  public:
    Run() {
        _closedPromise.start();
        closed = _closedPromise.future();
    }
    ~Run() { markClosed(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void set(ExportProgress value) {
        progress = std::move(value);
        if (auto* shown = static_cast<ExportProgressDialog*>(dialog.data()))
            shown->render(*progress);
    }

    void markClosed() {
        if (_closedDone) return;
        _closedDone = true;
        _closedPromise.finish();
    }

    QString fileName;
    std::optional<ExportProgress> progress;
    QPointer<QDialog> dialog;
    bool opened = false;
    QFuture<void> closed;
    std::unique_ptr<QTimer> poll;

  private:
    QPromise<void> _closedPromise;
    bool _closedDone = false;
};

ExportFlow::ExportFlow(EditorHost& host, RevealFile revealFile)
    : _host(host), _revealFile(std::move(revealFile)) {}

ExportFlow::~ExportFlow() = default;

std::optional<ExportProgress> ExportFlow::progress() const {
    if (!_run) return std::nullopt;
    return _run->progress;
}

void ExportFlow::stop() {
    if (!_render) return;
    try {
        _render->cancel();
    } catch (...) {
        // The app is being left (or the editor destroyed): nobody is left to tell.
    }
}

QWidget* ExportFlow::buildButton(QWidget* parent) {
    _button = new ExportButton(parent);
    connect(_button, &QPushButton::clicked, this, [this] { launchTask(exportProject()); });
    attachTutorialTarget(TutorialTarget::export_, _button);
    return _button;
}

void ExportFlow::refreshButton() {
    const TimelineSnapshotPtr& snapshot = _host.snapshot();
    _button->setEnabled(!_host.busy() && snapshot && !snapshot->clips().empty());
}

QCoro::Task<> ExportFlow::exportProject() {
    auto running = _host.run(std::nullopt,
                             [this]() -> QCoro::Task<> { return renderProject(_host.snapshot()); });
    co_await std::move(running);
}

QCoro::Task<> ExportFlow::renderProject(TimelineSnapshotPtr snapshot) {
    if (!snapshot) co_return;
    QPointer<ExportFlow> self(this);
    auto run = std::make_shared<Run>();
    run->fileName = snapshot->exportName() + QStringLiteral(".mp4");
    _run = run;

    const std::weak_ptr<Run> weakRun = run;
    auto onStart = [self, weakRun] {
        const auto started = weakRun.lock();
        if (self && started) self->startExportProgress(started);
    };
    auto prepare = [self, run](TimelineSnapshotPtr current) {
        return self ? self->prepareExport(run, std::move(current)) : noSnapshot();
    };

    // Ends with the progress state done and `message` when there is one; otherwise the
    // failure goes on to the action runner.
    std::exception_ptr failure;
    const auto fail = [&run, &failure](const QString& message) {
        if (run->progress) {
            run->set(ExportProgress{false, true, message, run->progress->percent});
        } else {
            failure = std::current_exception();
        }
    };

    std::shared_ptr<TimelineRender> render;
    std::optional<ExportReceipt> receipt;
    try {
        auto exporting = _host.workflow().exportTimeline(snapshot, onStart, prepare);
        render = co_await std::move(exporting);
        if (render && (!self || _host.stopped())) {
            // The editor is gone or the app is being left: the export must not run on behind
            // it, and a dialog already open ends as cancelled, so that it can be closed.
            render->cancel();
            try {
                QFuture<std::optional<ExportReceipt>> ending = render->result();
                co_await ending;
            } catch (...) {
            }
            if (run->progress) {
                run->set(ExportProgress{false, true, kExportCancelled, run->progress->percent});
            }
        } else if (render) {
            auto following = followRender(run, render);
            receipt = co_await std::move(following);
        }
    } catch (...) {
        fail(failureMessage(kMediaFault));
    }

    run->poll.reset();
    if (self && _render == render) _render.reset();
    if (run->opened) {
        QFuture<void> closed = run->closed;
        co_await closed;
    }
    run->progress.reset();
    if (self && _run == run) _run.reset();
    if (self && receipt && !_host.stopped()) {
        showExportToast(_host.screen(), receipt->path, _revealFile);
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<ExportReceipt>> ExportFlow::followRender(
    std::shared_ptr<Run> run, std::shared_ptr<TimelineRender> render) {
    _render = render;
    // "Cancel export" may have been pressed before the render was known here.
    if (run->progress && run->progress->cancelling) render->cancel();
    run->poll = std::make_unique<QTimer>();
    run->poll->setInterval(kPollMs);
    connect(run->poll.get(), &QTimer::timeout, this, [this] { pollExportProgress(); });
    run->poll->start();

    QFuture<std::optional<ExportReceipt>> result = render->result();
    std::optional<ExportReceipt> receipt = co_await result;
    int percent = 100;
    if (!receipt) {
        // Where the cancelled job stopped; it never counts as finished.
        const int shown = run->progress ? run->progress->percent : 0;
        percent = std::clamp(std::max(render->progress(), shown), 0, 99);
    }
    if (run->progress) {
        run->set(
            ExportProgress{false, true, receipt ? kExportComplete : kExportCancelled, percent});
    }
    co_return receipt;
}

QCoro::Task<TimelineSnapshotPtr> ExportFlow::prepareExport(std::shared_ptr<Run> run,
                                                           TimelineSnapshotPtr snapshot) {
    QPointer<ExportFlow> self(this);
    auto asking = askExportName(snapshot);
    const std::optional<std::pair<int, QString>> answer = co_await std::move(asking);
    if (!answer || !self) co_return TimelineSnapshotPtr();
    const int bitrate = answer->first;
    const QString name = answer->second;
    run->fileName = name + QStringLiteral(".mp4");

    // Each edit schedules the autosave on its own; the workflow outlives this editor if need be.
    const TimelineWorkflow workflow = _host.workflow();
    std::vector<Json> edits;
    if (!snapshot->exportAspect() && !snapshot->firstImportAspect()) {
        Json edit = Json::object();
        edit["op"] = "set_export_aspect";
        edit["aspect"] = std::string(exportAspectName(_host.previewAspect()));
        edits.push_back(std::move(edit));
    }
    if (name != snapshot->exportName()) {
        Json edit = Json::object();
        edit["op"] = "rename_export";
        edit["name"] = name.toStdString();
        edits.push_back(std::move(edit));
    }
    Json edit = Json::object();
    edit["op"] = "set_export_compression";
    edit["bitrate"] = bitrate;
    edits.push_back(std::move(edit));

    TimelineSnapshotPtr prepared = snapshot;
    try {
        for (Json& next : edits) {
            auto changing = workflow.change(prepared, std::move(next));
            prepared = co_await std::move(changing);
        }
    } catch (...) {
        // The edits made before the failure are in the journal already: the screen shows the
        // project they made, so that what is seen is what a restart restores.
        if (self && prepared != snapshot) _host.adoptSnapshot(prepared);
        throw;
    }

    if (!self) co_return TimelineSnapshotPtr();
    _host.adoptSnapshot(prepared);
    co_return prepared;
}

QCoro::Task<std::optional<std::pair<int, QString>>> ExportFlow::askExportName(
    TimelineSnapshotPtr snapshot) {
    QPointer<ExportFlow> self(this);
    const auto clips = snapshot->clips();
    if (clips.empty()) co_return std::nullopt;
    auto inspecting = _host.workflow().engine().video->inspect(clips.front().source().path);
    const VideoMetadata metadata = co_await std::move(inspecting);
    if (!self) co_return std::nullopt;
    const std::int64_t side = std::clamp<std::int64_t>(std::max(metadata.width, metadata.height), 0,
                                                       std::numeric_limits<int>::max());
    auto asking = showExportOptions(_host.screen(), balancedExportBitrate(int(side)),
                                    snapshot->durationMs(), snapshot->exportName());
    const std::optional<ExportOptions> options = co_await std::move(asking);
    if (!options) co_return std::nullopt;
    co_return std::make_pair(options->bitrate, options->name);
}

void ExportFlow::startExportProgress(const std::shared_ptr<Run>& run) {
    if (_host.stopped() || run->progress) return;
    run->progress = ExportProgress{};
    showExportProgress(run);
}

void ExportFlow::showExportProgress(const std::shared_ptr<Run>& run) {
    QPointer<ExportFlow> self(this);
    auto* dialog = new ExportProgressDialog(
        run->fileName,
        [self] {
            if (self) self->cancelExport();
        },
        _host.screen());
    run->dialog = dialog;
    run->opened = true;
    const std::weak_ptr<Run> weakRun = run;
    const auto closed = [weakRun] {
        if (const auto ended = weakRun.lock()) ended->markClosed();
    };
    connect(dialog, &QDialog::finished, dialog, [dialog, closed] {
        closed();
        dialog->deleteLater();
    });
    // Gone with the editor: nobody is left to close it.
    connect(dialog, &QObject::destroyed, closed);
    if (run->progress) dialog->render(*run->progress);
    dialog->open();
}

// The poll's and the cancel button's slots: a fault of the engine's client goes to the error
// line, never into the event loop.
void ExportFlow::pollExportProgress() {
    const auto run = _run;
    if (_host.stopped() || !run || !run->progress || run->progress->done || !_render) return;
    int percent = 0;
    try {
        // 100 belongs to a finished export, which the result says, not the job.
        percent = std::clamp(_render->progress(), 0, 99);
    } catch (...) {
        // Said once: the bar stays where it was until the result comes.
        if (run->poll) run->poll->stop();
        _host.showError(failureMessage(kMediaFault));
        return;
    }
    if (percent == run->progress->percent) return;
    run->set(ExportProgress{run->progress->cancelling, false, std::nullopt, percent});
}

void ExportFlow::cancelExport() {
    const auto run = _run;
    if (!run || !run->progress || run->progress->done || run->progress->cancelling) return;
    run->set(ExportProgress{true, false, std::nullopt, run->progress->percent});
    if (!_render) return;
    try {
        _render->cancel();
    } catch (...) {
        // Not cancelled: the button is offered again.
        if (run->progress && !run->progress->done) {
            run->set(ExportProgress{false, false, std::nullopt, run->progress->percent});
        }
        _host.showError(failureMessage(kMediaFault));
    }
}

}  // namespace montaro
