/*
 * Tests the per-user state folder. Opening it creates a private folder and an install id, and the
 * ledger records which saves were sent with which key. The key file can be stored and dropped only
 * on a match, and every write replaces a file whole through a temporary file. openState picks the
 * folder from XDG_CONFIG_HOME or HOME, while openStateAt opens a given folder and is what most
 * tests use. Failures are forced with a blocking file, a file size limit and a read-only folder.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/digest.h"
#include "frame/files.h"
#include "frame/state.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::readText;
using testing::writeText;

// Keeps only the permission bits, so results compare directly with 0700 or 0600; a failed stat is
// recorded as a test failure and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(OpenState, FirstStartCreatesFolderAndIdSecondStartReadsIt) {
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", box / "config");
    auto first = openState();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->dir, box / "config/orvane-vellik");
    EXPECT_EQ(modeOf(first->dir), 0700u);
    std::string idFile = readText(first->path("install-id"));
    // The id file holds the id followed by a newline, and the id is 32 lowercase hex digits.
    EXPECT_EQ(idFile, first->install + "\n");
    EXPECT_EQ(first->install.size(), 32u);
    EXPECT_EQ(first->install.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(modeOf(first->path("install-id")), 0600u);
    // Opening alone writes no ledger; the file appears with the first acknowledge.
    EXPECT_FALSE(testing::exists(first->path("ledger.json")));

    auto second = openState();
    ASSERT_TRUE(second);
    // The second open reads the stored id instead of drawing a new one.
    EXPECT_EQ(second->install, first->install);
}

TEST(OpenState, HomeConfigWhenXdgIsUnset) {
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", box.path());
    auto state = openState();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->dir, box / ".config/orvane-vellik");
}

// Surrounding spaces and the newline are trimmed, but upper case and 31 or 33 digits are refused.
// An existing empty file is refused too, rather than replaced with a fresh id.
TEST(OpenState, InstallIdRules) {
    struct Case {
        const char* content;
        bool accepted;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef\n", true},
        {"  0123456789abcdef0123456789abcdef   \n", true},
        {"0123456789ABCDEF0123456789ABCDEF\n", false},
        {"0123456789abcdef0123456789abcde\n", false},
        {"0123456789abcdef0123456789abcdefa\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.write("orvane-vellik/install-id", c.content);
        auto state = openStateAt(box / "orvane-vellik");
        EXPECT_EQ(bool(state), c.accepted) << c.content;
        if (c.accepted) EXPECT_EQ(state->install, "0123456789abcdef0123456789abcdef");
        else EXPECT_EQ(state.error().message, "install-id is not 32 hex digits");
    }
}

// A truncated document and a key of the wrong type each make the whole open fail, not only the
// ledger read.
TEST(OpenState, BrokenLedgerFailsTheOpen) {
    Sandbox box;
    box.write("s/ledger.json", "{\"key\": ");
    EXPECT_FALSE(openStateAt(box / "s"));
    box.write("s/ledger.json", "{\"key\": 5}");
    EXPECT_FALSE(openStateAt(box / "s"));
}

TEST(OpenState, UncreatableFolderFails) {
    Sandbox box;
    box.write("file", "x");
    // The folder's parent is a regular file, so creating the folder fails.
    auto state = openStateAt(box / "file/orvane-vellik");
    ASSERT_FALSE(state);
    EXPECT_EQ(pathless(state.error()).message, "mkdir: not a directory");
}

TEST(Ledger, LayoutByteForByte) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // The ledger stores digests of the key and of the save path, with the 64-character hash as
    // given, one space per nesting level.
    ASSERT_TRUE(state->acknowledge("/games/wow/Quillmere.lua", "secret-key", std::string(64, 'a')));
    std::string expected = "{\n \"key\": \"" + digest("secret-key") + "\",\n \"saves\": {\n  \"" +
                           digest("/games/wow/Quillmere.lua") + "\": \"" + std::string(64, 'a') + "\"\n }\n}\n";
    EXPECT_EQ(readText(state->path("ledger.json")), expected);
    EXPECT_EQ(modeOf(state->path("ledger.json")), 0600u);
    // An empty saves map is written as {} on one line.
    EXPECT_EQ(encodeLedger(Ledger{"k", std::map<std::string, std::string>{}}), "{\n \"key\": \"k\",\n \"saves\": {}\n}\n");
}

TEST(Ledger, KeysInByteOrderAndKeyChangeReplacesLedger) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->acknowledge("/a", "A", "h1"));
    ASSERT_TRUE(state->acknowledge("/b", "A", "h2"));
    // A save counts as sent only when path, key and hash all match what was acknowledged.
    EXPECT_TRUE(state->sent("/a", "A", "h1"));
    EXPECT_FALSE(state->sent("/a", "A", "h2"));
    EXPECT_FALSE(state->sent("/a", "B", "h1"));
    std::string text = readText(state->path("ledger.json"));
    std::string a = digest("/a"), b = digest("/b");
    // Entries appear in byte order of their path digests, whatever order they were acknowledged
    // in.
    EXPECT_LT(text.find(std::min(a, b)), text.find(std::max(a, b)));

    // A different key discards the earlier entries: the ledger now holds B's digest and only /c.
    ASSERT_TRUE(state->acknowledge("/c", "B", "h3"));
    EXPECT_EQ(state->ledger.key, digest("B"));
    ASSERT_TRUE(state->ledger.saves);
    EXPECT_EQ(state->ledger.saves->size(), 1u);
    EXPECT_FALSE(state->sent("/a", "A", "h1"));
    EXPECT_TRUE(state->sent("/c", "B", "h3"));
}

TEST(Ledger, AcknowledgeKeepsWhatAnotherWriterStored) {
    Sandbox box;
    auto mine = openStateAt(box / "s");
    // Two states opened on one folder, each holding its own copy of the ledger.
    auto other = openStateAt(box / "s");
    ASSERT_TRUE(mine && other);
    ASSERT_TRUE(other->acknowledge("/other", "K", "h1"));
    // mine never read /other, yet after its own acknowledge both entries are present, so
    // acknowledge merges with the file on disk rather than writing only its own copy.
    ASSERT_TRUE(mine->acknowledge("/mine", "K", "h2"));
    EXPECT_TRUE(mine->sent("/other", "K", "h1"));
    EXPECT_TRUE(mine->sent("/mine", "K", "h2"));
}

TEST(Ledger, UnreadableLedgerIsReplacedByAcknowledge) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // Garbage on disk does not block acknowledge; it writes a ledger that reads back cleanly.
    writeText(state->path("ledger.json"), "not json");
    ASSERT_TRUE(state->acknowledge("/a", "K", "h"));
    ASSERT_TRUE(state->readLedger());
    EXPECT_TRUE(state->sent("/a", "K", "h"));
}

TEST(Key, StoreReadAndDrop) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // A missing key file reads as an empty key.
    EXPECT_EQ(state->readKey(), "");
    ASSERT_TRUE(state->storeKey("new"));
    EXPECT_EQ(readText(state->path("key")), "new\n");
    EXPECT_EQ(modeOf(state->path("key")), 0600u);
    EXPECT_EQ(state->readKey(), "new");

    state->dropKey("old");  // replaced in the meantime: stays
    EXPECT_EQ(state->readKey(), "new");
    state->dropKey("new");
    EXPECT_FALSE(testing::exists(state->path("key")));
    state->dropKey("new");  // nothing to drop: no harm
}

// Only install-id and the target remain after two writes, so no temporary file is left behind by
// either write.
TEST(Write, ReplacesWholeAndLeavesNoTemporary) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->write("settings.json", "one"));
    ASSERT_TRUE(state->write("settings.json", "two"));
    EXPECT_EQ(readText(state->path("settings.json")), "two");
    EXPECT_EQ(testing::listDir(state->dir), (std::vector<std::string>{"install-id", "settings.json"}));
}

TEST(Write, NoTemporaryLeftWhenAStepFails) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    // The rename fails: the target is a non-empty folder.
    box.write("s/target/inside", "x");
    // The rename onto a non-empty folder fails, and the error names the rename step.
    auto renamed = state->write("target", "data");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(pathless(renamed.error()).message.rfind("rename: ", 0), 0u) << renamed.error().message;
    // The temporary file is gone after the failed rename.
    EXPECT_EQ(testing::listDir(state->dir), (std::vector<std::string>{"install-id", "target"}));

    // The write fails: the file grows past the process's size limit.
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Ignoring SIGXFSZ makes the oversized write return an error instead of ending the
        // process.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old;
        // Two bytes is less than the payload, so the write step must fail.
        tiny.rlim_cur = 2;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        auto written = state->write("big", "more than two bytes");
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        // The limit and the handler were restored before this assertion, so a failure here does
        // not leave them in force for later tests.
        ASSERT_FALSE(written);
        EXPECT_EQ(pathless(written.error()).message, "write: file too large");
        EXPECT_EQ(testing::listDir(state->dir), (std::vector<std::string>{"install-id", "target"}));
    }

    // The temporary file cannot be created: the folder is read-only.
    if (::geteuid() != 0) {
        ::chmod(state->dir.c_str(), 0500);
        // Skipped for root, which ignores the 0500 mode; the mode is set back to 0700 before the
        // check.
        EXPECT_FALSE(state->write("settings.json", "x"));
        ::chmod(state->dir.c_str(), 0700);
        EXPECT_FALSE(testing::exists(state->path("settings.json")));
    }
}

TEST(Write, JsonLayoutHasOneSpaceIndentAndFinalLineFeed) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    Json value = Json::object();
    value["b"] = "<&>";
    value["a"] = Json::array({1, 2});
    ASSERT_TRUE(state->writeJSON("x.json", value));
    // Keys keep insertion order ("b" before "a"), "<&>" is written unescaped, each nesting level
    // adds one space and the file ends with a line feed.
    EXPECT_EQ(readText(state->path("x.json")), "{\n \"b\": \"<&>\",\n \"a\": [\n  1,\n  2\n ]\n}\n");
}

}  // namespace
}  // namespace vellik
