/*
 * Answers every update-now request with the same refusal error.
 */
#include "control/pending.h"

namespace vellik {

Status updateNowStandIn(Daemon&) { return makeError("no update is offered"); }

}  // namespace vellik
