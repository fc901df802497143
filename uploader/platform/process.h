// Running a system program with fixed arguments and waiting for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

// Runs argv[0] (looked up on PATH) with standard input from the null device
// and returns its standard output. A program that cannot start or exits with
// a status other than 0 is an error ("name: exit status N"). The answer is
// taken when the program itself exits: what a child it left behind keeps
// writing, or the pipe it keeps open, does not hold the caller beyond a
// short drain. Output beyond 1 MiB is dropped.
Result<std::string> runProgram(const std::vector<std::string>& argv);

// A program's exit status and standard output.
struct ProgramRun {
    int exitStatus = 0;
    std::string output;
};

// As runProgram, but any exit status is an answer; only a program that cannot
// start, is not found or ends by a signal is an error.
Result<ProgramRun> runProgramStatus(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) with standard input from the null
// device, standard output to output (the null device when -1), no other
// descriptor of ours, default signal handling; in a session of its own, with
// standard error to the null device too, when ownSession. The caller reaps it.
Result<pid_t> spawnProgram(const std::vector<std::string>& argv, int output, bool ownSession);

// A pipe whose two ends close on exec: pipe2 where the system has it (Linux),
// else pipe and fcntl, which macOS needs.
int closingPipe(int fds[2]);

// Whether a program of that name is on PATH.
bool onPath(const std::string& name);

}  // namespace vellik::platform
