// What one wake-up of the work task decides: a pass when the saves, the key
// or the game folder changed or one is forced, none while paused, and no
// retry of a failed upload before its next attempt. Real save files, the
// stand-in site, the daemon's own operations called in order.
#include <gtest/gtest.h>

#include "discovery/clients.h"
#include "discovery/game_folder.h"
#include "state/settings.h"
#include "service/daemon.h"
#include "support/site.h"
#include "support/support.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::Site;

struct WakeUp : ::testing::Test {
    Sandbox box;
    Site site{{{"--key", "key-a=player", "--key", "key-b=other"}, ""}};
    State state;
    std::string root = box / "World of Warcraft";
    // Held by pointer so the Daemon can be built in SetUp, after the state is opened and the
    // client folder exists.
    std::unique_ptr<Daemon> d;

    // Order matters: the state must be opened before readClients and the Daemon are given it, and
    // the client folder is made before the Daemon so the first wake-up already finds it.
    void SetUp() override {
        auto opened = openStateAt(box / "state");
        ASSERT_TRUE(opened);
        state = std::move(*opened);
        box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
        testing::makeClient(root, "_retail_", "wow");
        readClients(state, site.endpoint());
        RunConfig options;
        options.wow = root;
        options.endpoint = site.endpoint();
        d = std::make_unique<Daemon>(state, options);
        d->steps = daemonSteps();
    }
    // readClients replaced the known-client list during SetUp; emptying it here keeps this
    // fixture's client from reaching the next test.
    void TearDown() override { replaceKnownClients({}); }

