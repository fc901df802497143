// The commands behind the command line and the dispatch between them.
#pragma once

#include <string>

#include "discovery/discover.h"
#include "common/error.h"
#include "cli/options.h"
#include "state/state.h"

namespace vellik {

// The whole command line as the program's main runs it: the options parsed,
// then the command dispatched; messages go to standard error. The exit status.
int runCommandLine(int argc, char** argv);

// Before the command line runs: for the service ("run" without once), the
// probation of a freshly updated program (installation/guard.h).
void guardStart(int argc, char** argv);

// Runs command: "uninstall" without the state folder, every other one after
// opening it and refreshing the client contract.
Status dispatch(const std::string& command, RunConfig options);

// "run": the background service, or with once a single upload pass.
Status runCommand(State& state, const RunConfig& options);
// "check": the configuration loaded, the version printed; an update runs
// its new program with it before trusting it.
Status checkCommand(State& state);
// "uninstall": the login agent removed and stopped; one line on standard
// output says what went and what stays.
Status uninstallCommand();
// "status": the plain-text report on standard output.
Status statusCommand(State& state, const std::string& wow);
// One save's line in the report: "sent", "not sent" or "unreadable: " and why.
std::string saveStatus(const State& state, const Save& save);

}  // namespace vellik
