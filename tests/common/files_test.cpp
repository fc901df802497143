#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
        auto got = readFile(path, size);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->size(), text.size());
        EXPECT_TRUE(*got == text);
    }
    // Through a link, and from /proc, whose files say nothing of their size.
    ASSERT_EQ(::symlink((box / "save.lua").c_str(), (box / "link").c_str()), 0);
    EXPECT_TRUE(readFile(box / "link", 3 * largeBuffer + 4097));
    auto own = readFile("/proc/self/cmdline", 1 << 20);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_NE(own->find("common_files_test"), std::string::npos);
}

TEST(ReadFile, RefusesWhatIsTooLargeOrNotAFile) {
    Sandbox box;
    const std::string path = box.write("file", std::string(1001, 'x'));
    auto large = readFile(path, 1000);
    ASSERT_FALSE(large);
    EXPECT_TRUE(is(large.error(), errTooLarge));
    EXPECT_EQ(large.error().message, "larger than 1000 bytes");

    // A file that says it is empty but goes on (as those of /proc do) is held
    // to the limit as it is read.
    auto status = readFile("/proc/self/status", 10);
    ASSERT_FALSE(status);
    EXPECT_TRUE(is(status.error(), errTooLarge));

    // A sparse file of 5 GiB is refused at once, without reading it.
    const std::string sparse = box / "sparse";
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{5} << 30), 0);
    ::close(fd);
    auto huge = readFile(sparse, size_t{1} << 30);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(is(huge.error(), errTooLarge));

    // A FIFO with no writer is not waited for; a folder is no file.
    ASSERT_EQ(::mkfifo((box / "fifo").c_str(), 0600), 0);
    auto fifo = readFile(box / "fifo", 1000);
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(is(fifo.error(), errNotPlainFile));
    EXPECT_EQ(fifo.error().message, "a FIFO, not a regular file");
    auto folder = readFile(box.path(), 1000);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "a folder, not a regular file");
    auto missing = readFile(box / "missing", 1000);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(notExist(missing.error()));
}

}  // namespace
}  // namespace vellik
