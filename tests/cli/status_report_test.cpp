// "status" beside a running service, a paused one and none.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/uploader_fixture.h"
#include "common/build_config.h"

namespace vellik {
namespace {

using testing::Uploader;
using testing::readText;

// Runs "status" as its own process with the fixture's environment and site. It must exit 0 whether
// a service runs, is paused or is absent.
struct StatusReport : Uploader {
    std::string report() {
        auto result = testing::runProcess(
            {testing::programPath(), "status", "--wow", root, "--endpoint", site.endpoint()}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    // Matches only after a newline, so the first line of output is never found. For example,
    // "install id: x\nservice: running\n" with "service: " gives "service: running", and a missing
    // line gives "".
    static std::string line(const std::string& out, const std::string& start) {
        size_t at = out.find("\n" + start);
        if (at == std::string::npos) return "";
        return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    }
};

TEST_F(StatusReport, AsksTheRunningServiceAndTellsAccountsApart) {
    save("ALPHA", "Quillmere = { a = 1 }\n");
    save("BRAVO", "Quillmere = { b = 2 }\n");
    link();
    start();
    // Waiting for both uploads and then for idleness makes both accounts show as sent in the
    // report.
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 2; })) << readText(box / "daemon.out");
    ASSERT_TRUE(idle());

    std::string running = report();
    EXPECT_EQ(line(running, "service: "), "service: running, version " + std::string(build::programVersion)) << running;
    EXPECT_EQ(line(running, "linked: "), "linked: yes");
    EXPECT_NE(running.find("\n1. _retail_ ALPHA: sent (last upload "), std::string::npos) << running;
    EXPECT_NE(running.find(", accepted)\n2. _retail_ BRAVO: sent (last upload "), std::string::npos) << running;

    ASSERT_EQ(post("/v1/settings", R"({"paused":true})").status, 200);
    EXPECT_EQ(line(report(), "service: "),
              "service: running, version " + std::string(build::programVersion) + ", sending paused");

    daemon->stop();
    daemon.reset();
    // With the service gone, "sending paused" is still reported, so the pause outlives the
    // service.
    EXPECT_EQ(line(report(), "service: "),
              "service: not running (\"orvane-vellik setup\" starts it at every login), sending paused");
}

// Something holds the local API address, takes the question and never
// answers: "status" gives up on it within its time limit.
TEST_F(StatusReport, AServiceThatNeverAnswersCountsAsNotRunning) {
    // Gives "status" a control token, as a running service would leave one, so it goes on to ask
    // the API.
    box.write("home/.config/orvane-vellik/control-token", std::string(64, 'a') + "\n");
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(testing::apiPortForTests);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR lets bind succeed even if an earlier test left the port in TIME_WAIT.
    int on = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(held, 4), 0);  // connections wait in the backlog, unanswered

    // Caps the run at 30 seconds, so a "status" that waited forever would be stopped instead of
    // hanging the suite.
    options.stopAfter = std::chrono::seconds(30);
    auto result = testing::runProcess(
        {testing::programPath(), "status", "--wow", root, "--endpoint", site.endpoint()}, options);
    ::close(held);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(line(result.out, "service: "),
              "service: not running (\"orvane-vellik setup\" starts it at every login)") << result.out;
}

}  // namespace
}  // namespace vellik
