/*
 * Tests the steps from a given folder to a list of usable clients. gameRoot trims quotes and
 * spaces, cleans the path lexically and climbs out of a retail or classic era client folder.
 * flavorProduct reads a client's product from its flavor file, and checkMachO and
 * validateClientExecutable decide whether a bundle holds an accepted program. clientsIn matches
 * the build metadata and flavor files against the published contract, and the tests pin each error
 * message and which one takes precedence. validInstalls and same show that a client reached
 * through links or through several roots is listed once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "discovery/installation.h"
#include "discovery/macho.h"
#include "game_folder.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Build;
using testing::ScopedContract;
using testing::Sandbox;
using testing::usualGame;

// Expected when a root has metadata but no client on which the contract, the active builds and the
// flavor files agree.
constexpr const char* notInstalled =
    "WoW Forever is not installed in the selected folder. Choose its Battle.net installation folder.";
// Expected when a matching client has no bundle program that checkMachO accepts and nothing else
// qualifies.
constexpr const char* noExecutable =
    "The WoW Forever executable is missing. Finish or repair this installation in Battle.net.";

TEST(GameRoot, NormalisesTheNamedFolder) {
    Sandbox box;
    // Relative inputs resolve against the working directory, so their expected paths are built
    // from it.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Outer spaces, newlines and repeated quotes are stripped. Only an exact lowercase _retail_ or
    // _classic_era_ as the last part is climbed out of, so _Retail_, retail_ and __ stay as given,
    // while "/_retail_" climbs to "/".
    struct Case {
        std::string given, want;
    } cases[] = {
        {"/Games/World of Warcraft", "/Games/World of Warcraft"},
        {"  \"/Games/World of Warcraft\"\n", "/Games/World of Warcraft"},
        {"\"\"/Games/World of Warcraft/\"", "/Games/World of Warcraft"},
        {"/Games//World of Warcraft/./x/../", "/Games/World of Warcraft"},
        {"/Games/World of Warcraft/_retail_", "/Games/World of Warcraft"},
        {"/Games/World of Warcraft/_classic_era_/", "/Games/World of Warcraft"},
        {"/_retail_", "/"},
        {"/Games/World of Warcraft/_Retail_", "/Games/World of Warcraft/_Retail_"},
        {"/Games/World of Warcraft/retail_", "/Games/World of Warcraft/retail_"},
        {"/Games/World of Warcraft/__", "/Games/World of Warcraft/__"},
        {"World of Warcraft", std::string(cwd) + "/World of Warcraft"},
        {"./a/../World of Warcraft", std::string(cwd) + "/World of Warcraft"},
    };
    for (const auto& c : cases) {
        auto root = gameRoot(c.given);
        ASSERT_TRUE(root) << c.given << ": " << root.error().message;
        EXPECT_EQ(*root, c.want) << c.given;
    }
    // Input that is empty after spaces and quotes are trimmed is an error; it does not fall back
    // to the working directory.
    for (std::string empty : {"", "   ", "\"\"", " \"\" "}) {
        auto root = gameRoot(empty);
        ASSERT_FALSE(root) << empty;
        EXPECT_EQ(root.error().message, "No game folder was selected.");
    }
}

// '..' at the root is dropped ("/../a" gives "/a"), but at the start of a relative path it is kept
// ("a/../.." gives ".."); the empty path becomes ".".
TEST(CleanPath, Lexical) {
    struct Case {
        const char *given, *want;
    } cases[] = {
        {"/a/b/", "/a/b"},       {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},         {"/", "/"},          {"//", "/"},        {"a/../..", ".."},
        {"", "."},               {"./", "."},         {"a/b/..", "a"},    {"/a/b/../../..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.given), c.want) << c.given;
}

// The first line must be exactly the header once a leading byte-order mark and surrounding spaces
// are removed, and the product is the next line, trimmed. A header with no next line, another
// header, a mark inside the header or an empty file all give "".
TEST(FlavorProduct, Shapes) {
    Sandbox box;
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    } cases[] = {
        {"plain", "Product Flavor!STRING:0\nwow_classic_era\n", "wow_classic_era"},
        {"carriage returns", "Product Flavor!STRING:0\r\nwow\r\n", "wow"},
        {"byte-order mark and spaces", "\xEF\xBB\xBF  Product Flavor!STRING:0 \n  wow \n\n", "wow"},
        {"no line feed", "Product Flavor!STRING:0", ""},
        {"another first line", "Product!STRING:0\nwow\n", ""},
        {"a mark in the middle", "Product Flavor!STRING:0\xEF\xBB\xBF\nwow\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        box.write(std::string("c/") + c.name + "/.flavor.info", c.content);
        EXPECT_EQ(flavorProduct(box / (std::string("c/") + c.name)), c.want) << c.name;
    }
    EXPECT_EQ(flavorProduct(box / "missing"), "");

    // The corpus holds real flavor files; without one, the rest of the test is skipped.
    std::string corpus = testing::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    std::string dir = corpus + "/battlenet/flavor-info/";
    struct Real {
        const char *file, *want;
    } real[] = {
        {"onesfto_wow_classic_era.flavor.info", "wow_classic_era"},
        {"pickuperast_classic.flavor.info", "wow_classic"},
        {"rainwrz_retail.flavor.info", "wow"},
    };
    for (const auto& r : real) {
        // Each file is copied into a folder of its own name, since flavorProduct takes the client
        // folder and reads .flavor.info inside it.
        fs::create_directories(box / r.file);
        fs::copy_file(dir + r.file, box / (std::string(r.file) + "/.flavor.info"));
        EXPECT_EQ(flavorProduct(box / r.file), r.want) << r.file;
    }
}

TEST(MachO, AcceptsProgramsOnly) {
    Sandbox box;
    std::string thin = testing::thinMachO();
    std::string fat = testing::fatMachO();
    std::string bigEndian;  // a 32-bit image of the older big-endian machines
    testing::putBE32(bigEndian, 0xfeedface);
    for (std::uint32_t v : {18u, 0u, 2u, 1u, 8u, 0u}) testing::putBE32(bigEndian, v);
    testing::putBE32(bigEndian, 0x2a);
    testing::putBE32(bigEndian, 8);

    std::string fatBrokenImage = fat;
    // The Arm image starts at offset 8192, the second offset in fatMachO, so this overwrites the
    // first byte of its magic while the header still points there.
    fatBrokenImage[8192] = 'x';
    std::string fatTwice = fat;
    // The universal header is 8 bytes and each entry 20 (five 32-bit words), so entry 0's CPU type
    // and subtype sit at bytes 8 to 15 and entry 1's at 28 to 35.
    fatTwice.replace(28, 8, fatTwice.substr(8, 8));  // the second entry names the first's architecture
    std::string java;  // a class file shares the universal file's magic number
    testing::putBE32(java, 0xcafebabe);
    testing::putBE32(java, 0x00000034);
    java += std::string(200, '\0');
    std::string noImages;
    testing::putBE32(noImages, 0xcafebabe);
    testing::putBE32(noImages, 0);
    std::string commandTooLong = thin;
    // A thin image is a 32-byte header followed by its load command, so byte 36 is the low byte of
    // the command's little-endian size: now 100, against 24 bytes of commands declared in the
    // header.
    commandTooLong[36] = 100;  // the load command claims more than there is

    struct Case {
        const char* name;
        std::string content;
        bool ok;
    } cases[] = {
        {"single architecture", thin, true},
        {"big-endian 32-bit", bigEndian, true},
        {"universal", fat, true},
        {"universal with a damaged image", fatBrokenImage, false},
        {"universal naming one architecture twice", fatTwice, false},
        {"universal cut inside an image", fat.substr(0, 8192 + 40), false},
        {"java class file", java, false},
        {"universal without images", noImages, false},
        {"header cut short", thin.substr(0, 20), false},
        {"load commands cut short", thin.substr(0, 40), false},
        {"a load command past its block", commandTooLong, false},
        {"text", "#!/bin/sh\necho World of Warcraft\n", false},
        {"empty", "", false},
    };
    // The thin image is 32 header bytes plus a 24-byte UUID command, 56 in all, so a 20-byte cut
    // stops inside the header and a 40-byte cut inside the command; 8192 + 40 stops inside the Arm
    // image.
    for (const auto& c : cases) {
        std::string path = box.write(c.name, c.content);
        EXPECT_EQ(bool(checkMachO(path)), c.ok) << c.name;
    }
    // A missing path and a directory are rejected the same way as bad content.
    EXPECT_FALSE(checkMachO(box / "missing"));
    fs::create_directories(box / "folder");
    EXPECT_FALSE(checkMachO(box / "folder"));
}

// Every bundle in the client folder is examined, so a bundle holding text does not stop a later
// bundle from passing.
TEST(ValidateClientExecutable, LooksInEveryBundle) {
    Sandbox box;
    std::string client = box / "_retail_";
    fs::create_directories(client);
    // An empty client folder gives the executable message.
    auto missing = validateClientExecutable(client);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, noExecutable);

    // A text file in the first bundle, the program in a second one.
    box.write("_retail_/A.app/Contents/MacOS/World of Warcraft", "not a program");
    EXPECT_FALSE(validateClientExecutable(client));
    box.write("_retail_/World of Warcraft (Beta).app/Contents/MacOS/World of Warcraft", testing::fatMachO());
    EXPECT_TRUE(validateClientExecutable(client));

    // The bundle's name must end in ".app"; the program's name is exact.
    Sandbox other;
    other.write("_retail_/World of Warcraft.App/Contents/MacOS/World of Warcraft", testing::thinMachO());
    other.write("_retail_/Wow.app/Contents/MacOS/world of warcraft", testing::thinMachO());
    // ".App" does not end in ".app", and "world of warcraft" differs in case, so neither bundle
    // counts.
    EXPECT_FALSE(validateClientExecutable(other / "_retail_"));
    // A linked program counts.
    fs::create_symlink(other / "_retail_/Wow.app/Contents/MacOS/world of warcraft",
                       other / "_retail_/Wow.app/Contents/MacOS/World of Warcraft");
    // The link points at the lowercase file, which is an accepted program, so following it lets
    // the exact name pass.
    EXPECT_TRUE(validateClientExecutable(other / "_retail_"));
}

// Results follow contract order, retail then classic era. Each carries the full version from
// .build.info and the contract's interface numbers joined with ", ".
TEST(ClientsIn, FindsUsableClientsInContractOrder) {
    Sandbox box;
    std::string root = usualGame(box);
    ScopedContract contract(testing::usualContract());
    auto found = clientsIn(root);
    ASSERT_TRUE(found) << found.error().message;
    std::vector<Install> want = {
        {root, "_retail_", "11.2.0.62213", "110200, 110205"},
        {root, "_classic_era_", "1.15.7.61582", "11507"},
    };
    EXPECT_EQ(*found, want);
    // client() joins the root and the folder.
    EXPECT_EQ(found->front().client(), root + "/_retail_");

    // The same root through quotes and spaces, through a client folder, and through a link.
    for (std::string given : {" \"" + root + "\" ", root + "/_classic_era_"}) {
        auto again = clientsIn(given);
        ASSERT_TRUE(again) << given;
        EXPECT_EQ(*again, want) << given;
    }
    fs::create_symlink(root, box / "link");
    auto linked = clientsIn(box / "link");
    ASSERT_TRUE(linked);
    // The root comes back as the target of the link, so installs compare equal whichever path
    // reached them.
    EXPECT_EQ(linked->front().root, root);
}

// Two contract entries name the same product and folder; only the first, with interfaces {1}, is
// used, and the folder appears once. The extra wowt build has no folder and is ignored.
TEST(ClientsIn, TheFirstContractClientForAFolderWins) {
    Sandbox box;
    std::string root = usualGame(box);
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.2.0.1"}, {"wowt", "11.2.5.2"}}));
    testing::writeText(root + "/_retail_/.flavor.info", testing::flavorInfo("wow"));
    ScopedContract contract({testing::contractClient("wow", "_retail_", {"11.2."}, {1}),
                             testing::contractClient("wow", "_retail_", {"11."}, {2})});
    auto found = clientsIn(root);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().interfaces, "1");
}

// A client without a program is dropped while another client qualifies; the executable error is
// returned only once none does.
TEST(ClientsIn, ExecutableErrorOnlyWhenNothingElseQualifies) {
    Sandbox box;
    std::string root = box / "game";
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.2.0.1"}, {"wow_classic_era", "1.15.7.2"}}));
    testing::makeClient(root, "_retail_", "wow", /*executable=*/false);
    testing::makeClient(root, "_classic_era_", "wow_classic_era");
    ScopedContract contract(testing::usualContract());
    auto found = clientsIn(root);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().folder, "_classic_era_");

    fs::remove_all(root + "/_classic_era_/World of Warcraft.app");
    auto broken = clientsIn(root);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, noExecutable);

    // The executable error goes before the list of unsupported clients.
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.2.0.1"}, {"wow_classic_era", "1.16.0.1"}}));
    auto before = clientsIn(root);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, noExecutable);
}

