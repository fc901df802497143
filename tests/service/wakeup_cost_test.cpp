// What one saved game costs the service, counted from outside: the program
// with "run" as a process against the stand-in site, its log read back for
// wake-ups and passes, the site's request log for what it asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "service/computer.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's requests from index on, as "METHOD path status" lines in
// order; the test's own look at the uploads is left out.
std::vector<std::string> requestsSince(const Json& all, size_t index) {
    std::vector<std::string> out;
    for (size_t i = index; i < all.size(); ++i) {
        const Json& r = all[i];
        if (r["path"].get<std::string>().starts_with("/uploads")) continue;
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                      (r.contains("status") ? std::to_string(r["status"].get<int>()) : "-"));
    }
    return out;
}

std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const auto& line : all) text += line + "\n";
    return text;
}

struct WakeUpCost : ::testing::Test, testing::Computer {};

TEST_F(WakeUpCost, OneSaveIsOneWakeUpOnePassOneUploadAndAtMostOneManifestRequest) {
    std::string save = writeSave("ALPHA", "QuillmereDB = {[\"level\"] = 80}\n", true);
    link("key-a");

    daemon.start({"--wow", root, "--endpoint", site.endpoint()});
    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 1; }, 20s)) << daemon.log();
    ASSERT_TRUE(daemon.waitCount("wake result=", 1));
    // Whatever the start-up wrote into the state folder had time to wake it.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(daemon.count("wake result="), 1) << "start-up is one wake-up\n" << daemon.log();
    EXPECT_EQ(daemon.count(" pass saves="), 1) << "and one pass\n" << daemon.log();
    Json before = site.requests();
    int manifests = 0;
    for (const auto& line : requestsSince(before, 0)) manifests += line.find("/release.json") != std::string::npos;
    EXPECT_EQ(manifests, 1) << "the addon refresh and the release check share one request\n"
                            << lines(requestsSince(before, 0));

    // The game writes the save: here one rename of a finished, already still file.
    std::string fresh = box / "Quillmere.lua.new";
    testing::writeText(fresh, "QuillmereDB = {[\"level\"] = 81}\n");
    testing::setAge(fresh, 60);
    fs::rename(fresh, save);

    ASSERT_TRUE(testing::waitFor([&] { return site.uploads().size() == 2; }, 20s)) << daemon.log();
    ASSERT_TRUE(daemon.waitCount("wake result=", 2));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(daemon.count("wake result="), 2) << "one wake-up for the save\n" << daemon.log();
    EXPECT_EQ(daemon.count(" pass saves="), 2) << "one pass for the save\n" << daemon.log();
    EXPECT_EQ(site.uploads().size(), 2u);

    auto asked = requestsSince(site.requests(), before.size());
    // The pass refreshes the client contract, its addon refresh asks whether
    // the manifest changed (the release check after the pass uses that
    // answer), and it sends the save.
    std::vector<std::string> expected{"GET /api/contrib/clients 200", "GET /assets/quillmere/release.json 304",
                                      "POST /api/contrib/vellik 200"};
    EXPECT_EQ(asked, expected) << lines(asked);
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace vellik
