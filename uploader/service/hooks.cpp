#include "service/hooks.h"

#include "service/daemon.h"

namespace vellik {

void scanScreenshots(Daemon&) {}

void refreshAddonsOnTick(Daemon&) {}

void checkRelease(Daemon&) {}

void finishUpdate(Daemon&) {}

void startControlApp(Daemon&) {}

Status writeControlToken(Daemon&) { return {}; }

}  // namespace vellik
