#pragma once
// The autosave: writes the newest project state into the recovery journal a quarter of a
// second after the first unsaved change, one write at a time.

#include <chrono>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "domain/timeline.h"

namespace montaro {

using TimelineSnapshotPtr = std::shared_ptr<const TimelineSnapshot>;

// A started one-shot timer.
class AutosaveTimer {
  public:
    virtual ~AutosaveTimer() = default;
    // After this the timer never fires.
    virtual void cancel() = 0;
};

// Starts a one-shot timer that calls `fire` once after `delay`.
using AutosaveTimerStart = std::function<std::shared_ptr<AutosaveTimer>(
    std::chrono::milliseconds delay, std::function<void()> fire)>;

class TimelineAutosave {
  public:
    using JournalFunction = std::function<QCoro::Task<void>(TimelineSnapshotPtr)>;

    static constexpr std::chrono::milliseconds kDelay{250};

    // Timers are Qt's unless `startTimer` is given.
    explicit TimelineAutosave(JournalFunction journal, AutosaveTimerStart startTimer = {});
    ~TimelineAutosave();

    TimelineAutosave(const TimelineAutosave&) = delete;
    TimelineAutosave& operator=(const TimelineAutosave&) = delete;

    // Makes `snapshot` the state to write; the write follows 250 ms after the first
    // schedule that found no timer set. Returns at once.
    void schedule(TimelineSnapshotPtr snapshot);
    // Completes when nothing is pending or running; fails with a write's failure, and the
    // state of a failed write stays pending unless a newer one came meanwhile.
    QCoro::Task<void> flush();

    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace montaro
