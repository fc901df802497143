// Starting the program anew once its file was replaced by a newer one.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

// How long a restart through the service manager may take to end this
// process before it counts as failed.
inline constexpr std::chrono::seconds restartGrace{30};

// Under the login agent (its environment holds agentMark()) the service
// manager restarts the agent, which ends this process; otherwise the process
// becomes exe with the arguments and environment it was started with.
// Returns only when the restart did not happen.
Status restartProgram(const std::string& exe);

// The arguments this process was started with, its program name first.
Result<std::vector<std::string>> ownArguments();

// The system's own parts of a restart: asks the service manager to restart
// the agent, and this process's environment for execve.
Status restartAgent();
char** ownEnvironment();

}  // namespace vellik::platform
