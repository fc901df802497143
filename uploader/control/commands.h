// What the local API's commands do in the daemon: choose the game folder,
// install the addon, change the settings, link the account, uninstall.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik {

struct Daemon;

// The settings command's body: each setting true, false, or absent (null),
// which leaves it unchanged.
struct SettingsPatch {
    std::optional<bool> paused;        // "paused"
    std::optional<bool> autoUpdate;    // "autoUpdate"
    std::optional<bool> startAtLogin;  // "startAtLogin"
};

// Asks the user for another game folder, keeps it in the state folder and
// in the daemon, and points the login item at it. A cancel is errCancelled.
Status chooseFolder(Daemon& d);
// Installs the addon into the daemon's game folder.
Status installAddon(Daemon& d);
// The login item first (a failure changes nothing else), then the two settings.
Status applySettings(Daemon& d, const SettingsPatch& patch);
// Starts an account link on its own task; errBusy while one runs. Without
// replace, the link ends at once when the stored key still works.
Status startLink(Daemon& d, bool replace);
// Removes the login item, stops the agent and ends the process with status 0.
[[noreturn]] void uninstall(Daemon& d);
// What the login item starts: "run", the forwarded options, then "--wow=" and the game folder.
std::vector<std::string> loginArgs(Daemon& d);

}  // namespace vellik
