// The daemon's screenshot step: every client's folder of the game folder is
// scanned, and a picture that cannot be read yet is handed to the watcher,
// whose wait ends when the game finishes writing it. Real folders, a real
// watcher, a stand-in xdg-open first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "discovery/game_folder.h"
#include "paint.h"
#include "platform/watch.h"
#include "service/daemon.h"
#include "service/screenshots.h"
#include "service/watch.h"
#include "support/support.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

struct OpenLookups : ::testing::Test {
    Sandbox box;
    testing::ScopedContract contract{testing::usualContract()};
    std::string root = testing::usualGame(box);
    testing::ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    State state;
    std::unique_ptr<Daemon> d;

    void SetUp() override {
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened) << opened.error().message;
        state = std::move(*opened);
        testing::fakeProgram(box / "bin", "xdg-open", "printf '%s\\n' \"$*\" >> '" + box / "browser.log" + "'");
        RunConfig options;
        options.wow = root;
        d = std::make_unique<Daemon>(state, options);
        d->steps = daemonSteps();
        d->origin = "http://127.0.0.1:9";
    }

    std::string picture(std::uint32_t sequence, const std::string& path) {
        testing::Canvas canvas(1366, 768);
        testing::paintStrip(canvas, testing::packetBytes(11, sequence, path), 600);
        return testing::encodePNG(canvas);
    }
    std::string browserLog() const {
        return testing::exists(box / "browser.log") ? testing::readText(box / "browser.log") : "";
    }
    // A wait on the watcher with nothing armed: it ends only by a wake-up.
    std::future<Status> waitForWake() {
        return std::async(std::launch::async, [w = d->watcher] { return platform::wait(*w, {}, [] {}); });
    }
};

TEST_F(OpenLookups, EveryClientsScreenshotsAreScanned) {
    box.write("game/_retail_/Screenshots/a.png", picture(1, "/npc=1"));
    box.write("game/_classic_era_/Screenshots/b.png", picture(2, "/npc=2"));
    openLookups(*d);
    EXPECT_EQ(browserLog(), "http://127.0.0.1:9/npc=1\nhttp://127.0.0.1:9/npc=2\n");
}

TEST_F(OpenLookups, PictureStillBeingWrittenIsWatchedUntilComplete) {
    auto watcher = platform::newWatcher();
    ASSERT_TRUE(watcher) << watcher.error().message;
    d->watcher = *watcher;
    std::string whole = picture(3, "/quest=783");
    std::string file = box.write("game/_retail_/Screenshots/WoWScrnShot_1.png", whole.substr(0, whole.size() / 2));

    // The new unread picture makes the watcher compute its list again, and
    // the list holds the picture.
    auto woken = waitForWake();
    openLookups(*d);
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(d->unread, std::vector<std::string>{file});
    auto targets = watchTargets(watchRoots(root), state.dir, d->unread);
    EXPECT_NE(std::find(targets.begin(), targets.end(), file), targets.end());

    // The same list again is no reason to wake it.
    auto idle = waitForWake();
    openLookups(*d);
    EXPECT_EQ(idle.wait_for(300ms), std::future_status::timeout);
    platform::wake(*d->watcher);
    EXPECT_TRUE(idle.get());

    // The game finishing the file ends a wait on those targets.
    std::promise<void> armed;
    auto changed = std::async(std::launch::async, [&] {
        return platform::wait(*d->watcher, targets, [&] { armed.set_value(); });
    });
    armed.get_future().wait();
    {
        std::FILE* out = std::fopen(file.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::fwrite(whole.data() + whole.size() / 2, 1, whole.size() - whole.size() / 2, out);
        std::fclose(out);
    }
    ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(changed.get());

    auto emptied = waitForWake();
    openLookups(*d);
    ASSERT_EQ(emptied.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(d->unread.empty());
    EXPECT_EQ(browserLog(), "http://127.0.0.1:9/quest=783\n");
    EXPECT_FALSE(testing::exists(file));
    platform::close(*d->watcher);
}

}  // namespace
}  // namespace vellik

namespace vellik {
namespace {

// A picture that fails to decode twice without changing is not decoded at
// the following scans; a change makes it count afresh, and a completed
// picture is read as usual.
TEST_F(OpenLookups, APictureThatNeverDecodesIsLeftAloneUntilItChanges) {
    std::string whole = picture(4, "/item=19019");
    std::string cut = box.write("game/_retail_/Screenshots/cut.png", whole.substr(0, whole.size() / 3));
    std::string damaged = box.write("game/_retail_/Screenshots/damaged.jpg", "not a picture at all");
    auto& lookups = *d->lookups;
    auto failures = [&](const std::string& path) {
        auto f = lookups.failures.find(path);
        return f == lookups.failures.end() ? 0 : f->second.count;
    };
    auto logged = [&] {
        std::string log = testing::exists(state.path("uploader.log")) ? testing::readText(state.path("uploader.log")) : "";
        size_t n = 0;
        for (size_t at = log.find("lookup result=unreadable"); at != std::string::npos;
             at = log.find("lookup result=unreadable", at + 1)) {
            ++n;
        }
        return n;
    };

    for (int scan = 1; scan <= 4; ++scan) {
        openLookups(*d);
        // Counted at the first two scans only: no decoding after that.
        EXPECT_EQ(failures(cut), std::min(scan, 2)) << scan;
        EXPECT_EQ(failures(damaged), std::min(scan, 2)) << scan;
        // Still watched for a change.
        EXPECT_EQ(d->unread.size(), 2u);
    }
    EXPECT_EQ(logged(), 2u);
    std::string log = testing::readText(state.path("uploader.log"));
    EXPECT_NE(log.find(" lookup result=unreadable name=cut.png: png: "), std::string::npos) << log;

    // Rewritten, still broken: tried again.
    testing::writeText(damaged, "still not a picture");
    openLookups(*d);
    EXPECT_EQ(failures(damaged), 1);
    // The game finishes the cut picture: read, opened, forgotten.
    testing::writeText(cut, whole);
    openLookups(*d);
    EXPECT_EQ(failures(cut), 0);
    EXPECT_EQ(browserLog(), "http://127.0.0.1:9/item=19019\n");
    EXPECT_EQ(d->unread, std::vector<std::string>{damaged});
}

}  // namespace
}  // namespace vellik
