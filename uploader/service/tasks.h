// The daemon's long-lived tasks besides the watch task.
#pragma once

#include <chrono>
#include <csignal>

namespace vellik {

struct Daemon;

// The contract and addon refresh interval. A test run may shorten it with
// VELLIK_TEST_TIMER_SECONDS; nothing else reads that variable.
std::chrono::milliseconds timerInterval();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it
// starts later, so that only the signal task receives them.
sigset_t blockStopSignals();

// Waits for a stop signal, fires d.stop, waits for running account links,
// then ends the process with status 0.
void startSignalTask(Daemon& d, sigset_t signals);

// Every interval: sets due and wakes the work task.
void startTimerTask(Daemon& d, std::chrono::milliseconds interval);

// Wakes the work task whenever the time that scheduleRetry set has come.
void startRetryTask(Daemon& d);

// Takes wake-ups and jobs one after another, forever.
[[noreturn]] void workLoop(Daemon& d);

}  // namespace vellik
