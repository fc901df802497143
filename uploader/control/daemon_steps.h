// The daemon's steps that the local API, the control app, the addon and the
// self-update fill in, handed to the service when it is assembled.
#pragma once

#include "common/error.h"
#include "service/daemon.h"

namespace vellik {

DaemonSteps daemonSteps();

// The update command: installs a newer release now, whatever the settings say.
Status updateNow(Daemon& d);
// Makes a fresh control token in d.token and writes it to the state folder;
// the token stays in d.token even when writing fails.
Status writeControlToken(Daemon& d);

}  // namespace vellik