TEST(ClientsIn, UnsupportedClientsAreListed) {
    Sandbox box;
    std::string root = usualGame(box);
    // Builds the contract does not cover, and a client folder that is a link.
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.20.0.1"}, {"wow_classic_era", "1.16.0.9"},
                                                      {"wow_beta", "12.0.0.1"}}));
    testing::makeClient(root, "_beta_", "wow_beta");
    fs::create_symlink(root + "/_beta_", root + "/_alpha_");
    ScopedContract contract(testing::usualContract());
    auto found = clientsIn(root);
    ASSERT_FALSE(found);
    // Unsupported clients are listed in folder-name order and joined with " and "; the linked
    // _alpha_ folder is not listed.
    EXPECT_EQ(found.error().message,
              "This folder holds World of Warcraft 12.0.0.1 in its _beta_ folder and World of Warcraft 1.16.0.9 in its "
              "_classic_era_ folder and World of Warcraft 11.20.0.1 in its _retail_ folder, which Quillmere does not "
              "read yet.");
    EXPECT_TRUE(is(found.error(), errUnknownClients));
    std::vector<SeenClient> want = {{"12.0.0.1", "_beta_"}, {"1.16.0.9", "_classic_era_"}, {"11.20.0.1", "_retail_"}};
    EXPECT_EQ(seenClientsOf(found.error()), want);
    // The seen clients survive wrapping the error under a new message.
    EXPECT_EQ(seenClientsOf(wrap("outer: " + found.error().message, found.error())), want);
    // A plain error carries no seen clients.
    EXPECT_TRUE(seenClientsOf(makeError("other")).empty());

    // One unsupported client: no " and ".
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.20.0.1"}}));
    auto one = clientsIn(root);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message,
              "This folder holds World of Warcraft 11.20.0.1 in its _retail_ folder, which Quillmere does not read yet.");
}

