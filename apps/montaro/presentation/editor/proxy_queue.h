#pragma once
// The proxy queue: the engine makes one proxy at a time, each source is tried once, and the
// proxy row shows the job in progress with its pause and cancel buttons.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "infrastructure/engine_facade.h"
#include "presentation/editor/editor_host.h"

class QPushButton;
class QWidget;

namespace montaro {

class EditorText;

class ProxyQueue : public QObject {
    Q_OBJECT

  public:
    // `drained` runs each time the queue has become empty.
    ProxyQueue(EditorHost& host, std::function<void()> drained);
    ~ProxyQueue() override;

    // The proxy row, in `parent`; shown while a proxy is being made.
    QWidget* buildRow(QWidget* parent);
    void retranslate();
    void refreshRow();

    // Queues the sources of `snapshot` that need a proxy and have not been tried yet; drops
    // the queued ones it no longer needs.
    void queue(const TimelineSnapshot& snapshot);
    // A new project: nothing queued or tried, the job in progress cancelled.
    void forget();
    // The app is being left: the job in progress is cancelled.
    void stop();

    const QStringList& pending() const { return _pending; }
    const QSet<QString>& tried() const { return _tried; }
    // The finished proxies this queue learned of: source path -> proxy path.
    const QHash<QString, QString>& ready() const { return _ready; }
    bool paused() const { return _paused; }

  private:
    QCoro::Task<> processProxies();
    void togglePause();
    void cancelJob();

    EditorHost& _host;
    std::function<void()> _drained;
    std::shared_ptr<ProxyTask> _task;
    bool _paused = false;
    QStringList _pending;
    QSet<QString> _tried;
    QHash<QString, QString> _ready;
    bool _loopRunning = false;
    QWidget* _row = nullptr;
    EditorText* _status = nullptr;
    QPushButton* _pauseButton = nullptr;
    QPushButton* _cancelButton = nullptr;
};

}  // namespace montaro