    // Backdated by 60 seconds so the save reads as a finished file that a pass may send at once.
    std::string writeSave(const std::string& account, const std::string& text) {
        std::string path = box.write("World of Warcraft/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua", text);
        testing::setAge(path, 60);
        return path;
    }
    // The second field, autoUpdate, stays on; only paused changes between calls.
    void pause(bool paused) { ASSERT_TRUE(writeSettings(state, Settings{paused, true})); }
    // Each pass writes one " pass saves=" line to uploader.log, so this count is the number of
    // passes since SetUp. Stepping one character past a hit cannot count a line twice, because the
    // fragment cannot overlap itself.
    int passes() const {
        std::string log = testing::readText(state.path("uploader.log"));
        int n = 0;
        for (size_t at = 0; (at = log.find(" pass saves=", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Counts every POST to the upload path, failed ones included, unlike site.uploads(). In the
    // failed-upload test this is 3 while uploads() is 1.
    size_t uploadRequests() const {
        size_t n = 0;
        for (const auto& r : site.requests()) n += r["method"] == "POST" && r["path"] == "/api/contrib/vellik";
        return n;
    }
};

TEST_F(WakeUp, PassesOnlyWhenSomethingChanged) {
    ASSERT_TRUE(state.storeKey("key-a"));
    std::string save = writeSave("ALPHA", "A = 1\n");
    wakeUp(*d);
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(site.uploads().size(), 1u);

    // Saves, key and folder all match the mark of the last pass, so this wake-up runs no pass.
    wakeUp(*d);
    EXPECT_EQ(passes(), 1) << "nothing changed";

    // Same size, a new modification time a nanosecond apart still counts.
    testing::setAge(save, 30);
    wakeUp(*d);
    EXPECT_EQ(passes(), 2);

    // A new key changes the mark. The save goes to the account behind key-b, so the upload count
    // rises from 1 to 2.
    ASSERT_TRUE(state.storeKey("key-b"));
    wakeUp(*d);
    EXPECT_EQ(passes(), 3) << "a new key";
    EXPECT_EQ(site.uploads().size(), 2u) << "the new account receives the save";

    // The folder command chose another game folder with a save of its own.
    std::string other = box / "Other Game";
    box.write("Other Game/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    testing::makeClient(other, "_retail_", "wow");
    std::string otherSave = box.write("Other Game/_retail_/WTF/Account/BRAVO/SavedVariables/Quillmere.lua", "B = 1\n");
    testing::setAge(otherSave, 60);
    {
        // The game folder is changed under d->mu, the lock the test also takes to read d->results.
        std::lock_guard lock(d->mu);
        d->wow = other;
    }
    // The mark's folder differs, and the pass looks only in the new folder, so BRAVO's save is the
    // only one it finds.
    wakeUp(*d);
    EXPECT_EQ(passes(), 4) << "another game folder";
    std::lock_guard lock(d->mu);
    ASSERT_EQ(d->results.size(), 1u) << "the results of the last pass replace the earlier ones";
    EXPECT_EQ(d->results.begin()->first, otherSave);
}

TEST_F(WakeUp, PausedSendsOnlyWhenForcedAndResumesOnAChange) {
    ASSERT_TRUE(state.storeKey("key-a"));
    writeSave("ALPHA", "A = 1\n");
    pause(true);
    // Subscribed before the first wake-up, so the broadcast of the pending change is not missed.
    auto stream = subscribe(*d);

    wakeUp(*d);
    EXPECT_EQ(passes(), 0);
    EXPECT_TRUE(stream->take()) << "the pending change is broadcast";
    wakeUp(*d);
    EXPECT_EQ(passes(), 0) << "still noticed, still not sent";

    // sendNow only forces a pass; the pass itself runs on the next wakeUp.
    sendNow(*d);
    wakeUp(*d);
    EXPECT_EQ(passes(), 1) << "a forced pass runs while paused";
    EXPECT_EQ(site.uploads().size(), 1u);

    // The forced pass already recorded the current save in the mark, so resuming alone finds
    // nothing to send.
    pause(false);
    wakeUp(*d);
    EXPECT_EQ(passes(), 1) << "resumed without a change";

    // A change made while paused is held until resume. The wake-up after pause(false) then sends
    // it as the second upload.
    pause(true);
    writeSave("ALPHA", "A = 2\n");
    wakeUp(*d);
    EXPECT_EQ(passes(), 1);
    pause(false);
    wakeUp(*d);
    EXPECT_EQ(passes(), 2) << "resumed after a change";
    EXPECT_EQ(site.uploads().size(), 2u);
    unsubscribe(*d, stream);
}

TEST_F(WakeUp, FailedUploadWaitsForItsAttemptOrAForcedPass) {
    ASSERT_TRUE(state.storeKey("key-a"));
    writeSave("ALPHA", "A = 1\n");
    // The site answers every upload POST with 500 and the body "no", so each attempt fails with
    // the reason code "server".
    Json failing = {{"rules", Json::array({{{"method", "POST"}, {"path", "/api/contrib/vellik"}, {"status", 500}, {"body", "no"}}})}};
    site.control(failing);
    auto before = std::chrono::system_clock::now();
    wakeUp(*d);
    ASSERT_EQ(uploadRequests(), 1u);
    {
        std::lock_guard lock(d->mu);
        ASSERT_EQ(d->results.size(), 1u);
        const SaveResult& failed = d->results.begin()->second;
        EXPECT_EQ(failed.state, "failed");
        EXPECT_EQ(failed.reasonCode, "server");
        // A minute later, and the work task is woken then.
        auto planned = std::chrono::system_clock::time_point(std::chrono::milliseconds(failed.retryAt));
        // retryAt is in milliseconds since the epoch. It must fall between 60 and 70 seconds after
        // `before`; the extra 10 seconds leave room for the pass's own time.
        EXPECT_GE(planned - before, 60s);
        EXPECT_LT(planned - before, 70s);
        // mu is taken before retryMu here and again at the end of the test.
        std::lock_guard retry(d->retryMu);
        EXPECT_EQ(d->retryAt, failed.retryAt);
    }

    d->due = true;   // a timer tick forces nothing
    // Two wake-ups with nothing changed and the retry time still ahead send no new request; the
    // count stays at 1.
    wakeUp(*d);
    wakeUp(*d);
    EXPECT_EQ(uploadRequests(), 1u);

    // Its time has come: the wake-up tries again with nothing changed.
    d->memory.attempts.begin()->second.retryAt = 1;
    // The attempt's retry time, 1 ms after the epoch, has passed, so the upload is tried again and
    // the failure count rises to 2.
    wakeUp(*d);
    EXPECT_EQ(uploadRequests(), 2u);
    EXPECT_EQ(d->memory.attempts.begin()->second.failures, 2);

    // An empty rule list lets uploads through again.
    site.control({{"rules", Json::array()}});
    // The forced pass succeeds. This clears the attempt memory and sets the daemon's retry time
    // back to 0, which means no retry is due.
    sendNow(*d);
    wakeUp(*d);
    EXPECT_EQ(uploadRequests(), 3u);
    EXPECT_EQ(site.uploads().size(), 1u);
    EXPECT_TRUE(d->memory.attempts.empty());
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->results.begin()->second.state, "sent");
    std::lock_guard retry(d->retryMu);
    EXPECT_EQ(d->retryAt, 0);
}

// sameMark must treat as different a change to any save's size or modification time, any save
// added, removed or renamed, the key, or the folder. A save that is no longer found has a default
// FileState, which differs from the one recorded.
TEST(Marks, SameInstantSizeKeyAndFolder) {
    using std::chrono::nanoseconds;
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    Mark base{std::map<std::string, FileState>{{"/a", {10, at}}, {"/b", {20, at}}}, "key", "/game"};
    struct Case {
        const char* name;
        std::function<void(Mark&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](Mark&) {}, true},
        {"a nanosecond later", [&](Mark& m) { (*m.saves)["/a"].modTime = at + nanoseconds(1); }, false},
        {"another size", [](Mark& m) { (*m.saves)["/a"].size = 11; }, false},
        {"a save gone", [](Mark& m) { m.saves->erase("/b"); }, false},
        {"a save added", [&](Mark& m) { (*m.saves)["/c"] = {1, at}; }, false},
        {"a save renamed", [&](Mark& m) { m.saves->erase("/b"); (*m.saves)["/c"] = {20, at}; }, false},
        {"another key", [](Mark& m) { m.key = "other"; }, false},
        {"another folder", [](Mark& m) { m.wow = "/other"; }, false},
        {"a save no longer found", [](Mark& m) { (*m.saves)["/a"] = FileState{}; }, false},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy of base and is then compared with the unchanged base.
        Mark now = base;
        c.change(now);
        EXPECT_EQ(sameMark(now, base), c.same) << c.name;
    }
    EXPECT_TRUE(sameMark(Mark{std::map<std::string, FileState>{}, "", ""}, Mark{})) << "nothing at all is the zero mark";
}

}  // namespace
}  // namespace vellik
