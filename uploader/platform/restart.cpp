// The restart that is the same on every system; restart_<system>.cpp holds
// the parts that differ.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/restart.h"

namespace vellik::platform {

Status restartProgram(const std::string& exe) {
    if (runsAsAgent()) {
        if (auto asked = restartAgent(); !asked) return asked;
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
    ::execve(exe.c_str(), argv.data(), ownEnvironment());
    int code = errno;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return pathError("exec", exe, code);
}

}  // namespace vellik::platform
