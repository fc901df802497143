/*
 * Checks how the discovery code recognises a Windows game client: which program names count as the
 * client, which byte strings pass as a PE image, and when a client folder is accepted or refused
 * by clientsIn and validateClientExecutable. It also checks how relative paths are matched against
 * folders whose letter case differs on disk. Every test builds real files in a Sandbox with the
 * helpers from wine_prefix.h, so the checks run against the file system itself. The last test
 * shows saves being listed under the lowercase folder names a Wine client may create.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/discover.h"
#include "discovery/installation.h"
#include "discovery/lettercase.h"
#include "discovery/windows_client.h"
#include "wine_prefix.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::ScopedContract;

// The exact message clientsIn reports when no client folder has a usable program; the
// broken-folder case compares against it word for word.
constexpr const char* noExecutable =
    "The WoW Forever executable is missing. Finish or repair this installation in Battle.net.";

// Names match regardless of letter case ("wow.EXE", "WOWCLASSIC.exe"), and a one-letter B or T
// suffix is accepted. The stacked "WowBT.exe", helper programs, backups, a digit suffix and a bare
// ".exe" are all refused.
TEST(WindowsClient, ProgramNames) {
    struct Case {
        const char* name;
        bool client;
    } cases[] = {
        {"Wow.exe", true},           {"WowClassic.exe", true},  {"WowB.exe", true},
        {"WowT.exe", true},          {"WowClassicT.exe", true}, {"wow.EXE", true},
        {"WOWCLASSIC.exe", true},    {"WowVoiceProxy.exe", false}, {"WowError.exe", false},
        {"Wow.exe.bak", false},      {"Wow", false},            {"Wow1.exe", false},
        {"Battle.net.exe", false},   {".exe", false},           {"WowBT.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWindowsClientName(c.name), c.client) << c.name;
}

TEST(WindowsClient, PortableExecutableHeader) {
    std::string good = testing::peImage();
    // Overwrites the four bytes at 0x3c, the DOS header's offset to the PE header, least
    // significant byte first; for example, withOffset(0x10) writes 10 00 00 00 there.
    auto withOffset = [&](std::uint32_t offset) {
        std::string out = good;
        for (int i = 0; i < 4; ++i) out[0x3c + i] = static_cast<char>(offset >> (8 * i) & 0xff);
        return out;
    };
    // peImage puts its PE header at 0x80 and ends at 0x98, so each bad case breaks one step: 0x3e
    // bytes keep only half of the offset field, 0x80 + 10 bytes hold ten of the 24 header bytes,
    // and 0x7fffffff points far past the end.
    struct Case {
        std::string name, bytes;
        bool valid;
    } cases[] = {
        {"image", good, true},
        {"empty", "", false},
        {"text", "Product Flavor!STRING:0\nwow\n", false},
        {"no MZ", "ZM" + good.substr(2), false},
        {"DOS header cut short", good.substr(0, 0x3e), false},
        {"PE header cut short", good.substr(0, 0x80 + 10), false},
        {"offset past the end", withOffset(0x7fffffff), false},
        {"offset into the DOS header", withOffset(0x10), false},
        {"no PE signature", good.substr(0, 0x80) + "PX" + good.substr(0x82), false},
        {"a Mach-O image", testing::thinMachO(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(checkPortableExecutable(c.bytes).ok(), c.valid) << c.name;
}

// Two clients are laid out from one build info; the expectations put the retail folder first,
// which is also the order the products are listed in .build.info.
TEST(WindowsClient, ClientWithOnlyItsWindowsProgram) {
    Sandbox box;
    ScopedContract contract(testing::usualContract());
    std::string root = box / "World of Warcraft";
    fs::create_directories(root);
    testing::writeText(root + "/.build.info",
                       testing::buildInfo({{"wow", "11.2.0.62213"}, {"wow_classic_era", "1.15.7.61582"}}));
    testing::makeWindowsClient(root, "_retail_", "wow", "Wow.exe");
    testing::makeWindowsClient(root, "_classic_era_", "wow_classic_era", "WowClassic.exe");

    auto found = clientsIn(root);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].folder, "_retail_");
    EXPECT_EQ((*found)[1].folder, "_classic_era_");

    // A program by the right name that is not a PE image, a helper program,
    // and a folder by the client's name do not make a client.
    testing::writeText(root + "/_retail_/Wow.exe", "#!/bin/sh\n");
    testing::writeText(root + "/_retail_/WowVoiceProxy.exe", testing::peImage());
    fs::create_directories(root + "/_retail_/WowT.exe");
    fs::remove(root + "/_classic_era_/WowClassic.exe");
    auto broken = clientsIn(root);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, noExecutable);

    // Any one good program among several is enough.
    testing::writeText(root + "/_retail_/WowB.exe", testing::peImage());
    // The folder is accepted on the strength of WowB.exe alone, even though Wow.exe beside it is
    // still a shell script.
    EXPECT_TRUE(validateClientExecutable(root + "/_retail_"));
}

// Each element of the relative path is looked up ignoring case in the folder resolved so far; an
// element with no match, and everything after it, is kept as written. For example,
// "wtf/account/A#1/SavedVariables" becomes "/WTF/account/A#1/SavedVariables".
TEST(LetterCase, ExistingEntriesAreReused) {
    Sandbox box;
    std::string client = box / "_retail_";
    fs::create_directories(client + "/interface/addons");
    fs::create_directories(client + "/WTF");
    fs::create_directories(client + "/screenshots");
    fs::create_directories(client + "/SCREENSHOTS");
    fs::create_directories(client + "/Logs");
    fs::create_directories(client + "/logs");
    testing::writeText(client + "/wtf.txt", "");
    fs::create_directories(client + "/Data/Account/A#2/SavedVariables");
    testing::writeText(client + "/Data/Account/A#2/SavedVariables/Quillmere.lua", "");
    fs::create_directories(client + "/logs/old");

    // With both "SCREENSHOTS" and "screenshots" present and no exact match, the upper-case one
    // wins because 'S' sorts before 's' in byte order; "Logs" has an exact match and keeps it.
    struct Case {
        std::string relative, want;
    } cases[] = {
        {"Interface/AddOns", client + "/interface/addons"},
        {"Interface/AddOns/Quillmere", client + "/interface/addons/Quillmere"},
        {"WTF/Account", client + "/WTF/Account"},
        {"wtf/account/A#1/SavedVariables", client + "/WTF/account/A#1/SavedVariables"},
        // Two spellings: the exact one, else the first in name order.
        {"Logs", client + "/Logs"},
        {"Screenshots", client + "/SCREENSHOTS"},
        {"Missing/Deeper", client + "/Missing/Deeper"},
        {"", client},
        // Written exactly as on disk, or through a file, or with elements that are not names.
        {"Data/Account/A#2/SavedVariables/Quillmere.lua", client + "/Data/Account/A#2/SavedVariables/Quillmere.lua"},
        {"logs/old", client + "/logs/old"},
        {"Logs/old", client + "/Logs/old"},
        {"WTF.txt/x", client + "/wtf.txt/x"},
        {"Logs/../wtf/./account", client + "/Logs/../WTF/./account"},
        {"logs//OLD", client + "/logs/old"},
    };
    // Dot elements are kept literally and an empty element from "//" is dropped, so "logs//OLD"
    // resolves to "/logs/old".
    for (const auto& c : cases) EXPECT_EQ(findPath(client, c.relative), c.want) << c.relative;
    EXPECT_EQ(findEntry(client, "WTF.TXT"), client + "/wtf.txt");
    // With a missing parent there is nothing to list, so the name comes back exactly as asked.
    EXPECT_EQ(findEntry(box / "missing", "Logs"), box / "missing/Logs");

    // Creating the answer fills the existing folder instead of making a twin.
    fs::create_directories(findPath(client, "Interface/AddOns/Quillmere"));
    // The listing holds only the new leaf, so the lookup led create_directories into the lowercase
    // folders.
    EXPECT_EQ(testing::listDir(client + "/interface/addons"), std::vector<std::string>{"Quillmere"});
    EXPECT_FALSE(testing::exists(client + "/Interface"));
}

TEST(LetterCase, SavesUnderWineSpelling) {
    Sandbox box;
    std::string root = box / "game";
    box.write("game/_retail_/wtf/account/B#2/savedvariables/Quillmere.lua", "Quillmere = {}\n");
    box.write("game/_retail_/wtf/account/A#1/SavedVariables/Quillmere.lua", "Quillmere = {}\n");
    // Both saves sit under a lowercase "wtf/account"; the expectation lists A#1 before B#2 and
    // keeps each path's own spelling, including B#2's fully lowercase "savedvariables".
    std::vector<Save> want = {
        {"_retail_", root + "/_retail_/wtf/account/A#1/SavedVariables/Quillmere.lua", {}},
        {"_retail_", root + "/_retail_/wtf/account/B#2/savedvariables/Quillmere.lua", {}},
    };
    EXPECT_EQ(flavorSaves(root, "_retail_"), want);
}

}  // namespace
}  // namespace vellik
