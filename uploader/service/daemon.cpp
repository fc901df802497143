#include "service/daemon.h"

#include <algorithm>
#include <thread>

#include "discovery/clients.h"
#include "discovery/installation.h"
#include "installation/addon.h"
#include "state/settings.h"
#include "manifest/manifest.h"
#include "platform/watch.h"
#include "service/renewal.h"
#include "service/screenshots.h"
#include "service/tasks.h"

namespace vellik {

const ErrorTag errBusy{"already queued or running"};
const ErrorTag errCancelled{"cancelled"};

Daemon::Daemon(State& state, RunConfig options)
    : s(state), opts(std::move(options)), lookups(std::make_shared<LookupRequests>()), wow(opts.wow) {
    // Screenshots from before the start are not lookups of this run.
    lookups->since = std::chrono::system_clock::now();
    // A back-off step is a minute of the quarter-hour timer, so a test run
    // that shortens the timer shortens the steps alike.
    memory.step = std::max<std::chrono::milliseconds>(timerInterval() / 15, std::chrono::milliseconds(1));
}

bool sameMark(const Mark& now, const Mark& before) {
    if (now.key != before.key || now.wow != before.wow) return false;
    // The zero mark has no map; it counts as one without saves.
    static const auto& none = *new std::map<std::string, FileState>();  // never destroyed: outlives main's end
    const auto& a = now.saves ? *now.saves : none;
    const auto& b = before.saves ? *before.saves : none;
    if (a.size() != b.size()) return false;
    for (const auto& [path, file] : a) {
        auto old = b.find(path);
        if (old == b.end() || old->second.size != file.size || old->second.modTime != file.modTime) return false;
    }
    return true;
}

Result<Done> submit(Daemon& d, const std::string& busy, std::function<Status()> run) {
    Done done = std::make_shared<Slot<Status>>();
    {
        std::lock_guard lock(d.mu);
        if (!busy.empty()) {
            if (d.queued.count(busy)) return makeError(errBusy);
            d.queued.insert(busy);
        }
    }
    {
        std::lock_guard lock(d.inboxMu);
        d.jobs.push_back(Job{busy, std::move(run), done});
    }
    d.inboxReady.notify_all();
    return done;
}

void signal(Daemon& d) {
    {
        std::lock_guard lock(d.inboxMu);
        if (d.wake) return;
        d.wake = true;
    }
    d.inboxReady.notify_all();
}

void sendNow(Daemon& d) {
    d.force.store(true);
    signal(d);
}

void setBusy(Daemon& d, const std::string& label) {
    {
        std::lock_guard lock(d.mu);
        d.busy = label;
    }
    broadcast(d);
}

std::shared_ptr<Token> subscribe(Daemon& d) {
    auto queue = std::make_shared<Token>();
    std::lock_guard lock(d.mu);
    d.subscribers.insert(queue);
    return queue;
}

void unsubscribe(Daemon& d, const std::shared_ptr<Token>& queue) {
    std::lock_guard lock(d.mu);
    d.subscribers.erase(queue);
}

void broadcast(Daemon& d) {
    std::lock_guard lock(d.mu);
    for (const auto& queue : d.subscribers) queue->offer();
}

std::string gameFolder(Daemon& d) {
    {
        std::lock_guard lock(d.mu);
        if (!d.wow.empty()) return d.wow;
    }
    return savedGameFolder();
}

Mark current(Daemon& d) {
    Mark now;
    now.wow = gameFolder(d);
    now.saves.emplace();
    for (const auto& save : allSaves(installs(now.wow))) (*now.saves)[save.path] = save.file;
    now.key = d.s.readKey();
    return now;
}

namespace {

// Sends kept in memory for the status while the state folder cannot be written.
constexpr size_t maxUnrecorded = 100;

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits for the time scheduleRetry set, then wakes the work task.
void retryTask(Daemon& d) {
    std::unique_lock lock(d.retryMu);
    for (;;) {
        if (d.retryAt == 0) {
            d.retryReady.wait(lock);
            continue;
        }
        auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(d.retryAt));
        // Checked against the same clock the pass compares with, so the wake-up
        // never comes before the attempt is due.
        if (std::chrono::system_clock::now() < at) {
            d.retryReady.wait_until(lock, at);
            continue;
        }
        d.retryAt = 0;
        lock.unlock();
        signal(d);
        lock.lock();
    }
}

}  // namespace

void startRetryTask(Daemon& d) { std::thread(retryTask, std::ref(d)).detach(); }

void scheduleRetry(Daemon& d, int64_t at) {
    {
        std::lock_guard lock(d.retryMu);
        d.retryAt = at;
    }
    d.retryReady.notify_all();
}

void runPass(Daemon& d) {
    setBusy(d, "pass");
    d.memory.collect = true;
    d.memory.records.clear();
    auto outcome = pass(d.s, gameFolder(d), d.opts.endpoint, &d.memory, addonSteps(d.s, d.opts.endpoint));
    d.memory.forced = false;
    std::map<std::string, SaveResult> results;
    for (auto& r : outcome.results) results[r.save.path] = std::move(r);
    {
        std::unique_lock shown(d.published);
        for (const auto& record : d.memory.records) recordSend(d.s, record);
        std::lock_guard lock(d.mu);
        d.results = std::move(results);
        d.unwritable = d.memory.unwritable;
        if (!d.unwritable.empty()) {
            // The history file may not have taken them; the status shows them from here.
            d.unrecorded.insert(d.unrecorded.end(), d.memory.records.begin(), d.memory.records.end());
            if (d.unrecorded.size() > maxUnrecorded) {
                d.unrecorded.erase(d.unrecorded.begin(), d.unrecorded.end() - maxUnrecorded);
            }
        }
        d.busy.clear();
    }
    d.memory.records.clear();
    broadcast(d);
    scheduleRetry(d, d.memory.nextAttempt());
}

namespace {

// The body of a wake-up; the release check follows it whichever way it ends.
void wakeUpSteps(Daemon& d) {
    openLookups(d);
    if (d.due.exchange(false)) {
        readClients(d.s, d.opts.endpoint);
        if (d.steps.refreshAddons) d.steps.refreshAddons(d);
    }
    bool forced = d.force.exchange(false);
    Mark now = current(d);
    bool retry = d.memory.due(nowMillis());
    if (!forced && !retry && sameMark(now, d.seen)) return;
    if (!forced && readSettings(d.s).paused) {
        // seen stays, so the change is noticed again until resumed or forced.
        broadcast(d);
        return;
    }
    d.seen = std::move(now);
    // "Upload now" starts every back-off over.
    d.memory.forced = forced;
    runPass(d);
}

}  // namespace

void wakeUp(Daemon& d) {
    // First: a replaced program restarts before doing work the new one
    // would do again; the new one makes its own pass at start.
    followProgram(d);
    // The addon refresh and the release check ask the site once between them.
    ReleaseRound round;
    wakeUpSteps(d);
    if (d.steps.checkRelease) d.steps.checkRelease(d);
}

void rewatch(Daemon& d) {
    std::lock_guard lock(d.mu);
    if (d.watcher) platform::wake(*d.watcher);
}

void bind(Daemon& d) {
    if (d.steps.listen && d.steps.listen(d) && d.steps.listening) d.steps.listening(d);
}

void closeListener(Daemon& d) {
    if (d.steps.closeListener) d.steps.closeListener(d);
}

}  // namespace vellik
