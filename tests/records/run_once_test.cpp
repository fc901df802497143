// "run --once" and "status" as a user runs them: the program as a process,
// its own HOME, a game folder and the stand-in site.
#include <gtest/gtest.h>

#include "run_once.h"

namespace vellik {
namespace {

// A save found while no key is stored is not sent, so the run exits 1 and names the count on its
// last error line. After linking, the same save is sent and the run exits 0.
TEST_F(RunOnce, ExitStatusFollowsTheSaves) {
    save("ALPHA", "A = 1\n");
    auto unlinked = run("run");
    EXPECT_EQ(unlinked.status, 1);
    EXPECT_EQ(lastLine(unlinked.err), "1 save(s) not sent");

    link("key-a");
    auto first = run("run");
    EXPECT_EQ(first.status, 0) << first.err;

    // One save already in the ledger and one uploaded now.
    save("BRAVO", "B = 2\n");
    // ALPHA is already in the ledger from the first linked run, so only BRAVO goes up. The site's
    // upload count is therefore 2: one from each run.
    auto second = run("run");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(site.uploads().size(), 2u);

    auto report = status();
    EXPECT_EQ(report.status, 0);
    // The status report numbers the saves in the order ALPHA, BRAVO and shows each one's last
    // upload with its result.
    EXPECT_NE(report.out.find("\nlinked: yes\n1. _retail_ ALPHA: sent (last upload "), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(", accepted)\n2. _retail_ BRAVO: sent (last upload "), std::string::npos) << report.out;
}

TEST_F(RunOnce, RefusalIsTheExitMessage) {
    save("ALPHA", "A = 1\n");
    save("BRAVO", "B = 2\n");
    link("key-a");
    site.control({{"refuse", {"player"}}});
    auto refused = run("run");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lastLine(refused.err), "the server refuses records from this Ambrel account (status 403); sending stopped");

    auto report = status();
    EXPECT_NE(report.out.find("1. _retail_ ALPHA: not sent (last attempt "), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(" failed)\n2. _retail_ BRAVO: not sent\n"), std::string::npos) << report.out;
}

TEST_F(RunOnce, StatusWithoutAGameFolder) {
    // --wow points at a folder that does not exist. status still exits 0, prints the game folder
    // line and ends with no saves found, and prints no addon line.
    auto report = testing::runProcess({testing::programPath(), "status", "--wow", box / "nowhere", "--endpoint",
                                       site.endpoint()},
                                      options);
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find("\ngame folder: "), std::string::npos) << report.out;
    EXPECT_TRUE(report.out.ends_with("\nno Quillmere saves found\n")) << report.out;
    EXPECT_EQ(report.out.find("\naddon in "), std::string::npos) << report.out;
}

}  // namespace
}  // namespace vellik
