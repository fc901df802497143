// Reading state files that are not what they should be: never followed,
// never waited on, kept aside for a look and started afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::readText;
using namespace std::chrono_literals;

std::vector<std::string> namesStarting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& name : testing::listDir(dir)) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

mode_t lmodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST(Recovery, OnlyTheNewestThreeCopiesStay) {
    Sandbox box;
    auto state = openStateAt(box / "s");
    ASSERT_TRUE(state);
    box.write("s/ledger.json.broken-20200101T000000Z/inside", "a folder copy goes too");
    box.write("s/ledger.json.broken-20200102T000000Z", "1");
    box.write("s/ledger.json.broken-20200103T000000Z", "2");
    box.write("s/ledger.json.broken-20200104T000000Z", "3");
    box.write("s/ledger.json.broken-20200104T000000Z-2", "4");
    box.write("s/settings.json.broken-20200101T000000Z", "another file's copy stays");
    box.write("s/ledger.json", "newest");
    ASSERT_TRUE(state->recover("ledger.json", makeError("invalid JSON")));
    auto kept = namesStarting(state->dir, "ledger.json");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "ledger.json.broken-20200104T000000Z");
    EXPECT_EQ(kept[1], "ledger.json.broken-20200104T000000Z-2");
    EXPECT_EQ(readText(state->path(kept[2])), "newest");
    EXPECT_TRUE(testing::exists(state->path("settings.json.broken-20200101T000000Z")));

    // Two in the same second keep both. They are made just after a second
    // begins, so that they share it whenever the test runs.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 20ms);
    box.write("s/ledger.json", "again");
    ASSERT_TRUE(state->recover("ledger.json", makeError("invalid JSON")));
    box.write("s/ledger.json", "and again");
    ASSERT_TRUE(state->recover("ledger.json", makeError("invalid JSON")));
    kept = namesStarting(state->dir, "ledger.json");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(readText(state->path(kept[0])), "newest");
    EXPECT_EQ(readText(state->path(kept[1])), "again");
    EXPECT_EQ(readText(state->path(kept[2])), "and again");
    EXPECT_EQ(kept[2], kept[1] + "-2");
}

// What another user or a broken disk can put where a state file belongs,
// against every reader of the frame: each returns at once, nothing outside
// the folder changes, and the thing is kept aside (the key only refused).
TEST(Recovery, ReadersNeitherFollowNorWait) {
    enum Kind { fifo, link, dangling, device, large };
    for (Kind kind : {fifo, link, dangling, device, large}) {
        for (const char* name : {"ledger.json", "settings.json", "sends.jsonl", "key", "install-id"}) {
            SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
            // The ledger's limit is far larger, and the history is read line by line.
            if (kind == large && (name == std::string("ledger.json") || name == std::string("sends.jsonl"))) continue;
            Sandbox box;
            std::string dir = box / "s";
            std::string file = dir + "/" + name;
            std::string target = box.write("outside", "{\"paused\": true}\n");
            ::mkdir(dir.c_str(), 0700);
            switch (kind) {
            case fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
            case link: ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0); break;
            case dangling: ASSERT_EQ(::symlink((box / "made").c_str(), file.c_str()), 0); break;
            case device:
                // The zero device: read through, it would never end.
                if (::mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) GTEST_SKIP() << "mknod needs root";
                break;
            case large: testing::writeText(file, std::string(2 * smallStateFile, ' ') + "{}"); break;
            }
            auto state = openStateAt(dir);
            ASSERT_TRUE(state) << state.error().message;
            EXPECT_TRUE(state->readLedger());
            EXPECT_FALSE(readSettings(*state).paused);
            EXPECT_TRUE(readSends(*state).empty());
            EXPECT_EQ(state->readKey(), "");
            recordSend(*state, {1, "a", 1, "accepted"});

            EXPECT_EQ(readText(target), "{\"paused\": true}\n");
            EXPECT_FALSE(testing::exists(box / "made"));
            EXPECT_EQ(state->install.size(), 32u);
            auto kept = namesStarting(dir, std::string(name) + ".broken-");
            if (name == std::string("key")) {
                EXPECT_TRUE(kept.empty()) << "a key is refused, not recovered";
                EXPECT_NE(readText(state->path("uploader.log")).find(" key result=refused: "), std::string::npos);
            } else {
                ASSERT_EQ(kept.size(), 1u);
                mode_t mode = lmodeOf(state->path(kept[0]));
                bool keptAsItWas = kind == fifo     ? S_ISFIFO(mode)
                                   : kind == device ? S_ISCHR(mode)
                                   : kind == large  ? S_ISREG(mode)
                                                    : S_ISLNK(mode);
                EXPECT_TRUE(keptAsItWas);
            }
        }
    }
}

}  // namespace
}  // namespace vellik
