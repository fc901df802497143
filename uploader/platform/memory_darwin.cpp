// macOS: the system allocator gives large blocks back as they are freed;
// nothing to set.
#include "platform/platform.h"

namespace vellik::platform {

void returnFreedMemory() {}

}  // namespace vellik::platform
