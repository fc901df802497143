/*
 * Carries out the local API's commands on the daemon. Each changes the daemon's shared fields
 * under d.mu, writes state through d.s and logs its outcome as key=value lines. chooseFolder and
 * applySettings keep the login item's arguments in step through loginArgs, and startLink runs the
 * link on a detached thread counted with d.links.
 */
#include "control/commands.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "installation/addon.h"
#include "discovery/choice.h"
#include "site/link.h"
#include "state/settings.h"
#include "platform/platform.h"
#include "service/daemon.h"

namespace vellik {

std::vector<std::string> loginArgs(Daemon& d) {
    std::vector<std::string> args{"run"};
    for (const auto& arg : d.opts.args) {
        // Any forwarded --wow= is dropped so the folder appears once, last: options A and
        // --wow=/old give run, A, then --wow= with the current folder.
        if (!arg.starts_with("--wow=")) args.push_back(arg);
    }
    args.push_back("--wow=" + gameFolder(d));
    return args;
}

Status chooseFolder(Daemon& d) {
    auto root = pickInstall(gameFolder(d), "Choose the WoW Forever folder Quillmere reads.");
    if (!root) {
        // The picker's cancel becomes errCancelled, which command() answers with 409.
        if (is(root.error(), errSelectionCancelled)) return makeError(errCancelled);
        return root.error();
    }
    // Written before d.wow changes, so a failed write leaves the old folder in use.
    if (auto written = d.s.write("game-folder", *root + "\n"); !written) return pathless(written.error());
    std::string old = gameFolder(d);
    {
        std::lock_guard lock(d.mu);
        d.wow = *root;
    }
    if (old != *root) {
        d.s.log("game folder old=" + (old.empty() ? "(none)" : old) + " new=" + *root + " result=changed");
    }
    rewatch(d);
    // The agent starts with the folder in its arguments, so it must learn the new one.
    if (platform::loginItemExists()) return platform::setLoginItem(true, d.exe, loginArgs(d));
    return {};
}

Status installAddon(Daemon& d) {
    auto placed = installAddon(d.s, d.opts.endpoint, {gameFolder(d)});
    if (!placed) {
        d.s.log("addon result=failed: " + pathless(placed.error()).message);
        return placed.error();
    }
    for (const auto& folder : *placed) d.s.log("addon folder=" + folder + " result=installed");
    return {};
}

Status applySettings(Daemon& d, const SettingsPatch& patch) {
    // The login item changes only when it differs from the request, and its failure returns before
    // any setting is written.
    if (patch.startAtLogin && *patch.startAtLogin != platform::loginItemExists()) {
        if (auto set = platform::setLoginItem(*patch.startAtLogin, d.exe, loginArgs(d)); !set) return set;
    }
    Settings current = readSettings(d.s);
    Settings next = current;
    if (patch.paused) next.paused = *patch.paused;
    if (patch.autoUpdate) next.autoUpdate = *patch.autoUpdate;
    // Nothing is written when no value changes, as for a patch of nulls or of current values.
    if (next.paused != current.paused || next.autoUpdate != current.autoUpdate) {
        if (auto written = writeSettings(d.s, next); !written) return pathless(written.error());
    }
    if (next.paused != current.paused) d.s.log(next.paused ? "uploads result=paused" : "uploads result=resumed");
    // What changed while paused is sent now.
    if (current.paused && !next.paused) signal(d);
    return {};
}

Status startLink(Daemon& d, bool replace) {
    {
        std::lock_guard lock(d.mu);
        // Testing and setting d.linking under one lock keeps two concurrent calls from both
        // starting a link.
        if (d.linking) return makeError(errBusy);
        d.linking = true;
    }
    broadcast(d);
    // Counted before the thread starts, so a wait on d.links cannot miss a link about to begin.
    d.links.add();
    std::thread([&d, replace] {
        // The link logs its own outcome.
        (void)link(d.s, d.stop, d.opts.endpoint, platform::openBrowser, replace);
        {
            // linking is cleared before signalling and broadcasting, so the status they send shows
            // no link running.
            std::lock_guard lock(d.mu);
            d.linking = false;
        }
        signal(d);
        broadcast(d);
        d.links.done();
    }).detach();
    return {};
}

void uninstall(Daemon& d) {
    d.s.log("uninstall result=started");
    if (auto removed = platform::unregisterAgent(); !removed) {
        d.s.log("uninstall result=failed: " + pathless(removed.error()).message);
    }
    d.s.log("service reason=uninstall result=stopped");
    // std::_Exit need not flush stdio, so every output stream is flushed first to keep the last
    // log lines.
    std::fflush(nullptr);
    // Other tasks still run; the process ends without unwinding them.
    std::_Exit(0);
}

}  // namespace vellik
