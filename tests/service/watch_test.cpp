// Folder watching on real folders: what ends a wait, what does not, and
// which paths the watch task arms for game folders in every stage of a
// client's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "discovery/game_folder.h"
#include "common/queue.h"
#include "platform/watch.h"
#include "service/daemon.h"
#include "service/watch.h"
#include "site/redirect_page.h"
#include "support/support.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using namespace std::chrono_literals;

// One wait on its own thread; ended() tells whether it has returned.
class Waiting {
public:
    // The constructor waits up to 5 seconds for the wait's armed callback, so a change made after
    // construction happens once the watches are in place. ok_ is stored before ended_ is
    // signalled.
    Waiting(platform::Watcher& w, std::vector<std::string> targets)
        : thread_([this, &w, targets = std::move(targets)] {
              auto outcome = platform::wait(w, targets, [this] { armed_.put(true); });
              ok_ = outcome.ok();
              ended_.put(true);
          }) {
        armed_.waitFor(5s);
    }
    // The join blocks until the wait returns, so a caller whose change did not end it must call
    // platform::wake before this object goes out of scope.
    ~Waiting() { thread_.join(); }
    bool ended(std::chrono::milliseconds within) { return ended_.waitFor(within).has_value(); }
    bool ok() const { return ok_; }

private:
    // Each slot is filled once by the waiting thread: armed_ when the watches are in place, ended_
    // when wait has returned.
    Slot<bool> armed_, ended_;
    bool ok_ = false;
    // Declared last on purpose: members are built in declaration order, and the thread uses the
    // slots and ok_ as soon as it starts.
    std::thread thread_;
};

// One watcher per test, made fresh in SetUp and reused by every wait in that test.
struct Watch : ::testing::Test {
    Sandbox box;
    std::shared_ptr<platform::Watcher> w;
    void SetUp() override {
        auto made = platform::newWatcher();
        ASSERT_TRUE(made.ok()) << made.error().message;
        w = *made;
    }
    // True when change ends a wait on targets.
    bool wakes(const std::vector<std::string>& targets, const std::function<void()>& change,
               std::chrono::milliseconds within = 3s) {
        Waiting waiting(*w, targets);
        change();
        bool ended = waiting.ended(within);
        if (!ended) {
            platform::wake(*w);
            EXPECT_TRUE(waiting.ended(3s));
        }
        EXPECT_TRUE(waiting.ok());
        return ended;
    }
};

