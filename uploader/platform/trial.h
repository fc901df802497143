// Trying out a program before trusting it: run with a time limit, its output
// bounded, and its whole process group ended when the limit passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

struct TrialRun {
    int exitStatus = 0;
    std::string output;   // standard output, cut after the limit
};

// Runs argv[0] (a path, not looked up) in a process group of its own with
// standard input and error on the null device. Ending by a signal, or still
// running when limit passes (then the group is killed), is an error.
Result<TrialRun> tryProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            size_t outputLimit);

}  // namespace vellik::platform
