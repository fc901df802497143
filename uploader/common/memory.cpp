/*
 * Wraps madvise and mmap for large buffers: wholePages rounds a range inward to whole pages for
 * the advice calls, and PageBlock maps a region one large page too long, trims it to an aligned
 * block and unmaps it when it ends.
 */
#include "common/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vellik {

namespace {

// The whole pages within [data, data + size), as [from, to); empty when there
// are none.
void wholePages(const void* data, size_t size, uintptr_t& from, uintptr_t& to) {
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(data);
    // The start rounds up and the end rounds down; with 4096-byte pages, base 0x1010 and size
    // 0x3000 give [0x2000, 0x4000).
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
    // Partial pages at either end are left out, so their bytes survive.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

PageBlock PageBlock::map(size_t size) {
    // Mapped a large page longer, then trimmed at both ends to the aligned block.
    const size_t mapped = size + largePage;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return {};
    const auto base = reinterpret_cast<uintptr_t>(at);
    // With base 0x7f0000100000, aligned is 0x7f0000200000; the 1 MiB before it and the 1 MiB after
    // aligned + size are unmapped.
    const uintptr_t aligned = (base + largePage - 1) & ~(uintptr_t{largePage} - 1);
    if (aligned > base) ::munmap(at, aligned - base);
    if (const uintptr_t end = base + mapped; end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    PageBlock block;
    block.data_ = reinterpret_cast<char*>(aligned);
    block.size_ = size;
#if defined(MADV_HUGEPAGE)
    ::madvise(block.data_, size, MADV_HUGEPAGE);
#endif
    return block;
}

PageBlock::~PageBlock() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

PageBlock::PageBlock(PageBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
    if (this != &other) {
        // The block held before is unmapped first; other is left empty so that its destructor
        // unmaps nothing.
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace vellik
