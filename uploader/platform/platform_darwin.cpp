// macOS: every platform action is the portable one of macos.h; only the
// fixed places of the launcher and the game are said here.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "platform/macos.h"
#include "platform/platform.h"

namespace vellik::platform {

Result<std::string> configDir() { return macos::configDir(); }

std::string productDatabasePath() { return "/Users/Shared/Battle.net/Agent/product.db"; }

std::string defaultGameFolder() { return "/Applications/World of Warcraft"; }

// The Wine prefixes of Linux launchers have no place here.
UserFolders userFolders() { return {}; }

// The system's TLS library knows its own trust store.
std::string certificateBundle() { return ""; }

// The application bundle shows itself in the Finder and the Dock.
Status writeDesktopEntry(const std::string&) { return {}; }
Status removeDesktopEntry() { return {}; }

// launchd names the service it started in XPC_SERVICE_NAME.
AgentMark agentMark() { return {"XPC_SERVICE_NAME", agentLabel}; }

bool runsAsAgent() {
    const char* mark = std::getenv(agentMark().name);
    return mark != nullptr && std::string(mark) == agentMark().value;
}

// The bundle is copied into the state folder by setup; no package installs it.
bool packagedProgram(const std::string&) { return false; }

Result<std::string> agentPath() { return macos::agentPath(); }

Result<std::string> writeAgent(const std::string& exe, const std::vector<std::string>& args) {
    return macos::writeAgent(exe, args);
}

Status registerAgent(const std::string& exe, const std::vector<std::string>& args) {
    return macos::registerAgent(exe, args);
}

bool loginItemExists() { return macos::loginItemExists(); }

Status setLoginItem(bool on, const std::string& exe, const std::vector<std::string>& args) {
    return macos::setLoginItem(on, exe, args);
}

Status unregisterAgent() { return macos::unregisterAgent(); }

bool hasTerminal() {
    struct stat in {}, null {};
    if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(in.st_mode) && !(in.st_dev == null.st_dev && in.st_ino == null.st_ino);
}

Status openBrowser(const std::string& address) { return macos::openBrowser(address); }

void showDialog(const std::string& text, bool failed) { macos::showDialog(text, failed); }

namespace {

// scutil is a process start per status document otherwise.
struct KeptName {
    std::mutex mu;
    std::optional<std::string> name;
};

KeptName& keptName() {
    static KeptName* kept = new KeptName;  // never freed: used until the process ends
    return *kept;
}

}  // namespace

std::string computerName(const std::string&) {
    {
        std::lock_guard lock(keptName().mu);
        if (keptName().name) return *keptName().name;
    }
    std::string name = macos::computerName();
    std::lock_guard lock(keptName().mu);
    if (!keptName().name) keptName().name = name;
    return *keptName().name;
}

void refreshComputerName() {
    std::string name = macos::computerName();
    std::lock_guard lock(keptName().mu);
    keptName().name = name;
}

}  // namespace vellik::platform
