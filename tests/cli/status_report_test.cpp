// "status" beside a running service, a paused one and none.
#include <gtest/gtest.h>

#include "control/uploader_fixture.h"
#include "common/build_config.h"

namespace vellik {
namespace {

using testing::Uploader;
using testing::readText;

struct StatusReport : Uploader {
    std::string report() {
        auto result = testing::runProcess(
            {testing::programPath(), "status", "--wow", root, "--endpoint", site.endpoint()}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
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
    EXPECT_EQ(line(report(), "service: "),
              "service: not running (\"orvane-vellik setup\" starts it at every login), sending paused");
}

}  // namespace
}  // namespace vellik
