// A save the game rewrites while the uploader reads it: the program runs
// with a preloaded hook that puts a new save of the same size in place right
// after the uploader opened the old one.
#include <gtest/gtest.h>

#include "common/json.h"
#include "run_once.h"

namespace vellik {
namespace {

TEST_F(RunOnce, ASaveRewrittenAtTheSameSizeWhileReadIsReadAgain) {
    std::string path = save("ALPHA", "A = 1\n");
    // The same size, another content and another time than the save it replaces.
    std::string next = box.write("next.lua", "A = 2\n");
    testing::setAge(next, 120);
    link("key-a");
    options.env["LD_PRELOAD"] = VELLIK_REWRITE_SHIM;
    options.env["VELLIK_TEST_REWRITE"] = "/ALPHA/SavedVariables/Quillmere.lua:" + next;

    auto first = run("run");
    EXPECT_EQ(first.status, 0) << first.err;
    ASSERT_FALSE(testing::exists(next)) << "the hook never replaced the save";
    auto uploads = site.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    Json sent = Json::parse(site.uploadBody(uploads[0]))["saves"][0]["data"];
    EXPECT_EQ(sent, Json::parse(R"({"A":2})"));

    // What was sent is what the ledger holds: nothing is sent again.
    options.env.erase("LD_PRELOAD");
    auto second = run("run");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(site.uploads().size(), 1u);
    EXPECT_EQ(testing::readText(path), "A = 2\n");
}

}  // namespace
}  // namespace vellik
