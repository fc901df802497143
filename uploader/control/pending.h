// Stand-ins for pieces that other parts of the uploader are still building:
// the installed addon's version, the addon installation and the update now
// command. Each does the least that keeps the API honest until the real one
// replaces it here.
#pragma once

#include <optional>
#include <string>

#include "frame/error.h"

namespace vellik {

struct Daemon;

// The addon version installed in the folder's first client; none until the
// addon installation can read it.
std::optional<std::string> installedAddonStandIn(const std::string& folder);
// Installs the addon into the daemon's game folder.
Status installAddonStandIn(Daemon& d);
// Installs the newer release at once.
Status updateNowStandIn(Daemon& d);
// The version of the newer release the last check found; none when none.
std::optional<std::string> offeredVersionStandIn(Daemon& d);

}  // namespace vellik
