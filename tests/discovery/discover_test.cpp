/*
 * Tests how installs are found: a folder named in the call wins over the one saved under the
 * config home, a saved folder that is gone ends the search, and folderReason gives the message for
 * each empty outcome. Further tests pin flavorSaves to account-wide saved-variable files,
 * subdirectories to sorted folder names, and stat to size and modification time, with links
 * followed and missing files giving an empty FileState. Each test builds its own tree in a Sandbox
 * and points XDG_CONFIG_HOME (and HOME where needed) inside it. Where clients must be recognised,
 * it publishes the usual contract through ScopedContract.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <utime.h>

#include "discovery/discover.h"
#include "game_folder.h"
#include "platform/platform.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::usualGame;
using testing::ScopedContract;

// The saved-variables file that flavorSaves looks for, relative to an account folder; tests append
// it to each account path.
constexpr const char* save = "SavedVariables/Quillmere.lua";

// True when the product database or the default game folder exists on this machine; the automatic
// search would then find real installs, and the empty-result test could not hold.
bool searchedPlacesExist() {
    return testing::exists(platform::productDatabasePath()) || testing::exists(platform::defaultGameFolder());
}

TEST(Installs, NamedSavedOrSearched) {
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", box / "config");
    std::string root = usualGame(box);
    std::string other = box / "other";
    box.write("other/.build.info", testing::buildInfo({{"wow", "11.2.0.1"}}));
    testing::makeClient(other, "_retail_", "wow");
    ScopedContract contract(testing::usualContract());

    // The folder given wins over the saved one.
    box.write("config/orvane-vellik/game-folder", other + "\n");
    // The named root yields both usualGame clients, retail and classic era, rather than the saved
    // folder's single retail client, so two entries show that the argument was used.
    auto named = installs(root);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].root, root);
    EXPECT_TRUE(folderReason(root));

    // With no name, the saved folder is read; its single retail client, with no classic era
    // client, shows that it replaced the search.
    auto saved = installs("");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].root, other);
    EXPECT_TRUE(folderReason(""));

    // A saved folder that is gone: nothing, and the search is not tried.
    box.write("config/orvane-vellik/game-folder", box / "gone\n");
    EXPECT_TRUE(installs("").empty());
    auto reason = folderReason("");
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error().message, "The game folder \"" + box / "gone" + "\" does not exist. Choose the World of Warcraft folder again, or give it with --wow=FOLDER.");

    // A named folder holding nothing usable gives its own reason.
    testing::writeText(root + "/_retail_/.flavor.info", "");
    testing::writeText(root + "/_classic_era_/.flavor.info", "");
    EXPECT_TRUE(installs(root).empty());
    reason = folderReason(root);
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error().message,
              "WoW Forever is not installed in the selected folder. Choose its Battle.net installation folder.");
}

TEST(Installs, NothingFoundAutomatically) {
    if (searchedPlacesExist()) GTEST_SKIP() << "this computer has the game at the usual places";
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", box / "config");
    // A home without Wine prefixes.
    testing::ScopedEnv home("HOME", box / "home");
    // Unsetting these keeps the search from reaching other locations through the real environment
    // of the machine running the test.
    testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv wine("WINEPREFIX", std::nullopt);
    ScopedContract contract(testing::usualContract());
    // With an empty home and no overrides, only the fixed system location is left among the
    // searched folders.
    EXPECT_EQ(searchedFolders(), std::vector<std::string>{"/Applications/World of Warcraft"});
    EXPECT_TRUE(installs("").empty());
    auto reason = folderReason("");
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error().message, "WoW Forever was not found automatically.");
}

TEST(FlavorSaves, AccountWideSavesOnly) {
    Sandbox box;
    std::string root = box / "game";
    std::string accounts = root + "/_retail_/WTF/Account/";
    // B is written before A, so the sorted order expected below cannot come from the order of
    // creation.
    box.write("game/_retail_/WTF/Account/B#2/" + std::string(save), "Quillmere = {}\n");
    box.write("game/_retail_/WTF/Account/A#1/" + std::string(save), "Quillmere = {}\n");
    box.write("game/_retail_/WTF/Account/C#3/SavedVariables/Other.lua", "");
    // Per-character saves are not searched.
    box.write("game/_retail_/WTF/Account/C#3/Realm/Hero/" + std::string(save), "");
    // A folder in place of the save file is no save.
    fs::create_directories(accounts + "D#4/" + save);
    // A linked account folder is not searched; a linked save file is found.
    box.write("elsewhere/account/" + std::string(save), "");
    // E#5 links to a real account folder that holds the save; it must not appear in the result.
    fs::create_symlink(box / "elsewhere/account", accounts + "E#5");
    box.write("elsewhere/real.lua", "Quillmere = {}\n");
    fs::create_directories(accounts + "F#6/SavedVariables");
    fs::create_symlink(box / "elsewhere/real.lua", accounts + "F#6/" + save);
    // A link to nothing is skipped.
    fs::create_directories(accounts + "G#7/SavedVariables");
    // The target nothing.lua is never created, so this link dangles.
    fs::create_symlink(box / "nothing.lua", accounts + "G#7/" + save);

    // Results are sorted by account folder; the per-character, directory, linked-account and
    // dangling entries are all absent.
    std::vector<Save> want = {
        {"_retail_", accounts + "A#1/" + save, {}},
        {"_retail_", accounts + "B#2/" + save, {}},
        {"_retail_", accounts + "F#6/" + save, {}},
    };
    EXPECT_EQ(flavorSaves(root, "_retail_"), want);
    // Each carries what was seen of its file (a link's target), so that
    // nobody needs to look again.
    for (const auto& found : flavorSaves(root, "_retail_")) {
        EXPECT_NE(found.file, FileState{}) << found.path;
        // For F#6 this equals stat of the link path, which follows the link to real.lua.
        EXPECT_EQ(found.file, stat(found.path)) << found.path;
    }
    // No classic era folder exists, and a missing root gives an empty list rather than an error.
    EXPECT_TRUE(flavorSaves(root, "_classic_era_").empty());
    EXPECT_TRUE(flavorSaves(box / "missing", "_retail_").empty());
}

TEST(Subdirectories, FoldersOnlyInNameOrder) {
    Sandbox box;
    for (const char* name : {"b", "a", "C", ".hidden", "a b"}) fs::create_directories(box / name);
    box.write("file", "");
    fs::create_symlink(box / "a", box / "link-to-folder");
    // Byte order puts '.' before uppercase before lowercase, and "a" before "a b"; the plain file
    // and the link to a folder are left out, so links among the entries are not counted as
    // folders.
    EXPECT_EQ(subdirectories(box.path()), (std::vector<std::string>{".hidden", "C", "a", "a b", "b"}));
    EXPECT_TRUE(subdirectories(box / "file").empty());
    EXPECT_TRUE(subdirectories(box / "missing").empty());
    // A link given as the folder itself is followed.
    fs::create_directories(box / "a/inner");
    EXPECT_EQ(subdirectories(box / "link-to-folder"), std::vector<std::string>{"inner"});
}

TEST(Stat, SizeAndTime) {
    Sandbox box;
    std::string file = box.write("save.lua", "12345");
    // Access and modification times are both set to one fixed second, so modTime can be compared
    // exactly.
    struct utimbuf times {1700000000, 1700000000};
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    FileState st = stat(file);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.modTime, std::chrono::system_clock::from_time_t(1700000000));

    fs::create_symlink(file, box / "link");
    // stat follows the link, so the link reports the target's size and time.
    EXPECT_EQ(stat(box / "link"), st);

    FileState missing = stat(box / "missing");
    EXPECT_EQ(missing, FileState{});
    EXPECT_EQ(missing.size, 0);
    // An empty file that exists still differs from FileState{}, so the empty state marks a missing
    // file, not a zero size.
    EXPECT_NE(stat(box.write("empty", "")), FileState{});
}

}  // namespace
}  // namespace vellik
