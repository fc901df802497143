#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/files.h"
#include "common/memory.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;

// Every eight bytes hold their own offset, so a part read to the wrong place
// or twice shows.
std::string numbered(size_t size) {
    std::string text(size, '\0');
    for (size_t at = 0; at < size; at += 8) {
        const uint64_t v = at;
        std::memcpy(text.data() + at, &v, std::min<size_t>(8, size - at));
    }
    return text;
}

TEST(ReadFile, GivesEveryByteOfFilesSmallAndLarge) {
    Sandbox box;
    // Small; one byte under the size read in two parts; at it; large with an
    // odd size, so that its halves do not fall on page boundaries.
    for (size_t size : {size_t{0}, size_t{5000}, 2 * largeBuffer - 1, 2 * largeBuffer, 3 * largeBuffer + 4097}) {
        SCOPED_TRACE(size);
        const std::string text = numbered(size);
        const std::string path = box.write("save.lua", text);
        auto got = readFile(path);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->size(), text.size());
        EXPECT_TRUE(*got == text);
    }
}

TEST(ReadFile, AFolderIsAnErrorNotAnEmptyText) {
    Sandbox box;
    auto got = readFile(box.path());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("read " + box.path()), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace vellik
