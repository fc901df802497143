// Linux: the agent is a systemd user unit; outside it the process executes
// the new program file in its own place.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "frame/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/restart.h"

extern char** environ;

namespace vellik::platform {

Result<std::vector<std::string>> ownArguments() {
    auto text = readFile("/proc/self/cmdline");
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

Status restartProgram(const std::string& exe) {
    const char* service = std::getenv("XPC_SERVICE_NAME");
    if (service != nullptr && std::string(service) == agentLabel) {
        // Queued without waiting: the restart stops this process, and a
        // waiting systemctl (our child, in our unit) would be stopped with it.
        auto queued = runProgram({"systemctl", "--user", "--no-block", "restart", std::string(agentLabel) + ".service"});
        if (!queued) return queued.error();
        std::this_thread::sleep_for(restartGrace);
        return makeError("the service manager did not restart the uploader");
    }

    auto arguments = ownArguments();
    if (!arguments) return arguments.error();
    std::vector<char*> argv;
    for (auto& a : *arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program starts with no signal blocked, as from a shell; the
    // mask is the one thing of this thread that execve would carry over.
    sigset_t none, kept;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &kept);
    ::execve(exe.c_str(), argv.data(), environ);
    int code = errno;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return pathError("exec", exe, code);
}

}  // namespace vellik::platform
