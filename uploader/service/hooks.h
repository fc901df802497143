// Steps of the daemon that other parts of the uploader fill in. Each is
// called at its place in the work loop and does nothing until its part lands.
#pragma once

#include "common/error.h"

namespace vellik {

struct Daemon;

// Scans the screenshot folders for lookup packets and opens the pages they name.
void scanScreenshots(Daemon& d);
// Keeps the addon current in every client after the quarter-hour contract refresh.
void refreshAddonsOnTick(Daemon& d);
// Fetches the release manifest and installs a newer release when allowed.
void checkRelease(Daemon& d);
// The update command: installs a newer release now, whatever the settings say.
Status updateNow(Daemon& d);
// Completes an update that restarted the program, once the API listens.
void finishUpdate(Daemon& d);
// Starts the control app in tray mode, once the API listens.
void startControlApp(Daemon& d);
// Makes a fresh control token in d.token and writes it to the state folder;
// the token stays in d.token even when writing fails.
Status writeControlToken(Daemon& d);

}  // namespace vellik
