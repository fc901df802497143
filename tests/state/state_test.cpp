/*
 * Checks how the state folder is opened and how the files in it behave: the install id, stale
 * temporary files, the ledger of acknowledged saves, the stored key and whole-file writes. Tests
 * open the folder with openState, which finds it from XDG_CONFIG_HOME or HOME, or with openStateAt
 * for a given path. They then check file text, permission bits through modeOf and kept-aside names
 * through namesStarting. A file that cannot be used is expected to be renamed with a ".broken-"
 * suffix and noted in uploader.log. One test forks several processes on one folder and checks that
 * they all report the stored id.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/digest.h"
#include "common/files.h"
#include "state/state.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::readText;
using testing::writeText;

// Masking with 07777 drops the file-type bits, so results compare directly with 0700 or 0600; a
// failed stat is recorded as a test failure and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The id is 32 lowercase hex characters stored with a trailing line feed in a 0600 file, and
// opening the folder creates no ledger.
TEST(OpenState, FirstStartCreatesFolderAndIdSecondStartReadsIt) {
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", box / "config");
    auto first = openState();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->dir, box / "config/orvane-vellik");
    EXPECT_EQ(modeOf(first->dir), 0700u);
    std::string idFile = readText(first->path("install-id"));
    EXPECT_EQ(idFile, first->install + "\n");
    EXPECT_EQ(first->install.size(), 32u);
    EXPECT_EQ(first->install.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(modeOf(first->path("install-id")), 0600u);
    EXPECT_FALSE(testing::exists(first->path("ledger.json")));

    auto second = openState();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->install, first->install);
}

TEST(OpenState, HomeConfigWhenXdgIsUnset) {
    Sandbox box;
    // With XDG_CONFIG_HOME removed, the folder falls back to HOME/.config/orvane-vellik.
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", box.path());
    auto state = openState();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->dir, box / ".config/orvane-vellik");
}

// Names in dir that start with prefix.
std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : testing::listDir(dir)) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// Surrounding whitespace is accepted, but uppercase hex, 31 or 33 characters, whitespace only, or
// other text each lead to a new id and a kept-aside copy.
TEST(OpenState, InstallIdRules) {
    // replaced: anything but an id (an empty file included) is kept aside and
    // a new id is made, and the log says so.
    struct Case {
        const char* content;
        bool kept;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef\n", true},
        {"  0123456789abcdef0123456789abcdef   \n", true},
        {"", false},
        {" \n\t\r\n", false},
        {"0123456789ABCDEF0123456789ABCDEF\n", false},
        {"0123456789abcdef0123456789abcde\n", false},
        {"0123456789abcdef0123456789abcdefa\n", false},
        {"not an id\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Sandbox box;
        std::string dir = box / "orvane-vellik";
        std::string file = box.write("orvane-vellik/install-id", c.content);
        auto state = openStateAt(dir);
        ASSERT_TRUE(state) << state.error().message;
        if (c.kept) {
            EXPECT_EQ(state->install, "0123456789abcdef0123456789abcdef");
            EXPECT_TRUE(namesStarting(dir, "install-id.broken-").empty());
            continue;
        }
        EXPECT_EQ(state->install.size(), 32u);
        EXPECT_EQ(readText(file), state->install + "\n");
        EXPECT_EQ(modeOf(file), 0600u);
        // Reopening gives the same new id, which shows that the replacement was stored and not
        // only returned.
        EXPECT_EQ(openStateAt(dir)->install, state->install);
        auto broken = namesStarting(dir, "install-id.broken-");
        ASSERT_EQ(broken.size(), 1u);
        EXPECT_EQ(readText(dir + "/" + broken[0]), c.content);
        std::string log = readText(dir + "/uploader.log");
        EXPECT_NE(log.find(" recover file=install-id kept=" + broken[0] + " result=replaced: install-id is "),
                  std::string::npos)
            << log;
    }
}

// Processes started at the same moment on a fresh (or crash-emptied) folder
// all report the one id that ends up stored.
TEST(OpenState, ProcessesStartingTogetherAgreeOnOneId) {
    // Runs once with no id file (nullptr) and once with an empty one, which must be replaced
    // exactly once.
    for (const char* before : {static_cast<const char*>(nullptr), ""}) {
        Sandbox box;
        std::string dir = box / "orvane-vellik";
        if (before) box.write("orvane-vellik/install-id", before);
        constexpr int processes = 8;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Each child blocks reading go until the parent closes its write end, so all of them call
        // openStateAt at nearly the same moment.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                // All start at once when the pipe closes; the byte read, or
                // none, does not matter.
                [[maybe_unused]] ssize_t started = ::read(go[0], &c, 1);
                auto state = openStateAt(dir);
                std::string line = (state ? state->install : "error") + "\n";
                // A short write shows as a missing line in the parent.
                [[maybe_unused]] ssize_t written = ::write(fds[1], line.data(), line.size());
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(fds[1]);
        ::close(go[0]);
        ::close(go[1]);
        // Waiting before reading is possible because eight 33-byte lines fit well within a pipe's
        // buffer, and each write is small enough to land whole.
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        std::string stored = readText(dir + "/install-id");
        // 32 hex characters plus a line feed.
        ASSERT_EQ(stored.size(), 33u);
        std::string expected;
        // Every child must have printed the stored line, so the expected output is that line
        // repeated eight times.
        for (int i = 0; i < processes; ++i) expected += stored;
        EXPECT_EQ(out, expected);
        // An empty id is replaced once, by one of them.
        EXPECT_EQ(namesStarting(dir, "install-id").size(), before ? 2u : 1u);
        EXPECT_EQ(namesStarting(dir, "install-id.broken-").size(), before ? 1u : 0u);
    }
}

TEST(OpenState, StaleTemporaryFilesAreRemovedFreshOnesKept) {
    Sandbox box;
    std::string dir = box / "orvane-vellik";
    struct Case {
        std::string name;
        double age;
        bool removed;
    } cases[] = {
        {"ledger.json.0123456789abcdef.tmp", 3600, true},
        {"clients.json.fedcba9876543210.tmp", 11 * 60, true},
        {"ledger.json.00112233445566aa.tmp", 30, false},      // another uploader may still be writing it
        {"notes.0123456789abcdef.tmp", 5 * 60, false},
        {"ledger.json.0123456789ABCDEF.tmp", 3600, false},    // not a name the uploader makes
        {"ledger.json.0123456789abcde.tmp", 3600, false},
        {"something.tmp", 3600, false},
        {"uploader.log", 3600, false},
    };
    for (const auto& c : cases) {
        box.write("orvane-vellik/" + c.name, "x");
        testing::setAge(dir + "/" + c.name, c.age);
    }
    ASSERT_EQ(::mkdir((dir + "/old.0123456789abcdef.tmp").c_str(), 0700), 0);  // only files go
    testing::setAge(dir + "/old.0123456789abcdef.tmp", 3600);
    auto state = openStateAt(dir);
    ASSERT_TRUE(state) << state.error().message;
    for (const auto& c : cases) EXPECT_EQ(testing::exists(dir + "/" + c.name), !c.removed) << c.name;
    EXPECT_TRUE(testing::exists(dir + "/old.0123456789abcdef.tmp"));
}

// A truncated document, a key of the wrong type and an empty file each give an empty key, and the
// original bytes are moved aside unchanged.
TEST(OpenState, BrokenLedgerIsKeptAsideAndTheOpenGoesOn) {
    for (const char* text : {"{\"key\": ", "{\"key\": 5}", ""}) {
        SCOPED_TRACE(text);
        Sandbox box;
        box.write("s/ledger.json", text);
        auto state = openStateAt(box / "s");
        ASSERT_TRUE(state) << state.error().message;
        EXPECT_TRUE(state->ledger.key.empty());
        EXPECT_FALSE(testing::exists(box / "s/ledger.json"));
        auto broken = namesStarting(box / "s", "ledger.json.broken-");
        ASSERT_EQ(broken.size(), 1u);
        EXPECT_EQ(readText(box / ("s/" + broken[0])), text);
    }
}

TEST(OpenState, UncreatableFolderFails) {
    Sandbox box;
    box.write("file", "x");
    // A regular file as the parent makes mkdir fail with ENOTDIR, and openStateAt returns that
    // error with advice instead of a state.
    auto state = openStateAt(box / "file/orvane-vellik");
    ASSERT_FALSE(state);
    EXPECT_EQ(pathless(state.error()).message,
              "The state folder " + box / "file/orvane-vellik" +
                  " cannot be created (mkdir: not a directory). Remove what stands in its place or make its parent "
                  "folder writable, then start again.");
}

// The ledger stores digests of the key and the path, never the raw values, in a 0600 file with a
// one-space indent; an empty map is written as {}.
TEST(Ledger, LayoutByteForByte) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->acknowledge("/games/wow/Quillmere.lua", "secret-key", std::string(64, 'a')));
    std::string expected = "{\n \"key\": \"" + digest("secret-key") + "\",\n \"saves\": {\n  \"" +
                           digest("/games/wow/Quillmere.lua") + "\": \"" + std::string(64, 'a') + "\"\n }\n}\n";
    EXPECT_EQ(readText(state->path("ledger.json")), expected);
    EXPECT_EQ(modeOf(state->path("ledger.json")), 0600u);
    EXPECT_EQ(encodeLedger(Ledger{"k", std::map<std::string, std::string>{}}), "{\n \"key\": \"k\",\n \"saves\": {}\n}\n");
}

// sent is true only when the path, the key and the hash all match, entries are written in digest
// byte order, and acknowledging under a new key replaces the ledger so that only /c remains.
TEST(Ledger, KeysInByteOrderAndKeyChangeReplacesLedger) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->acknowledge("/a", "A", "h1"));
    ASSERT_TRUE(state->acknowledge("/b", "A", "h2"));
    EXPECT_TRUE(state->sent("/a", "A", "h1"));
    EXPECT_FALSE(state->sent("/a", "A", "h2"));
    EXPECT_FALSE(state->sent("/a", "B", "h1"));
    std::string text = readText(state->path("ledger.json"));
    std::string a = digest("/a"), b = digest("/b");
    EXPECT_LT(text.find(std::min(a, b)), text.find(std::max(a, b)));

    ASSERT_TRUE(state->acknowledge("/c", "B", "h3"));
    EXPECT_EQ(state->ledger.key, digest("B"));
    ASSERT_TRUE(state->ledger.saves);
    EXPECT_EQ(state->ledger.saves->size(), 1u);
    EXPECT_FALSE(state->sent("/a", "A", "h1"));
    EXPECT_TRUE(state->sent("/c", "B", "h3"));
}

// Two States on one folder: mine's acknowledge must merge in the entry that other already wrote,
// instead of writing only what mine held.
TEST(Ledger, AcknowledgeKeepsWhatAnotherWriterStored) {
    Sandbox box;
    auto mine = openStateAt(box / "s");
    auto other = openStateAt(box / "s");
    ASSERT_TRUE(mine && other);
    ASSERT_TRUE(other->acknowledge("/other", "K", "h1"));
    ASSERT_TRUE(mine->acknowledge("/mine", "K", "h2"));
    EXPECT_TRUE(mine->sent("/other", "K", "h1"));
    EXPECT_TRUE(mine->sent("/mine", "K", "h2"));
}

// An unparseable ledger does not block acknowledge, which writes a fresh ledger that then reads
// back.
TEST(Ledger, UnreadableLedgerIsReplacedByAcknowledge) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    writeText(state->path("ledger.json"), "not json");
    ASSERT_TRUE(state->acknowledge("/a", "K", "h"));
    ASSERT_TRUE(state->readLedger());
    EXPECT_TRUE(state->sent("/a", "K", "h"));
}

// The key is stored with a line feed in a 0600 file; dropKey removes it only when the stored value
// equals the one passed, and does nothing when there is no file.
TEST(Key, StoreReadAndDrop) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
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

// A key with a space, non-text bytes or a second line is read as not linked and logged as refused,
// but the file is left in place for storeKey to overwrite.
TEST(Key, ADamagedKeyMeansNotLinkedAndStaysForTheNextLink) {
    for (const char* text : {"two words\n", "\x01\x02\xff\n", "key\r\nmore\n"}) {
        SCOPED_TRACE(text);
        Sandbox box;
        auto state = openStateAt(box / "s");
        ASSERT_TRUE(state);
        box.write("s/key", text);
        EXPECT_EQ(state->readKey(), "");
        EXPECT_EQ(readText(state->path("key")), text) << "not recovered: the next link replaces it";
        EXPECT_NE(readText(state->path("uploader.log")).find(" key result=refused: not a key\n"), std::string::npos);
        ASSERT_TRUE(state->storeKey("new"));
        EXPECT_EQ(state->readKey(), "new");
    }
}

// After two writes the folder holds only install-id and the target, so no temporary file remains.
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
    // A folder where the file should be is kept aside, not written into.
    box.write("s/target/inside", "x");
    ASSERT_TRUE(state->write("target", "data"));
    EXPECT_EQ(readText(state->path("target")), "data");
    auto broken = namesStarting(state->dir, "target.broken-");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(readText(state->path(broken[0] + "/inside")), "x");
    // Removing the kept copy and the log leaves only install-id and target for the listing below.
    ASSERT_TRUE(removeTree(state->path(broken[0])));
    (void)removeFile(state->path("uploader.log"));
    ASSERT_TRUE(state->write("target", "data"));
    EXPECT_EQ(testing::listDir(state->dir), (std::vector<std::string>{"install-id", "target"}));

    // The write fails: the file grows past the process's size limit.
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of ending the
        // process; the limit and the handler are restored before any assertion, so a failure does
        // not leave them set.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old;
        tiny.rlim_cur = 2;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        auto written = state->write("big", "more than two bytes");
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        ASSERT_FALSE(written);
        EXPECT_EQ(pathless(written.error()).message, "write: file too large");
        // The failed write leaves no temporary file behind.
        EXPECT_EQ(testing::listDir(state->dir), (std::vector<std::string>{"install-id", "target"}));
    }

    // The temporary file cannot be created: the folder is read-only.
    if (::geteuid() != 0) {
        ::chmod(state->dir.c_str(), 0500);
        // With the folder at 0500 the temporary file cannot be created, so the write fails and
        // creates no settings.json.
        EXPECT_FALSE(state->write("settings.json", "x"));
        ::chmod(state->dir.c_str(), 0700);
        EXPECT_FALSE(testing::exists(state->path("settings.json")));
    }
}

// Keys keep insertion order (b before a), characters such as <&> are not escaped, and array items
// are indented one space deeper.
TEST(Write, JsonLayoutHasOneSpaceIndentAndFinalLineFeed) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    Json value = Json::object();
    value["b"] = "<&>";
    value["a"] = Json::array({1, 2});
    ASSERT_TRUE(state->writeJSON("x.json", value));
    EXPECT_EQ(readText(state->path("x.json")), "{\n \"b\": \"<&>\",\n \"a\": [\n  1,\n  2\n ]\n}\n");
}

}  // namespace
}  // namespace vellik
