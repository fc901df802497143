// macOS: the agent is restarted by launchd; outside it the process executes
// the new program file in its own place.
#include <crt_externs.h>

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

Status restartAgent() { return macos::kickstartAgent(); }

char** ownEnvironment() { return *_NSGetEnviron(); }

}  // namespace vellik::platform
