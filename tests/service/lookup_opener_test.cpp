// A screenshot lookup through a browser opener that stays a minute (as
// xdg-open does when it starts the browser itself) and leaves a child on its
// output: the page is opened and the service goes on, so a save written a
// second later is uploaded in about the time a save must stand still.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "discovery/game_folder.h"
#include "paint.h"
#include "running_daemon.h"
#include "support/opener.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;
using testing::firstLine;

TEST(LookupsInService, AnOpenerThatStaysNeverHoldsTheService) {
    Sandbox box;
    testing::Site site{{{"--key", "key-a=player", "--quiet"}, ""}};
    std::string root = box / "World of Warcraft";
    box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    testing::makeClient(root, "_retail_", "wow");
    std::string shots = root + "/_retail_/Screenshots";
    std::string saves = root + "/_retail_/WTF/Account/ALPHA/SavedVariables";
    std::filesystem::create_directories(shots);
    std::filesystem::create_directories(saves);
    const std::string b = box.path();
    testing::fakeProgram(b + "/bin", "xdg-open",
                         "echo \"$1\" >> '" + b + "/browser.log'\n"
                         "sleep 60 &\n"
                         "echo $! > '" + b + "/child'\n"
                         "echo $$ > '" + b + "/opener'\n"
                         "exec sleep 60");
    testing::OpenerCleanup cleanup{b};

    testing::RunningDaemon daemon{box / "home"};
    std::filesystem::create_directories(daemon.stateDir());
    testing::writeText(daemon.stateDir() + "/key", "key-a\n");
    daemon.start({"--wow", root, "--endpoint", site.endpoint()}, {{"PATH", testing::hermeticPath(b + "/bin")}});
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(daemon.stateDir() + "/control-token"); }, 10s))
        << daemon.err();

    testing::Canvas canvas(1366, 768);
    testing::paintStrip(canvas, testing::packetBytes(21, 1, "/npc=448"), 300);
    testing::writeText(shots + "/WoWScrnShot_121426_100001.png", testing::encodePNG(canvas));
    ASSERT_TRUE(testing::waitFor([&] { return !firstLine(b + "/browser.log").empty(); }, 20s)) << daemon.log();
    EXPECT_EQ(firstLine(b + "/browser.log"), site.base() + "/npc=448");

    std::this_thread::sleep_for(1s);
    testing::writeText(saves + "/Quillmere.lua", "Quillmere = { mobs = { [\"Hogger\"] = 1 } }\n");
    auto written = Clock::now();
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 20s)) << daemon.log();
    auto took = Clock::now() - written;
    std::printf("save uploaded %.1f s after it was written\n", std::chrono::duration<double>(took).count());
    // The save must stand still for 5 seconds before it is read.
    EXPECT_LT(took, 8s);
    EXPECT_EQ(daemon.count(" lookup result=opened path=/npc=448\n"), 1) << daemon.log();
    // The opener still runs: nobody waited for it.
    EXPECT_EQ(::kill(std::stoi(firstLine(b + "/opener")), 0), 0);
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace vellik
