#include "service/hooks.h"

#include "control/launch.h"
#include "control/token.h"
#include "discovery/discover.h"
#include "installation/addon.h"
#include "service/daemon.h"
#include "service/screenshots.h"

namespace vellik {

void scanScreenshots(Daemon& d) { openLookups(d); }

void refreshAddonsOnTick(Daemon& d) { refreshAddons(d.s, d.opts.endpoint, installs(gameFolder(d))); }

void checkRelease(Daemon&) {}

void finishUpdate(Daemon&) {}

void startControlApp(Daemon& d) { startControl(d); }

Status writeControlToken(Daemon& d) {
    auto [token, written] = writeControlToken(d.s);
    d.token = token;
    return written;
}

}  // namespace vellik
