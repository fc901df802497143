#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "discovery/discover.h"
#include "state/log_writer.h"
#include "site/network.h"
#include "installation/repair.h"
#include "manifest/manifest.h"
#include "state/settings.h"
#include "platform/platform.h"
#include "platform/self.h"
#include "platform/watch.h"
#include "service/daemon.h"
#include "service/renewal.h"
#include "service/tasks.h"
#include "service/watch.h"

namespace vellik {

std::chrono::milliseconds timerInterval() {
    if (const char* test = std::getenv("VELLIK_TEST_TIMER_SECONDS")) {
        char* end = nullptr;
        double seconds = std::strtod(test, &end);
        if (end != test && *end == '\0' && seconds > 0) {
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        }
    }
    return std::chrono::seconds(900);
}

sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void startSignalTask(Daemon& d, sigset_t signals) {
    std::thread([&d, signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        const char* name = received == SIGINT ? "SIGINT" : received == SIGHUP ? "SIGHUP" : "SIGTERM";
        d.s.log(std::string("service signal=") + name + " result=stopped");
        d.stop.fire();
        d.links.waitIdle();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
}

void startTimerTask(Daemon& d, std::chrono::milliseconds interval) {
    std::thread([&d, interval] {
        auto next = std::chrono::steady_clock::now() + interval;
        while (!d.stop.waitUntil(next)) {
            // The kept computer name (macOS asks a program for it) follows a rename.
            platform::refreshComputerName();
            d.due.store(true);
            signal(d);
            next += interval;
        }
    }).detach();
}

namespace {

// A job's operation or a wake-up that throws is a failure, never the end of
// the work loop.
Status guarded(const std::function<Status()>& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        return makeError(std::string("internal error: ") + e.what());
    } catch (...) {
        return makeError("internal error");
    }
}

void runJob(Daemon& d, Job& job) {
    bind(d);
    setBusy(d, job.busy);
    Status outcome = job.run ? guarded(job.run) : Status();
    {
        std::lock_guard lock(d.mu);
        d.queued.erase(job.busy);
    }
    setBusy(d, "");
    if (job.done) job.done->put(outcome);
    beginLogRound();
}

}  // namespace

void workLoop(Daemon& d) {
    bool jobFirst = false;
    for (;;) {
        std::optional<Job> job;
        {
            std::unique_lock lock(d.inboxMu);
            d.inboxReady.wait(lock, [&] { return d.wake || !d.jobs.empty(); });
            // When both wait, they take turns, so neither starves the other.
            if (!d.jobs.empty() && (jobFirst || !d.wake)) {
                job.emplace(std::move(d.jobs.front()));
                d.jobs.pop_front();
            } else {
                d.wake = false;
            }
        }
        jobFirst = !job;
        if (job) {
            runJob(d, *job);
            continue;
        }
        bind(d);
        auto woken = guarded([&] { wakeUp(d); return Status(); });
        d.s.log(woken ? "wake result=done" : "wake result=failed: " + woken.error().message);
        beginLogRound();
    }
}

Status serve(State& state, const RunConfig& options, DaemonSteps steps) {
    auto origin = siteBase(options.endpoint);
    if (!origin) return origin.error();
    auto exe = platform::runningProgram();
    if (!exe) return exe.error();

    // Created once and never freed: every task refers to it until the process ends.
    auto* d = new Daemon(state, options);
    d->origin = *origin;
    d->exe = *exe;
    noteProgram(*d);
    d->s.log("service version=" + runningVersion() + " pid=" + std::to_string(::getpid()) + " wow=" + gameFolder(*d) +
             " result=started");

    // Nothing replaces or downloads yet: what an interrupted run left is repaired first.
    repairAtStart(d->s, d->exe, installs(gameFolder(*d)));

    d->steps = std::move(steps);
    if (auto written = d->steps.writeToken ? d->steps.writeToken(*d) : Status{}; !written) {
        d->s.log("control result=failed: " + pathless(written.error()).message);
    }

    startSignalTask(*d, blockStopSignals());

    // The start-up pass: the first wake-up is the watch task's first arming,
    // or this signal when there is no watch task.
    d->force.store(!readSettings(d->s).paused);
    if (auto watcher = platform::newWatcher(); !watcher) {
        d->s.log("watch result=failed: " + pathless(watcher.error()).message);
        signal(*d);
    } else {
        d->watcher = *watcher;
        std::thread(watchLoop, std::ref(*d)).detach();
    }

    startTimerTask(*d, timerInterval());
    startRetryTask(*d);
    workLoop(*d);
}

}  // namespace vellik
