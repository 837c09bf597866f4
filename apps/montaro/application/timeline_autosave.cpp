#include "application/timeline_autosave.h"

#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <exception>
#include <optional>

#include <QCoro/QCoroFuture>

namespace montaro {

struct TimelineAutosave::State {
    JournalFunction journal;
    AutosaveTimerStart startTimer;
    TimelineSnapshotPtr pending;           // the newest state not yet written
    std::shared_ptr<AutosaveTimer> timer;  // the delay before a write
    std::optional<QFuture<void>> running;  // the journal write in progress
};

namespace {

using State = TimelineAutosave::State;

class QtAutosaveTimer final : public AutosaveTimer {
  public:
    QtAutosaveTimer(std::chrono::milliseconds delay, std::function<void()> fire)
        : _timer(new QTimer) {
        _timer->setSingleShot(true);
        QObject::connect(_timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        _timer->start(delay);
    }
    // The timer may be dropped from inside its own timeout, so it goes later.
    ~QtAutosaveTimer() override {
        _timer->stop();
        _timer->deleteLater();
    }
    void cancel() override { _timer->stop(); }

  private:
    QTimer* _timer;
};

std::shared_ptr<AutosaveTimer> startQtTimer(std::chrono::milliseconds delay,
                                            std::function<void()> fire) {
    return std::make_shared<QtAutosaveTimer>(delay, std::move(fire));
}

// One journal write. It settles the state itself before anyone waiting for it resumes, so
// that every waiter finds `running` cleared.
QCoro::Task<> write(std::shared_ptr<State> state, TimelineSnapshotPtr snapshot,
                    std::shared_ptr<QPromise<void>> promise) {
    std::exception_ptr failure;
    try {
        auto journalling = state->journal(snapshot);
        co_await std::move(journalling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !state->pending) state->pending = snapshot;
    state->running.reset();
    if (failure) promise->setException(failure);
    promise->finish();
}

QCoro::Task<void> flushOn(std::shared_ptr<State> state) {
    if (state->timer) {
        state->timer->cancel();
        state->timer.reset();
    }
    while (state->pending || state->running) {
        QFuture<void> running;
        if (state->running) {
            running = *state->running;
        } else {
            TimelineSnapshotPtr snapshot = std::move(state->pending);
            state->pending.reset();
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            running = promise->future();
            state->running = running;
            // The write may end before this returns; it clears `running` itself.
            write(state, std::move(snapshot), promise);
        }
        // The write's failure is this flush's failure too.
        co_await running;
    }
}

QCoro::Task<> flushIgnoringFailure(std::shared_ptr<State> state) {
    try {
        auto flushing = flushOn(std::move(state));
        co_await std::move(flushing);
    } catch (...) {
        // The state stays pending for the next schedule or flush.
    }
}

}  // namespace

TimelineAutosave::TimelineAutosave(JournalFunction journal, AutosaveTimerStart startTimer)
    : _state(std::make_shared<State>()) {
    _state->journal = std::move(journal);
    _state->startTimer = startTimer ? std::move(startTimer) : AutosaveTimerStart(startQtTimer);
}

TimelineAutosave::~TimelineAutosave() {
    if (_state->timer) _state->timer->cancel();
    _state->timer.reset();
}

void TimelineAutosave::schedule(TimelineSnapshotPtr snapshot) {
    _state->pending = std::move(snapshot);
    if (_state->timer) return;
    std::weak_ptr<State> weak = _state;
    _state->timer = _state->startTimer(kDelay, [weak] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        state->timer.reset();
        flushIgnoringFailure(state);
    });
}

QCoro::Task<void> TimelineAutosave::flush() {
    return flushOn(_state);
}

}  // namespace montaro
