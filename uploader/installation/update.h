// Self-update: a newer signed release is offered in the status and, when the
// user allows it, installed at once: the program archive is downloaded and
// unpacked, the program swapped in beside the old one, the process restarted
// into the new version, and the new process finishes the job.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "state/state.h"
#include "manifest/manifest.h"

namespace vellik {

// "update.json": written once the new program is in place, read by the new process.
struct PendingUpdate {
    std::string version;   // "version": the version just installed
    std::string previous;  // "previous": the previous program copy, ending in ".old"
    int starts = 0;        // "starts": how often the new program started without confirming it
    bool confirmed = false;   // "confirmed": the new program's API listened
};

// "update.json" as written: one-space indentation, a final line feed.
Status writePending(const State& state, const PendingUpdate& pending);

// The longest a trial run of the new program before the swap may take.
inline constexpr std::chrono::seconds trialLimit{30};

// "update.json", when it is there and readable.
std::optional<PendingUpdate> pendingUpdate(const State& state);

// The release's program archive for this build (VELLIK_UPDATE_ASSET); an
// empty asset when the build names none.
Asset programAsset(const Release& release);
// Replaces the build's choice for the rest of the process; tests install a
// program of this system from a "darwin" asset.
void useProgramAsset(const std::string& name);

// Whether this build installs releases itself: the releases carry a program
// for it, and it is no packaged program (its package manager updates that).
bool installsReleases(const std::string& exe);

// The trimmed content of "update-attempt"; empty when unreadable.
std::string attempted(const State& state);

// What the self-update uses of the daemon that runs it.
struct Updater {
    State& state;
    std::string origin;  // the site's origin
    std::string exe;     // the running program, absolute, links resolved
    // The daemon's lock and the two fields it guards.
    std::mutex& mu;
    std::shared_ptr<const Release>& update;  // the newer release on offer
    std::string& failed;                     // the version whose update failed in this process
    std::function<void()> broadcast;                   // a status change for the event streams
    std::function<void(const std::string&)> setBusy;   // the busy label; empty clears it
    std::function<void()> closeListener;               // stops serving the local API
    std::function<void()> bind;                        // serves it again (which finishes an update)
    std::function<std::string()> gameFolder;           // the current game folder
    std::function<Status()> installAddon;              // into the current game folder
};

// After every wake-up: offers a newer release, and installs it when automatic
// updates are on and this version was neither attempted nor failed.
void checkRelease(Updater& u);
// The update command: installs a newer release whatever the settings and
// earlier failures say; nothing to do is no error.
Status updateNow(Updater& u);
// Replaces the program and restarts into it; returns only when that failed,
// with the old program back in place.
Status applyUpdate(Updater& u, const Release& release);
// Downloads and swaps in the release's program; returns the previous copy's path.
Result<std::string> replaceProgram(Updater& u, const Release& release);
// Each time the local API listens: completes an update that restarted the
// program (the addon brought to this version, the previous copy removed).
void finishUpdate(Updater& u);

// Unpacks the program archive beside it, proves that its program starts (run
// with "check", it must load its configuration, print version and exit 0),
// and swaps it in for exe's bundle (or for exe alone when it is a bare
// program file); returns the previous copy's path.
Result<std::string> swapProgram(const std::string& archive, const std::string& exe, const std::string& version);

}  // namespace vellik
