// macOS: launchd already runs the agent as a background process; started
// any other way (from a terminal) it lowers its own priority the same. The
// system allocator gives large blocks back as they are freed.
#include <sys/resource.h>

#include "platform/platform.h"

namespace vellik::platform {

void settleInBackground() { (void)::setpriority(PRIO_PROCESS, 0, backgroundNiceness); }

}  // namespace vellik::platform
