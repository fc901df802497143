// The operating system as the uploader sees it: folders, the login agent,
// dialogs, the browser, the computer's name. Each platform has its own
// implementation file; the rest of the uploader uses only these functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

// The agent's name for the service manager.
inline constexpr const char* agentLabel = "wiki.orvane.vellik-uploader";

// The environment variable and its value that the service manager sets for
// the agent, by which the process knows it runs as the agent (Linux: the
// user unit sets ORVANE_VELLIK_AGENT=1; macOS: launchd sets XPC_SERVICE_NAME
// to the label).
struct AgentMark {
    const char* name;
    const char* value;
};
AgentMark agentMark();
// The agent's environment holds its mark.
bool runsAsAgent();

// exe is the program that the system's package installed (the build setting
// VELLIK_PACKAGED_PROGRAM): the package's unit starts it, so setup enables
// that unit and copies nothing.
bool packagedProgram(const std::string& exe);

// The per-user configuration folder.
Result<std::string> configDir();

// The Battle.net launcher's product database, shared by all users.
std::string productDatabasePath();
// Where the game lives when the launcher's database names no place.
std::string defaultGameFolder();

// Where Wine and the game launchers of Linux keep their prefixes: the home
// folder, the per-user configuration and data folders, and $WINEPREFIX
// (each empty when unknown). Linux only.
struct UserFolders {
    std::string home;
    std::string config;
    std::string data;
    std::string winePrefix;
};
UserFolders userFolders();

// The login agent's configuration file (for the packaged program on Linux,
// a drop-in beside it gives the package's unit its arguments instead).
Result<std::string> agentPath();
// Writes the agent's configuration for exe followed by args.
Result<std::string> writeAgent(const std::string& exe, const std::vector<std::string>& args);
// Writes the agent and (re)starts it.
Status registerAgent(const std::string& exe, const std::vector<std::string>& args);
bool loginItemExists();
// On: writes the agent to take effect at the next login. Off: removes it.
Status setLoginItem(bool on, const std::string& exe, const std::vector<std::string>& args);
// Removes the agent and stops it; when called by the agent, this ends it.
Status unregisterAgent();

// The system's file of trusted certificate authorities for HTTPS, where this
// distribution keeps it (Linux: Debian's place first, then Fedora's,
// openSUSE's and others); "" to leave the TLS library's own default, as on
// macOS. A portable bundle's libcurl knows only the place of the system it
// was built on.
std::string certificateBundle();

// The desktop's menu entry and icons for a portable bundle installed at root
// (Linux: "quillmere.desktop" and the hicolor icons under $XDG_DATA_HOME,
// taken from root/share). macOS needs none: the bundle is its own entry.
Status writeDesktopEntry(const std::string& root);
// Removes what writeDesktopEntry wrote; missing files are no failure.
Status removeDesktopEntry();

// Standard input is an interactive terminal.
bool hasTerminal();
// How long openBrowser waits for the opener's own exit status.
inline constexpr std::chrono::milliseconds browserOpenerWait{3000};
// Hands address to the desktop's opener, started detached; an error when it
// fails within browserOpenerWait.
Status openBrowser(const std::string& address);
// A folder only this user can enter, emptied at logout where the system
// does that: $XDG_RUNTIME_DIR on Linux, the per-user temporary folder on
// macOS. "" when there is none fit for private files.
std::string runtimeDir();
// For the background service, at its start: from then on the processor and
// the disk serve the player's programs first (niceness backgroundNiceness;
// on Linux also the lowest best-effort disk priority), and memory it frees
// goes back to the system soon rather than being kept, so that a service
// that once converted a large save does not go on holding its pages.
inline constexpr int backgroundNiceness = 10;
void settleInBackground();
// A modal message with one OK button; waits until it is closed. Failures are ignored.
void showDialog(const std::string& text, bool failed);
// The computer's name as the user knows it. Linux: PRETTY_HOSTNAME of the
// machine-info file (shell-style quoting), else the host name without a final
// ".local"; no program is started. macOS: scutil's ComputerName, asked once
// and kept until refreshComputerName; machineInfo is not used there.
std::string computerName(const std::string& machineInfo = "/etc/machine-info");
// Asks the system for the name again (macOS; nothing to do on Linux). The
// service calls it at its quarter-hour tick.
void refreshComputerName();

// The macOS agent property list and the Linux user unit, as texts.
std::string agentPropertyList(const std::vector<std::string>& arguments);
std::string agentUnit(const std::vector<std::string>& arguments);
// The drop-in that makes a unit start arguments instead of its own command.
std::string agentDropIn(const std::vector<std::string>& arguments);
// Text escaped for XML character data and attribute values.
std::string xmlEscape(const std::string& text);

}  // namespace vellik::platform
