// The commands behind the command line and the dispatch between them.
#pragma once

#include <string>

#include "discovery/discover.h"
#include "frame/error.h"
#include "cli/options.h"
#include "frame/state.h"

namespace vellik {

// Runs command: "uninstall" without the state folder, every other one after
// opening it and refreshing the client contract.
Status dispatch(const std::string& command, Options options);

// "run": the background service, or with once a single upload pass.
Status runCommand(State& state, const Options& options);
// "status": the plain-text report on standard output.
Status statusCommand(State& state, const std::string& wow);
// One save's line in the report: "sent", "not sent" or "unreadable: " and why.
std::string saveStatus(const State& state, const Save& save);

// The failure of a command that this build does not provide yet.
Error notAvailable(const std::string& command);

}  // namespace vellik
