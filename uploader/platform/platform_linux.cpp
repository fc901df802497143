// Linux: XDG folders, a systemd user unit as the login agent, zenity or
// kdialog for dialogs, xdg-open for the browser.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/files.h"
#include "platform/platform.h"
#include "platform/detached.h"
#include "platform/process.h"

namespace vellik::platform {

namespace {

std::string unitName() { return std::string(agentLabel) + ".service"; }

void systemctl(std::initializer_list<std::string> words) {
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), words);
    (void)runProgram(argv);
}

std::string trimmed(std::string text) {
    const char* space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Hands the caller's display to the user's service manager, for the control
// app that the agent starts: sessions that start graphical-session.target do
// this themselves, a setup run from another desktop's terminal needs it.
void importDisplay() {
    std::vector<std::string> argv{"systemctl", "--user", "import-environment"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        if (std::getenv(name) != nullptr) argv.push_back(name);
    }
    if (argv.size() > 3) (void)runProgram(argv);
}

// The drop-in that gives the package's unit the forwarded options.
Result<std::string> dropInPath() {
    auto config = configDir();
    if (!config) return config.error();
    return join(join(*config, "systemd/user/" + unitName() + ".d"), "arguments.conf");
}

bool exists(const Result<std::string>& file) {
    struct stat st {};
    return file && ::stat(file->c_str(), &st) == 0;
}

// Removes the user unit and the drop-in; a missing file is no failure.
Status removeAgentFiles() {
    for (auto file : {agentPath(), dropInPath()}) {
        if (!file) return file.error();
        if (auto removed = removeFile(*file); !removed) return removed.error();
    }
    // The drop-in's folder goes with it when it holds nothing else.
    if (auto file = dropInPath()) (void)::rmdir(file->substr(0, file->find_last_of('/')).c_str());
    return {};
}

}  // namespace

AgentMark agentMark() { return {"ORVANE_VELLIK_AGENT", "1"}; }

bool runsAsAgent() {
    const char* mark = std::getenv(agentMark().name);
    return mark != nullptr && std::string(mark) == agentMark().value;
}

bool packagedProgram(const std::string& exe) {
    return build::packagedProgram[0] != '\0' && exe == build::packagedProgram;
}

Result<std::string> configDir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return makeError("$HOME is not defined");
    return join(home, ".config");
}

// The launcher and the game exist only on macOS; a folder copied from a Mac
// is found at the same places, and a missing one simply gives nothing.
std::string productDatabasePath() { return "/Users/Shared/Battle.net/Agent/product.db"; }

std::string defaultGameFolder() { return "/Applications/World of Warcraft"; }

Result<std::string> agentPath() {
    auto config = configDir();
    if (!config) return config.error();
    return join(join(*config, "systemd/user"), unitName());
}

Result<std::string> writeAgent(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> arguments{exe};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // The packaged program runs under the package's unit, which a user unit
    // of the same name would hide; a copy runs under its own unit, which a
    // drop-in left from a packaged setup would change.
    bool packaged = packagedProgram(exe);
    auto file = packaged ? dropInPath() : agentPath();
    auto other = packaged ? agentPath() : dropInPath();
    if (!file) return file.error();
    if (!other) return other.error();
    if (auto removed = removeFile(*other); !removed) return removed.error();
    std::string folder = file->substr(0, file->find_last_of('/'));
    if (auto made = makeDirs(folder, 0755); !made) return made.error();
    std::string text = packaged ? agentDropIn(arguments) : agentUnit(arguments);
    if (auto written = writeAtomic(*file, text, 0644); !written) return written.error();
    return *file;
}

