/*
 * Tests for the reader that turns a SavedVariables file of Lua assignments into a tree
 * (parseSavedVariables), and for the writer that turns that tree into JSON text (encodeJSON, or
 * streamJSON piece by piece). Most cases go through convert, which requires the same text from one
 * writing thread, from two, and from a tree moved into the writer. Other tests check the points
 * where the work is split: reading in two parts split at every byte, a nesting limit that holds on
 * a small stack, and arena blocks that follow a moved tree. Scanners that read many bytes at once,
 * the escaping and the UTF-8 check are each compared with a plain byte-by-byte version written
 * here.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "records/lua.h"
#include "records/lua_lexer.h"

namespace vellik {
namespace {

// One table row. Converts and Fails share this shape and differ only in whether convert must
// report success, so want holds JSON text in one table and an error message in the other.
struct Case {
    const char* name;
    std::string input;
    std::string want;  // the JSON text, or the failure's message
};

// Written by one thread or by two, the text is the same.
std::string convert(const std::string& input, bool& ok, LuaSplit how = {}) {
    // Parses once and reports the outcome through ok. On a parse error the message itself is
    // returned, so a Fails row compares it directly with want.
    auto vars = parseSavedVariables(input, how);
    ok = vars.ok();
    if (!vars) return vars.error().message;
    // The one-thread text is the reference that the two other encodings below must match, and it
    // is what the caller gets back.
    auto text = encodeJSON(*vars, JsonThreads::one);
    // An encoding failure gets the prefix "encode: " so that it cannot be mistaken for a parse
    // message, and it clears ok even though the parse succeeded.
    if (!text) {
        ok = false;
        return "encode: " + text.error().message;
    }
    // Only an EXPECT: a mismatch is reported here against the first 200 bytes of the input, and
    // the caller still compares the one-thread text.
    auto byTwo = encodeJSON(*vars, JsonThreads::two);
    EXPECT_TRUE(byTwo && *byTwo == *text) << input.substr(0, 200);
    // Written while the tree is given up, too.
    auto again = parseSavedVariables(input, how);
    auto givenUp = again ? encodeJSON(std::move(*again), JsonThreads::two) : Result<std::string>(again.error());
    EXPECT_TRUE(givenUp && *givenUp == *text) << input.substr(0, 200);
    // Reached only after both encodings succeeded, so *text is always set here.
    return *text;
}

// Puts depth tables inside one another under one variable. For example, nested(2) is "x = {{}}",
// which converts to {"x":[{}]}: each outer table holds one positional element and becomes an
// array. Depth 1000 is accepted and 1001 fails (see Converts and Fails).
std::string nested(int depth) {
    return "x = " + std::string(depth, '{') + std::string(depth, '}');
}

TEST(SavedVariables, Converts) {
    // A table becomes a JSON array only when its non-nil keys are exactly 1..n. A hole, key 0, a
    // negative key or a name makes it an object whose keys sort by bytes, so "10" comes before
    // "9". Trailing nils are dropped, the minus in -0 as a key is dropped, and numbers as values
    // keep their written text (1.50, 1e5, -0, 1e999999).
    const std::vector<Case> cases = {
        {"empty table", "x = {}", R"({"x":{}})"},
        {"three positional strings", R"(x = { "a", "b", "c" })", R"({"x":["a","b","c"]})"},
        {"trailing comma", R"(x = { "a", "b", "c", })", R"({"x":["a","b","c"]})"},
        {"semicolons", R"(x = { "a"; "b"; "c"; })", R"({"x":["a","b","c"]})"},
        {"bracketed 1 and 2", R"(x = { [1] = "a", [2] = "b" })", R"({"x":["a","b"]})"},
        {"bracketed 2 and 1", R"(x = { [2] = "b", [1] = "a" })", R"({"x":["a","b"]})"},
        {"positional and bracketed", R"(x = { "a", [3] = "c", [2] = "b" })", R"({"x":["a","b","c"]})"},
        {"hole", R"(x = { [1] = "a", [3] = "c" })", R"({"x":{"1":"a","3":"c"}})"},
        {"positional nil between", "x = { 1, nil, 3 }", R"({"x":{"1":1,"3":3}})"},
        {"trailing nils", "x = { 1, 2, nil, nil }", R"({"x":[1,2]})"},
        {"only nils", "x = { nil, nil }", R"({"x":{}})"},
        {"bracketed nil", "x = { [1] = 1, [2] = nil }", R"({"x":[1]})"},
        {"starts at zero", R"(x = { [0] = "z", [1] = "a" })", R"({"x":{"0":"z","1":"a"}})"},
        {"negative keys", "x = { [-1] = 1, [-20] = 2 }", R"({"x":{"-1":1,"-20":2}})"},
        {"minus zero key", "x = { [-0] = 1 }", R"({"x":{"0":1}})"},
        {"largest keys", "x = { [-9223372036854775808] = 1, [9223372036854775807] = 2 }",
         R"({"x":{"-9223372036854775808":1,"9223372036854775807":2}})"},
        {"fraction key", "x = { [1.5] = 1 }", R"({"x":{"1.5":1}})"},
        {"exponent key", "x = { [1e0] = 1 }", R"({"x":{"1e0":1}})"},
        {"string key one", R"(x = { ["1"] = "a" })", R"({"x":{"1":"a"}})"},
        {"positional with names", R"(x = { "a", "b", n = 2 })", R"({"x":{"1":"a","2":"b","n":2}})"},
        {"positional keys in byte order", "x = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nil }",
         R"({"x":[1,2,3,4,5,6,7,8,9,10,11]})"},
        {"positional hole in byte order", "x = { 1, nil, 3, 4, 5, 6, 7, 8, 9, 10, 11 }",
         R"({"x":{"1":1,"10":10,"11":11,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9}})"},
        {"keys in byte order", "x = { b = 1, a = 2, [\"B\"] = 3, [\"\xC3\xA9\"] = 4, [\"a0\"] = 5, [10] = 6, [9] = 7 }",
         "{\"x\":{\"10\":6,\"9\":7,\"B\":3,\"a\":2,\"a0\":5,\"b\":1,\"\xC3\xA9\":4}}"},
        {"keys alike in their first eight bytes",
         "x = { [\"Rotrin - Area 52\"] = 1, [\"Rotrin - Aggramar\"] = 2, Rotrin = 3, [\"Rotrin - Area 5\"] = 4, "
         "[\"Rotrin\\0\"] = 5, [\"Rotrin\\0\\0\"] = 6, abcdefgh = 7, [\"abcdefg\xC3\xA9\"] = 8, [12345678] = 9, "
         "[123456789] = 10, [\"12345678 \"] = 11 }",
         "{\"x\":{\"12345678\":9,\"12345678 \":11,\"123456789\":10,\"Rotrin\":3,\"Rotrin\\u0000\":5,"
         "\"Rotrin\\u0000\\u0000\":6,\"Rotrin - Aggramar\":2,\"Rotrin - Area 5\":4,\"Rotrin - Area 52\":1,"
         "\"abcdefgh\":7,\"abcdefg\xC3\xA9\":8}}"},
        {"numbers as written", "x = { 12, -0.5, 1.50, 1e5, 1E+300, -0, 0.0e-0 }", R"({"x":[12,-0.5,1.50,1e5,1E+300,-0,0.0e-0]})"},
        {"numbers of any size", "x = { 1e999999, -123456789012345678901234567890 }",
         R"({"x":[1e999999,-123456789012345678901234567890]})"},
        {"booleans", "x = { true, false } y = true", R"({"x":[true,false],"y":true})"},
        {"nested", R"(x = { a = { b = { "c" } } })", R"({"x":{"a":{"b":["c"]}}})"},
        {"variables in byte order", "b = 1\na = 2\nB = 3\n_ = 4", R"({"B":3,"_":4,"a":2,"b":1})"},
        {"nil variable", "a = nil\nb = 1", R"({"b":1})"},
        {"empty file", "", "{}"},
        {"only comments", "-- one\n--[[ two\n]]\n   \n-- three", "{}"},
        {"names with digits", "Var_2 = { key_3 = 1 }", R"({"Var_2":{"key_3":1}})"},
        {"true as a variable name", "true = 1", R"({"true":1})"},
        {"game comments", "x = {\n\t\"a\", -- [1]\n\t\"b\", -- [2]\n}\n", R"({"x":["a","b"]})"},
        {"bracket comment is a line comment", "--[ not long\nx = 1", R"({"x":1})"},
        {"bracket equals comment is a line comment", "--[==x\nx = 1", R"({"x":1})"},
        {"long comment for a value", "x = { nil --[[ skipped userdata ]], 2 }", R"({"x":{"2":2}})"},
        {"long comment for inf", "x = { 1, nil --[[ inf ]], } y = nil --[[ skipped inline function ]]",
         R"({"x":[1]})"},
        {"long comment alone in a table", "x = { --[[Table recursion too deep.]] }", R"({"x":{}})"},
        {"long comment with level", "x = --[==[ ]] ]=] ]==] 1", R"({"x":1})"},
        {"CRLF", "x = {\r\n\t[\"a\"] = 1,\r\n}\r\n", R"({"x":{"a":1}})"},
        {"escapes", R"(x = "\a\b\f\n\r\t\v\\\"\'")", R"({"x":"\u0007\b\f\n\r\t\u000b\\\"'"})"},
        {"escaped line feed", "x = \"a\\\nb\"", R"({"x":"a\nb"})"},
        {"decimal escapes", R"(x = "\65\066\0671\0\195\169")", "{\"x\":\"ABC1\\u0000\xC3\xA9\"}"},
        {"single quotes", R"(x = 'say "hi"')", R"({"x":"say \"hi\""})"},
        {"raw control bytes", "x = \"a\tb\x01\x1f\rc\x7f\"", "{\"x\":\"a\\tb\\u0001\\u001f\\rc\x7f\"}"},
        {"html characters stay", R"(x = "<a href='x'>&</a>")", R"({"x":"<a href='x'>&</a>"})"},
        {"line separators", "x = { \"\xE2\x80\xA8\", \"\\226\\128\\169\", \"\xE2\x80\xA7\" }",
         "{\"x\":[\"\\u2028\",\"\\u2029\",\"\xE2\x80\xA7\"]}"},
        {"UTF-8", "x = \"\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "{\"x\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"}"},
        {"escaped key", R"(x = { ["a\"b\n"] = 1 })", R"({"x":{"a\"b\n":1}})"},
        {"item link", R"(x = { "|cff1eff00|Hitem:2589::::::::12:::::::|h[Linen Cloth]|h|r" })",
         R"({"x":["|cff1eff00|Hitem:2589::::::::12:::::::|h[Linen Cloth]|h|r"]})"},
        {"deep nesting", nested(1000), "{\"x\":" + std::string(999, '[') + "{}" + std::string(999, ']') + "}"},
    };
    // ok is always set by convert before it is read. got holds the error message when the parse
    // failed, so printing it names the reason.
    for (const auto& c : cases) {
        bool ok;
        std::string got = convert(c.input, ok);
        EXPECT_TRUE(ok) << c.name << ": " << got;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(SavedVariables, Fails) {
    const std::vector<Case> cases = {
        // the lexer
        {"unexpected character", "x = @", "line 1: unexpected character '@'"},
        {"unexpected backslash", "x = \\1", "line 1: unexpected character '\\\\'"},
        {"unexpected control byte", "x = \x01", "line 1: unexpected character '\\x01'"},
        {"unexpected non-ASCII", "x = \xC3\xA9", "line 1: unexpected character '\xC3\xA9'"},
        {"fraction without a digit", "x = .5", "line 1: unexpected character '.'"},
        {"plus sign", "x = +1", "line 1: unexpected character '+'"},
        {"unterminated string", "x = { \"abc", "line 1: unterminated string"},
        {"backslash at the end", "x = \"abc\\", "line 1: unterminated string"},
        {"unescaped newline", "x = \"a\nb\"", "line 1: unescaped newline in string"},
        {"unknown escape x", R"(x = "\x41")", "line 1: unknown escape \\x"},
        {"unknown escape z", R"(x = "\z")", "line 1: unknown escape \\z"},
        {"unknown escape u", R"(x = "\u{41}")", "line 1: unknown escape \\u"},
        {"unknown escape carriage return", "x = \"a\\\r\n\"", "line 1: unknown escape \\\xEF\xBF\xBD"},
        {"escape above 255", R"(x = "\256")", "line 1: escape \\256 is above 255"},
        {"escape 999", R"(x = "\9999")", "line 1: escape \\999 is above 255"},
        {"lone byte escape", R"(x = "\200")", "line 1: string is not UTF-8"},
        {"lone raw byte", "x = \"Bombad\xA3o\"", "line 1: string is not UTF-8"},
        {"overlong", "x = \"\xC0\x80\"", "line 1: string is not UTF-8"},
        {"surrogate", "x = \"\xED\xA0\x80\"", "line 1: string is not UTF-8"},
        {"beyond U+10FFFF", "x = \"\xF4\x90\x80\x80\"", "line 1: string is not UTF-8"},
        {"cut sequence", "x = \"\xE4\xB8\"", "line 1: string is not UTF-8"},
        {"key not UTF-8", "x = { [\"\\255\"] = 1 }", "line 1: string is not UTF-8"},
        {"leading zero", "x = 007", "line 1: number \"007\" has no exact JSON form"},
        {"leading zero key", "x = { [007] = 1 }", "line 1: number \"007\" has no exact JSON form"},
        {"trailing dot", "x = 1.", "line 1: number \"1.\" has no exact JSON form"},
        {"second dot", "x = { 1.5.2 }", "line 1: number \"1.5.2\" has no exact JSON form"},
        {"letter after digits", "x = { -0.25x }", "line 1: number \"-0.25x\" has no exact JSON form"},
        {"zero then digits after a dot", "x = { 0.5, 00.5 }", "line 1: number \"00.5\" has no exact JSON form"},
        {"number then a minus", "x = 1-2", "line 1: unexpected \"-2\""},
        {"hex", "x = 0x1F", "line 1: number \"0x1F\" has no exact JSON form"},
        {"bare exponent", "x = 1e", "line 1: number \"1e\" has no exact JSON form"},
        {"lone dash", "x = - 1", "line 1: number \"-\" has no exact JSON form"},
        {"negative infinity", "x = -inf", "line 1: number \"-inf\" has no exact JSON form"},
        {"unterminated long comment", "x = 1\n--[==[ a ]] ]=]\n\n", "line 2: unterminated long comment"},
        // the parser
        {"unexpected end of file", "x = {", "line 1: unexpected end of file"},
        {"name without value", "\n\nx", "line 3: unexpected end of file"},
        {"closing brace as value", "x = }", "line 1: unexpected \"}\""},
        {"name as value", "x = y", "line 1: unexpected \"y\""},
        {"name as positional value", "x = { y }", "line 1: unexpected \"}\""},
        {"table at the top", "{}", "line 1: unexpected \"{\""},
        {"string at the top", "\"x\" = 1", "line 1: unexpected string"},
        {"comma at the top", "x = 1, y = 2", "line 1: unexpected \",\""},
        {"missing separator", "x = { 1 2 }", "line 1: unexpected \"2\""},
        {"missing close", "x = { a = 1 ]", "line 1: unexpected \"]\""},
        {"separator alone", "x = { , }", "line 1: unexpected \",\""},
        {"boolean key", "x = { [true] = 1 }", "line 1: unexpected \"true\""},
        {"table key", "x = { [{}] = 1 }", "line 1: unexpected \"{\""},
        {"assignment to a number", "x = 1 = 2", "line 1: unexpected \"=\""},
        {"repeated variable", "x = 1\nx = 2", "line 2: unexpected \"x\""},
        {"repeated nil variable", "x = nil\ny = 1\nx = 2", "line 3: unexpected \"x\""},
        {"duplicate name", "x = { a = 1, a = 2 }", "line 1: duplicate key \"a\""},
        {"duplicate name and string", "x = {\n a = 1,\n [\n\"a\"] = 2 }", "line 3: duplicate key \"a\""},
        {"duplicate position then bracket", "x = { \"a\", [1] = \"b\" }", "line 1: duplicate key \"1\""},
        {"duplicate bracket then position", "x = { [1] = \"a\", \"b\" }", "line 1: duplicate key \"1\""},
        {"duplicate string and integer", "x = { [\"1\"] = 1, [1] = 2 }", "line 1: duplicate key \"1\""},
        {"duplicate minus zero", "x = { [0] = 1, [-0] = 2 }", "line 1: duplicate key \"0\""},
        {"duplicate nil key", "x = { a = nil, a = 1 }", "line 1: duplicate key \"a\""},
        {"duplicate escaped key", "x = { [\"a\\\"\"] = 1, [\"a\\34\"] = 2 }", "line 1: duplicate key \"a\\\"\""},
        {"duplicate among keys alike in their first bytes",
         "x = { [\"Name - Realm\"] = 1, [\"Name - Realms\"] = 2, [\"Name\\0\"] = 3, [\"Name - Realm\"] = 4 }",
         "line 1: duplicate key \"Name - Realm\""},
        {"first duplicate wins", "x = {\n b = 1,\n a = 1,\n a = 2,\n b = 2 }", "line 4: duplicate key \"a\""},
        {"outer duplicate before inner", "x = {\n a = 1,\n a = {\n b = 1,\n b = 2 } }", "line 3: duplicate key \"a\""},
        {"inner duplicate before outer", "x = {\n a = {\n b = 1,\n b = 2 },\n a = 1 }", "line 4: duplicate key \"b\""},
        {"duplicate before a later error", "x = {\n a = 1,\n a = 2,\n b = 007 }", "line 3: duplicate key \"a\""},
        {"duplicate before a later lexer error", "x = { a = 1, a = 2 $", "line 1: duplicate key \"a\""},
        {"error inside the duplicate's key", "x = { a = 1, a = $ }", "line 1: unexpected character '$'"},
        {"one token of look-ahead", "x = } $", "line 1: unexpected character '$'"},
        {"key out of range", "x = { [9223372036854775808] = 1 }", "parsing \"9223372036854775808\": value out of range"},
        {"key below range", "x = { [-9223372036854775809] = 1 }", "parsing \"-9223372036854775809\": value out of range"},
        {"nested too deeply", nested(1001), "line 1: tables nested too deeply"},
        // line numbers
        {"escaped line feed raises the line", "x = \"a\\\nb\"\ny = @", "line 3: unexpected character '@'"},
        {"long comment raises the line", "--[[\n\n]] x = @", "line 3: unexpected character '@'"},
        {"CRLF lines", "x = 1\r\ny = 2\r\nz = @\r\n", "line 3: unexpected character '@'"},
        {"line of a multi-line string", "x = \"a\\\nb\\\nc\\256\"", "line 3: escape \\256 is above 255"},
    };
    // Each row must fail, and the message must match exactly, line number included.
    for (const auto& c : cases) {
        bool ok;
        std::string got = convert(c.input, ok);
        EXPECT_FALSE(ok) << c.name << ": " << got;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// The daemon's work thread may have as little as 512 KiB of stack (macOS);
// the deepest nesting allowed must fit in far less.
TEST(SavedVariables, DeepNestingOnASmallStack) {
    // Carries the input and the results across the thread boundary. The thread function has the C
    // signature void*(void*), so it reaches them only through its argument.
    struct Job {
        std::string input;
        std::string got;
        bool ok = false;
    };
    // Runs convert on a thread with a 128 KiB stack, a quarter of the 512 KiB named above. If the
    // stack size is refused, the ASSERT leaves the lambda before the thread is started.
    auto onSmallStack = [](Job& job) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
        pthread_t thread;
        // A captureless lambda, so that it converts to the plain function pointer that
        // pthread_create takes.
        auto run = [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            j->got = convert(j->input, j->ok);
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
        // Joined before the caller reads job.ok and job.got, which only the thread writes.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    };
    Job deepest;
    // The deepest nesting accepted must convert within the small stack.
    deepest.input = nested(1000);
    onSmallStack(deepest);
    EXPECT_TRUE(deepest.ok) << deepest.got;

    Job deeper;
    deeper.input = nested(1000) + "\ny = " + std::string(100000, '{');
    onSmallStack(deeper);
    EXPECT_FALSE(deeper.ok);
    EXPECT_EQ(deeper.got, "line 2: tables nested too deeply");
}

// The same variables and keys in a different written order. The expected text also shows that x =
// { [2] = 1, [1] = 2 } becomes [2,1], just as { 2, 1 } does.
TEST(SavedVariables, SameTextWhateverTheOrder) {
    const char* orders[] = {
        "b = { y = 1, x = { 2, 1 }, [3] = true }\na = \"s\"",
        "a = \"s\"\nb = { [3] = true, x = { [2] = 1, [1] = 2 }, y = 1 }",
    };
    bool ok;
    std::string first = convert(orders[0], ok);
    ASSERT_TRUE(ok) << first;
    EXPECT_EQ(first, R"({"a":"s","b":{"3":true,"x":[2,1],"y":1}})");
    // Converting orders[0] again after orders[1] checks that a repeat read gives the same text.
    EXPECT_EQ(convert(orders[1], ok), first);
    EXPECT_EQ(convert(orders[0], ok), first);
}

// A large file is mostly indentation, comments and syntax; the reader keeps
// only the texts and gives the rest of the file back. Every text must come
// out intact, and errors found late must still name the right line and token.
TEST(SavedVariables, LargeFileKeepsEveryText) {
    std::string input = "-- " + std::string(300000, '=') + "\nDB = {\n";
    std::string want = R"({"DB":{)";
    // One comment line before each entry, so that every entry takes exactly two lines and lines
    // can be counted below.
    const std::string padding = "\t\t\t\t\t\t\t\t-- a comment that is longer than the entry\n";
    for (int i = 0; i < 20000; ++i) {
        std::string n = std::to_string(i);
        // Entry i holds key "k<i>\t", a string with an escaped quote, the number -0.5e+<i> kept as
        // written, and the field s<i> = false.
        input += padding + "\t[\"k" + n + "\\t\"] = { \"v\\\"" + n + "\", -0.5e+" + n + ", [\"s" + n + "\"] = false },\n";
    }
    input += "}\n";
    // The keys in byte order, as the writer sorts them.
    std::vector<std::string> keys;
    for (int i = 0; i < 20000; ++i) keys.push_back(std::to_string(i));
    // Appending "\t" to both sides orders the numbers as the full keys "k<n>\t" sort by bytes. For
    // example, "1\t" is below "10\t" because tab (0x09) is below '0', so k1 comes before k10, and
    // k10 before k2.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return a + "\t" < b + "\t"; });
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string& n = keys[k];
        // The two positional values and the name make an object with keys "1", "2", "s<n>",
        // already in byte order.
        want += (k ? "," : "") + std::string("\"k") + n + "\\t\":{\"1\":\"v\\\"" + n + "\",\"2\":-0.5e+" + n + ",\"s" + n +
                "\":false}";
    }
    want += "}}";
    bool ok;
    std::string got = convert(input, ok);
    ASSERT_TRUE(ok) << got.substr(0, 200);
    // The position of the first difference, so that a failure prints about 100 bytes around it
    // instead of several megabytes.
    auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    EXPECT_TRUE(got == want) << got.substr(at > 40 ? at - 40 : 0, 100) << "\n" << want.substr(at > 40 ? at - 40 : 0, 100);

    const int lines = 3 + 2 * 20000;  // the line after the last entry
    const struct {
        std::string tail;
        std::string message;
    } late[] = {
        {"}\nx = }", "line " + std::to_string(lines + 1) + ": unexpected \"}\""},
        {"}\nx = yes", "line " + std::to_string(lines + 1) + ": unexpected \"yes\""},
        {"\t[\"k7\\t\"] = 1 }", "line " + std::to_string(lines) + ": duplicate key \"k7\\t\""},
        {"}\n" + input.substr(input.find("DB = {")), "line " + std::to_string(lines + 1) + ": unexpected \"DB\""},
    };
    for (const auto& c : late) {
        // Drops the final "}\n" (two bytes) so that each tail starts on the closing line. A tail
        // that adds "}\n" puts its error on the line after, and the fourth tail repeats the whole
        // DB assignment, which fails as a variable used again.
        std::string text = input.substr(0, input.size() - 2) + c.tail;
        EXPECT_EQ(convert(text, ok), c.message);
        EXPECT_FALSE(ok);
    }
}

// A large file is read in two parts, the second from a line where a
// table's field seems to start. Splitting anywhere must give what reading
// on one thread gives: the same text, or the same first error.
TEST(SavedVariables, ReadInTwoPartsGivesTheSameResult) {
    // Each file places a trap where a split may fall: strings and long comments across lines,
    // indentation that does not match the nesting, duplicates on either side, errors in either
    // part, and the nesting limit reached after the split.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"keyed fields", "DB = {\n\t[\"b\"] = 1,\n\t[\"a\"] = {\n\t\t[\"x\"] = true,\n\t\t[\"y\"] = \"s\\n\",\n\t},\n"
                         "\t[\"c\"] = -0.5,\n\tname = false,\n}\nOther = 2\n"},
        {"positions carry on", "DB = {\n\t\"a\", -- [1]\n\t\"b\", -- [2]\n\tnil, -- [3]\n\t\"d\", -- [4]\n\t\"e\", -- [5]\n"
                               "\t\"f\", -- [6]\n\t\"g\", -- [7]\n\t\"h\", -- [8]\n\t\"i\", -- [9]\n\t\"j\", -- [10]\n}\n"},
        {"trailing nils and integer keys", "DB = {\n\t1,\n\t[3] = 3,\n\t[2] = 2,\n\tnil,\n\t[\"-0\"] = 0,\n\t[-0] = 9,\n}\n"},
        {"sequence of integer keys", "DB = {\n\t[2] = \"b\",\n\t[1] = \"a\",\n\t[4] = \"d\",\n\t[3] = \"c\",\n}\n"},
        {"duplicate across the parts", "DB = {\n\t[\"k\"] = 1,\n\t[\"m\"] = 2,\n\t[\"k\"] = 3,\n}\n"},
        {"duplicate in a table still open", "DB = {\n\t[\"k\"] = 1,\n\t[\"m\"] = 2,\n\t[\"k\"] = 3,\n\t[\"z\"] = @,\n}\n"},
        {"error in the second part", "DB = {\n\t[\"a\"] = 1,\n\t[\"b\"] = {\n\t\t1,\n\t\t0x1,\n\t},\n}\n"},
        {"error in the first part", "DB = {\n\t[\"a\"] = yes,\n\t[\"b\"] = 1,\n\t[\"c\"] = 2,\n}\n"},
        {"string across lines", "DB = {\n\t[\"a\"] = \"one\\\n\t[\\\"x\\\"] = 1,\\\n\tthree\",\n\t[\"b\"] = \"\\\n\t\",\n}\n"},
        {"long comment across lines", "DB = {\n\t[\"a\"] = 1, --[[\n\t[\"x\"] = 1,\n\t]]\n\t[\"b\"] = 2,\n}\n"},
        {"indentation that lies", "DB = {\n\t[\"a\"] = {\n\t[\"x\"] = 1,\n\t[\"y\"] = 2,\n\t},\n\t\t[\"b\"] = 2,\n\t[\"c\"] = 3,\n}\n"},
        {"table ends early", "DB = {\n\t[\"a\"] = 1,\n\t[\"b\"] = 2 }\nX = {\n\t[\"c\"] = 3,\n}\n"},
        {"end of file in the second part", "DB = {\n\t[\"a\"] = 1,\n\t[\"b\"] = 2,\n"},
        {"deepest nesting", "DB = {\n\t[\"a\"] = 1,\n\t[\"b\"] = " + std::string(999, '{') + std::string(999, '}') + ",\n}\n"},
        {"too deep in the second part", "DB = {\n\t[\"a\"] = 1,\n\t[\"b\"] = " + std::string(1000, '{') + std::string(1000, '}') + ",\n}\n"},
        // The current client indents nothing: the second part begins deep down
        // and reads on through the tables around it.
        {"no indentation", "DB = {\n[\"a\"] = {\n[\"x\"] = {\n1,\n2,\n},\n[\"y\"] = \"\xC3\xA9\",\n},\n[\"b\"] = {\n\"p\",\n\"q\",\n},\n"
                           "[\"c\"] = 3,\n}\nNext = {\n[\"z\"] = 1,\n}\n"},
        {"positions carry on in every table", "DB = {\n{\n\"a\",\n\"b\",\n},\n{\n\"c\",\nnil,\n},\n\"d\",\n[5] = 5,\n}\n"},
        {"duplicate in a table around the second part", "DB = {\n[\"k\"] = {\n1,\n2,\n},\n[\"k\"] = 3,\n[\"m\"] = 4,\n}\n"},
        {"duplicates inside and around", "DB = {\n[\"k\"] = {\n[\"a\"] = 1,\n[\"a\"] = 2,\n},\n[\"k\"] = 3,\n}\n"},
        {"error after the tables it stood in", "DB = {\n{\n1,\n},\n2,\n}\nX = {\n\t@,\n}\n"},
        {"text right after the last bracket", "DB = {\n1,\n2}X=1"},
        {"names and ends of input after a bracket", "DB = {\n{\n1,\n}}"},
        {"separator missing between tables", "DB = {\n{\n1,\n}\n{\n2,\n},\n}\n"},
        {"deepest nesting after a table", "DB = {\n[\"a\"] = {\n1,\n},\n[\"b\"] = " + std::string(999, '{') + std::string(999, '}') + ",\n}\n"},
        {"too deep after a table", "DB = {\n[\"a\"] = {\n1,\n},\n[\"b\"] = " + std::string(1000, '{') + std::string(1000, '}') + ",\n}\n"},
        {"assignments after the tables it stood in", "DB = {\n{\n1,\n},\n2,\n}\nA = {\n[\"x\"] = 1,\n}\nB = nil\nC = \"c\\n\"\nD = {\n}\n"},
        {"a name used again after them", "DB = {\n1,\n2,\n}\nA = 1\nDB = 2\n"},
        {"a name used again among the assignments after", "DB = {\n1,\n2,\n}\nA = 1\nN = nil\nB = 2\nN = 3\nA = 4\n"},
        {"duplicate key in a table after them", "DB = {\n1,\n2,\n}\nA = {\n[\"x\"] = 1,\n[\"x\"] = 2,\n}\n"},
        {"carriage returns", "DB = {\r\n[\"a\"] = {\r\n1,\r\n},\r\n[\"b\"] = 2,\r\n}\r\n"},
        // Strings longer than a block, with escapes and an escaped line feed, that the part may end in.
        {"long strings across lines", "DB = {\n\t[\"a\"] = \"" + std::string(37, 'x') + "\\\"" + std::string(20, 'y') +
                                          "\\\n\t[\\\"k\\\"] = 1," + std::string(18, 'z') + "\",\n\t[\"b\"] = '" +
                                          std::string(40, 'q') + "\\n\"',\n\t[\"c\"] = \"" + std::string(33, 'w') + "\n}\n"},
    };
    for (const auto& [name, file] : files) {
        bool wantOk;
        // The reference: the same file read with no split at all.
        const std::string want = convert(file, wantOk, LuaSplit{LuaSplit::none});
        int splits = 0;
        // Every byte: where the file is read in two parts must never matter.
        for (size_t at = 1; at < file.size(); ++at) {
            bool ok;
            // Both the returned text and ok must match the unsplit read, so an error must also be
            // the same first error.
            EXPECT_EQ(convert(file, ok, LuaSplit{LuaSplit::at, static_cast<uint32_t>(at)}), want) << name << ", at " << at;
            EXPECT_EQ(ok, wantOk) << name << ", at " << at;
            ++splits;
        }
        // Confirms that the byte loop ran for this file.
        EXPECT_GT(splits, 0) << name;
    }
}

// Where a part of the file ends, a string that starts before it is read by
// that part only when it ends before it: looked at many bytes at a time,
// the answer is the one of reading byte by byte, escapes skipped.
// A large file's entries are cut from blocks of large pages, in each part
// on its own; joined, the parser goes on cutting where it was, never into
// the second part's blocks. Here the first part has closed no table when the
// parts meet, and then needs room for the largest. (Only files of 32 MiB and
// more are read so.)
TEST(SavedVariables, LargeFileReadInTwoPartsKeepsEveryEntry) {
    // About 20 MiB of scalars, then small tables up to about 33 MiB, so that the file passes the
    // 32 MiB size named above at which this way of reading applies.
    std::string file = "DB = {\n";
    // Reserved up front, so the string is not copied again each time it grows past its capacity
    // while about 33 MiB are appended.
    file.reserve(size_t{34} << 20);
    // Counting from 100000 keeps every number at six digits, so each scalar line is exactly 8
    // bytes with ",\n".
    for (int i = 0; file.size() < (size_t{20} << 20); ++i) file += std::to_string(100000 + i) + ",\n";
    // Where the tables begin, used to aim one split among the numbers and one among the tables.
    const size_t scalars = file.size();
    for (int i = 0; file.size() < (size_t{33} << 20); ++i) file += "{\n[\"k" + std::to_string(i) + "\"] = " + std::to_string(i) + ",\n},\n";
    file += "}\n";
    // Moves the tree into the writer, the path that large files take.
    auto text = [&file](LuaSplit how) {
        auto vars = parseSavedVariables(file, how);
        if (!vars) return "parse: " + vars.error().message;
        auto json = encodeJSON(std::move(*vars));
        return json ? std::move(*json) : "encode: " + json.error().message;
    };
    const std::string want = text(LuaSplit{LuaSplit::none});
    // rfind at position 0 is a prefix test: DB must come out as an array that starts at 100000.
    ASSERT_EQ(want.rfind("{\"DB\":[100000,", 0), 0u) << want.substr(0, 200);
    // A split in the middle of the numbers, one in the middle of the tables, and LuaSplit{}, which
    // leaves the place to the reader.
    const std::pair<const char*, LuaSplit> splits[] = {
        {"among the numbers", LuaSplit{LuaSplit::at, static_cast<uint32_t>(scalars / 2)}},
        {"among the tables", LuaSplit{LuaSplit::at, static_cast<uint32_t>(scalars + (file.size() - scalars) / 2)}},
        {"where the reader chooses", LuaSplit{}},
    };
    for (const auto& [name, how] : splits) EXPECT_TRUE(text(how) == want) << name;
}

// A tree moved elsewhere takes its blocks and where it cuts from them along;
// the one left behind cuts its next chunk from a block of its own.
TEST(SavedVariables, AMovedTreeTakesItsBlocksAlong) {
    SavedVariables vars;
    // Set before growing, so that the entries come from the large blocks.
    vars.largeArena = true;
    vars.grow(10);
    ASSERT_EQ(vars.blocks.size(), 1u);
    const char* block = vars.blocks[0].data();
    // The first entry sits at the very start of the only block.
    EXPECT_EQ(reinterpret_cast<const char*>(&vars.entry(0)), block);
    SavedVariables moved = std::move(vars);
    // Growing after the move must cut the next chunk right behind the first one, from the same
    // block, showing that the cut position moved along with the blocks.
    moved.grow(1u << SavedVariables::chunkBits);  // a second chunk, cut right after the first
    EXPECT_EQ(reinterpret_cast<const char*>(&moved.entry(1u << SavedVariables::chunkBits)),
              block + (sizeof(LuaEntry) << SavedVariables::chunkBits));
    SavedVariables left;
    // Move assignment, after the move construction above. The tree moved from is then grown again
    // below.
    left = std::move(moved);
    moved.largeArena = true;
    moved.grow(1);
    ASSERT_EQ(moved.blocks.size(), 1u);
    // The tree left behind must allocate a block of its own, not reuse the one now owned by left.
    EXPECT_NE(moved.blocks[0].data(), block);
    EXPECT_EQ(reinterpret_cast<const char*>(&moved.entry(0)), moved.blocks[0].data());
}

TEST(SavedVariables, StringEndsBeforeTheLimit) {
    // The reference scan. From p it steps one byte, or two after a backslash so that the escaped
    // byte is skipped, and it answers true at the quote or at a raw newline found before limit and
    // before the end. For example, in a\"b" from 0, the escaped quote is skipped and the second
    // quote at index 4 counts only if limit is above 4.
    auto byteByByte = [](const std::string& text, uint32_t p, uint32_t limit, char quote) {
        while (p < text.size() && p < limit) {
            if (text[p] == quote || text[p] == '\n') return true;
            p += text[p] == '\\' ? 2 : 1;
        }
        return false;
    };
    // Six 'a' entries out of eleven keep most bytes plain. The rest are both quotes, a backslash,
    // a newline and a lead byte of a two-byte sequence.
    const char alphabet[] = {'a', 'a', 'a', 'a', 'a', 'a', '"', '\'', '\\', '\n', '\xC3'};
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so that a failing round repeats exactly.
    // The shift drops the low bits before the modulo.
    auto random = [&seed](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        // A length from 0 to 89, with every byte drawn from the alphabet.
        std::string text(random(90), 'a');
        for (char& c : text) c = alphabet[random(sizeof alphabet)];
        // Long plain stretches, as in item links.
        if (round % 2 == 0) text.insert(random(static_cast<uint32_t>(text.size()) + 1), std::string(random(40), 'b'));
        Lexer lex;
        // Only src, end and limit are set: those are the fields the scan reads here. The limit may
        // be up to one byte past the end, and from may equal the end.
        lex.src = text.data();
        lex.end = static_cast<uint32_t>(text.size());
        lex.limit = random(static_cast<uint32_t>(text.size()) + 2);
        const uint32_t from = random(static_cast<uint32_t>(text.size()) + 1);
        // Both quote kinds over the same text, since for each one the other quote is just a plain
        // byte.
        for (char quote : {'"', '\''}) {
            EXPECT_EQ(lex.endsBeforeLimit(from, quote), byteByByte(text, from, lex.limit, quote))
                << text << " from " << from << " limit " << lex.limit;
        }
    }
}

// A large text is written by two threads, the second from a place in a
// big table that it measures its way to. Wherever that table lies, the
// text is the text one thread writes.
TEST(SavedVariables, WrittenByTwoThreadsGivesTheSameText) {
    // Entry i is a keyed table holding a number, a string with an escaped newline, a small nested
    // table, and a list of 30 strings when i is a multiple of 5. Keys with i not divisible by 3
    // carry an escaped tab.
    auto entries = [](int n, const std::string& indent) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            const std::string k = std::to_string(i);
            // Every fifth one large enough that the reader keeps its length.
            std::string large;
            for (int j = 0; i % 5 == 0 && j < 30; ++j) large += "\"abcdefghij\", ";
            out += indent + "[\"key" + k + (i % 3 ? "\\t" : "") + "\"] = { " + k + ", \"v\\n" + k + "\", { [\"x\"] = true }, { " +
                   large + "} },\n";
        }
        return out;
    };
    // An array of n two-element tables, one per line.
    auto positions = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "\t{ \"a" + std::to_string(i) + "\", " + std::to_string(i) + " },\n";
        return out;
    };
    // The big table sits in different places: as a global, nested two levels down, as an array, as
    // the last global, or nowhere big enough to split.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"the largest global is the table", "A = 1\nB = {\n" + entries(40, "\t") + "}\nC = { \"z\" }\n"},
        {"the table further down", "A = { 1, 2 }\nB = {\n\t[\"meta\"] = { 1 },\n\t[\"list\"] = {\n" + entries(30, "\t\t") +
                                       "\t},\n\t[\"z\"] = 2,\n}\nZ = \"after\"\n"},
        {"an array", "B = {\n" + positions(50) + "}\n"},
        {"the largest global last", "A = { 1 }\nZ = {\n" + entries(20, "\t") + "}\n"},
        {"tables too small to share", "A = { 1, { 2, { 3 } } }\n"},
    };
    for (const auto& [name, file] : files) {
        auto vars = parseSavedVariables(file);
        ASSERT_TRUE(vars) << name << ": " << vars.error().message;
        auto one = encodeJSON(*vars, JsonThreads::one);
        auto two = encodeJSON(*vars, JsonThreads::two);
        ASSERT_TRUE(one && two) << name;
        EXPECT_EQ(*two, *one) << name;
        // The shared text must also be valid JSON, not merely equal.
        EXPECT_TRUE(parseJSON(*one)) << name;
    }
}

// A tree given up as it is written hands back the pages of each table's
// texts once the table is written; the tables are written in the order of
// their keys, not of the file, and by two threads, and every text that is
// still to be written must stay.
// scattered: keys in no order related to the file's (a bijective hash).
std::string scrambledTables(int tables, int entries, bool scattered) {
    // Small comes before DB and Z after it, so that the writer's byte order of variables differs
    // from the file's order.
    std::string file = "Small = { 1 }\nDB = {\n";
    // Tables are written from the highest i down. Their keys then come either from the hash below
    // (scattered) or from i*7919 % tables.
    for (int i = tables - 1; i >= 0; --i) {
        char hashed[16];
        // The hash of i, formatted as eight hexadecimal digits.
        std::snprintf(hashed, sizeof hashed, "%08x", static_cast<uint32_t>(i) * 2654435761u);
        file += "\t[\"k" + (scattered ? std::string(hashed) : std::to_string(i * 7919 % tables)) + "\"] = {\n";
        for (int j = 0; j < entries; ++j) {
            // Every string holds non-ASCII UTF-8, an escaped quote and an item link, so that
            // escaping and validation run on each entry.
            file += "\t\t[\"w" + std::to_string(j) + "\"] = \"Gr\xC3\xB6\xC3\x9F" "e \\\"" + std::to_string(i * j) +
                    "\\\" |cffa335ee|Hitem:19019::|h[Thunderfury]|h|r\",\n";
            // Every 40th entry also adds a small table with an escaped tab and an empty table
            // inside it.
            if (j % 40 == 0) file += "\t\t[\"n" + std::to_string(j) + "\"] = { " + std::to_string(j) + ", \"x\\ty\", {} },\n";
        }
        file += "\t},\n";
    }
    return file + "}\nZ = \"z\"\n";
}

// The second shape has more small tables written out of the file's order
// than the writer lets wait for their neighbours, so that those it leaves to
// the table around them are covered too.
TEST(SavedVariables, TreeGivenUpGivesTheSameText) {
    struct Shape {
        int tables, entries;
        bool scattered;
    };
    // 200 tables of 120 entries in a simple order, and 5000 tables of 40 entries under hashed
    // keys.
    for (auto [tables, entries, scattered] : {Shape{200, 120, false}, Shape{5000, 40, true}}) {
        const std::string file = scrambledTables(tables, entries, scattered);
        // Both shapes must exceed 1 MiB, a size this test relies on.
        ASSERT_GT(file.size(), size_t{1} << 20);
        // Once without a split and once with the reader's own choice.
        for (LuaSplit how : {LuaSplit{LuaSplit::none}, LuaSplit{}}) {
            auto vars = parseSavedVariables(file, how);
            ASSERT_TRUE(vars) << vars.error().message;
            // The reference comes from a tree that is kept, not given up.
            auto want = encodeJSON(*vars, JsonThreads::one);
            ASSERT_TRUE(want);
            for (JsonThreads threads : {JsonThreads::one, JsonThreads::two, JsonThreads::automatic}) {
                // Each thread setting needs a fresh parse, because the tree is moved into
                // encodeJSON.
                auto given = parseSavedVariables(file, how);
                ASSERT_TRUE(given);
                auto text = encodeJSON(std::move(*given), threads);
                ASSERT_TRUE(text) << text.error().message;
                EXPECT_TRUE(*text == *want) << tables << " tables, threads " << static_cast<int>(threads);
            }
        }
    }
}

// Handed over in pieces, the text is the same, whether it fits one piece,
// spans many, or holds a string longer than a piece.
TEST(SavedVariables, StreamedInPiecesGivesTheSameText) {
    // Text within one piece, text over several pieces, and a single string of 3 MiB that must be
    // cut across pieces.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small", "x = { 1, \"a\", { y = true } }\n"},
        {"scrambled tables", scrambledTables(200, 120, false)},
        {"one long string", "x = { \"" + std::string(3 << 20, 'z') + "\", 2 }\n"},
    };
    for (const auto& [name, file] : files) {
        auto vars = parseSavedVariables(file);
        ASSERT_TRUE(vars) << name << ": " << vars.error().message;
        auto want = encodeJSON(*vars, JsonThreads::one);
        ASSERT_TRUE(want) << name;
        std::string joined;
        size_t pieces = 0, largest = 0;
        auto given = parseSavedVariables(file);
        ASSERT_TRUE(given);
        // Each piece is appended in the order received, so the joined text must equal the
        // one-thread text.
        auto st = streamJSON(std::move(*given), [&](std::string_view piece) {
            joined += piece;
            ++pieces;
            largest = std::max(largest, piece.size());
        });
        ASSERT_TRUE(st) << name << ": " << st.error().message;
        EXPECT_TRUE(joined == *want) << name;
        // The piece count follows from 1 MiB pieces. For example, a text of about 3.1 MiB gives 3
        // + 1 = 4 pieces, and the check below keeps each piece at no more than 1 MiB.
        EXPECT_EQ(pieces, want->size() / (size_t{1} << 20) + 1) << name;
        EXPECT_LE(largest, size_t{1} << 20) << name;
    }
}

// The JSON form of a string, one byte at a time, as the rules have it.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The bounds check comes before peeking at the two following bytes, so a cut sequence at
        // the end is copied raw.
        if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            // Finds the letter by position. For example, '\n' is at index 2 of "\b\f\n\r\t", which
            // picks 'n' from "bfnrt".
            out += "bfnrt"[std::string_view("\b\f\n\r\t").find(static_cast<char>(c))];
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The same string as a Lua literal: control bytes as decimal escapes.
std::string luaString(const std::string& text) {
    // Always three decimal digits, e.g. byte 1 becomes \001. Lua reads up to three digits in a
    // decimal escape, so padding keeps a following digit out of it. A newline is written as \010,
    // since a raw one would break the string.
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char d[8];
            std::snprintf(d, sizeof d, "\\%03u", c);
            out += d;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Strings are escaped many bytes at a time: whatever byte of a block a
// character to escape (or a separator split across two blocks) falls on,
// as a value or a key, the text is the one written byte by byte.
TEST(SavedVariables, EscapesAtEveryPlace) {
    // Bytes that need escaping, UTF-8 characters that do not, the near miss E2 80 A7 next to the
    // two separators, and one mark that combines several.
    const std::vector<std::string> marks = {
        "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", " ", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7",
        "\xE2\x82\xAC", "\xC3\xA9", "\xF0\x9F\x98\x80", "\"\xE2\x80\xA8\\",
    };
    for (const std::string& mark : marks) {
        // Moving the mark from 0 to 40 bytes in, with 0 to 33 bytes after it, puts it at every
        // offset of a 16-byte stretch and across its boundaries.
        for (size_t before = 0; before <= 40; ++before) {
            for (size_t after : {0, 1, 15, 16, 33}) {
                // Letters and a two-byte character around the mark, so that it lands anywhere in a block.
                std::string text;
                // Every seventh filler is a two-byte character, so that mark offsets do not all
                // line up with the count of characters before them.
                for (size_t i = 0; i < before; ++i) text += i % 7 == 6 ? "\xC3\xB6" : "a";
                text += mark + std::string(after, 'z');
                const std::string want = jsonString(text);
                bool ok;
                // Checked both as a value and as a key, and below as a Json string handed straight
                // to the writer.
                EXPECT_EQ(convert("x = " + luaString(text), ok), "{\"x\":" + want + "}") << before << " " << after;
                EXPECT_EQ(convert("x = { [" + luaString(text) + "] = 1 }", ok), "{\"x\":{" + want + ":1}}")
                    << before << " " << after;
                auto value = encodeJSON(Json(text));
                ASSERT_TRUE(value);
                EXPECT_EQ(*value, want) << before << " " << after;
            }
        }
    }
}

// Well-formed UTF-8 by the table of the Unicode standard; separator is
// set for U+2028 and U+2029.
bool wellFormed(const std::string& text, bool& separator) {
    // Stops at the first ill-formed sequence and returns false. separator is only ever set, never
    // cleared, so the caller must start it at false.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        // True only when byte i+k exists and lies in [lo, hi], so a sequence cut off at the end
        // fails.
        auto in = [&](size_t k, unsigned lo, unsigned hi) { return i + k < n && p[i + k] >= lo && p[i + k] <= hi; };
        size_t len = 0;
        // The ranges of the standard's table: C0, C1 and F5 and above never start a sequence;
        // after E0 the next byte is at least A0 and after F0 at least 90 (no overlong forms);
        // after ED it is at most 9F (no surrogates); after F4 it is at most 8F (nothing above
        // U+10FFFF).
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF && in(1, 0x80, 0xBF)) len = 2;
        else if (c == 0xE0 && in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
        else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF)) len = 3;
        else if (c == 0xED && in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF)) len = 3;
        else if (c == 0xF0 && in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
        else if (c >= 0xF1 && c <= 0xF3 && in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
        else if (c == 0xF4 && in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF)) len = 4;
        if (len == 0) return false;
        // E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
        if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) separator = true;
        i += len;
    }
    return true;
}

// Every sequence of three bytes that starts beyond ASCII, alone and after
// a run of ASCII, followed by nothing, by a continuation byte, or by ASCII:
// the check agrees with the standard's table and finds the separators.
TEST(SavedVariables, UTF8CheckAgreesWithTheStandard) {
    // The three bytes replace "abc": alone, followed by a stray continuation byte, or behind 15
    // ASCII bytes and followed by "zz".
    const std::vector<std::pair<std::string, std::string>> layouts = {{"", ""}, {"", "\x80"}, {std::string(15, 'a'), "zz"}};
    size_t mismatches = 0;
    for (const auto& [before, after] : layouts) {
        std::string text = before + "abc" + after;
        // 128 × 256 × 256 = 8,388,608 texts per layout, about 25 million in all.
        for (unsigned b0 = 0x80; b0 < 0x100; ++b0) {
            for (unsigned b1 = 0; b1 < 0x100; ++b1) {
                for (unsigned b2 = 0; b2 < 0x100; ++b2) {
                    text[before.size()] = static_cast<char>(b0);
                    text[before.size() + 1] = static_cast<char>(b1);
                    text[before.size() + 2] = static_cast<char>(b2);
                    bool wantSeparator = false, separator = false;
                    const bool want = wellFormed(text, wantSeparator);
                    const bool got = validUTF8(text, separator);
                    // The separator flag is compared only for texts that are well formed.
                    if (got != want || (want && separator != wantSeparator)) {
                        // Only the first five mismatches are printed, so a broken check does not
                        // flood the log. All of them are still counted.
                        if (++mismatches <= 5) ADD_FAILURE() << std::hex << b0 << " " << b1 << " " << b2 << " after " << before.size();
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(SavedVariables, SetVariableAddsOrReplaces) {
    Json facts = Json::object();
    // The members of the Json value keep the order they were added in (map, starts, kills), while
    // the new variable takes its byte-order place among the file's variables.
    facts["58238"]["encounters"]["2"] = {{"map", 1}, {"starts", 3}, {"kills", 2}, {"creatures", {{"11", true}}}};
    facts["58238"]["creatures"] = Json::object();

    auto vars = parseSavedVariables("Zed = 1\nAbc = { 1 }");
    ASSERT_TRUE(vars) << vars.error().message;
    // Adds a variable that the file did not have.
    ASSERT_TRUE(setVariable(*vars, "QuillmereCombatLog", facts));
    auto text = encodeJSON(*vars);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"Abc":[1],"QuillmereCombatLog":{"58238":{"encounters":{"2":{"map":1,"starts":3,"kills":2,)"
              R"("creatures":{"11":true}}},"creatures":{}}},"Zed":1})");

    auto replaced = parseSavedVariables("QuillmereCombatLog = { \"old\" }\nA = true");
    ASSERT_TRUE(replaced);
    // Set twice: the second value replaces the first, which in turn replaced the file's { "old" }.
    ASSERT_TRUE(setVariable(*replaced, "QuillmereCombatLog", Json::object()));
    ASSERT_TRUE(setVariable(*replaced, "QuillmereCombatLog", Json{{"new", "<&>\xE2\x80\xA8"}}));
    text = encodeJSON(*replaced);
    ASSERT_TRUE(text);
    // The <, & and > characters stay as they are, while U+2028 is escaped, as in the file's own
    // strings.
    EXPECT_EQ(*text, R"({"A":true,"QuillmereCombatLog":{"new":"<&>\u2028"}})");

    // A variable name that is not UTF-8 is refused.
    EXPECT_FALSE(setVariable(*replaced, "bad\xFF", Json(1)));
    auto nan = setVariable(*replaced, "QuillmereCombatLog", Json(std::nan("")));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().message, "unsupported value: NaN");
}

TEST(SavedVariables, EncodeJSONValue) {
    struct ValueCase {
        const char* name;
        Json value;
        std::string want;
    };
    // Unlike Lua tables, a Json object keeps its own member order. Each invalid byte, including a
    // cut sequence at the end ("\xC3"), is replaced by EF BF BD. The largest unsigned 64-bit
    // number is written exactly.
    const std::vector<ValueCase> cases = {
        {"members in their own order",
         Json{{"format", 1}, {"install", "ab"}, {"uploader", "4"}, {"saves", Json::array({Json{{"flavor", "_classic_"}}})}},
         R"({"format":1,"install":"ab","uploader":"4","saves":[{"flavor":"_classic_"}]})"},
        {"escapes", Json("\"\\\b\f\n\r\t\x01\x1f<>&\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9"),
         "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f<>&\\u2028\\u2029\xC3\xA9\""},
        {"invalid UTF-8 replaced", Json("a\xFF" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"numbers", Json::array({-5, 18446744073709551615ull, 1.5, false, nullptr}), "[-5,18446744073709551615,1.5,false,null]"},
        {"empty", Json{{"a", Json::array()}, {"b", Json::object()}}, R"({"a":[],"b":{}})"},
    };
    for (const auto& c : cases) {
        auto text = encodeJSON(c.value);
        ASSERT_TRUE(text) << c.name << ": " << text.error().message;
        EXPECT_EQ(*text, c.want) << c.name;
    }
    // Infinity has no JSON form, so the writer fails with a message that names its sign.
    auto inf = encodeJSON(Json::array({-std::numeric_limits<double>::infinity()}));
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message, "unsupported value: -Inf");
}

}  // namespace
}  // namespace vellik
