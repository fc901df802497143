#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "common/memory.h"

namespace vellik {
namespace {

// Whether the page holding p is mapped in this process.
bool mapped(const void* p) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
    return ::msync(start, 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(PageBlock, AlignedZeroedAndGivenBackWhole) {
    for (size_t size : {largePage, 3 * largePage}) {
        SCOPED_TRACE(size);
        PageBlock block = PageBlock::map(size);
        ASSERT_TRUE(block);
        EXPECT_EQ(block.size(), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % largePage, 0u);
        for (size_t at : {size_t{0}, size / 2, size - 1}) {
            EXPECT_EQ(block.data()[at], 0);
            block.data()[at] = 'x';
        }
        // Nothing mapped around it: the alignment's slack went back.
        EXPECT_FALSE(mapped(block.data() - 4096));
        EXPECT_FALSE(mapped(block.data() + size));

        // A move hands the mapping over; the end of its last holder unmaps it.
        char* data = block.data();
        PageBlock moved = std::move(block);
        EXPECT_FALSE(block);
        EXPECT_EQ(moved.data(), data);
        EXPECT_EQ(moved.data()[size - 1], 'x');
        PageBlock assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(mapped(data));
        assigned = PageBlock();
        EXPECT_FALSE(mapped(data));
        EXPECT_FALSE(mapped(data + size - 1));
    }
}

}  // namespace
}  // namespace vellik
