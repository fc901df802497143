// The macOS platform actions that only run system programs and touch files:
// the login agent through launchctl, dialogs and the folder picker through
// osascript, the browser through open, the computer's name through scutil.
// Plain POSIX, so they build and are tested everywhere with stand-in
// programs on PATH; on macOS the platform functions are these.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform::macos {

// "Library/Application Support" in the home folder ($HOME).
Result<std::string> configDir();

// "Library/LaunchAgents/" + the agent label + ".plist" in the home folder.
Result<std::string> agentPath();
// "gui/" + the user's numeric id.
std::string agentDomain();
// The domain, "/", the agent label.
std::string serviceTarget();

// Writes the property list for exe followed by args (folder 0755, file 0644).
Result<std::string> writeAgent(const std::string& exe, const std::vector<std::string>& args);
// Writes the agent, boots out a loaded one and bootstraps the new one.
Status registerAgent(const std::string& exe, const std::vector<std::string>& args);
bool loginItemExists();
// On: writes the file only; off: removes it (a missing file is fine). The
// service manager is not told either way.
Status setLoginItem(bool on, const std::string& exe, const std::vector<std::string>& args);
// Removes the file, then boots the agent out; when the caller is the agent,
// that ends it.
Status unregisterAgent();
// Restarts the loaded agent ("kickstart -k"), which ends the calling agent.
Status kickstartAgent();

Status openBrowser(const std::string& address);
// The text travels as an argument of the script, never inside it, so no
// quote or backslash in it can change what the script does.
std::vector<std::string> dialogArguments(const std::string& text, bool failed);
void showDialog(const std::string& text, bool failed);
std::string computerName();
// The chosen folder's path, "" when the user cancelled, or an error when the
// chooser could not run. This chooser always opens at its own default.
Result<std::string> pickFolder(const std::string& prompt);

}  // namespace vellik::platform::macos
