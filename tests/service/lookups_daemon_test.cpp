// Screenshot lookups in the running service: the program as a process, the
// game's folders real, the browser a stand-in xdg-open first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "discovery/game_folder.h"
#include "paint.h"
#include "running_daemon.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

// Each call paints a request with the given sequence and path onto a 1366x768 canvas, encoded as
// PNG or as JPEG at quality 75. Passing the same sequence and path again produces the same
// request.
std::string shot(std::uint32_t sequence, const std::string& path, bool png) {
    testing::Canvas canvas(1366, 768);
    testing::paintStrip(canvas, testing::packetBytes(21, sequence, path), 300);
    return png ? testing::encodePNG(canvas) : testing::encodeJPEG(canvas, 75);
}

TEST(LookupsInService, ScreenshotsTakenWhileRunningOpenTheirPagesOnce) {
    Sandbox box;
    testing::Site site;
    std::string root = box / "World of Warcraft";
    box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    testing::makeClient(root, "_retail_", "wow");
    std::string folder = root + "/_retail_/Screenshots";
    std::filesystem::create_directories(folder);
    // The program appends its arguments as one line to browser.log, so each page that is opened
    // adds one line.
    testing::fakeProgram(box / "bin", "xdg-open", "printf '%s\\n' \"$*\" >> '" + box / "browser.log" + "'");
    auto browser = [&] {
        std::vector<std::string> lines;
        // The helper returns no lines until the first open has created the log.
        if (!testing::exists(box / "browser.log")) return lines;
        std::istringstream in(testing::readText(box / "browser.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };

    testing::RunningDaemon daemon{box / "home"};
    daemon.start({"--wow", root, "--endpoint", site.endpoint()},
                 {{"PATH", testing::hermeticPath(box / "bin")}});
    // The token is written once the service has started: pictures from now on are its own.
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(daemon.stateDir() + "/control-token"); }, 10s))
        << daemon.err();

    std::string whole = shot(2, "/item=19019", true);
    std::string pending = folder + "/WoWScrnShot_121426_100002.png";
    // Only the first half of the PNG is written, so that picture cannot be read yet, while the
    // JPEG next to it is complete.
    testing::writeText(pending, whole.substr(0, whole.size() / 2));
    testing::writeText(folder + "/WoWScrnShot_121426_100001.jpg", shot(1, "/npc=448", false));
    ASSERT_TRUE(testing::waitFor([&] { return browser().size() >= 1; }, 20s)) << daemon.log();
    EXPECT_EQ(browser(), std::vector<std::string>{site.base() + "/npc=448"});
    // The incomplete picture is left in place instead of being deleted.
    EXPECT_TRUE(testing::exists(pending));

    // The game finishes writing: the watched picture wakes the service.
    {
        std::FILE* out = std::fopen(pending.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        // The rest is appended to the same file, so it becomes complete without a new name
        // appearing.
        std::fwrite(whole.data() + whole.size() / 2, 1, whole.size() - whole.size() / 2, out);
        std::fclose(out);
    }
    ASSERT_TRUE(testing::waitFor([&] { return browser().size() >= 2; }, 20s)) << daemon.log();
    // Once read and opened, the picture is removed.
    EXPECT_FALSE(testing::exists(pending));

    // The same request in another picture: removed, not opened again.
    std::string again = folder + "/WoWScrnShot_121426_100003.jpg";
    // Sequence 2 and the same path repeat the earlier request. The file is deleted, and the
    // browser log gains no new line.
    testing::writeText(again, shot(2, "/item=19019", false));
    ASSERT_TRUE(testing::waitFor([&] { return !testing::exists(again); }, 20s)) << daemon.log();
    EXPECT_EQ(browser(), (std::vector<std::string>{site.base() + "/npc=448", site.base() + "/item=19019"}));
    // Each page is logged as opened exactly once, in spite of the repeated request.
    EXPECT_EQ(daemon.count(" lookup result=opened path=/npc=448\n"), 1) << daemon.log();
    EXPECT_EQ(daemon.count(" lookup result=opened path=/item=19019\n"), 1) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace vellik