Status registerAgent(const std::string& exe, const std::vector<std::string>& args) {
    auto file = writeAgent(exe, args);
    if (!file) return file.error();
    systemctl({"daemon-reload"});
    // Stops a running agent; fails harmlessly when none runs.
    systemctl({"stop", unitName()});
    importDisplay();
    auto started = runProgram({"systemctl", "--user", "enable", "--now", unitName()});
    // Most often there is no user service manager to talk to: a root shell,
    // or a remote login without a session ("Failed to connect to bus").
    if (!started) {
        return wrap("The service manager of this user (systemctl --user) did not start the uploader (" +
                        started.error().message +
                        "). Run setup as yourself in your desktop session; a root shell or a remote login "
                        "without one has no service manager to start it.",
                    started.error());
    }
    return {};
}

bool loginItemExists() { return exists(agentPath()) || exists(dropInPath()); }

Status setLoginItem(bool on, const std::string& exe, const std::vector<std::string>& args) {
    if (on) {
        auto file = writeAgent(exe, args);
        if (!file) return file.error();
        // Takes effect at the next login; the running agent is left alone.
        systemctl({"daemon-reload"});
        systemctl({"enable", unitName()});
        return {};
    }
    // Disabled while its files still exist so that systemd finds its links.
    if (loginItemExists()) systemctl({"disable", unitName()});
    if (auto removed = removeAgentFiles(); !removed) return removed;
    systemctl({"daemon-reload"});
    return {};
}

Status unregisterAgent() {
    if (auto file = agentPath(); !file) return file.error();
    if (loginItemExists()) systemctl({"disable", unitName()});
    if (auto removed = removeAgentFiles(); !removed) return removed;
    systemctl({"daemon-reload"});
    // Last: when the caller is the agent itself, this ends it.
    systemctl({"stop", unitName()});
    return {};
}

bool hasTerminal() {
    struct stat in {}, null {};
    if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(in.st_mode) && !(in.st_dev == null.st_dev && in.st_ino == null.st_ino);
}

Status openBrowser(const std::string& address) {
    // The opener may start the browser itself and wait for it; only its
    // own quick answer is awaited.
    return startBriefly({"xdg-open", address}, browserOpenerWait);
}

void showDialog(const std::string& text, bool failed) {
    if (onPath("zenity")) {
        (void)runProgram({"zenity", failed ? "--error" : "--info", "--title=Quillmere", "--no-markup", "--text=" + text});
    } else if (onPath("kdialog")) {
        (void)runProgram({"kdialog", "--title", "Quillmere", failed ? "--error" : "--msgbox", text});
    }
}

namespace {

// machine-info is a few short lines; anything longer is not one.
constexpr size_t machineInfoLimit = 64 * 1024;

std::string readBounded(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text;
    char buffer[4096];
    while (text.size() <= limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text.size() > limit ? "" : text;
}

// A value in shell-style quoting, as systemd reads its environment files:
// 'single quotes' keep everything, "double quotes" and bare text take a
// backslash as escaping the next character; white space around a bare value
// is dropped.
std::string unquoted(std::string_view value) {
    std::string out;
    size_t keep = 0;  // out's length up to the last quoted or escaped character
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
            keep = out.size();
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
            keep = out.size();
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                out += c;
            }
            keep = out.size();
        } else if (c == '\'' || c == '"') {
            quote = c;
            keep = out.size();
        } else if (out.empty() && (c == ' ' || c == '\t')) {
            // white space before the value
        } else {
            out += c;
        }
    }
    // Trailing bare white space is no part of the value.
    while (out.size() > keep && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

std::string prettyHostname(const std::string& text) {
    std::string name;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        // The last assignment wins, as in a shell.
        if (key == "PRETTY_HOSTNAME") name = unquoted(line.substr(equals + 1));
    }
    return name;
}

}  // namespace

std::string computerName(const std::string& machineInfo) {
    std::string name = trimmed(prettyHostname(readBounded(machineInfo, machineInfoLimit)));
    if (!name.empty()) return name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    name = host;
    const std::string local = ".local";
    if (name.size() >= local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0) {
        name.resize(name.size() - local.size());
    }
    return name;
}

// The file is read at every call: a few hundred bytes, no process.
void refreshComputerName() {}

}  // namespace vellik::platform
