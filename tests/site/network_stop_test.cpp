// Stop signals: what requests, waits and tasks are cancelled with.
#include "common/stop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vellik {
namespace {

using namespace std::chrono_literals;

TEST(Stop, EveryCopySeesTheFiring) {
    Stop stop;
    Stop copy = stop;
    EXPECT_FALSE(copy.stopped());
    EXPECT_FALSE(copy.waitFor(10ms));
    std::thread firer([&] {
        std::this_thread::sleep_for(50ms);
        stop.fire();
    });
    copy.wait();
    firer.join();
    EXPECT_TRUE(copy.stopped());
    EXPECT_TRUE(copy.waitFor(0ms));
    stop.fire();   // a second firing changes nothing
    EXPECT_TRUE(stop.stopped());
}

TEST(Stop, NeverDoesNotFire) {
    Stop never = Stop::never();
    never.fire();
    EXPECT_FALSE(never.stopped());
    EXPECT_FALSE(never.waitFor(20ms));
    int calls = 0;
    auto sub = never.subscribe([&] { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Stop, AChildFiresWithItsParentButNotTheOtherWay) {
    Stop parent;
    Stop child = parent.child();
    Stop grandchild = child.child();
    Stop sibling = parent.child();
    sibling.fire();
    EXPECT_FALSE(parent.stopped());
    EXPECT_FALSE(child.stopped());
    parent.fire();
    EXPECT_TRUE(child.stopped());
    EXPECT_TRUE(grandchild.stopped());
    // A child of a fired signal starts fired.
    EXPECT_TRUE(parent.child().stopped());
    EXPECT_FALSE(Stop::never().child().stopped());
}

TEST(Stop, SubscribersRunOnceAndNotAfterTheyEnd) {
    Stop stop;
    int first = 0, second = 0, late = 0;
    auto a = stop.subscribe([&] { ++first; });
    {
        auto b = stop.subscribe([&] { ++second; });
    }
    stop.fire();
    stop.fire();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    auto c = stop.subscribe([&] { ++late; });   // already fired: called at once
    EXPECT_EQ(late, 1);
}

TEST(Stop, EndingASubscriptionWaitsForACallInFlight) {
    Stop stop;
    std::atomic<bool> inside{false}, finished{false};
    auto sub = stop.subscribe([&] {
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread firer([&] { stop.fire(); });
    while (!inside) std::this_thread::yield();
    sub.reset();
    EXPECT_TRUE(finished);
    firer.join();
}

TEST(Stop, ASubscriberMayEndAnotherSubscription) {
    Stop stop;
    Stop::Subscription other;
    int calls = 0;
    auto first = stop.subscribe([&] { other.reset(); });
    other = stop.subscribe([&] { ++calls; });
    stop.fire();   // must not deadlock
    EXPECT_EQ(calls, 0);
}

TEST(Stop, DroppingAChildWhileItsParentFiresIsSafe) {
    for (int i = 0; i < 200; ++i) {
        Stop parent;
        auto child = std::make_unique<Stop>(parent.child());
        std::thread firer([&] { parent.fire(); });
        child.reset();
        firer.join();
        EXPECT_TRUE(parent.stopped());
    }
}

}  // namespace
}  // namespace vellik
