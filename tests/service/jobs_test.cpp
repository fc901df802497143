// Jobs through the work loop: one at a time, duplicates of a busy label
// refused while queued or running, results handed back, the busy label
// broadcast to event streams.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/daemon.h"
#include "service/tasks.h"
#include "support/support.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;

// One daemon whose work loop runs for the whole test program, as in the service.
struct Jobs : ::testing::Test {
    // These static pointers are shared by every test and never deleted, since the detached work
    // loop keeps using the daemon until the program ends.
    static inline testing::Sandbox* box = nullptr;
    static inline State* state = nullptr;
    static inline Daemon* d = nullptr;

    static void SetUpTestSuite() {
        box = new testing::Sandbox();
        auto opened = openStateAt(*box / "state");
        ASSERT_TRUE(opened);
        state = new State(std::move(*opened));
        RunConfig options;
        options.wow = *box / "no game";
        options.endpoint = "http://127.0.0.1:9/api/contrib/vellik";
        d = new Daemon(*state, options);
        d->steps = daemonSteps();
        // The loop is detached, and the tests only submit jobs to it and wait on the results.
        std::thread([] { workLoop(*d); }).detach();
    }

    static std::string busy() {
        // The label is copied out while d->mu is held, so the caller compares a value that no
        // longer needs the lock.
        std::lock_guard lock(d->mu);
        return d->busy;
    }
};

TEST_F(Jobs, SameLabelIsRefusedWhileQueuedOrRunning) {
    // Subscribing before the first submit means the busy-label event cannot be missed.
    auto stream = subscribe(*d);
    Slot<bool> release;
    // The first job blocks on `release`, so "folder" stays running while the duplicate submissions
    // are tried.
    auto first = submit(*d, "folder", [&] {
        release.wait();
        return Status(makeError("the folder is gone"));
    });
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(testing::waitFor([] { return busy() == "folder"; }, 5s));
    EXPECT_TRUE(stream->waitFor(1s)) << "the busy label reaches event streams";

    auto again = submit(*d, "folder", [] { return Status(); });
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(is(again.error(), errBusy));
    EXPECT_EQ(again.error().message, "already queued or running");

    std::atomic<bool> addonRan = false;
    // "addon" can only be queued behind the running "folder" job. `addonRan` staying false shows
    // that the two never run side by side.
    auto other = submit(*d, "addon", [&] {
        addonRan = true;
        return Status();
    });
    ASSERT_TRUE(other.ok()) << "another label is queued";
    auto queuedTwice = submit(*d, "addon", [] { return Status(); });
    EXPECT_FALSE(queuedTwice.ok()) << "refused while only queued";
    EXPECT_FALSE(addonRan) << "never beside the running job";

    // Releasing the first job lets it return its error, which comes back unchanged through its
    // result slot.
    release.put(true);
    auto outcome = (*first)->waitFor(5s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().message, "the folder is gone");
    auto addon = (*other)->waitFor(5s);
    ASSERT_TRUE(addon.has_value());
    EXPECT_TRUE(addon->ok());
    EXPECT_TRUE(addonRan);
    EXPECT_TRUE(testing::waitFor([] { return busy().empty(); }, 5s));

    // Once the job has finished, the same label is accepted again.
    auto afterwards = submit(*d, "folder", [] { return Status(); });
    ASSERT_TRUE(afterwards.ok()) << "free again once it ran";
    EXPECT_TRUE((*afterwards)->waitFor(5s).has_value());
    unsubscribe(*d, stream);
}

TEST_F(Jobs, UnlabelledJobsAllRunOneAfterAnother) {
    // `most` records the highest number of jobs running at once. With one job at a time it stays
    // at 1.
    std::atomic<int> running = 0, most = 0;
    std::atomic<bool> labelShown = false;
    auto job = [&] {
        most = std::max(most.load(), ++running);
        // An unlabelled job leaves the busy label empty while it runs.
        if (!busy().empty()) labelShown = true;
        std::this_thread::sleep_for(50ms);
        --running;
        return Status();
    };
    std::vector<Done> done;
    for (int i = 0; i < 4; ++i) {
        auto queued = submit(*d, "", job);
        ASSERT_TRUE(queued.ok()) << "an empty label is never refused";
        done.push_back(*queued);
    }
    for (auto& slot : done) EXPECT_TRUE(slot->waitFor(5s).has_value());
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(labelShown);
}

TEST_F(Jobs, AThrowingJobIsAFailureAndTheLoopGoesOn) {
    auto thrown = submit(*d, "settings", []() -> Status { throw std::runtime_error("broken"); });
    ASSERT_TRUE(thrown.ok());
    auto outcome = (*thrown)->waitFor(5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok());
    // Accepting the same label again shows that it was freed even though the job threw.
    auto next = submit(*d, "settings", [] { return Status(); });
    ASSERT_TRUE(next.ok());
    auto fine = (*next)->waitFor(5s);
    ASSERT_TRUE(fine.has_value());
    EXPECT_TRUE(fine->ok());
}

TEST_F(Jobs, ManyWakeUpsWhileBusyCostOneMore) {
    Slot<bool> release;
    auto blocker = submit(*d, "hold", [&] {
        release.wait();
        return Status();
    });
    ASSERT_TRUE(blocker.ok());
    ASSERT_TRUE(testing::waitFor([] { return busy() == "hold"; }, 5s));
    // A hundred signals while busy still set only a single wake flag, not a count.
    for (int i = 0; i < 100; ++i) signal(*d);
    {
        std::lock_guard lock(d->inboxMu);
        EXPECT_TRUE(d->wake);
    }
    release.put(true);
    EXPECT_TRUE((*blocker)->waitFor(5s).has_value());
    // After the blocker finishes, the loop takes that one flag and clears it, so the hundred
    // signals cost one more round.
    EXPECT_TRUE(testing::waitFor([] {
        std::lock_guard lock(d->inboxMu);
        return !d->wake;
    }, 5s)) << "one token, taken by the loop";
}

}  // namespace
}  // namespace vellik
