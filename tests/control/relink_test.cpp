// The link command of the local API on a computer that is already linked:
// refused unless the body asks for the replacement, and a link run through a
// browser opener that stays never holds the service.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "support/opener.h"
#include "uploader_fixture.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Uploader;
using testing::after;
using testing::firstLine;
using testing::returnTo;

TEST_F(Uploader, ALinkWhileLinkedNeedsReplaceAndNeverHoldsTheService) {
    // The opener stays a minute, as xdg-open does when it starts the browser
    // itself, and leaves a child behind.
    std::string b = box.path();
    testing::fakeProgram(bin, "xdg-open",
                         "echo \"$1\" > '" + b + "/opened.tmp' && mv '" + b + "/opened.tmp' '" + b + "/opened'\n"
                         "sleep 60 &\n"
                         "echo $! > '" + b + "/child'\n"
                         "echo $$ > '" + b + "/opener'\n"
                         "exec sleep 60");
    testing::OpenerCleanup cleanup{b};
    link();
    start();
    ASSERT_TRUE(idle());
    const Json linkedAs = status()["key"];
    ASSERT_EQ(linkedAs, digest("key-a"));

    struct Refusal {
        const char* body;
        unsigned status;
    } refusals[] = {{"{}", 409}, {"null", 409}, {R"({"replace":false})", 409}, {R"({"replace":null})", 409},
                    {R"({"replace":"yes"})", 400}, {R"({"replace":true,"other":1})", 400}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        auto refused = post("/v1/link", r.body);
        EXPECT_EQ(refused.status, r.status) << refused.body;
        if (r.status == 409) {
            EXPECT_NE(refused.json()["error"].get<std::string>().find("already linked"), std::string::npos) << refused.body;
        }
    }
    EXPECT_FALSE(testing::exists(b + "/opened"));
    for (const auto& request : site.requests()) EXPECT_NE(request["path"], "/api/contrib/link");
    EXPECT_NE(testing::readText(state + "/uploader.log").find("link result=refused: this computer is already linked"),
              std::string::npos);

    auto started = post("/v1/link", R"({"replace":true})");
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(testing::waitFor([&] { return testing::exists(b + "/opened"); }));
    std::string page = firstLine(b + "/opened");
    std::string address = after(testing::readText(page), "href=\"");
    address = address.substr(0, address.find('"'));
    ASSERT_EQ(address.rfind(site.base() + "/link?vellik=", 0), 0u) << address;

    // While the opener stays, the service answers and the approval goes through.
    auto asked = Clock::now();
    EXPECT_EQ(status()["busy"], "link") << testing::readText(state + "/uploader.log");
    EXPECT_LT(Clock::now() - asked, 1s);
    auto approved = site.call("POST", "/link/approve", "vellik=" + after(address, "vellik=") + "&account=second",
                              {"Content-Type: application/x-www-form-urlencoded"});
    auto returned = Clock::now();
    EXPECT_EQ(returnTo(approved.header("Location")), "HTTP/1.1 303 See Other");
    ASSERT_TRUE(testing::waitFor([&] { return status()["busy"].is_null(); }, 10s));
    EXPECT_LT(Clock::now() - returned, platform::browserOpenerWait + 2s);
    std::string key = firstLine(state + "/key");
    EXPECT_NE(key, "key-a");
    EXPECT_EQ(status()["key"], digest(key));
    auto account = site.call("GET", "/api/contrib/vellik", "", {"Authorization: Bearer " + key});
    EXPECT_NE(account.body.find("\"second\""), std::string::npos) << account.body;
    EXPECT_FALSE(testing::exists(page));
    // The opener itself still runs; nothing waited for it.
    EXPECT_EQ(::kill(std::stoi(firstLine(b + "/opener")), 0), 0);
}

}  // namespace
}  // namespace vellik
