/*
 * Gives the kernel advice about whole pages inside a buffer. preferLargePages asks for huge pages
 * for buffers of at least largeBuffer bytes, where MADV_HUGEPAGE exists. releasePages tells the
 * kernel that the range's pages are no longer needed.
 */
#include "frame/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vellik {

namespace {

uintptr_t pageSize() {
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

void preferLargePages([[maybe_unused]] void* data, [[maybe_unused]] size_t size) {
#if defined(MADV_HUGEPAGE)
    if (size < largeBuffer) return;
    const auto base = reinterpret_cast<uintptr_t>(data);
    // Rounds inward. For example, with 4096-byte pages, base 0x1010 and size 0x3000, from is
    // 0x2000 and to is 0x4000, so only whole pages inside the buffer are advised.
    const uintptr_t from = (base + pageSize() - 1) & ~(pageSize() - 1);
    const uintptr_t to = (base + size) & ~(pageSize() - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void releasePages(const void* data, size_t size) {
    const auto base = reinterpret_cast<uintptr_t>(data);
    const uintptr_t from = (base + pageSize() - 1) & ~(pageSize() - 1);
    const uintptr_t to = (base + size) & ~(pageSize() - 1);
    // Partial pages at either end are left alone, so data sharing those pages with the buffer
    // keeps its contents.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace vellik
