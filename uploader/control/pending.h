// A stand-in for the update now command, which the self-update is still
// building; it refuses until the real one replaces it here.
#pragma once

#include "frame/error.h"

namespace vellik {

struct Daemon;

// Installs the newer release at once.
Status updateNowStandIn(Daemon& d);

}  // namespace vellik
