/*
 * Makes proxies one after another for the sources that a snapshot marks as needing one. queue()
 * trims and extends the pending list and starts the loop in processProxies(), which takes paths
 * from the front, awaits each engine job and records a finished proxy in _ready. The button slots
 * and the row read the same _task and _paused that the loop sets, so the row is visible just while
 * _task is set. buildRow() has to run before retranslate() or refreshRow(), which use its widgets
 * unchecked.
 */
#include "presentation/editor/proxy_queue.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include <QCoro/QCoroFuture>

#include "presentation/widgets/editor_strings.h"

namespace montaro {

namespace {

const QString kProxyUnavailable =
    QStringLiteral("Proxy unavailable. Preview can use the original.");

}  // namespace

ProxyQueue::ProxyQueue(EditorHost& host, std::function<void()> drained)
    : _host(host), _drained(std::move(drained)) {}

ProxyQueue::~ProxyQueue() = default;

QWidget* ProxyQueue::buildRow(QWidget* parent) {
    _row = new QWidget(parent);
    _row->setObjectName(QStringLiteral("proxy-row"));
    auto* layout = new QHBoxLayout(_row);
    layout->setContentsMargins(0, 4, 0, 0);
    _status = new EditorText(QString(), _row);
    layout->addWidget(_status, 1);
    _pauseButton = new QPushButton(_row);
    _pauseButton->setObjectName(QStringLiteral("proxy-pause"));
    _pauseButton->setFlat(true);
    connect(_pauseButton, &QPushButton::clicked, this, [this] { togglePause(); });
    layout->addWidget(_pauseButton);
    _cancelButton = new QPushButton(_row);
    _cancelButton->setObjectName(QStringLiteral("proxy-cancel"));
    _cancelButton->setFlat(true);
    connect(_cancelButton, &QPushButton::clicked, this, [this] { cancelJob(); });
    layout->addWidget(_cancelButton);
    return _row;
}

void ProxyQueue::retranslate() {
    _cancelButton->setText(EditorStrings::text(_row, QStringLiteral("Cancel proxy")));
}

void ProxyQueue::refreshRow() {
    _row->setVisible(_task != nullptr);
    _status->setKey(_paused ? QStringLiteral("Proxy paused") : QStringLiteral("Generating proxy…"));
    _pauseButton->setText(EditorStrings::text(
        _row, _paused ? QStringLiteral("Resume proxy") : QStringLiteral("Pause proxy")));
}

// The buttons' slots: a fault of the engine's client is shown, never let into the event loop.
void ProxyQueue::togglePause() {
    if (!_task) return;
    try {
        if (_paused) {
            _task->resume();
        } else {
            _task->pause();
        }
    } catch (...) {
        _host.showError(failureMessage(timelineFault()));
        return;
    }
    // Flipped after the call has succeeded: if pause() throws, _paused stays false and the row
    // still offers "Pause proxy".
    _paused = !_paused;
    _host.refresh();
}

void ProxyQueue::cancelJob() {
    if (!_task) return;
    try {
        // _task is left for the loop to clear once the job's future finishes. The path stays in
        // _tried, so the loop goes on to the next pending source instead of starting this one
        // again.
        _task->cancel();
    } catch (...) {
        _host.showError(failureMessage(timelineFault()));
    }
}

void ProxyQueue::queue(const TimelineSnapshot& snapshot) {
    QSet<QString> required;
    for (const TimelineClip& clip : snapshot.clips()) {
        if (clip.proxyRequired()) required.insert(clip.source().path);
    }
    // Paths still required keep their place, so repeated calls do not reorder the queue. With a,
    // b, c pending and only c and a required now, a, c remain.
    _pending.removeIf([&](const QString& path) { return !required.contains(path); });
    for (const TimelineClip& clip : snapshot.clips()) {
        const QString path = clip.source().path;
        if (required.contains(path) && !_tried.contains(path) && !_pending.contains(path)) {
            _pending.append(path);
        }
    }
    // If the loop is already running this call returns at once, and that loop picks up the new
    // paths because it reads _pending on every round.
    launchTask(processProxies());
}

void ProxyQueue::forget() {
    // _ready is kept on purpose: its proxies belong to the source files, not to the project.
    _pending.clear();
    _tried.clear();
    if (_task) _task->cancel();
}

void ProxyQueue::stop() {
    if (!_task) return;
    try {
        _task->cancel();
    } catch (...) {
        // The app is being left (or the editor destroyed): nobody is left to tell, and the job
        // ends with the engine.
    }
}

// One job at a time, each source tried once.
QCoro::Task<> ProxyQueue::processProxies() {
    if (_loopRunning || _host.stopped()) co_return;
    QPointer<ProxyQueue> self(this);
    _loopRunning = true;
    while (self && !_host.stopped() && !_pending.isEmpty()) {
        const QString path = _pending.takeFirst();
        if (_tried.contains(path)) continue;
        // Marked before the job starts, so a queue() call during the job does not append the path
        // again, and a failed source is not retried until forget() clears the set.
        _tried.insert(path);
        bool failed = false;
        try {
            auto starting = _host.workflow().engine().proxies->startProxy(path);
            const std::shared_ptr<ProxyTask> task = co_await std::move(starting);
            if (!self || _host.stopped()) {
                // The editor went away or stopped while the job was starting. The job is cancelled
                // and its end awaited through locals alone, as members may no longer exist.
                task->cancel();
                QFuture<void> ending(task->result());
                co_await ending;
                break;
            }
            _task = task;
            _paused = false;
            _host.refresh();
            const QFuture<std::optional<QString>> result = task->result();
            // A cancelled job can finish without a result, and result() is not valid on such a
            // future. Waiting through a void future needs no value, and resultCount() is checked
            // before reading one.
            QFuture<void> finished(result);
            co_await finished;
            // A proxy made once stays the source's, whichever project uses it next.
            if (self && result.resultCount() > 0) {
                if (const std::optional<QString> proxy = result.result())
                    _ready.insert(path, *proxy);
            }
        } catch (...) {
            failed = true;
        }
        if (!self) co_return;
        // Cleared before the refresh that follows in both branches, so the row hides between jobs.
        _task.reset();
        _paused = false;
        if (failed) {
            _host.showNotice(kProxyUnavailable);
        } else {
            _host.refresh();
        }
    }
    if (!self) co_return;
    // Reset before the callback, so a queue() call made from _drained can start a new loop.
    _loopRunning = false;
    if (_drained) _drained();
}

}  // namespace montaro