TEST(ClientsIn, PlainReasons) {
    Sandbox box;
    ScopedContract contract(testing::usualContract());

    // Active builds but no client folders naming them; an inactive build; a
    // folder whose flavor names another product.
    std::string root = box / "game";
    // Retail is inactive ("0"), wow_classic has no folder whose flavor names it, and _classic_
    // names wow_classic_era, whose contract folder is _classic_era_. Nothing matches, and no
    // unsupported list is produced.
    box.write("game/.build.info", testing::buildInfo({{"wow", "11.2.0.1", "0"}, {"wow_classic", "4.4.2.1"}}));
    testing::makeClient(root, "_retail_", "wow");
    testing::makeClient(root, "_classic_", "wow_classic_era");
    box.write("game/_anniversary_/readme.txt", "");
    auto none = clientsIn(root);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, notInstalled);
    EXPECT_FALSE(is(none.error(), errUnknownClients));

    // A missing root has its own message, and notExist recognises that error.
    auto gone = clientsIn(box / "nowhere");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "The game folder \"" + box / "nowhere" + "\" does not exist. Choose the World of Warcraft folder again, or give it with --wow=FOLDER.");
    EXPECT_TRUE(notExist(gone.error()));

    // The sandbox root exists but has no .build.info.
    auto bare = clientsIn(box.path());
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message,
              "The selected folder has no readable Battle.net installation metadata (.build.info).");
}

