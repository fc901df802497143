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

}  // namespace vellik
