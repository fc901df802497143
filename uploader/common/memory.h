// The pages under large buffers: saves and their JSON text run to tens of
// megabytes, and how their pages are taken and given back shows in both the
// time and the memory of a conversion.
#pragma once

#include <cstddef>

namespace vellik {

// Buffers at least this large are worth the calls below.
inline constexpr size_t largeBuffer = size_t{4} << 20;

// Asks for large pages under a buffer that is about to be filled, so that
// filling it takes a few hundred page faults instead of thousands. Call it
// before the buffer is touched; it does nothing where the system has no such
// pages or the buffer is small.
void preferLargePages(void* data, size_t size);

// Hands the whole pages within a buffer back to the system at once. Reading
// them afterwards gives zeros (or the file's bytes, for a mapped file);
// writing them simply takes fresh pages.
void releasePages(const void* data, size_t size);

// The size of a block that one large page holds.
inline constexpr size_t largePage = size_t{2} << 20;

// A block of memory mapped for itself, aligned to a large page and on large
// pages where the system has them: for the many small arrays of one large,
// short-lived structure, which then take a page fault and a TLB entry a
// large page rather than one every 4 KiB. Given back to the system whole
// when it ends (a freed heap block may stay with the process). Its memory is
// zero until written.
class PageBlock {
public:
    PageBlock() = default;
    // An empty block when the system has no memory to map.
    static PageBlock map(size_t size);
    ~PageBlock();
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    char* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vellik
