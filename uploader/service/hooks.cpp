/*
 * Connects the daemon to the steps other parts of the uploader provide, each function forwarding
 * to its part. The three update steps each build a fresh Updater over the daemon's fields, so the
 * self-update reads and changes the release state under d.mu and calls back into the daemon for
 * broadcasts, the busy label, the listener, the game folder and the addon install.
 */
#include "service/hooks.h"

#include "control/commands.h"
#include "control/launch.h"
#include "control/token.h"
#include "discovery/discover.h"
#include "installation/addon.h"
#include "installation/update.h"
#include "service/daemon.h"
#include "service/screenshots.h"

namespace vellik {

void scanScreenshots(Daemon& d) { openLookups(d); }

void refreshAddonsOnTick(Daemon& d) { refreshAddons(d.s, d.opts.endpoint, installs(gameFolder(d))); }

namespace {

// The self-update over this daemon's fields and operations.
Updater updater(Daemon& d) {
    // The callbacks capture d by reference, and the daemon lives for the whole process, so an
    // Updater may call them for as long as it is used.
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

void checkRelease(Daemon& d) {
    Updater u = updater(d);
    checkRelease(u);
}

Status updateNow(Daemon& d) {
    Updater u = updater(d);
    return updateNow(u);
}

void finishUpdate(Daemon& d) {
    Updater u = updater(d);
    finishUpdate(u);
}

void startControlApp(Daemon& d) { startControl(d); }

Status writeControlToken(Daemon& d) {
    auto [token, written] = writeControlToken(d.s);
    d.token = token;
    return written;
}

}  // namespace vellik