// Each case gets a fresh sandbox, so a target an earlier case deleted or moved does not affect the
// next. Folder targets start with an entry "old" for the remove and rename cases.
TEST_F(Watch, ChangesThatEndAWait) {
    struct Case {
        const char* name;
        bool folder;   // the target is a folder "dir", else the file "file"
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"file written", false, [](const std::string& p) { testing::writeText(p, "more"); }},
        {"file mode changed", false, [](const std::string& p) { ::chmod(p.c_str(), 0600); }},
        {"file time changed", false, [](const std::string& p) { testing::setAge(p, 30); }},
        {"file deleted", false, [](const std::string& p) { fs::remove(p); }},
        {"file moved away", false, [](const std::string& p) { fs::rename(p, p + ".old"); }},
        {"file replaced by rename", false, [](const std::string& p) {
             testing::writeText(p + ".tmp", "new");
             fs::rename(p + ".tmp", p);
         }},
        {"entry created in folder", true, [](const std::string& p) { testing::writeText(p + "/new", ""); }},
        {"folder created in folder", true, [](const std::string& p) { fs::create_directory(p + "/sub"); }},
        {"entry removed from folder", true, [](const std::string& p) { fs::remove(p + "/old"); }},
        {"entry renamed in folder", true, [](const std::string& p) { fs::rename(p + "/old", p + "/older"); }},
        {"folder deleted", true, [](const std::string& p) { fs::remove_all(p); }},
        {"folder moved", true, [](const std::string& p) { fs::rename(p, p + "-moved"); }},
        {"folder mode changed", true, [](const std::string& p) { ::chmod(p.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        Sandbox fresh;
        std::string target = c.folder ? fresh / "dir" : fresh / "file";
        if (c.folder) {
            fresh.write("dir/old", "x");
        } else {
            fresh.write("file", "x");
        }
        EXPECT_TRUE(wakes({target}, [&] { c.change(target); })) << c.name;
    }
}

// Unlike creating, removing or renaming an entry, rewriting an existing entry or changing its mode
// must not end a wait on its folder. The short 1 s limit keeps this expected-false case quick.
TEST_F(Watch, WritesToEntriesOfAWatchedFolderDoNotEndAWait) {
    // The state folder is watched while its log is appended to at every step.
    std::string log = box.write("state/uploader.log", "one\n");
    EXPECT_FALSE(wakes({box / "state"}, [&] {
        testing::writeText(log, "one\ntwo\n");
        ::chmod(log.c_str(), 0600);
    }, 1s));
}

// The two absent paths cannot be armed, yet the wait still arms the file that exists and ends on
// its write.
TEST_F(Watch, MissingTargetsAreSkipped) {
    std::string file = box.write("present", "x");
    EXPECT_TRUE(wakes({box / "absent", box / "absent/deeper", file}, [&] { testing::writeText(file, "y"); }));
}

// A wake given before any wait is kept, and ends the next wait at once.
TEST_F(Watch, WakeBeforeTheWaitStillEndsIt) {
    platform::wake(*w);
    Waiting waiting(*w, {box.path()});
    EXPECT_TRUE(waiting.ended(3s));
    EXPECT_TRUE(waiting.ok());
}

// A closed watcher makes wait return a failure instead of blocking, even after a wake.
TEST_F(Watch, ClosedWatcherFailsItsWait) {
    platform::close(*w);
    platform::wake(*w);
    auto outcome = platform::wait(*w, {box.path()}, [] {});
    EXPECT_FALSE(outcome.ok());
}

// The 20 writes queue many events during the first wait. None left over may end the second wait on
// the unchanged file, which wakes() then ends by waking the watcher.
TEST_F(Watch, EventsOfAnEarlierWaitDoNotEndTheNext) {
    std::string file = box.write("file", "x");
    EXPECT_TRUE(wakes({file}, [&] {
        for (int i = 0; i < 20; ++i) testing::writeText(file, std::to_string(i));
    }));
    EXPECT_FALSE(wakes({file}, [] {}, 1s));
}

TEST_F(Watch, IgnoredChangesDoNotEndAWait) {
    std::string dir = box / "dir";
    box.write("dir/mine", "x");
    std::vector<std::string> asked;
    std::mutex askedMu;
    // The predicate runs on the waiting thread, so the paths it is asked about are recorded under
    // a mutex.
    auto ignored = [&](const std::string& path) {
        std::lock_guard lock(askedMu);
        asked.push_back(path);
        return path == dir + "/mine";
    };
    Slot<bool> armed, ended;
    std::thread waiting([&] {
        (void)platform::wait(*w, {dir}, [&] { armed.put(true); }, ignored);
        ended.put(true);
    });
    ASSERT_TRUE(armed.waitFor(5s));
    // Writing mine.new and renaming it onto mine makes the creation of mine.new the first change
    // the predicate sees.
    testing::writeText(dir + "/mine.new", "y");
    fs::rename(dir + "/mine.new", dir + "/mine");
    // "mine.new" is not ignored: only its creation before the rename may end the wait.
    EXPECT_TRUE(ended.waitFor(3s));
    waiting.join();
    std::lock_guard lock(askedMu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), dir + "/mine.new") << "asked with the entry's path";

    // Only ignored changes: the wait goes on until woken.
    Slot<bool> armed2, ended2;
    // This predicate ignores only mine. Removing and recreating it produces nothing but ignored
    // changes, so only the wake ends this wait.
    std::thread second([&] {
        (void)platform::wait(*w, {dir}, [&] { armed2.put(true); }, [&](const std::string& path) {
            return path == dir + "/mine";
        });
        ended2.put(true);
    });
    ASSERT_TRUE(armed2.waitFor(5s));
    fs::remove(dir + "/mine");
    testing::writeText(dir + "/mine", "z");
    EXPECT_FALSE(ended2.waitFor(1s)) << "every change was to the ignored entry";
    platform::wake(*w);
    EXPECT_TRUE(ended2.waitFor(3s));
    second.join();
}

// Paths for a game folder with one retail client. Nothing is created on disk until a test does it.
struct Targets : ::testing::Test {
    Sandbox box;
    std::string game = box / "game";
    std::string root = game + "/_retail_";
    std::string state = box / "state";
};

// The stages build on each other, because the sandbox keeps what earlier stages created. The
// account result is the deepest existing folder from the game folder down to WTF/Account, or none;
// it is complete only when Account exists. Screenshots falls back to the client path, even before
// that path exists.
TEST_F(Targets, AccountAndScreenshotFoldersThroughAClientsLife) {
    struct Stage {
        const char* name;
        std::vector<std::string> make;             // folders created before looking
        std::optional<std::string> account;        // expected account folder, relative to box
        bool complete;
        std::string screenshots;                   // expected screenshot folder, relative to box
    };
    const Stage stages[] = {
        {"nothing", {}, std::nullopt, false, "game/_retail_"},
        {"game folder only", {"game"}, "game", false, "game/_retail_"},
        {"client folder", {"game/_retail_"}, "game/_retail_", false, "game/_retail_"},
        {"WTF", {"game/_retail_/WTF"}, "game/_retail_/WTF", false, "game/_retail_"},
        {"Account", {"game/_retail_/WTF/Account"}, "game/_retail_/WTF/Account", true, "game/_retail_"},
        {"Screenshots", {"game/_retail_/Screenshots"}, "game/_retail_/WTF/Account", true, "game/_retail_/Screenshots"},
    };
    for (const auto& s : stages) {
        for (const auto& m : s.make) fs::create_directories(box / m);
        auto [account, complete] = accountFolder(root);
        EXPECT_EQ(account, s.account ? std::optional(box / *s.account) : std::nullopt) << s.name;
        EXPECT_EQ(complete, s.complete) << s.name;
        auto [shots, isShots] = screenshotFolder(root);
        EXPECT_EQ(shots, box / s.screenshots) << s.name;
        EXPECT_EQ(isShots, s.screenshots.ends_with("Screenshots")) << s.name;
    }
}

// The expected list is in order: the state folder, the extra path, then each root with its account
// chain. For each account, the save folder and save file are listed even when absent (BRAVO has no
// SavedVariables), so their later creation can end a wait.
TEST_F(Targets, EveryAccountWithItsSaveFolderAndFile) {
    fs::create_directories(root + "/WTF/Account/ALPHA/SavedVariables");
    fs::create_directories(root + "/WTF/Account/BRAVO");
    std::vector<std::string> expected = {state, box / "shot.png", root,
                                         root + "/WTF/Account",
                                         root + "/WTF/Account/ALPHA",
                                         root + "/WTF/Account/ALPHA/SavedVariables",
                                         root + "/WTF/Account/ALPHA/SavedVariables/Quillmere.lua",
                                         root + "/WTF/Account/BRAVO",
                                         root + "/WTF/Account/BRAVO/SavedVariables",
                                         root + "/WTF/Account/BRAVO/SavedVariables/Quillmere.lua",
                                         game + "/_classic_era_"};
    // A second client that has no folder at all: its game folder stands in.
    std::vector<std::string> got = watchTargets({root, game + "/_classic_era_"}, state, {box / "shot.png"});
    expected.push_back(game);
    EXPECT_EQ(got, expected);
}

// The trailing slash on the named folder does not get doubled in the client paths.
TEST_F(Targets, RootsForANamedGameFolderFollowTheContract) {
    testing::ScopedContract contract(testing::usualContract());
    std::string named = testing::usualGame(box);
    EXPECT_EQ(watchRoots(named + "/"), (std::vector<std::string>{named + "/_retail_", named + "/_classic_era_"}));
}

// A client that has never started: each folder the game creates on its way
// to the first save ends the wait on the targets computed before it.
TEST_F(Targets, EveryStepOfAFirstStartIsSeen) {
    // Its own watcher, since the Targets fixture has none.
    auto made = platform::newWatcher();
    ASSERT_TRUE(made.ok());
    fs::create_directories(state);
    fs::create_directories(root);
    const char* steps[] = {"WTF", "WTF/Account", "WTF/Account/ALPHA", "WTF/Account/ALPHA/SavedVariables",
                           "WTF/Account/ALPHA/SavedVariables/Quillmere.lua", "Screenshots"};
    for (const char* step : steps) {
        std::string path = root + "/" + step;
        // Targets are computed before each step, so this checks that the targets of one stage
        // already catch the next folder or file the game creates. A wait that did not end is woken
        // so Waiting's join returns.
        Waiting waiting(**made, watchTargets({root}, state, {}));
        if (std::string(step).ends_with(".lua")) {
            testing::writeText(path, "QuillmereDB = {}\n");
        } else {
            fs::create_directory(path);
        }
        bool ended = waiting.ended(3s);
        if (!ended) platform::wake(**made);
        EXPECT_TRUE(ended) << step;
    }
    // Afterwards the save itself and the screenshot folder are armed.
    auto targets = watchTargets({root}, state, {});
    EXPECT_NE(std::find(targets.begin(), targets.end(), root + "/WTF/Account/ALPHA/SavedVariables/Quillmere.lua"),
              targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), root + "/Screenshots"), targets.end());
}

