#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "host/desktop_services.h"
#include "infrastructure/native_media_files.h"
#include "infrastructure/workspace_channel.h"

// QCOMPARE cannot take JSON values (their conversions confuse its overloads).
#define COMPARE_JSON(actual, expected) \
    QVERIFY2((actual) == (expected),   \
             (Json(actual).dump() + " differs from " + Json(expected).dump()).c_str())

namespace montaro::testing {

using Json = nlohmann::ordered_json;

// Runs a task to its end in a nested event loop and hands back its value or rethrows its
// failure (QCoro::waitFor would wait forever on a task that throws).
template <typename T>
T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace(true);
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) loop.exec();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Answers a dialog that the code under test opens, however long it takes to appear: polls
// every 10 ms (from whichever event loop runs, nested ones included) for a visible window of
// type W, hands it to `act` once, then waits for it to close. When no dialog appears, or the
// answered one does not close, within `timeoutMs`, every dialog is rejected so that the code
// waiting for one returns at once, and failure() says what went wrong.
template <typename W>
class DialogAnswer {
  public:
    explicit DialogAnswer(std::function<void(W*)> act, int timeoutMs = 5000)
        : _act(std::move(act)), _timeoutMs(timeoutMs) {
        _clock.start();
        _poll.setInterval(10);
        QObject::connect(&_poll, &QTimer::timeout, [this] { _tick(); });
        _poll.start();
    }

    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;

    // Empty once the dialog was answered and closed.
    QString failure() const {
        if (!_failure.isEmpty()) return _failure;
        return _closed ? QString() : QStringLiteral("the dialog is still open");
    }

  private:
    void _tick() {
        if (!_answered) {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<W*>(window);
                if (dialog == nullptr || !dialog->isVisible()) continue;
                _answered = true;
                _dialog = dialog;
                _act(dialog);
                break;
            }
        }
        if (_answered && (!_dialog || !_dialog->isVisible())) {
            _closed = true;
            _poll.stop();
            return;
        }
        if (_clock.elapsed() < _timeoutMs) return;
        _failure = _answered ? QStringLiteral("the answered dialog did not close")
                             : QStringLiteral("no dialog appeared");
        _poll.stop();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->reject();
        }
    }

    std::function<void(W*)> _act;
    int _timeoutMs;
    QElapsedTimer _clock;
    QTimer _poll;
    bool _answered = false;
    bool _closed = false;
    QPointer<W> _dialog;
    QString _failure;
};

// A scripted channel: each method answers through its handler (which may throw); methods
// without one are not implemented. Calls are recorded in order.
class FakeChannel : public WorkspaceChannel {
  public:
    struct Call {
        QString method;
        Json arguments;
    };

    QMap<QString, std::function<Json(const Json&)>> handlers;
    std::vector<Call> calls;

    QCoro::Task<Json> invoke(QString method, Json arguments) override {
        calls.push_back({method, arguments});
        const auto handler = handlers.value(method);
        if (!handler) throw ChannelNotImplemented(method);
        co_return handler(arguments);
    }
};

// Answers each panel with the next scripted pick and records the requests.
class FakePanels : public FilePanels {
  public:
    std::vector<QStringList> picks;
    std::vector<FilePanelRequest> requests;

    QCoro::Task<QStringList> show(FilePanelRequest request) override {
        requests.push_back(request);
        QStringList answer;
        if (!picks.empty()) {
            answer = picks.front();
            picks.erase(picks.begin());
        }
        co_return answer;
    }
};

class FakeDesktop : public host::DesktopServices {
  public:
    bool answer = true;
    QStringList shown;
    std::vector<QUrl> opened;

    QCoro::Task<bool> showInFileManager(QString path) override {
        shown << path;
        co_return answer;
    }
    bool openUrl(const QUrl& url) override {
        opened.push_back(url);
        return answer;
    }
};

}  // namespace montaro::testing