// With metadata present but no contract published, errNoClients is returned; once the metadata is
// removed, the metadata error takes precedence.
TEST(ClientsIn, EmptyContractAfterTheMetadata) {
    Sandbox box;
    std::string root = usualGame(box);
    ScopedContract contract({});
    auto found = clientsIn(root);
    ASSERT_FALSE(found);
    EXPECT_TRUE(is(found.error(), errNoClients));
    EXPECT_EQ(found.error().message,
              "Quillmere has not read the WoW Forever versions it supports from Ambrel yet. Connect to the internet "
              "and open Quillmere again.");

    fs::remove(root + "/.build.info");
    auto bare = clientsIn(root);
    ASSERT_FALSE(bare);
    EXPECT_FALSE(is(bare.error(), errNoClients));
}

TEST(ValidInstalls, AClientReachedTwiceIsListedOnce) {
    Sandbox box;
    std::string root = usualGame(box);
    std::string other = box / "other";
    box.write("other/.build.info", testing::buildInfo({{"wow", "11.2.0.9"}}));
    testing::makeClient(other, "_retail_", "wow");
    fs::create_symlink(root, box / "link");
    // Another game folder whose retail client is a link to the first one's.
    std::string third = box / "third";
    box.write("third/.build.info", testing::buildInfo({{"wow", "11.2.0.62213"}}));
    fs::create_symlink(root + "/_retail_", third + "/_retail_");
    ScopedContract contract(testing::usualContract());

    // The link and root give the same two clients, and missing is dropped. other adds its own
    // retail client, while third's retail client and link/_retail_ are the first root's retail
    // client again; the order is that of first appearance.
    auto kept = validInstalls({box / "link", box / "missing", root, other, third, box / "link/_retail_"});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].client(), root + "/_retail_");
    EXPECT_EQ(kept[1].client(), root + "/_classic_era_");
    EXPECT_EQ(kept[2].client(), other + "/_retail_");
    // other's version comes from its own metadata, not the first root's.
    EXPECT_EQ(kept[2].version, "11.2.0.9");
    EXPECT_TRUE(validInstalls({}).empty());
}

