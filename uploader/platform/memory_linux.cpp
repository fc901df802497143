// Linux (glibc): the allocator's own thresholds are fixed. Left adaptive,
// freeing one large buffer raises them to its size, and from then on the
// buffers of every later save come from the heap and from each thread's
// arena, whose freed tops are never given back: tens of megabytes held for
// good after one upload.
#include <malloc.h>

#include "platform/platform.h"

namespace vellik::platform {

namespace {
// A megabyte: below it, the few small buffers of a pass; above it, a save's.
constexpr int threshold = 1 << 20;
}  // namespace

void returnFreedMemory() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, threshold);
    ::mallopt(M_TRIM_THRESHOLD, threshold);
#endif
}

}  // namespace vellik::platform
