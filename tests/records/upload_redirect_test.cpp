// An upload is accepted only on the site's own answer: a redirect to another
// origin is not followed, the save stays unsent and the log says why.
#include <gtest/gtest.h>

#include "discovery/game_folder.h"
#include "site/network.h"
#include "records/upload.h"
#include "support/site.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::Site;

TEST(UploadRedirect, OnlyTheSitesOwnAnswerCounts) {
    Sandbox box;
    // The site accepts one key, key-a, as the account player.
    Site site{{{"--key", "key-a=player"}, ""}};
    auto opened = openStateAt(box / "state");
    ASSERT_TRUE(opened);
    State state = std::move(*opened);
    std::string root = box / "World of Warcraft";
    box.write("World of Warcraft/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    testing::makeClient(root, "_retail_", "wow");
    std::string save = box.write("World of Warcraft/_retail_/WTF/Account/ALPHA/SavedVariables/Quillmere.lua",
                                 "QuillmereDB = {\n\t[\"version\"] = 1,\n}\n");
    testing::setAge(save, 60);
    ASSERT_TRUE(state.storeKey("key-a"));
    auto log = [&] { return testing::readText(state.path("uploader.log")); };
    auto hosts = [&] {
        std::vector<std::string> out;
        for (const auto& r : site.requests()) {
            if (r["method"] == "POST") out.push_back(r["host"]);
        }
        return out;
    };

    // "localhost" reaches this same stand-in, which would take the save.
    for (int status : {307, 308, 302}) {
        // The loop runs the same checks for each status, so the trace names the code when one
        // fails.
        SCOPED_TRACE(status);
        // reset clears the last round's rules and requests, so hosts() and uploads() see only this
        // round.
        site.reset();
        site.control({{"rules", Json::array({{{"method", "POST"}, {"host", "127.0.0.1"}, {"redirectHost", "localhost"},
                                               {"status", status}}})}});
        auto outcome = pass(state, root, site.endpoint());
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0].state, "failed");
        EXPECT_FALSE(outcome.results[0].uploaded);
        EXPECT_EQ(hosts(), std::vector<std::string>{"127.0.0.1"});
        EXPECT_TRUE(site.uploads().empty());
    }
    std::string text = log();
    // No round logged an acceptance. The log gives the full redirect target, including the site's
    // port and upload path.
    EXPECT_EQ(text.find("result=accepted"), std::string::npos) << text;
    EXPECT_NE(text.find(": redirected to another site \"http://localhost:" + std::to_string(site.port()) +
                        "/api/contrib/vellik\"; not followed"),
              std::string::npos)
        << text;

    // A redirect within the site is followed, and its answer counts.
    site.reset();
    // times 1 redirects only the first POST, and to the site's own endpoint. The followed request
    // meets no rule, so the site accepts it.
    site.control({{"rules", Json::array({{{"method", "POST"}, {"times", 1}, {"status", 307},
                                           {"location", site.endpoint()}}})}});
    auto outcome = pass(state, root, site.endpoint());
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0].state, "sent");
    EXPECT_EQ(site.uploads().size(), 1u);
    EXPECT_NE(log().find("result=accepted"), std::string::npos);
}

}  // namespace
}  // namespace vellik
