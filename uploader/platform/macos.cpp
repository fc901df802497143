/*
 * Carries out the macOS platform actions by running system programs and writing files. $HOME is
 * the root for the configuration folder and for the agent's property list. writeAgent writes that
 * list, and registerAgent, unregisterAgent and kickstartAgent then hand the agent to launchctl in
 * the user's gui domain. Dialogs and the folder chooser run AppleScript through osascript, with
 * the user's text passed as a script argument. computerName asks scutil and falls back to the host
 * name.
 */
#include "platform/macos.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "platform/platform.h"
#include "platform/detached.h"
#include "platform/process.h"

namespace vellik::platform::macos {

namespace {

Result<std::string> home() {
    const char* value = std::getenv("HOME");
    if (value == nullptr || value[0] == '\0') return makeError("$HOME is not defined");
    return std::string(value);
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    // For "  ab \n", first is 2 and the last non-space is at 3, so substr(2, 2) gives "ab"; text
    // of only white space gives "".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Its outcome is ignored: it fails when the agent is not loaded.
void bootOut() { (void)runProgram({"launchctl", "bootout", serviceTarget()}); }

// A cancel in the chooser raises AppleScript error -128, which the script turns into an empty
// answer. Any other error ends osascript with a failing status, which runProgram reports as an
// error.
const char* const pickerScript =
    "on run argv\n"
    "try\n"
    "set selectedFolder to choose folder with prompt (item 1 of argv)\n"
    "return POSIX path of selectedFolder\n"
    "on error number -128\n"
    "return \"\"\n"
    "end try\n"
    "end run";

}  // namespace

Result<std::string> configDir() {
    auto folder = home();
    if (!folder) return folder.error();
    return join(*folder, "Library/Application Support");
}

Result<std::string> agentPath() {
    auto folder = home();
    if (!folder) return folder.error();
    // With $HOME "/Users/x" this gives
    // "/Users/x/Library/LaunchAgents/wiki.orvane.vellik-uploader.plist".
    return join(*folder, "Library/LaunchAgents/" + std::string(agentLabel) + ".plist");
}

// A user id of 501 gives "gui/501".
std::string agentDomain() { return "gui/" + std::to_string(::getuid()); }

std::string serviceTarget() { return agentDomain() + "/" + agentLabel; }

Result<std::string> writeAgent(const std::string& exe, const std::vector<std::string>& args) {
    auto file = agentPath();
    if (!file) return file.error();
    // The parent folder is everything before the last '/', which the joined path always contains.
    if (auto made = makeDirs(file->substr(0, file->find_last_of('/')), 0755); !made) return made.error();
    std::vector<std::string> arguments{exe};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // The agent's argument list starts with exe, so the property list names the program first and
    // then args.
    if (auto written = writeAtomic(*file, agentPropertyList(arguments), 0644); !written) return written.error();
    return *file;
}

Status registerAgent(const std::string& exe, const std::vector<std::string>& args) {
    auto file = writeAgent(exe, args);
    if (!file) return file.error();
    // Stops a running uploader agent first.
    bootOut();
    // RunAtLoad starts the new agent at once.
    auto loaded = runProgram({"launchctl", "bootstrap", agentDomain(), *file});
    // A failed bootstrap is reported, but the written file stays, so loginItemExists still answers
    // true.
    if (!loaded) return loaded.error();
    return {};
}

bool loginItemExists() {
    auto file = agentPath();
    struct stat st {};
    // Only the file's presence is checked; whether launchd has it loaded is not.
    return file && ::stat(file->c_str(), &st) == 0;
}

Status setLoginItem(bool on, const std::string& exe, const std::vector<std::string>& args) {
    if (on) {
        auto file = writeAgent(exe, args);
        if (!file) return file.error();
        return {};
    }
    auto file = agentPath();
    if (!file) return file.error();
    return removeFile(*file);
}

Status unregisterAgent() {
    auto file = agentPath();
    if (!file) return file.error();
    // If removal fails, bootOut is skipped, so a calling agent keeps running.
    if (auto removed = removeFile(*file); !removed) return removed;
    // Last: when the caller is the agent itself, this ends it.
    bootOut();
    return {};
}

Status kickstartAgent() {
    // "-k" kills a running instance before starting it again.
    auto kicked = runProgram({"launchctl", "kickstart", "-k", serviceTarget()});
    if (!kicked) return kicked.error();
    return {};
}

Status openBrowser(const std::string& address) {
    // The opener may start the browser itself and wait for it; only its
    // own quick answer is awaited.
    return startBriefly({"open", address}, browserOpenerWait);
}

std::vector<std::string> dialogArguments(const std::string& text, bool failed) {
    // Each "-e" adds one script line; the final argument becomes item 1 of argv.
    return {"-e",
            "on run argv",
            "-e",
            "activate",
            "-e",
            std::string("display dialog (item 1 of argv) with title \"Quillmere\" buttons {\"OK\"} default button "
                        "\"OK\" with icon ") +
                (failed ? "stop" : "note"),
            "-e",
            "end run",
            text};
}

void showDialog(const std::string& text, bool failed) {
    std::vector<std::string> argv{"osascript"};
    auto args = dialogArguments(text, failed);
    argv.insert(argv.end(), args.begin(), args.end());
    (void)runProgram(argv);
}

std::string computerName() {
    if (auto named = runProgram({"scutil", "--get", "ComputerName"})) {
        // scutil ends its answer with a newline, which trimming drops; an empty name falls through
        // to the host name.
        std::string name = trimmed(*named);
        if (!name.empty()) return name;
    }
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
    // cut.
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    std::string name = host;
    const std::string local = ".local";
    // "mac.local" becomes "mac"; a name that is exactly ".local" becomes "".
    if (name.size() >= local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0) {
        name.resize(name.size() - local.size());
    }
    return name;
}

Result<std::string> pickFolder(const std::string& prompt) {
    auto chosen = runProgram({"osascript", "-e", pickerScript, prompt});
    if (!chosen) return chosen.error();
    return trimmed(*chosen);
}

}  // namespace vellik::platform::macos
