#include "common/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vellik {

namespace {

// The whole pages within [data, data + size), as [from, to); empty when there
// are none.
void wholePages(const void* data, size_t size, uintptr_t& from, uintptr_t& to) {
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(data);
    from = (base + page - 1) & ~(page - 1);
    to = (base + size) & ~(page - 1);
}

}  // namespace

void preferLargePages([[maybe_unused]] void* data, [[maybe_unused]] size_t size) {
#if defined(MADV_HUGEPAGE)
    if (size < largeBuffer) return;
    uintptr_t from, to;
    wholePages(data, size, from, to);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void releasePages(const void* data, size_t size) {
    uintptr_t from, to;
    wholePages(data, size, from, to);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace vellik
