// The service killed at random moments while it uploads a changed save: every
// state file must stay readable, and once it runs undisturbed the latest save
// must reach the site, the ledger and the history. A short run here; a long
// one on request with VELLIK_CRASH_KILLS=<count>.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "discovery/game_folder.h"
#include "service/running_daemon.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;
using testing::Site;

struct ServiceCrash : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player", "--quiet"}, ""}};
    std::string root = box / "World of Warcraft";
    std::string savePath;

    void SetUp() override {
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
        box.write("home/.config/orvane-vellik/key", "key-a\n");
    }
    std::vector<std::string> args() const { return {"--wow", root, "--endpoint", site.endpoint()}; }
    void save(int round) {
        savePath = box.write("World of Warcraft/_retail_/WTF/Account/ALPHA/SavedVariables/Quillmere.lua",
                             "QuillmereDB = {\n\t[\"round\"] = " + std::to_string(round) + ",\n}\n");
        testing::setAge(savePath, 60);
    }
    bool uploaded(int round) const {
        auto uploads = site.uploads();
        return !uploads.empty() &&
               site.uploadBody(uploads.back()).find("\"round\":" + std::to_string(round)) != std::string::npos;
    }
};

TEST_F(ServiceCrash, KilledWhileUploadingLeavesReadableStateAndCatchesUp) {
    testing::RunningDaemon daemon(box / "home");
    // How long a changed save takes to reach the site here, so that kills
    // land all over that time.
    daemon.start(args());
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(daemon.stateDir() + "/control-token"); }));
    save(0);
    auto began = Clock::now();
    ASSERT_TRUE(testing::waitFor([&] { return uploaded(0); }, 20s)) << daemon.log();
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count() * 6 / 5;
    ASSERT_EQ(daemon.stop(SIGTERM), 0);

    const char* requested = std::getenv("VELLIK_CRASH_KILLS");
    int kills = requested ? std::atoi(requested) : 12;
    std::mt19937 random(std::random_device{}());
    for (int round = 1; round <= kills; ++round) {
        daemon.start(args());
        save(round);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
        ASSERT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
        testing::expectStateReadable(daemon.stateDir(), "after kill " + std::to_string(round));
        if (HasFailure()) return;
    }

    // Undisturbed again, with one more change: it reaches the site, and the
    // ledger says so (status reads the ledger as an upload would).
    daemon.start(args());
    save(kills + 1);
    EXPECT_TRUE(testing::waitFor([&] { return uploaded(kills + 1); }, 20s)) << daemon.log();
    testing::ProcessOptions options;
    options.env["HOME"] = box / "home";
    options.env["XDG_CONFIG_HOME"] = box / "home/.config";
    options.env["PATH"] = testing::hermeticPath(box / "bin");
    EXPECT_TRUE(testing::waitFor([&] {
        auto report = testing::runProcess({testing::programPath(), "status", "--wow", root, "--endpoint", site.endpoint()},
                                          options);
        return report.out.find("1. _retail_ ALPHA: sent (last upload ") != std::string::npos;
    }));
    ASSERT_EQ(daemon.stop(SIGTERM), 0);
    testing::expectSaveRecorded(daemon.stateDir(), savePath, "key-a");
}

}  // namespace
}  // namespace vellik