// What the service writes into its state folder is its own until someone
// else changes it; temporary entries never count.
TEST(OwnChanges, TheServicesOwnWritesAndNoOneElses) {
    Sandbox box;
    auto opened = openStateAt(box / "state");
    ASSERT_TRUE(opened);
    State& state = *opened;
    const std::string dir = state.dir;
    ASSERT_TRUE(state.write("ledger.json", "{}\n"));
    ASSERT_TRUE(state.write("settings.json", "{}\n"));
    // After the service's own writes, another process replaces settings.json through a rename and
    // writes the key.
    state.log("own line");
    testing::writeText(dir + "/settings.json.x", "{\"paused\": true}\n");
    fs::rename(dir + "/settings.json.x", dir + "/settings.json");
    testing::writeText(dir + "/key", "key-from-a-terminal\n");

    struct Case {
        std::string path;
        bool own;
        const char* why;
    };
    const Case cases[] = {
        {dir + "/ledger.json", true, "written through the state folder and unchanged since"},
        {dir + "/uploader.log", true, "the log as this process left it"},
        {dir + "/settings.json", false, "replaced by another process after this one wrote it"},
        {dir + "/key", false, "a new key from another process"},
        {dir + "/absent", false, "never written"},
        {dir + "/ledger.json.0123456789abcdef.tmp", true, "an atomic write's temporary file"},
        {dir + "/ledger.json.0123456789abcdeg.tmp", false, "not a temporary file's name"},
        {dir + "/download-1f2e3d4c5b6a7980", true, "a download before its check"},
        {dir + "/update-Ab12Cd", true, "an update's unpacking folder"},
        {dir + "/update-attempt", false, "a state file, not a temporary folder"},
        {dir + "/combatlog.json.next", true, "the combat-log store's next version"},
        {box / "elsewhere/ledger.json", false, "outside the state folder"},
        {dir + "/sub/ledger.json", false, "below the state folder"},
    };
    // The picture is taken after those foreign writes, and they still do not count as own.
    // Temporary names need exactly 16 lowercase hex digits before ".tmp"; the "g" in the second
    // name breaks that.
    StatePicture picture = pictureOf(dir);
    for (const auto& c : cases) EXPECT_EQ(ownChange(picture, c.path), c.own) << c.why;

    // Appended to by someone else: no longer as this process left it.
    testing::writeText(dir + "/ledger.json", "{} ");
    EXPECT_FALSE(ownChange(picture, dir + "/ledger.json"));
    ASSERT_TRUE(state.write("ledger.json", "{}\n"));
    EXPECT_TRUE(ownChange(picture, dir + "/ledger.json")) << "written again by this process";

    // The account link's private page, when it has no runtime folder to go to.
    {
        // The page is written into the state folder itself. Its writing and its removal by this
        // process count as own, but a file later planted under the same name does not.
        auto page = writeRedirectPage(dir, "https://example.invalid/approve");
        ASSERT_TRUE(page) << page.error().message;
        const std::string at = page->path();
        EXPECT_TRUE(ownChange(picture, at)) << "the link's page, written by this process";
        page->remove();
        EXPECT_TRUE(ownChange(picture, at)) << "and removed by it";
        testing::writeText(at, "planted");
        EXPECT_FALSE(ownChange(picture, at)) << "the same name created by someone else";
    }
}

