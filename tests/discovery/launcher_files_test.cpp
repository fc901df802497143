/*
 * Checks the launcher-file readers against real files from an optional corpus and against inline
 * text: Steam library lists, YAML values from Lutris and Bottles files, Faugus game lists and
 * settings, and home expansion of paths. Corpus tests read each file through corpusFile and check
 * only the files present. They skip only when no file was found, so a partial corpus is still
 * checked. Shape tests carry their input inline and always run.
 */
#include <gtest/gtest.h>

#include "discovery/launcher_files.h"
#include "support/support.h"

namespace vellik {
namespace {

using Paths = std::vector<std::string>;

// A launcher file of the corpus, or nothing when the corpus is absent.
std::optional<std::string> corpusFile(const std::string& name) {
    // An empty directory means no corpus is set. Testing for the file first turns a missing file
    // into nullopt before readText is ever called.
    std::string dir = testing::corpusDir();
    if (dir.empty() || !testing::exists(dir + "/linux-launchers/" + name)) return std::nullopt;
    return testing::readText(dir + "/linux-launchers/" + name);
}

// Declares var and ends the test as skipped when the file is absent, because GTEST_SKIP returns
// from the test body; the lines after it may then dereference var.
#define CORPUS_FILE(var, name)                                 \
    auto var = corpusFile(name);                               \
    if (!var) GTEST_SKIP() << "corpus file absent: " << name

TEST(SteamLibraries, CorpusFiles) {
    struct Case {
        std::string file;
        Paths want;
    } cases[] = {
        {"steam/rbits0_linux_dot-steam_libraryfolders.vdf", {"/home/player/.steam/steam"}},
        {"steam/uwcs-fng_linux_config_libraryfolders.vdf", {"/home/player/.local/share/Steam"}},
        {"steam/kyugg_windows_three-libraries_libraryfolders.vdf",
         {"C:\\Games\\Steam", "D:\\SteamLibrary", "F:\\SteamLibrary"}},
        {"steam/sardinboy_windows_contentstatsid-only_libraryfolders.vdf", {}},
        {"steam/martinsam16_linux-steamcmd_legacy-empty_libraryfolders.vdf", {}},
    };
    // Counts the files found, so the test skips only when every case was absent and otherwise
    // checks each file that is present.
    int read = 0;
    for (const auto& c : cases) {
        auto text = corpusFile(c.file);
        if (!text) continue;
        ++read;
        // The last two cases expect an empty list: these files hold no library path, and they give
        // nothing rather than an error.
        EXPECT_EQ(steamLibraryPaths(*text), c.want) << c.file;
    }
    if (read == 0) GTEST_SKIP() << "corpus absent";
}

// Each case isolates one rule of the reader: the old numbered format, comments, bare words, [$...]
// conditions and escaped quotes, partial results after damage, the libraryfolders root only, a
// nesting limit, and path keys only at library depth.
TEST(SteamLibraries, Shapes) {
    struct Case {
        std::string name, text;
        Paths want;
    } cases[] = {
        {"old format, numbered values",
         "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n\t\"1\"\t\t\"/mnt/games/Steam\"\n"
         "\t\"2\"\t\t\"/srv/lib\"\n}\n",
         {"/mnt/games/Steam", "/srv/lib"}},
        {"comments, bare words, conditions and escapes",
         "// written by hand\nlibraryfolders {\n 0 { path \"/a \\\"b\\\"\" [$LINUX] label x }\n"
         " 1 { PATH /c }\n}",
         {"/a \"b\"", "/c"}},
        {"damage after a library keeps the library",
         "\"libraryfolders\" { \"0\" { \"path\" \"/first\" } \"1\" { \"path\" \"/second", {"/first"}},
        {"a stray closing brace ends the reading", "\"libraryfolders\" { \"0\" { \"path\" \"/x\" } } } \"y\"",
         {"/x"}},
        {"another root", "\"config\" { \"0\" { \"path\" \"/x\" } }", {}},
        {"nested too deep", "\"libraryfolders\" {" + std::string(200, '{'), {}},
        {"paths deeper in a library are not libraries",
         "\"libraryfolders\" { \"0\" { \"apps\" { \"path\" \"/no\" } \"path\" \"/yes\" } }", {"/yes"}},
        {"empty", "", {}},
    };
    // In the old format only the numbered values become libraries, so TimeNextStatsReport's "1" is
    // left out. PATH in upper case still matches path.
    for (const auto& c : cases) EXPECT_EQ(steamLibraryPaths(c.text), c.want) << c.name;
}

// keys is the chain of mapping keys from the root. An empty want means the file gives no value at
// that chain.
TEST(YamlValue, LutrisCorpusFiles) {
    struct Case {
        std::string file;
        std::vector<std::string_view> keys;
        std::string want;
    } cases[] = {
        {"lutris/laurainclem_world-of-warcraft-battlenet-1626957539.yml", {"game", "prefix"},
         "/home/player/Games/world-of-warcraft"},
        // The installer's copy under "script" holds "$GAMEDIR"; the top-level one counts.
        {"lutris/elmaikina_blizzard-battlenet-standard-1692836090.yml", {"game", "prefix"},
         "/home/player/Games/battlenet"},
        {"lutris/jonathonfidiam_blizzard-battlenet-standard-1702843124.yml", {"game", "prefix"},
         "/nvme3/Games/battlenet"},
        {"lutris/alblubertarian_blizzard-app-1586289463.yml", {"game", "prefix"}, ""},
        {"lutris/k4mey_warcraft-iii-reforged-beta-1573872311.yml", {"game", "exe"},
         "/home/player/Games-Wine/warcraft-iii-reforged/drive_c/ProgramData/Battle.net/Setup/battle.net/"
         "Battle.net Setup.exe"},
        // A prefix ending in a slash, inside the game's own folder.
        {"lutris/michalkrzyzanowski_dark-souls-prepare-to-die-edition-1736003887.yml", {"game", "prefix"},
         "/home/player/games/dark-souls-prepare-to-die-edition/DATA/.wine/"},
        {"lutris/alblubertarian_system.yml", {"system", "game_path"}, "~/data/windows/lutris"},
        {"lutris/alblubertarian_runners_wine.yml", {"system", "game_path"}, "~/.local/games"},
        {"bottles/auntiepickle_ff7heavensd_2022-03.yml", {"Path"}, "7th-Heaven"},
        {"bottles/auntiepickle_ff7heavensd_2022-11.yml", {"Custom_Path"}, "false"},
    };
    int read = 0;
    for (const auto& c : cases) {
        auto text = corpusFile(c.file);
        if (!text) continue;
        ++read;
        // The Bottles Custom_Path case expects the text "false", so a plain scalar comes back as
        // written and is not read as a boolean.
        EXPECT_EQ(yamlValue(*text, c.keys), c.want) << c.file;
    }
    if (read == 0) GTEST_SKIP() << "corpus absent";
}

// Each case reads game.prefix. Null, ~, a block scalar, a scalar or list in place of the game
// mapping, and tab indentation all give an empty string rather than a guess.
TEST(YamlValue, Shapes) {
    struct Case {
        std::string name, text;
        std::string want;
    } cases[] = {
        {"single quotes", "game:\n  prefix: '/a b/it''s'\n", "/a b/it's"},
        {"double quotes", "game:\n  prefix: \"/a\\\\b\"\n", "/a\\b"},
        {"comment after the value", "game:\n  prefix: /a # the prefix\n", "/a"},
        {"carriage returns", "game:\r\n  prefix: /a\r\n", "/a"},
        {"deeper key of the same name is not it", "game:\n  wine:\n    prefix: /no\n  prefix: /yes\n", "/yes"},
        {"null", "game:\n  prefix: null\n", ""},
        {"tilde null", "game:\n  prefix: ~\n", ""},
        {"block scalar", "game:\n  prefix: |\n    /a\n", ""},
        {"game is a scalar", "game: /a\nprefix: /b\n", ""},
        {"no game", "system:\n  prefix: /a\n", ""},
        {"list in place of a mapping", "game:\n  - prefix: /a\n", ""},
        {"tab-indented junk", "game:\n\tprefix: /a\n", ""},
        {"empty", "", ""},
    };
    // Single quotes undo a doubled quote, as in it''s becoming it's. Double quotes undo backslash
    // escapes, so a doubled backslash reads as one.
    for (const auto& c : cases) EXPECT_EQ(yamlValue(c.text, {"game", "prefix"}), c.want) << c.name;
}

// The first file is required and skips the whole test when absent; the others are checked only
// when present.
TEST(Faugus, CorpusFiles) {
    CORPUS_FILE(games, "faugus/zkh686_games.json");
    EXPECT_EQ(faugusPrefixes(*games), Paths{"/home/player/Faugus/battlenet"});
    if (auto nested = corpusFile("faugus/gekinzen_games.json")) {
        // The nested list yields the outer prefix first, then the one inside it.
        EXPECT_EQ(faugusPrefixes(*nested),
                  (Paths{"/home/player/Faugus/reverse-1999", "/home/player/Faugus/reverse-1999/reverse-1999-game"}));
    }
    if (auto config = corpusFile("faugus/zkh686_config.ini")) {
        EXPECT_EQ(settingValue(*config, "default-prefix"), "/home/player/Faugus");
        // lossless-location reads as empty in this config but as a full path in the next one, so
        // both outcomes of settingValue are covered.
        EXPECT_EQ(settingValue(*config, "lossless-location"), "");
    }
    if (auto config = corpusFile("faugus/speyll_config.ini")) {
        EXPECT_EQ(settingValue(*config, "default-prefix"), "/home/player/Games/Faugus");
        EXPECT_EQ(settingValue(*config, "lossless-location"),
                  "/home/player/.local/share/Steam/steamapps/common/Lossless Scaling/Lossless.dll");
    }
}

TEST(Faugus, DamagedGames) {
    // Each input is damaged its own way: empty, unterminated, an object instead of a list, and a
    // list whose entries have a number, no object, null or an empty prefix. None of them yields a
    // prefix.
    for (std::string text : {"", "[", "{\"prefix\": \"/a\"}", "[{\"prefix\": 3}, \"x\", null, {\"prefix\": \"\"}]"}) {
        EXPECT_TRUE(faugusPrefixes(text).empty()) << text;
    }
}

// The cases show three forms that expand: ~, $HOME and ${HOME} against a known home, and an
// absolute path, which only loses its surrounding spaces. An empty home, ~user, a relative path,
// another variable or empty input all give an empty string.
TEST(ExpandHome, Forms) {
    struct Case {
        std::string path, home, want;
    } cases[] = {
        {"~/Games/wow", "/home/p", "/home/p/Games/wow"},
        {"~", "/home/p", "/home/p"},
        {"$HOME/Faugus", "/home/p", "/home/p/Faugus"},
        {"${HOME}/Faugus", "/home/p", "/home/p/Faugus"},
        {" /abs/path/ ", "/home/p", "/abs/path/"},
        {"~/x", "", ""},
        {"~other/x", "/home/p", ""},
        {"relative", "/home/p", ""},
        {"$GAMEDIR", "/home/p", ""},
        {"", "/home/p", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expandHome(c.path, c.home), c.want) << c.path;
}

}  // namespace
}  // namespace vellik
