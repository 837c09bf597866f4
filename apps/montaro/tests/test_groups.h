#pragma once
// Several Qt Test objects run one after another in one program.

#include <signal.h>

#include <array>
#include <cstddef>

namespace montaro::testing {

// Runs `run` (one QTest::qExec) and then puts the fatal signals' handlers back as they were.
//
// Qt 6.4's crash handler stays installed after qExec returns when the handler it replaced was
// the default one. The next qExec then records the crash handler itself as the handler to hand
// a signal on to, so an abort in a later test object (a qFatal after a failed check, a
// sanitizer's report) raises the signal into the same handler again and again: the program
// prints "Received signal 6" until CTest's time-out and fills the disk with it. With the
// handlers put back, the next qExec hands the signal on to the default action and the program
// ends at once.
template <typename Run>
int runTestGroup(Run&& run) {
    constexpr std::array kSignals{SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE, SIGSEGV, SIGPIPE, SIGTERM, SIGXCPU, SIGXFSZ};
    std::array<struct sigaction, kSignals.size()> handlers{};
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &handlers[i]);
    const int failures = run();
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &handlers[i], nullptr);
    return failures;
}

}  // namespace montaro::testing
