// The service blocks its stop signals in every thread; programs it starts
// must not inherit that, or a dialog or a service manager call could never
// be ended by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/process.h"

namespace vellik {
namespace {

TEST(ProgramsRunByTheService, StartWithNoSignalBlocked) {
    std::string blocked;
    std::thread([&] {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        auto out = platform::runProgram({"grep", "SigBlk", "/proc/self/status"});
        blocked = out ? *out : out.error().message;
    }).join();
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace vellik
