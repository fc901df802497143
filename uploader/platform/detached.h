// Starting a program that lives on by itself.
#pragma once

#include <string>
#include <vector>

#include "frame/error.h"

namespace vellik::platform {

// Starts program with args in a session of its own, the null device as its
// standard input, output and error, default signal handling, and no parent
// that waits for it. An error when it could not be started (exec failed).
Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace vellik::platform