// Where the system names only the folder that changed (macOS), the folder is
// compared with its picture from the arming.
TEST(OwnChanges, AFolderChangeWithoutANameIsComparedWithThePicture) {
    Sandbox box;
    auto opened = openStateAt(box / "state");
    ASSERT_TRUE(opened);
    State& state = *opened;
    const std::string dir = state.dir;
    ASSERT_TRUE(state.write("settings.json", "{}\n"));
    StatePicture picture = pictureOf(dir);

    // With the folder's name only, its whole content is compared with the picture: own writes and
    // a temporary file pass, and a foreign file does not.
    EXPECT_TRUE(ownChange(picture, dir)) << "nothing changed";
    ASSERT_TRUE(state.write("ledger.json", "{}\n"));
    ASSERT_TRUE(state.write("clients.json", "[]\n"));
    testing::writeText(dir + "/addon.json.0123456789abcdef.tmp", "");
    EXPECT_TRUE(ownChange(picture, dir)) << "only the service's own files and a temporary one";

    testing::writeText(dir + "/key", "key-from-a-terminal\n");
    EXPECT_FALSE(ownChange(picture, dir)) << "a key that another process wrote";
    // Checking again does not clear a foreign change; only a new picture does.
    EXPECT_FALSE(ownChange(picture, dir)) << "and it stays a change until the next arming";

    // With a fresh picture, settings.json vanishing without a service write counts as foreign.
    picture = pictureOf(dir);
    fs::remove(dir + "/settings.json");
    EXPECT_FALSE(ownChange(picture, dir)) << "a file removed by another process";
}

