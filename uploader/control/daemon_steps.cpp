/*
 * Builds the DaemonSteps the service runs: each step is a lambda taking the Daemon and calling the
 * addon, self-update, listener or token code. The self-update steps build a fresh Updater each
 * time from the daemon's fields and callbacks into it, so an Updater must not outlive its Daemon.
 */
#include "control/daemon_steps.h"

#include "control/commands.h"
#include "control/listener.h"
#include "control/launch.h"
#include "control/token.h"
#include "discovery/discover.h"
#include "installation/addon.h"
#include "installation/update.h"
#include "service/daemon.h"

namespace vellik {

namespace {

// The self-update over this daemon's fields and operations.
Updater updater(Daemon& d) {
    // d.mu cannot be copied, so the Updater works under the daemon's own lock.
    return Updater{d.s,
                   d.origin,
                   d.exe,
                   d.mu,
                   d.update,
                   d.failed,
                   [&d] { broadcast(d); },
                   [&d](const std::string& label) { setBusy(d, label); },
                   [&d] { closeListener(d); },
                   [&d] { bind(d); },
                   [&d] { return gameFolder(d); },
                   [&d] { return installAddon(d); }};
}

}  // namespace

DaemonSteps daemonSteps() {
    DaemonSteps steps;
    steps.refreshAddons = [](Daemon& d) { refreshAddons(d.s, d.opts.endpoint, installs(gameFolder(d))); };
    steps.checkRelease = [](Daemon& d) {
        Updater u = updater(d);
        checkRelease(u);
    };
    steps.listen = [](Daemon& d) { return listen(d); };
    steps.listening = [](Daemon& d) {
        Updater u = updater(d);
        // The update is finished only once the listener is up, before the control app starts.
        finishUpdate(u);
        startControl(d);
    };
    steps.closeListener = [](Daemon& d) { stopListening(d); };
    steps.writeToken = [](Daemon& d) { return writeControlToken(d); };
    return steps;
}

Status updateNow(Daemon& d) {
    Updater u = updater(d);
    return updateNow(u);
}

Status writeControlToken(Daemon& d) {
    // d.token is set whatever the write returned, so the running API takes the new token even when
    // the file was not written.
    auto [token, written] = writeControlToken(d.s);
    d.token = token;
    return written;
}

}  // namespace vellik
