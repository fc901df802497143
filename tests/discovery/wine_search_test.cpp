/*
 * Exercises the search for Wine prefixes and for the games inside them. A Home fixture points HOME
 * at a sandbox folder and clears the other search variables. Each test then writes launcher
 * configuration files and prefixes below it and checks winePrefixes, installs or chooseInstall.
 * Expected game roots pass through real() to match the resolved roots the search reports, while
 * winePrefixes is expected to keep link names as given. The last test covers mapping Windows drive
 * paths into a prefix with windowsPathIn.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "discovery/choice.h"
#include "discovery/discover.h"
#include "discovery/installation.h"
#include "discovery/wine.h"
#include "wine_prefix.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::ScopedContract;
using testing::ScopedEnv;
using Paths = std::vector<std::string>;

// Resolves links with realpath so expectations match the resolved roots the search returns; if
// realpath fails, the path comes back unchanged.
std::string real(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? buffer : path;
}

// Searching resumes after the inserted text rather than after the match, so a replacement that
// contains the pattern cannot loop: place() replaces "/mnt/" with a sandbox path that itself ends
// in "/mnt/".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Returns nothing when no corpus folder is configured or the file is absent, which lets the corpus
// test skip instead of fail.
std::optional<std::string> corpusFile(const std::string& name) {
    std::string dir = testing::corpusDir();
    if (dir.empty() || !testing::exists(dir + "/linux-launchers/" + name)) return std::nullopt;
    return testing::readText(dir + "/linux-launchers/" + name);
}

// A home folder in a sandbox, with the environment pointing at it alone.
struct Home {
    // Declared first because the following members are initialised from it, in declaration order.
    Sandbox box;
    // The home lives in "home" inside the sandbox, which is why write() callers start their paths
    // with "home/".
    std::string home = box / "home";
    ScopedEnv homeVar{"HOME", home};
    // The XDG variables and WINEPREFIX are cleared, so the search is left with the default places
    // under HOME.
    ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv prefixVar{"WINEPREFIX", std::nullopt};
    ScopedContract contract{testing::usualContract()};

    Home() { fs::create_directories(home); }
    std::string write(const std::string& name, const std::string& text) const { return box.write(name, text); }
    // Reaches sandbox paths outside the home, used for prefixes kept on "another disk".
    std::string operator/(const std::string& name) const { return box / name; }
};

// Where the retail game lands inside a prefix by default; most cases append it to the prefix they
// build.
constexpr const char* defaultFolder = "/drive_c/Program Files (x86)/World of Warcraft";

// The one game the automatic search finds, or why not.
void expectFoundAt(const std::string& root, const std::string& name) {
    // An empty argument asks for the automatic search across every prefix found.
    auto found = installs("");
    ASSERT_EQ(found.size(), 1u) << name;
    // Compared with the resolved game root, since the search reports roots after resolving links.
    EXPECT_EQ(found[0].root, real(root)) << name;
    EXPECT_EQ(found[0].folder, "_retail_") << name;
}

// Each case puts one game where one kind of launcher would keep it and nowhere else, so a hit
// shows that this one source was read.
TEST(WineSearch, EachLauncherPlace) {
    struct Case {
        std::string name;
        // Builds the tree below the home and returns the game folder.
        std::function<std::string(Home&)> make;
    } cases[] = {
        {"plain ~/.wine",
         [](Home& h) {
             // The plain ~/.wine default prefix, with the game in the 32-bit program folder.
             std::string game = testing::makePrefix(h.home + "/.wine") + defaultFolder;
             testing::windowsGame(game);
             return game;
         }},
        {"$WINEPREFIX with the 64-bit default folder",
         [](Home& h) {
             // setenv overrides the fixture's cleared WINEPREFIX; each case builds a new Home, so
             // the setting does not carry over.
             std::string prefix = testing::makePrefix(h / "custom prefix");
             ::setenv("WINEPREFIX", prefix.c_str(), 1);
             // The 64-bit "Program Files" folder, without "(x86)", is searched too.
             std::string game = prefix + "/drive_c/Program Files/World of Warcraft";
             testing::windowsGame(game);
             return game;
         }},
        {"product database naming a Windows path",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h.home + "/.wine");
             // The database holds a Windows path with backslashes and a trailing separator, which
             // must map under drive_c to reach the game.
             h.write("home/.wine/drive_c/ProgramData/Battle.net/Agent/product.db",
                     testing::productDatabase("wow", {"C:\\Games\\World of Warcraft\\"}));
             std::string game = prefix + "/drive_c/Games/World of Warcraft";
             testing::windowsGame(game);
             return game;
         }},
        {"product database naming another drive",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h.home + "/.wine");
             fs::create_directories(prefix + "/dosdevices");
             // Drive D: exists only as a link in dosdevices, so the database path is followed
             // through that link to a folder outside the prefix.
             fs::create_directory_symlink(h / "disk", prefix + "/dosdevices/d:");
             h.write("home/.wine/drive_c/ProgramData/Battle.net/Agent/product.db",
                     testing::productDatabase("wow", {"D:/World of Warcraft"}));
             std::string game = h / "disk/World of Warcraft";
             testing::windowsGame(game);
             return game;
         }},
        {"Lutris game file naming a prefix elsewhere",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h / "disk/battlenet");
             // The game file names its prefix with a trailing slash; the "$GAMEDIR" under "script"
             // must not be taken for the prefix.
             h.write("home/.config/lutris/games/battlenet-1702843124.yml",
                     "game:\n  arch: win64\n  exe: drive_c/Program Files (x86)/Battle.net/Battle.net Launcher.exe\n"
                     "  prefix: " + prefix + "/\nscript:\n  game:\n    prefix: $GAMEDIR\n");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Lutris game file in the newer folder",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h / "disk/wow");
             h.write("home/.local/share/lutris/games/world-of-warcraft.yml", "game:\n  prefix: " + prefix + "\n");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Lutris game file naming only its program",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h / "disk/old-wow");
             // There is no prefix key here, so the prefix comes from the exe path, which is split
             // over two lines and holds the prefix before "drive_c".
             h.write("home/.config/lutris/games/wow-1573872311.yml",
                     "game:\n  arch: win64\n  exe: " + prefix +
                         "/drive_c/Program Files (x86)/Battle.net/Battle.net\n    Launcher.exe\n");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Lutris Wine runner's game folder",
         [](Home& h) {
             // The runner file gives a games folder starting with a tilde; it is expanded against
             // HOME and the prefixes inside it are searched.
             h.write("home/.config/lutris/runners/wine.yml", "system:\n  game_path: ~/.local/games\n");
             std::string prefix = testing::makePrefix(h.home + "/.local/games/world-of-warcraft");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"~/Games",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h.home + "/Games/world-of-warcraft");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Steam compatdata in a second library",
         [](Home& h) {
             std::string library = h / "library two";
             // The library list names the default library and a second one whose path contains a
             // space; the prefix lives only in the second library's compatdata.
             h.write("home/.local/share/Steam/steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + h.home +
                         "/.local/share/Steam\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library +
                         "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n}");
             std::string prefix = testing::makePrefix(library + "/steamapps/compatdata/2738429330/pfx");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Flatpak Steam",
         [](Home& h) {
             // The same layout under ~/.var/app must be searched like the ordinary location.
             std::string prefix = testing::makePrefix(
                 h.home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/1/pfx");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Bottles",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h.home + "/.local/share/bottles/bottles/BattleNet");
             // Here the bottle file's Path is relative to the bottles folder.
             h.write("home/.local/share/bottles/bottles/BattleNet/bottle.yml", "Name: Battle.net\nPath: BattleNet\n");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Flatpak Bottles with a custom path",
         [](Home& h) {
             // With Custom_Path true, Path is absolute and points outside the bottles folder; the
             // bottle file is written before that folder exists.
             h.write("home/.var/app/com.usebottles.bottles/data/bottles/bottles/BattleNet/bottle.yml",
                     "Custom_Path: true\nName: Battle.net\nPath: " + h / "big disk/BattleNet" + "\n");
             std::string prefix = testing::makePrefix(h / "big disk/BattleNet");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Faugus games file",
         [](Home& h) {
             std::string prefix = testing::makePrefix(h / "elsewhere/battlenet");
             // The games list names the prefix directly in JSON.
             h.write("home/.config/faugus-launcher/games.json",
                     "[\n    {\n        \"gameid\": \"battlenet\",\n        \"prefix\": \"" + prefix + "\"\n    }\n]");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"Faugus default prefix folder",
         [](Home& h) {
             // The default prefix is quoted and starts with a tilde; the game sits in a subfolder
             // of it.
             h.write("home/.config/faugus-launcher/config.ini", "close-onlaunch=False\ndefault-prefix=\"~/Games/Faugus\"\n");
             std::string prefix = testing::makePrefix(h.home + "/Games/Faugus/battlenet");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
        {"PortProton",
         [](Home& h) {
             // A fixed folder layout with no configuration file at all.
             std::string prefix = testing::makePrefix(h.home + "/PortProton/data/prefixes/DEFAULT");
             testing::windowsGame(prefix + defaultFolder);
             return prefix + defaultFolder;
         }},
    };
    // A fresh Home per case, so one case's files and variables cannot satisfy the next.
    for (const auto& c : cases) {
        Home home;
        std::string game = c.make(home);
        expectFoundAt(game, c.name);
    }
}

// Real launcher files from a corpus, used when one is available; paths from the players' machines
// are rewritten into the sandbox before the files are written.
TEST(WineSearch, CorpusLauncherFiles) {
    auto lutrisFile = corpusFile("lutris/iliageorgiev_blizzard-battlenet-standard-1697442951.yml");
    auto steamFile = corpusFile("steam/uwcs-fng_linux_config_libraryfolders.vdf");
    auto faugusFile = corpusFile("faugus/gekinzen_games.json");
    if (!lutrisFile || !steamFile || !faugusFile) GTEST_SKIP() << "corpus absent";
    Home h;
    // The players' own places, moved into the sandbox.
    auto place = [&](std::string text) {
        // Only home and /mnt/ paths are rewritten; any other absolute path in the files stays
        // outside the sandbox.
        return replaceAll(replaceAll(text, "/home/player", h.home), "/mnt/", h / "mnt/");
    };
    h.write("home/.config/lutris/games/blizzard.yml", place(*lutrisFile));
    h.write("home/.local/share/Steam/config/libraryfolders.vdf", place(*steamFile));
    h.write("home/.config/faugus-launcher/games.json", place(*faugusFile));

    // Each prefix is created where the rewritten files point, so a prefix is listed only if a file
    // names it and it has drive_c.
    std::string lutrisPrefix = testing::makePrefix(h / "mnt/f02b6907-cd4d-4cfe-98fc-1f16f4a889fa/@home/player2/Games");
    std::string steamPrefix = testing::makePrefix(h.home + "/.local/share/Steam/steamapps/compatdata/220/pfx");
    std::string faugusNested = testing::makePrefix(h.home + "/Faugus/reverse-1999/reverse-1999-game");
    std::string faugusOuter = testing::makePrefix(h.home + "/Faugus/reverse-1999");
    // The outer prefix is expected before the nested one even though it is created second, so the
    // order is not the order of creation.
    Paths want = {lutrisPrefix, steamPrefix, faugusOuter, faugusNested};
    EXPECT_EQ(winePrefixes(platform::userFolders()), want);

    testing::windowsGame(lutrisPrefix + defaultFolder);
    // A game in the prefix on the rewritten mount is then found end to end.
    expectFoundAt(lutrisPrefix + defaultFolder, "Lutris prefix on another disk");
}

// Two prefixes each hold a game, the second with a newer build.
TEST(WineSearch, TwoPrefixesWithGames) {
    Home h;
    std::string first = testing::makePrefix(h.home + "/.wine") + defaultFolder;
    std::string second = testing::makePrefix(h.home + "/Games/battlenet") + defaultFolder;
    testing::windowsGame(first);
    testing::windowsGame(second, "11.2.0.62500");
    // Results come back ~/.wine first, then ~/Games, and each version is read from that game's own
    // build info.
    auto found = installs("");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].root, real(first));
    EXPECT_EQ(found[1].root, real(second));
    EXPECT_EQ(found[1].version, "11.2.0.62500");
    // Only the automatic search mixes folders: a named one stays alone.
    EXPECT_EQ(installs(second).size(), 1u);

    // Setting up asks which one, starting from the first found.
    ScopedEnv path("PATH", h / "bin"), display("DISPLAY", ":7");
    // A fake picker placed first on PATH records each argument it gets, one per line, and answers
    // with the second game plus a trailing slash.
    testing::fakeProgram(h / "bin", "zenity",
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + h / "picker-args" + "'\n"
                         "printf '%s/\\n' '" + second + "'\n");
    auto chosen = chooseInstall("", "");
    ASSERT_TRUE(chosen) << chosen.error().message;
    // The picker's trailing slash is gone and the answer is resolved to the real path.
    EXPECT_EQ(*chosen, real(second));
    EXPECT_NE(testing::readText(h / "picker-args")
                  .find("More than one WoW Forever installation was found. Choose the one you play."),
              std::string::npos);
}

// Prefixes reached twice, through a link or a trailing slash, are listed once under the name the
// configuration gave. Damaged launcher files are skipped without ending the search.
TEST(WineSearch, EachPrefixOnceAndDamagedFilesSkipped) {
    Home h;
    std::string wine = testing::makePrefix(h.home + "/.wine");
    std::string games = testing::makePrefix(h.home + "/Games/wow");
    fs::create_directory_symlink(games, h / "link-to-wow");
    // Lutris names the same prefix through a link and with a trailing slash;
    // damaged files beside it are skipped.
    h.write("home/.config/lutris/games/a.yml", "game:\n  prefix: " + h / "link-to-wow" + "/\n");
    // Unbalanced YAML, then raw bytes including a NUL, and below them a truncated library list and
    // a cut-off JSON array; none of them may stop the scan.
    h.write("home/.config/lutris/games/b.yml", "game: [\n  prefix: :\n\t- x");
    h.write("home/.config/lutris/games/c.yml", std::string("\0\xff\xfe", 3));
    h.write("home/.local/share/Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" ");
    h.write("home/.config/faugus-launcher/games.json", "[{\"prefix\": ");
    // A custom bottle whose Path is relative is ignored.
    h.write("home/.local/share/bottles/bottles/broken/bottle.yml", "Custom_Path: true\nPath: relative\n");
    // A folder without "drive_c" is no prefix.
    fs::create_directories(h.home + "/Games/not-a-prefix/drive_d");
    // A prefix moved to another disk and linked back is found.
    std::string moved = testing::makePrefix(h / "other disk/battlenet");
    fs::create_directory_symlink(moved, h.home + "/Games/battlenet");

    // ~/Games/wow appears only as the link that names it, the moved prefix keeps its link name
    // instead of the disk path, and the folder holding only drive_d is absent.
    Paths want = {wine, h / "link-to-wow", h.home + "/Games/battlenet"};
    EXPECT_EQ(winePrefixes(platform::userFolders()), want);
}

// With HOME unset there is no base for the default places, so the result is an empty list rather
// than an error.
TEST(WineSearch, NoHomeNoPrefixes) {
    Home h;
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_TRUE(winePrefixes(platform::userFolders()).empty());
}

// windowsPathIn turns a drive path into a path inside the prefix, or into an empty string when the
// input is not an absolute drive path.
TEST(WindowsPath, MappedIntoPrefix) {
    Sandbox box;
    std::string prefix = testing::makePrefix(box / "pfx");
    // Created with different letter case, so "c:/games/wow" must resolve to "Games/WoW".
    fs::create_directories(prefix + "/drive_c/Games/WoW");
    struct Case {
        std::string windows, want;
    } cases[] = {
        {"C:\\Program Files (x86)\\World of Warcraft", prefix + "/drive_c/Program Files (x86)/World of Warcraft"},
        {"C:/Program Files (x86)/World of Warcraft/", prefix + "/drive_c/Program Files (x86)/World of Warcraft"},
        {"c:/games/wow", prefix + "/drive_c/Games/WoW"},
        {"C:\\", prefix + "/drive_c"},
        {"C:", prefix + "/drive_c"},
        {"C:\\..\\..\\etc", prefix + "/drive_c/etc"},
        {"D:\\World of Warcraft", prefix + "/dosdevices/d:/World of Warcraft"},
        {"/Applications/World of Warcraft", ""},
        {"World of Warcraft", ""},
        {"C:World of Warcraft", ""},
        {"1:\\x", ""},
        {"", ""},
    };
    // The drive letter is case-insensitive, either slash works, a trailing slash is dropped and
    // ".." cannot climb above drive_c, so "C:\\..\\..\\etc" gives drive_c/etc. D: maps under
    // dosdevices even though it is absent there, while drive-relative, digit-drive, plain and
    // empty paths give "".
    for (const auto& c : cases) EXPECT_EQ(windowsPathIn(prefix, c.windows), c.want) << c.windows;
}

}  // namespace
}  // namespace vellik
