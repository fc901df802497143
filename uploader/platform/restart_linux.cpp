// Linux: the agent is a systemd user unit; outside it the process executes
// the new program file in its own place.

#include "common/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/restart.h"

extern char** environ;

namespace vellik::platform {

Result<std::vector<std::string>> ownArguments() {
    // The kernel holds arguments and environment to a few megabytes together.
    constexpr size_t maxArguments = size_t{8} << 20;
    auto text = readFile("/proc/self/cmdline", maxArguments);
    if (!text) return text.error();
    std::vector<std::string> arguments;
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\0', at);
        if (end == std::string::npos) end = text->size();
        arguments.push_back(text->substr(at, end - at));
        at = end + 1;
    }
    if (arguments.empty()) return makeError("no program arguments");
    return arguments;
}

Status restartAgent() {
    // Queued without waiting: the restart stops this process, and a waiting
    // systemctl (our child, in our unit) would be stopped with it.
    auto queued = runProgram({"systemctl", "--user", "--no-block", "restart", std::string(agentLabel) + ".service"});
    if (!queued) return queued.error();
    return {};
}

char** ownEnvironment() { return environ; }

}  // namespace vellik::platform
