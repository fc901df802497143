// Running a system program with fixed arguments and waiting for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "common/error.h"

namespace vellik::platform {

// Runs argv[0] (looked up on PATH) with standard input from the null device
// and returns its standard output. A program that cannot start or exits with
// a status other than 0 is an error ("name: exit status N", followed by the
// last line it wrote to standard error, if any). The answer is taken when the
// program itself exits: what a child it left behind keeps writing, or the
// pipe it keeps open, does not hold the caller beyond a short drain. Output
// beyond 1 MiB is dropped. Standard error is the program's to tell its caller,
// not the user: it never reaches ours.
Result<std::string> runProgram(const std::vector<std::string>& argv);

// A program's exit status, standard output and the end of its standard error.
struct ProgramRun {
    int exitStatus = 0;
    std::string output;
    std::string errors;  // the last 64 KiB at most
};

// The error for a run that ended with a status other than 0: "name: exit
// status N", and the last line of its standard error ("...: exit status 1:
// Failed to connect to bus"), made printable and cut to a few hundred bytes.
Error exitError(const std::string& name, const ProgramRun& run);

// As runProgram, but any exit status is an answer; only a program that cannot
// start, is not found or ends by a signal is an error.
Result<ProgramRun> runProgramStatus(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) with standard input from the null
// device, standard output to output (the null device when -1), standard
// error to errors when given, no other descriptor of ours, default signal
// handling; in a session of its own, with standard error to the null device
// unless errors is given, when ownSession. The caller reaps it.
Result<pid_t> spawnProgram(const std::vector<std::string>& argv, int output, bool ownSession, int errors = -1);

// A pipe whose two ends close on exec: pipe2 where the system has it (Linux),
// else pipe and fcntl, which macOS needs.
int closingPipe(int fds[2]);

// Whether a program of that name is on PATH.
bool onPath(const std::string& name);

}  // namespace vellik::platform
