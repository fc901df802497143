// The uploader's command line: one command and its options.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "state/run_config.h"

namespace vellik {

struct ParsedArgs {
    std::string command;
    RunConfig options;
    // When set, the process ends at once with this status after writing
    // message to standard error (option errors, help, leftover arguments).
    int exitStatus = -1;
    std::string message;
};

// Picks the command and parses the options. An empty argument list runs
// "run" in a terminal and "setup" otherwise (opened from the file manager).
ParsedArgs parseArgs(const std::vector<std::string>& arguments, bool terminal);

// The usage listing of the options.
std::string usage();

}  // namespace vellik
