// Starting a program that lives on by itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

// Starts program with args in a session of its own, the null device as its
// standard input, output and error, default signal handling, and no parent
// that waits for it. An error when it could not be started (exec failed).
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Starts argv[0] (looked up on PATH) as startDetached does and waits at most
// wait for it to exit: a start failure, a signal or an exit status other
// than 0 within that time is an error ("name: exit status N"). A program
// still running then counts as started; a task of its own reaps it later.
// Nothing the program starts shares a descriptor with the caller, so none of
// it can hold the caller.
Status startBriefly(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace vellik::platform
