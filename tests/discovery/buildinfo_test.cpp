/*
 * Checks how Battle.net's .build.info text becomes a map of product to active version, through
 * parseBuildInfo on text, activeBuilds on a path, and a folder of real files. Each table pairs an
 * input with either the wanted map or one of the four exact messages below, so the tests fix both
 * the parsing rules and the wording users see. Errors fall in tiers: no usable header, a header
 * without the three needed columns, a bad record anywhere, or a missing file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/installation.h"
#include "support/support.h"

namespace vellik {
namespace {

using Builds = std::map<std::string, std::string>;
using testing::Sandbox;

// Expected only when nothing is at the path; FileErrors shows that a folder at the path gives
// headerFailed instead.
constexpr const char* unreadable = "The selected folder has no readable Battle.net installation metadata (.build.info).";
constexpr const char* headerFailed = "Battle.net installation metadata could not be read.";
constexpr const char* columnsMissing =
    "Battle.net installation metadata is missing product, active or version information.";
constexpr const char* incomplete =
    "Battle.net installation metadata is incomplete. Finish or repair the game installation in Battle.net.";

// Header names are matched on the text before any "!" annotation, in any column order, and a
// byte-order mark is dropped from whichever header cell it starts. Active must be exactly "1", so
// "0", empty, "true" and " 1" are skipped. For a repeated product the later active record
// overwrites the earlier. Quoted cells may hold "|" and line feeds, and a doubled quote is one
// quote: "11.""2""" reads as 11."2".
TEST(BuildInfo, ReadsActiveBuilds) {
    struct Case {
        const char* name;
        std::string text;
        Builds want;
    } cases[] = {
        {"plain", "Product|Active|Version\nwow|1|11.2.0.1\nwow_classic_era|1|1.15.7.2\n",
         {{"wow", "11.2.0.1"}, {"wow_classic_era", "1.15.7.2"}}},
        {"annotations and other columns",
         "Branch!STRING:0|Active!DEC:1|Version!STRING:0|KeyRing!HEX:16|Product!STRING:0\neu|1|11.2.0.1|ab|wow\n",
         {{"wow", "11.2.0.1"}}},
        {"byte-order mark before the first header cell", "\xEF\xBB\xBFProduct!STRING:0|Active|Version\nwow|1|1.0\n",
         {{"wow", "1.0"}}},
        {"carriage returns and blank lines", "\r\nProduct|Active|Version\r\n\r\nwow|1|11.2.0.1\r\n\n", {{"wow", "11.2.0.1"}}},
        {"no final line feed, a last carriage return", "Product|Active|Version\nwow|1|11.2.0.1\r", {{"wow", "11.2.0.1"}}},
        {"the later active record wins", "Product|Active|Version\nwow|1|11.1.0.1\nwow|1|11.2.0.1\n",
         {{"wow", "11.2.0.1"}}},
        {"only exactly 1 is active", "Product|Active|Version\nwow|1|11.2.0.1\nwow|0|9.0\nwow||9.1\nwow|true|9.2\nwow| 1|9.3\n",
         {{"wow", "11.2.0.1"}}},
        {"quoted cells", "\"Product\"|Active|\"Version\"\n\"wo|w\"|\"1\"|\"11.\"\"2\"\"\"\n\"\"|1|\"a\nb\"\n",
         {{"wo|w", "11.\"2\""}, {"", "a\nb"}}},
        {"a byte-order mark before any header cell", "Product|\xEF\xBB\xBF" "Active!DEC:1|Version\nwow|1|1.0\n",
         {{"wow", "1.0"}}},
        {"the first of two columns of a name counts", "Product|Active|Version|Product\nwow|1|11.2.0.1|other\n",
         {{"wow", "11.2.0.1"}}},
        {"header only", "Product|Active|Version\n", {}},
    };
    // Each case is named in the message, since one ASSERT failure ends the whole loop.
    for (const auto& c : cases) {
        auto got = parseBuildInfo(c.text);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Good records before a bad one do not save the file: one malformed record fails it as incomplete.
// Header names are case-sensitive, so lowercase names count as missing columns.
TEST(BuildInfo, Failures) {
    struct Case {
        const char* name;
        std::string text;
        const char* want;
    } cases[] = {
        {"empty file", "", headerFailed},
        {"blank lines only", "\n\r\n\n", headerFailed},
        {"bad quoting in the header", "Pro\"duct|Active|Version\n", headerFailed},
        {"no version column", "Product|Active|Build\nwow|1|x\n", columnsMissing},
        {"names are case-sensitive", "product|active|version\nwow|1|x\n", columnsMissing},
        {"a cell too many after good records", "Product|Active|Version\nwow|1|1.0\nwow|1|2.0|x\n", incomplete},
        {"a cell too few", "Product|Active|Version\nwow|1\n", incomplete},
        {"a quote inside an unquoted cell", "Product|Active|Version\nwow|1|11\"2\n", incomplete},
        {"text after a closing quote", "Product|Active|Version\nwow|1|\"11\"2\n", incomplete},
        {"the file ends inside quotes", "Product|Active|Version\nwow|1|\"11.2\n", incomplete},
        {"a space before a quoted cell", "Product|Active|Version\nwow|1| \"11.2\"\n", incomplete},
    };
    for (const auto& c : cases) {
        auto got = parseBuildInfo(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.want) << c.name;
    }
}

// activeBuilds adds reading the file: a missing path, a folder at the path, and a real file
// written by box.write, which returns its path.
TEST(BuildInfo, FileErrors) {
    Sandbox box;
    auto missing = activeBuilds(box / ".build.info");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, unreadable);

    std::filesystem::create_directories(box / "folder/.build.info");
    auto folder = activeBuilds(box / "folder/.build.info");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, headerFailed);

    auto file = activeBuilds(box.write("game/.build.info", "Product|Active|Version\nwow|1|11.2.0.1\n"));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(*file, (Builds{{"wow", "11.2.0.1"}}));
}

// Real files from players' installs: every one reads, and those with a
// product column give their active build.
TEST(BuildInfo, CorpusFiles) {
    // An empty corpus path skips the test rather than failing it.
    std::string corpus = testing::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    std::string dir = corpus + "/battlenet/build-info";
    // Keyed by file name; any other file in the folder must fail with columnsMissing.
    std::map<std::string, Builds> want = {
        {"cdbrodie_8.3.7.35662_product.build.info", {{"wow", "8.3.7.35662"}}},
        {"hosthield_other-game_keyring-product.build.info", {{"pro", "2.15.1.1.136696"}}},
    };
    int read = 0;
    for (const auto& name : testing::listDir(dir)) {
        auto got = activeBuilds(dir + "/" + name);
        if (auto it = want.find(name); it != want.end()) {
            ASSERT_TRUE(got) << name << ": " << got.error().message;
            EXPECT_EQ(*got, it->second) << name;
            ++read;
        } else {
            // The older layouts have no product column.
            ASSERT_FALSE(got) << name;
            EXPECT_EQ(got.error().message, columnsMissing) << name;
        }
    }
    // Counting the listed files read catches one of them having gone from the corpus, which the
    // loop alone would pass over.
    EXPECT_EQ(read, 2);
}

}  // namespace
}  // namespace vellik
