// The new program on probation after an update. The process that restores
// the old program is always the one that runs from the program's path: at
// every start of the service (by the player, or by the service manager, which
// starts the agent again whenever it ends) the guard reads "update.json"
// before anything else. While the update is unconfirmed and the previous copy
// is beside it, each start is counted; the start after maxUnconfirmedStarts
// puts the previous program back and starts it. A process that starts but
// whose API does not listen within confirmLimit is ended the same way by the
// guard's own timer. The new program confirms the update when its API
// listens (finishUpdate).
#pragma once

#include <chrono>
#include <string>

#include "state/state.h"

namespace vellik {

inline constexpr int maxUnconfirmedStarts = 3;
// How long the new program may take from its start until its API listens
// (VELLIK_TEST_CONFIRM_SECONDS in tests).
std::chrono::milliseconds confirmLimit();

// At the start of the service, before anything else: counts this start of an
// unconfirmed update and either rolls it back at once or arms the timer that
// rolls it back unless the update is confirmed in time. state must live as
// long as the process.
void guardUpdate(const State& state, const std::string& exe);

// The update was confirmed in this process: the timer leaves it alone.
void updateConfirmed();

}  // namespace vellik
