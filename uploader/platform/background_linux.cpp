// Linux: what the background service sets for itself at start, before it
// starts any thread (each thread takes its priorities from the one that
// starts it, and so do the programs it starts).
//
// - The processor and the disk go to the player's programs first: the game
//   must not stutter while a large save is converted and compressed. The
//   service still gets its share when they are busy.
// - The allocator's thresholds are fixed. Left adaptive, freeing one large
//   buffer raises them to its size, and from then on the buffers of every
//   later save come from the heap and from each thread's arena, whose freed
//   tops are never given back: tens of megabytes held for good after one
//   upload.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vellik::platform {

namespace {
// A megabyte: below it, the few small buffers of a pass; above it, a save's.
constexpr int threshold = 1 << 20;
// The lowest priority of the best-effort class: below every ordinary
// program's disk reads, never starved as the idle class can be.
constexpr int ioprioWhoProcess = 1, ioprioClassBestEffort = 2, ioprioClassShift = 13, ioprioLowest = 7;
}  // namespace

void settleInBackground() {
    (void)::setpriority(PRIO_PROCESS, 0, backgroundNiceness);
#if defined(SYS_ioprio_set)
    (void)::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioClassBestEffort << ioprioClassShift | ioprioLowest);
#endif
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, threshold);
    ::mallopt(M_TRIM_THRESHOLD, threshold);
#endif
}

}  // namespace vellik::platform
