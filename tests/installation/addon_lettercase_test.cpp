#include <gtest/gtest.h>

#include <filesystem>

#include "../discovery/game_folder.h"
#include "archive.h"
#include "installation/addon.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Under Wine the client's folders keep the letter case they were made in;
// the addon goes into the AddOns folder the game already reads.
TEST(AddonLetterCase, ExistingAddOnsFolderIsReused) {
    Sandbox box;
    std::string zip = box / "addon.zip";
    testing::writeArchive(zip, {{"Quillmere/", "", 0, false},
                                {"Quillmere/Quillmere.toc", "## Interface: 1\n## Version: 2.0.0\n", 0, false},
                                {"Quillmere/Quillmere.lua", "-- code\n", 0, false}});
    auto archive = openArchive(zip);
    ASSERT_TRUE(archive) << archive.error().message;

    std::string client = box / "game/_retail_";
    box.write("game/_retail_/interface/addons/Other/Other.toc", "## Interface: 110200\n");
    Install install{box / "game", "_retail_", "11.2.0.62213", "110200"};
    ASSERT_TRUE(addonInto(*archive, install));

    EXPECT_EQ(testing::listDir(client), std::vector<std::string>{"interface"});
    EXPECT_EQ(testing::listDir(client + "/interface/addons"), (std::vector<std::string>{"Other", "Quillmere"}));
    EXPECT_EQ(addonTOC(install), client + "/interface/addons/Quillmere/Quillmere.toc");
    EXPECT_EQ(tocVersion(testing::readText(addonTOC(install))), "2.0.0");

    // A client without the folder gets it in the game's own spelling.
    Install fresh{box / "game", "_classic_era_", "1.15.7.61582", "11507"};
    fs::create_directories(fresh.client());
    ASSERT_TRUE(addonInto(*archive, fresh));
    EXPECT_TRUE(testing::exists(fresh.client() + "/Interface/AddOns/Quillmere/Quillmere.toc"));
}

}  // namespace
}  // namespace vellik
