// macOS: the agent is restarted by launchd; outside it the process executes
// the new program file in its own place.
#include <cerrno>
#include <crt_externs.h>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "platform/macos.h"
#include "platform/platform.h"
#include "platform/restart.h"

namespace vellik::platform {

Result<std::vector<std::string>> ownArguments() {
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    if (argc <= 0 || argv == nullptr) return makeError("no program arguments");
    return std::vector<std::string>(argv, argv + argc);
}

Status restartProgram(const std::string& exe) {
    const char* service = std::getenv("XPC_SERVICE_NAME");
    if (service != nullptr && std::string(service) == agentLabel) {
        if (auto kicked = macos::kickstartAgent(); !kicked) return kicked;
        std::this_thread::sleep_for(restartGrace);
        return makeError("the service manager did not restart the uploader");
    }

    auto arguments = ownArguments();
    if (!arguments) return arguments.error();
    std::vector<char*> argv;
    for (auto& a : *arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    sigset_t none, kept;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &kept);
    ::execve(exe.c_str(), argv.data(), *_NSGetEnviron());
    int code = errno;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return pathError("exec", exe, code);
}

}  // namespace vellik::platform
