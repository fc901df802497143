// What an interrupted replacement or download left behind, repaired when the
// service starts: nothing of the kind is in use then.
#pragma once

#include <string>
#include <vector>

#include "discovery/installation.h"
#include "state/state.h"

namespace vellik {

// In the state folder: "download-*" files and "update-*" folders. Beside the
// program: a missing program put back from its ".old" copy, a ".new" copy
// removed, and the ".old" copy unless a pending update still needs it. In
// every client's AddOns folder: the addon put back from "Quillmere.old" when
// it is missing, hidden temporary folders and leftover copies removed. Each
// repair is logged; failures are logged and skipped.
void repairAtStart(const State& state, const std::string& exe, const std::vector<Install>& clients);

}  // namespace vellik
