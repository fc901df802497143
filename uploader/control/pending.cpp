#include "control/pending.h"

namespace vellik {

std::optional<std::string> installedAddonStandIn(const std::string&) { return std::nullopt; }

Status installAddonStandIn(Daemon&) { return makeError("The addon cannot be installed by this version yet."); }

Status updateNowStandIn(Daemon&) { return makeError("no update is offered"); }

std::optional<std::string> offeredVersionStandIn(Daemon&) { return std::nullopt; }

}  // namespace vellik
