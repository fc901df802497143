// The running program's own file.
#pragma once

#include <string>

#include "frame/error.h"

namespace vellik::platform {

// The absolute path of the running program with every symbolic link resolved.
Result<std::string> runningProgram();

}  // namespace vellik::platform
