// The uploader killed at random moments of its upload passes: every state
// file must stay readable, and a clean pass afterwards must leave the latest
// save at the site, in the ledger and in the history. A short run here; a
// long one on request with VELLIK_CRASH_KILLS=<count>.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "discovery/game_folder.h"
#include "service/running_daemon.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::Site;

int killsRequested() {
    const char* text = std::getenv("VELLIK_CRASH_KILLS");
    return text ? std::atoi(text) : 40;
}

struct Crash : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player"}, ""}};
    std::string root = box / "World of Warcraft";
    testing::RunningDaemon uploader{box / "home"};
    std::string stateDir = uploader.stateDir();
    std::string savePath;

    void SetUp() override {
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
        box.write("home/.config/orvane-vellik/key", "key-a\n");
    }

    void save(int round) {
        savePath = box.write("World of Warcraft/_retail_/WTF/Account/ALPHA/SavedVariables/Quillmere.lua",
                             "QuillmereDB = {\n\t[\"round\"] = " + std::to_string(round) + ",\n}\n");
        testing::setAge(savePath, 60);
    }

    void start() { uploader.start({"--once", "--wow", root, "--endpoint", site.endpoint()}); }
    int pass() {
        start();
        return uploader.wait();
    }
};

TEST_F(Crash, KilledPassesLeaveReadableStateAndACleanPassCatchesUp) {
    // How long one whole pass with an upload takes here once the state folder
    // exists, so that kills land all over such a pass.
    save(-1);
    ASSERT_EQ(pass(), 0);
    save(0);
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(pass(), 0);
    auto passTime = std::chrono::steady_clock::now() - began;
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(passTime).count() * 6 / 5;

    std::mt19937 random(std::random_device{}());
    int kills = killsRequested();
    int killed = 0;
    for (int round = 1; round <= kills; ++round) {
        save(round);
        start();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
        if (uploader.stop(SIGKILL) == 128 + SIGKILL) ++killed;
        testing::expectStateReadable(stateDir, "after kill " + std::to_string(round));
        if (HasFailure()) return;
    }
    // Kills land inside passes, not only after them.
    EXPECT_GT(killed, kills / 4);
    std::printf("%d of %d passes killed mid-way\n", killed, kills);

    ASSERT_EQ(pass(), 0);
    auto uploads = site.uploads();
    ASSERT_FALSE(uploads.empty());
    std::string body = site.uploadBody(uploads.back());
    EXPECT_NE(body.find("\"round\":" + std::to_string(kills)), std::string::npos) << body;

    testing::expectSaveRecorded(stateDir, savePath, "key-a");

    // And a pass after that has nothing left to send.
    auto before = site.uploads().size();
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(site.uploads().size(), before);
}

}  // namespace
}  // namespace vellik
