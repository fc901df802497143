// The background service: one daemon per process with a single work task
// that runs wake-ups and jobs strictly one after another, and the operations
// that the rest of the uploader uses to steer it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "state/run_config.h"
#include "discovery/discover.h"
#include "common/error.h"
#include "common/queue.h"
#include "state/state.h"
#include "common/stop.h"
#include "platform/self.h"
#include "records/upload.h"

namespace vellik {

namespace platform {
struct Watcher;
}
struct Listener;
struct LookupRequests;
struct Release;

// "already queued or running": a job with the same label waits or runs.
extern const ErrorTag errBusy;
// "cancelled": the user cancelled a command.
extern const ErrorTag errCancelled;

// The local API's fixed address; there is no fallback port.
inline constexpr const char* apiHost = "127.0.0.1";
inline constexpr unsigned short apiPort = 47930;
inline constexpr const char* apiAddress = "127.0.0.1:47930";

// What a job's operation returned, once it has run.
using Done = std::shared_ptr<Slot<Status>>;

// One piece of work from the local API for the work task.
struct Job {
    std::string busy;              // shown while it runs and used to refuse duplicates; may be empty
    std::function<Status()> run;
    Done done;                     // receives run's outcome
};

// What a pass starts from.
struct Mark {
    std::optional<std::map<std::string, FileState>> saves;  // save path -> size and time; none in the zero mark
    std::string key;                                         // the account key as read from the state folder
    std::string wow;                                         // the game folder as gameFolder() gives it
};

// Same keys and folders, and every save with the same size and the same
// modification instant.
bool sameMark(const Mark& now, const Mark& before);

struct Daemon;

// What the daemon asks of the floors above it: the addon, the self-update,
// the local API and the control app. Whoever assembles the service hands
// them in; a step left empty is skipped.
struct DaemonSteps {
    std::function<void(Daemon&)> refreshAddons;   // after the quarter-hour contract refresh
    std::function<void(Daemon&)> checkRelease;    // at the end of every wake-up
    std::function<bool(Daemon&)> listen;          // starts the local API; true when it has just started
    std::function<void(Daemon&)> listening;       // then: an update finished, the control app started
    std::function<void(Daemon&)> closeListener;   // ends the local API and every open connection
    std::function<Status(Daemon&)> writeToken;    // a fresh control token in d.token and its file
};

// One per process, created by serve and never freed.
struct Daemon {
    Daemon(State& state, RunConfig options);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    State& s;
    const RunConfig opts;
    DaemonSteps steps;       // set before any task starts
    std::string origin;      // scheme and host of the endpoint
    std::string exe;         // the running program, links resolved
    std::string token;       // the control token
    Stop stop;               // fires on SIGINT, SIGTERM or SIGHUP; also cancels account links
    TaskCount links;         // account-link tasks still running

    // The work task's inputs: at most one wake-up token, and the jobs whose
    // hand-over waits until the work task takes them.
    std::mutex inboxMu;
    std::condition_variable inboxReady;
    bool wake = false;
    std::deque<Job> jobs;

    std::atomic<bool> force{false};  // the next wake-up passes even if nothing changed or paused
    std::atomic<bool> due{false};    // the next wake-up refreshes the contract and the addons

    // Work task only.
    Mark seen;
    std::optional<platform::FileIdentity> program;  // the program file as the service runs it
    std::shared_ptr<LookupRequests> lookups;
    PassMemory memory;       // failed uploads waiting for their next attempt, sends the ledger lacks

    // When the next failed upload is due (ms since 1970, 0 for none); the
    // retry task wakes the work task then.
    std::mutex retryMu;
    std::condition_variable retryReady;
    int64_t retryAt = 0;

    // Held exclusively while a pass's history records are written and its
    // results replace the last ones, shared while the status reads both, so
    // that the two are only ever seen together.
    std::shared_mutex published;

    // Held briefly; never while a pass, a job, file work on game folders or a
    // network call runs (listen is the one exception).
    std::mutex mu;
    std::shared_ptr<platform::Watcher> watcher;     // none when it could not be created
    std::vector<std::string> unread;                // screenshots not readable yet
    std::string wow;                                // the game folder chosen in this run
    std::map<std::string, SaveResult> results;      // save path -> outcome of the last pass
    std::string unwritable;                         // why the state folder cannot be written; empty when it can
    std::vector<SendRecord> unrecorded;             // sends made while it could not be written, oldest first
    std::string busy;                               // the busy label; empty when idle
    std::set<std::string> queued;                   // labels of jobs queued or running
    bool linking = false;                           // an account link runs
    std::shared_ptr<const Release> update;          // the newer release of the last check
    std::string failed;                             // the version whose update failed in this run
    std::shared_ptr<Listener> server;               // the local API while it listens
    std::string listenError;                        // the last failure to listen; empty after success
    std::set<std::shared_ptr<Token>> subscribers;   // one queue per open event stream
};

// Runs the service on the opened state folder with the steps of the floors
// above; returns only when start-up fails.
Status serve(State& state, const RunConfig& options, DaemonSteps steps);

// Queues a job for the work task; errBusy when a job with the same non-empty
// label is queued or running. Returns at once.
Result<Done> submit(Daemon& d, const std::string& busy, std::function<Status()> run);

// Wakes the work task; never waits, and wake-ups that arrive while it is
// busy count as one.
void signal(Daemon& d);
// The next wake-up makes a pass even if nothing changed and even if paused.
void sendNow(Daemon& d);
// Sets the busy label and tells every event stream.
void setBusy(Daemon& d, const std::string& label);

// Change notification for event streams: each stream's queue holds at most
// one token, and broadcast never waits.
std::shared_ptr<Token> subscribe(Daemon& d);
void unsubscribe(Daemon& d, const std::shared_ptr<Token>& queue);
void broadcast(Daemon& d);

// The game folder chosen in this run, else the saved one.
std::string gameFolder(Daemon& d);

// Starts the local API if it does not listen yet; on the transition it
// finishes an update and starts the control app.
void bind(Daemon& d);
// Ends the server and every open connection, event streams included.
void closeListener(Daemon& d);

// What a pass would start from now.
Mark current(Daemon& d);
// One wake-up of the work task: lookups, the due refresh, a pass when
// something changed or one is forced, then the release check.
void wakeUp(Daemon& d);
// An upload pass whose results replace the last ones whole.
void runPass(Daemon& d);
// Wakes the work task at `at` (ms since 1970) for the next failed upload; 0
// for none. A later call replaces an earlier one.
void scheduleRetry(Daemon& d, int64_t at);

// Makes the watch task compute its list of paths again.
void rewatch(Daemon& d);

}  // namespace vellik
