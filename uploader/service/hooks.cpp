#include "service/hooks.h"

#include "control/launch.h"
#include "control/token.h"
#include "service/daemon.h"

namespace vellik {

void scanScreenshots(Daemon&) {}

void refreshAddonsOnTick(Daemon&) {}

void checkRelease(Daemon&) {}

void finishUpdate(Daemon&) {}

void startControlApp(Daemon& d) { startControl(d); }

Status writeControlToken(Daemon& d) {
    auto [token, written] = writeControlToken(d.s);
    d.token = token;
    return written;
}

}  // namespace vellik
