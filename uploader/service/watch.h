// What the watch task observes, and the task itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/own_writes.h"

namespace vellik {

struct Daemon;

// The client folders to watch for the game folder: those of the named game
// root, or under every place the launcher lists and the default game folder,
// one per client of the contract, whether it exists or not.
std::vector<std::string> watchRoots(const std::string& folder);

// The state folder, the unread screenshots, then per client root its
// screenshot folder, its account folder and, once "WTF/Account" exists,
// every account with its "SavedVariables" folder and save file.
std::vector<std::string> watchTargets(const std::vector<std::string>& roots, const std::string& stateDir,
                                      const std::vector<std::string>& unread);

// root/"WTF"/"Account" when it exists (complete); else the nearest existing
// folder above it up to the game folder that holds root; none above that.
std::pair<std::optional<std::string>, bool> accountFolder(const std::string& root);

// root/"Screenshots" when that is a folder (flag set); else root.
std::pair<std::string, bool> screenshotFolder(const std::string& root);

// What the state folder holds, entry by entry (temporary entries left out),
// for systems that report a change of a folder without naming the entry:
// taken when the list is armed, and kept current by ownChange.
struct StatePicture {
    std::string dir;
    std::map<std::string, FileIdentity> entries;
};
StatePicture pictureOf(const std::string& stateDir);

// A change at path that needs no wake-up: an entry of the state folder that
// this process wrote itself and that is still as it left it, or a temporary
// entry (of any process) whose rename into place is the change that counts.
// For the state folder itself: every entry that differs from the picture is
// such an entry (the picture then shows the folder as it is now).
bool ownChange(StatePicture& picture, const std::string& path);

// The watch task: arms the targets, wakes the daemon once armed again after
// every change that is not its own, and replaces a watcher whose wait failed.
void watchLoop(Daemon& d);

}  // namespace vellik
