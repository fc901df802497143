// Every real SavedVariables file either converts to valid JSON or fails only
// because a string in it is not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "records/lua.h"
#include "support/support.h"

namespace vellik {
namespace {

std::string convertOrFail(const std::string& source, LuaSplit how) {
    auto vars = parseSavedVariables(source, how);
    if (!vars) return "failed: " + vars.error().message;
    auto text = encodeJSON(*vars);
    return text ? *text : "failed to encode: " + text.error().message;
}

// Read in two parts, split at lines spread over the file where a field
// seems to start, a file gives what it gives read on one thread.
void expectSameReadInTwoParts(const std::string& name, const std::string& source) {
    const std::string want = convertOrFail(source, LuaSplit{LuaSplit::none});
    std::vector<uint32_t> starts;
    for (size_t at = 1; at < source.size(); ++at) {
        // After the indentation, where there is any: the current client writes none.
        if (source[at] != '\t' && (source[at - 1] == '\t' || source[at - 1] == '\n')) {
            starts.push_back(static_cast<uint32_t>(at));
        }
    }
    const size_t step = std::max<size_t>(1, starts.size() / 40);
    for (size_t i = 0; i < starts.size(); i += step) {
        EXPECT_EQ(convertOrFail(source, LuaSplit{LuaSplit::at, starts[i]}), want) << name << ", split at " << starts[i];
    }
}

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
        auto source = readFile(dir + "/" + name, maxSavedVariables);
        ASSERT_TRUE(source) << source.error().message;
        expectSameReadInTwoParts(name, *source);
        auto vars = parseSavedVariables(*source);
        if (auto known = invalid.find(name); known != invalid.end()) {
            ASSERT_FALSE(vars) << name;
            EXPECT_EQ(vars.error().message, known->second) << name;
            continue;
        }
        ASSERT_TRUE(vars) << name << ": " << vars.error().message;
        auto text = encodeJSON(*vars, JsonThreads::one);
        ASSERT_TRUE(text) << name;
        auto byTwo = encodeJSON(*vars, JsonThreads::two);
        ASSERT_TRUE(byTwo) << name;
        EXPECT_TRUE(*byTwo == *text) << name << " is written otherwise by two threads";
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
        auto source = readFile(dir + "/savedvariables/" + name, maxSavedVariables);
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

// Every leaf of a loaded file as one line "path = kind:value", sorted; keys
// and strings with every byte outside [0-9A-Za-z] as %XX, numbers as %.17g.
// The same lines come from the real Lua interpreter and from the JSON text.
const char* const leavesLua = R"(
local env = {}
assert(loadfile(arg[1], "t", env))()
local out = {}
local function text(s) return (s:gsub("[^%w]", function(c) return string.format("%%%02X", c:byte()) end)) end
local function key(k) return text(type(k) == "number" and tostring(k) or k) end
local function leaves(path, v)
  local t = type(v)
  if t == "table" then
    if next(v) == nil then out[#out + 1] = path .. " = {}" end
    for k, x in pairs(v) do leaves(path .. "/" .. key(k), x) end
  elseif t == "string" then out[#out + 1] = path .. " = s:" .. text(v)
  elseif t == "number" then out[#out + 1] = path .. " = n:" .. string.format("%.17g", v)
  else out[#out + 1] = path .. " = b:" .. tostring(v) end
end
for name, v in pairs(env) do leaves(text(name), v) end
table.sort(out)
for _, line in ipairs(out) do io.write(line, "\n") end
)";

std::string percentText(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

void jsonLeaves(const std::string& path, const Json& v, std::vector<std::string>& out) {
    if (v.is_object() || v.is_array()) {
        if (v.empty()) out.push_back(path + " = {}");
        size_t index = 0;
        for (const auto& [k, x] : v.items()) {
            // An array's first element is Lua's index 1.
            jsonLeaves(path + "/" + (v.is_array() ? std::to_string(++index) : percentText(k)), x, out);
        }
    } else if (v.is_string()) {
        out.push_back(path + " = s:" + percentText(v.get<std::string>()));
    } else if (v.is_number()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
        out.push_back(path + " = n:" + buf);
    } else {
        out.push_back(path + " = b:" + (v.get<bool>() ? "true" : "false"));
    }
}

bool onPath(const std::string& program) {
    return testing::runProcess({"sh", "-c", "command -v " + program}).status == 0;
}

// The reader against the real Lua interpreter: the same leaves, byte for byte.
TEST(SavedVariablesCorpus, SameLeavesAsLua) {
    std::string dir = testing::corpusDir();
    if (dir.empty()) GTEST_SKIP() << "no corpus";
    if (!onPath("lua5.4")) GTEST_SKIP() << "lua5.4 is not installed";
    testing::Sandbox sandbox;
    std::string script = sandbox.write("leaves.lua", leavesLua);
    int compared = 0;
    for (const std::string& name : testing::listDir(dir + "/savedvariables")) {
        std::string path = dir + "/savedvariables/" + name;
        auto source = readFile(path, maxSavedVariables);
        ASSERT_TRUE(source);
        auto vars = parseSavedVariables(*source);
        if (!vars) continue;  // not UTF-8, checked above
        auto json = parseJSON(*encodeJSON(*vars));
        ASSERT_TRUE(json) << name;
        std::vector<std::string> ours;
        for (const auto& [variable, value] : json->items()) jsonLeaves(percentText(variable), value, ours);
        std::sort(ours.begin(), ours.end());
        std::string mine;
        for (const auto& line : ours) mine += line + "\n";

        auto lua = testing::runProcess({"lua5.4", script, path});
        ASSERT_EQ(lua.status, 0) << name << ": " << lua.err;
        EXPECT_EQ(mine, lua.out) << name;
        ++compared;
    }
    EXPECT_GE(compared, 10);
}

}  // namespace
}  // namespace vellik
