// Every real SavedVariables file either converts to valid JSON or fails only
// because a string in it is not UTF-8.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "frame/files.h"
#include "frame/json.h"
#include "records/lua.h"
#include "support/support.h"

namespace vellik {
namespace {

TEST(SavedVariablesCorpus, EveryFileConvertsOrHasInvalidUTF8) {
    std::string dir = testing::corpusDir();
    if (dir.empty()) GTEST_SKIP() << "no corpus";
    dir += "/savedvariables";
    // The files known to hold strings that are not UTF-8, with the line of the first.
    const std::map<std::string, std::string> invalid = {
        {"ce_Auctionator.lua", "line 142: string is not UTF-8"},
        {"rt_Plater.lua", "line 74: string is not UTF-8"},
        {"rt_TradeSkillMaster.lua", "line 854: string is not UTF-8"},
    };
    int converted = 0;
    for (const std::string& name : testing::listDir(dir)) {
        auto source = readFile(dir + "/" + name);
        ASSERT_TRUE(source) << source.error().message;
        auto vars = parseSavedVariables(*source);
        if (auto known = invalid.find(name); known != invalid.end()) {
            ASSERT_FALSE(vars) << name;
            EXPECT_EQ(vars.error().message, known->second) << name;
            continue;
        }
        ASSERT_TRUE(vars) << name << ": " << vars.error().message;
        auto text = encodeJSON(*vars);
        ASSERT_TRUE(text) << name;
        auto json = parseJSON(*text);
        ASSERT_TRUE(json) << name << " gives text that is not JSON";
        EXPECT_TRUE(json->is_object()) << name;
        // A second read gives the same text.
        auto again = parseSavedVariables(*source);
        ASSERT_TRUE(again);
        EXPECT_EQ(*encodeJSON(*again), *text) << name;
        ++converted;
    }
    EXPECT_GE(converted, 10);
}

// Spot checks of what the game wrote, as JSON.
TEST(SavedVariablesCorpus, GameWrittenConstructs) {
    std::string dir = testing::corpusDir();
    if (dir.empty()) GTEST_SKIP() << "no corpus";
    auto read = [&](const std::string& name) {
        auto source = readFile(dir + "/savedvariables/" + name);
        EXPECT_TRUE(source) << name;
        auto vars = parseSavedVariables(source ? *source : "");
        EXPECT_TRUE(vars) << name << ": " << (vars ? "" : vars.error().message);
        auto text = vars ? encodeJSON(*vars) : Result<std::string>(makeError("unread"));
        auto json = text ? parseJSON(*text) : Result<Json>(text.error());
        return json ? *json : Json();
    };

    // Only "PIGT = nil": no variable at all.
    EXPECT_EQ(read("ce_Pig_Tardis.lua"), Json::object());
    // "CliqueDB = nil" followed by another variable.
    Json clique = read("fs_Clique.lua");
    EXPECT_FALSE(clique.contains("CliqueDB"));
    EXPECT_TRUE(clique.contains("CliqueDB3"));
    // A number key written [4.73] stays "4.73".
    EXPECT_NE(read("ce_AddOnSkins.lua").dump().find("\"4.73\":"), std::string::npos);
    // The game's "--[[Table recursion too deep.]]" leaves an empty table.
    EXPECT_NE(read("ce_BCT.lua").dump().find("{}"), std::string::npos);
}

}  // namespace
}  // namespace vellik