// The watch task with a daemon: a change wakes the work task, and rewatch
// moves the watching to the game folder chosen since.
TEST(WatchTask, WakesTheDaemonAndFollowsANewGameFolder) {
    testing::ScopedContract contract(testing::usualContract());
    Sandbox box;
    auto opened = openStateAt(box / "state");
    ASSERT_TRUE(opened);
    // State and Daemon live on the heap, so their addresses stay fixed for the watch task and the
    // raw pointers the test keeps.
    auto stateHolder = std::make_unique<State>(std::move(*opened));
    State* state = stateHolder.get();
    std::string first = testing::usualGame(box, "first"), second = testing::usualGame(box, "second");
    RunConfig options;
    options.wow = first;
    auto daemon = std::make_unique<Daemon>(*state, options);
    Daemon* d = daemon.get();
    d->steps = daemonSteps();
    auto watcher = platform::newWatcher();
    ASSERT_TRUE(watcher.ok());
    // The watcher must be set before the task starts, since the task ends as soon as it finds none
    // after a wake-up.
    d->watcher = *watcher;
    // The task ends when it finds no watcher after a wake-up; the test owns it.
    std::thread task(watchLoop, std::ref(*d));
    // Declared after the task, so it is destroyed first. It takes the watcher away under mu, wakes
    // the task so it sees none and returns, joins it, and only then closes the watcher the task no
    // longer uses. Without the join the thread would still be joinable when destroyed.
    struct EndTask {
        Daemon* d;
        std::thread& task;
        ~EndTask() {
            std::shared_ptr<platform::Watcher> w;
            {
                std::lock_guard lock(d->mu);
                w = std::exchange(d->watcher, nullptr);
            }
            platform::wake(*w);
            task.join();
            platform::close(*w);
        }
    } end{d, task};

    // True when the work task was woken within the time; the token is taken.
    auto woke = [d](std::chrono::milliseconds within) {
        // Waits for the wake flag and clears it, so each call sees only wakes that came after the
        // previous one.
        std::unique_lock lock(d->inboxMu);
        bool got = d->inboxReady.wait_for(lock, within, [d] { return d->wake; });
        d->wake = false;
        return got;
    };
    // Drains wakes until 300 ms pass without one, so a leftover from an earlier change cannot
    // satisfy the next expectation.
    auto settle = [&] {
        while (woke(300ms)) {
        }
    };
    // Absorbs whatever the watch task's start woke.
    settle();

    fs::create_directory(first + "/_retail_/WTF");
    EXPECT_TRUE(woke(3s)) << "a change in the game folder";
    settle();
    fs::create_directory(second + "/_retail_/WTF");
    // Only the first game folder is armed, so a change in the second wakes nothing.
    EXPECT_FALSE(woke(500ms)) << "another game folder is not watched";

    {
        std::lock_guard lock(d->mu);
        d->wow = second;
    }
    // rewatch itself wakes the work task once, so the next check sees a wake at once.
    rewatch(*d);
    EXPECT_TRUE(woke(3s));
    settle();
    fs::create_directory(second + "/_retail_/WTF/Account");
    EXPECT_TRUE(woke(3s)) << "the chosen folder is watched after rewatch";
    settle();

    // State writes and log lines of this process must wake nothing within 700 ms. A key written
    // from outside must still wake it.
    ASSERT_TRUE(state->write("ledger.json", "{}\n"));
    ASSERT_TRUE(state->write("clients.json", "[]\n"));
    state->log("a line of the service");
    EXPECT_FALSE(woke(700ms)) << "the service's own writes into its state folder";
    testing::writeText(state->dir + "/key", "key-from-a-terminal\n");
    EXPECT_TRUE(woke(3s)) << "a key that another process wrote";
}

}  // namespace
}  // namespace vellik
