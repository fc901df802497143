/*
 * Implements the run, check and uninstall commands, and the one-word status of a save that the
 * status report prints. Without once, run hands the process to the long-lived service; with once,
 * it makes a single upload pass and turns any unsent save into an error. Check and uninstall print
 * one line to standard output and flush it before returning.
 */
#include "cli/commands.h"

#include <cstdio>

#include "control/daemon_steps.h"
#include "state/settings.h"
#include "manifest/manifest.h"
#include "installation/addon.h"
#include "platform/platform.h"
#include "records/upload.h"
#include "service/daemon.h"

namespace vellik {

Status checkCommand(State& state) {
    (void)readSettings(state);
    std::printf("%s\n", runningVersion().c_str());
    std::fflush(stdout);
    return {};
}

Status runCommand(State& state, const RunConfig& options) {
    if (!options.once) {
        platform::settleInBackground();
        return serve(state, options, daemonSteps());
    }
    auto outcome = pass(state, options.wow, options.endpoint, nullptr, addonSteps(state, options.endpoint));
    size_t notSent = 0;
    // Counts each result whose state is anything but "sent": three results with one sent give
    // notSent = 2.
    for (const auto& r : outcome.results) notSent += r.state != "sent";
    // A pass error outranks the count, so the caller sees it instead of "2 save(s) not sent".
    if (outcome.error) return *outcome.error;
    if (notSent == 0) return {};
    return makeError(std::to_string(notSent) + " save(s) not sent");
}

Status uninstallCommand() {
    // Asked before unregistering, so the message below reflects whether a service existed before
    // this call.
    bool registered = platform::loginItemExists();
    if (auto removed = platform::unregisterAgent(); !removed) return removed;
    if (auto removed = platform::removeDesktopEntry(); !removed) return removed;
    auto config = platform::configDir();
    std::string state = config ? *config + "/orvane-vellik" : "the state folder";
    if (registered) {
        std::printf("Removed the background service: it no longer starts at login. Left in place: the Quillmere addon "
                    "in the game's AddOns folders, and %s with the account key, the log and the program copy.\n",
                    state.c_str());
    } else {
        std::printf("The background service was not set up for this user; nothing was removed. The Quillmere addon "
                    "and %s stay as they are.\n",
                    state.c_str());
    }
    std::fflush(stdout);
    return {};
}

std::string saveStatus(const State& state, const Save& save) {
    Converted c;
    if (auto converted = convert(state, save, c, Keep::hash); !converted) {
        return "unreadable: " + converted.error().message;
    }
    // "sent" needs a record matching this path, the current account key and this content hash
    // together.
    return state.sent(save.path, state.readKey(), c.hash) ? "sent" : "not sent";
}


}  // namespace vellik