// same follows links and compares the targets; a missing path or a dangling link never matches,
// not even itself.
TEST(Same, DeviceAndInode) {
    Sandbox box;
    std::string a = box.write("a", "x");
    box.write("b", "x");
    fs::create_symlink(a, box / "link");
    fs::create_symlink(box / "missing", box / "dangling");
    EXPECT_TRUE(same(a, a));
    EXPECT_TRUE(same(a, box / "link"));
    EXPECT_TRUE(same(box / "link", box / "./a"));
    EXPECT_FALSE(same(a, box / "b"));
    EXPECT_FALSE(same(box / "missing", box / "missing"));
    EXPECT_FALSE(same(box / "dangling", box / "dangling"));
}

// The saved folder is read with spaces and line endings trimmed. With neither XDG_CONFIG_HOME nor
// HOME set, no config location is found and the result is empty.
TEST(SavedGameFolder, ReadsTheStateFolderFile) {
    Sandbox box;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", box / "config");
    // With no file written yet, the result is "".
    EXPECT_EQ(savedGameFolder(), "");
    box.write("config/orvane-vellik/game-folder", "/Games/World of Warcraft\n");
    EXPECT_EQ(savedGameFolder(), "/Games/World of Warcraft");
    box.write("config/orvane-vellik/game-folder", "  /Games/World of Warcraft \r\n\n");
    EXPECT_EQ(savedGameFolder(), "/Games/World of Warcraft");

    testing::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(savedGameFolder(), "");
}

}  // namespace
}  // namespace vellik
