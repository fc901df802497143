// Replacing folders: the swap with its undo, the replacement through a
// building name, and the tree copy, on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "installation/dir.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::exists;
using testing::listDir;
using testing::readText;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(SwapIn, MakesFreshLiveAndKeepsThePreviousCopy) {
    Sandbox box;
    box.write("live/v", "1");
    box.write("fresh/v", "2");
    box.write("live.old/stale", "from a crash");   // removed before the swap

    auto old = swapIn(box / "fresh", box / "live");
    ASSERT_TRUE(old) << old.error().message;
    EXPECT_EQ(*old, box / "live.old");
    EXPECT_EQ(readText(box / "live/v"), "2");
    EXPECT_EQ(listDir(box / "live.old"), std::vector<std::string>{"v"});
    EXPECT_EQ(readText(box / "live.old/v"), "1");
    EXPECT_FALSE(exists(box / "fresh"));

    // Undone: the previous copy is live again.
    ASSERT_TRUE(restore(*old, box / "live"));
    EXPECT_EQ(readText(box / "live/v"), "1");
    EXPECT_FALSE(exists(box / "live.old"));
}

TEST(SwapIn, WithoutATargetTheFreshCopyBecomesIt) {
    Sandbox box;
    box.write("fresh/v", "2");
    auto old = swapIn(box / "fresh", box / "live");
    ASSERT_TRUE(old) << old.error().message;
    EXPECT_EQ(readText(box / "live/v"), "2");
    EXPECT_FALSE(exists(*old));
    EXPECT_TRUE(removeAll(*old));
}

TEST(SwapIn, AFailedRenameLeavesTheTargetAsItWas) {
    Sandbox box;
    box.write("live/v", "1");
    auto old = swapIn(box / "missing", box / "live");
    ASSERT_FALSE(old);
    EXPECT_TRUE(notExist(old.error()));
    EXPECT_EQ(readText(box / "live/v"), "1");
    EXPECT_FALSE(exists(box / "live.old"));
}

TEST(Replace, TheResultHoldsOnlyTheSourceAndNoLeftovers) {
    Sandbox box;
    box.write("source/a", "new a");
    box.write("source/sub/b", "new b");
    box.write("target/a", "old a");
    box.write("target/only-old", "x");
    box.write("target.new/extra", "left by an interrupted run");
    box.write("target.old/extra", "left by an interrupted run");

    ASSERT_TRUE(replace(box / "source", box / "target"));
    EXPECT_EQ(listDir(box / "target"), (std::vector<std::string>{"a", "sub"}));
    EXPECT_EQ(readText(box / "target/sub/b"), "new b");
    EXPECT_FALSE(exists(box / "target.new"));
    EXPECT_FALSE(exists(box / "target.old"));

    // A source that cannot be copied leaves the target alone.
    auto failed = replace(box / "no-source", box / "target");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(notExist(failed.error()));
    EXPECT_EQ(readText(box / "target/a"), "new a");
}

TEST(CopyTree, FoldersFilesLinksAndPermissions) {
    Sandbox box;
    ::umask(022);
    box.write("src/plain", "p");
    box.write("src/tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((box / "src/tool").c_str(), 0700), 0);
    box.write("src/deep/er/file", "d");
    ASSERT_EQ(::mkdir((box / "src/empty").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("../plain", (box / "src/deep/link").c_str()), 0);

    ASSERT_TRUE(copyTree(box / "src", box / "dst"));
    EXPECT_EQ(readText(box / "dst/deep/er/file"), "d");
    EXPECT_EQ(modeOf(box / "dst/plain") & 0777, 0644u);
    EXPECT_EQ(modeOf(box / "dst/tool") & 0777, 0744u);   // its own bits, plus read and write for all, less the mask
    EXPECT_EQ(modeOf(box / "dst/empty") & 0777, 0755u);
    ASSERT_TRUE(S_ISLNK(modeOf(box / "dst/deep/link")));
    char target[64] = {};
    ASSERT_GT(::readlink((box / "dst/deep/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../plain");
}

TEST(CopyTree, ASingleFileBecomesAnExecutableCopy) {
    Sandbox box;
    ::umask(022);
    box.write("program", "bytes");
    ASSERT_EQ(::chmod((box / "program").c_str(), 0644), 0);
    ASSERT_TRUE(copyTree(box / "program", box / "copy"));
    EXPECT_EQ(readText(box / "copy"), "bytes");
    EXPECT_EQ(modeOf(box / "copy") & 0777, 0755u);
}

TEST(CopyTree, FailuresStopTheCopyAndNameTheirOperation) {
    Sandbox box;
    box.write("src/a", "a");
    ASSERT_EQ(::mkfifo((box / "src/b-pipe").c_str(), 0600), 0);
    box.write("src/c", "c");
    auto piped = copyTree(box / "src", box / "dst");
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().op, "CopyFS");
    EXPECT_EQ(piped.error().message, "CopyFS " + (box / "src/b-pipe") + ": invalid argument");
    EXPECT_EQ(readText(box / "dst/a"), "a");   // the partial copy stays for the caller
    EXPECT_FALSE(exists(box / "dst/c"));

    // The destination must be fresh: an existing file is never overwritten.
    box.write("src2/a", "new");
    box.write("dst2/a", "existing");
    auto clash = copyTree(box / "src2", box / "dst2");
    ASSERT_FALSE(clash);
    EXPECT_TRUE(hasCode(clash.error(), EEXIST));
    EXPECT_EQ(readText(box / "dst2/a"), "existing");

    auto missing = copyTree(box / "none", box / "dst3");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(notExist(missing.error()));
}

TEST(CopyInto, AFailingReadNamesCopyAndTheDestination) {
    Sandbox box;
    int calls = 0;
    auto failed = copyInto(box / "out", 0644, [&](char* buffer, size_t) -> Result<size_t> {
        if (calls++ == 0) {
            buffer[0] = 'x';
            return size_t(1);
        }
        return pathError("read", "/somewhere", EIO);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().op, "Copy");
    EXPECT_EQ(failed.error().path, box / "out");
    EXPECT_EQ(pathless(failed.error()).message, "Copy: input/output error");
}

}  // namespace
}  // namespace vellik
