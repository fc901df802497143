/*
 * Tests the argument parser, help pages and usage text without starting a process. parseArgs takes
 * the arguments and whether standard input is a terminal. It returns the chosen command, the
 * parsed options and the arguments to pass on, or an exit status with the message to print. An
 * exitStatus of -1 means the command should go on to run. withWow rewrites the arguments passed on
 * so that they name another game folder.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/build_config.h"
#include "cli/help.h"
#include "cli/options.h"

namespace vellik {
namespace {

using Args = std::vector<std::string>;

// With no arguments, the command depends on the terminal: setup without one, run with one. A
// leading option also means run. Passed-on arguments come out as "--name=value", endpoint before
// wow whatever the given order, and without once. A repeated --wow keeps the last value ("B"). An
// empty "--wow=" is still passed on, and a lone "--" just ends the options.
TEST(ParseArgs, CommandAndOptions) {
    struct Case {
        Args in;
        bool terminal;
        std::string command;
        std::string wow;
        std::string endpoint;
        bool once;
        Args forwarded;
    } cases[] = {
        {{}, false, "setup", "", defaultEndpoint(), false, {}},
        {{}, true, "run", "", defaultEndpoint(), false, {}},
        {{"--once"}, false, "run", "", defaultEndpoint(), true, {}},
        {{"-once"}, false, "run", "", defaultEndpoint(), true, {}},
        {{"run", "--once=false"}, false, "run", "", defaultEndpoint(), false, {}},
        {{"run", "-once=true"}, false, "run", "", defaultEndpoint(), true, {}},
        {{"run", "--once", "--endpoint", "X", "-wow=Y"}, false, "run", "Y", "X", true, {"--endpoint=X", "--wow=Y"}},
        {{"run", "--wow=Y", "--endpoint=X", "--once"}, false, "run", "Y", "X", true, {"--endpoint=X", "--wow=Y"}},
        {{"status", "--wow", "A", "--wow", "B"}, false, "status", "B", defaultEndpoint(), false, {"--wow=B"}},
        {{"status", "--wow="}, false, "status", "", defaultEndpoint(), false, {"--wow="}},
        {{"status", "--", }, false, "status", "", defaultEndpoint(), false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseArgs(c.in, c.terminal);
        std::string label = ::testing::PrintToString(c.in);
        // ASSERT rather than EXPECT: a parse that exits early leaves the other fields meaningless,
        // so the test stops at the first such case.
        ASSERT_EQ(parsed.exitStatus, -1) << label << parsed.message;
        EXPECT_EQ(parsed.command, c.command) << label;
        EXPECT_EQ(parsed.options.wow, c.wow) << label;
        EXPECT_EQ(parsed.options.endpoint, c.endpoint) << label;
        EXPECT_EQ(parsed.options.once, c.once) << label;
        EXPECT_EQ(parsed.options.args, c.forwarded) << label;
    }
}

// Status 2 marks misuse and 0 marks help or version. In each case the message is the whole text to
// print.
TEST(ParseArgs, ExitsEarly) {
    const std::string commands = "commands: setup, install, link, run, status, uninstall\n";
    const std::string version = "orvane-vellik " + std::string(build::programVersion) + "\n";
    auto unknown = [](const std::string& name) {
        return "unknown command \"" + name + "\"; \"orvane-vellik help\" lists the commands\n";
    };
    struct Case {
        Args in;
        int status;
        std::string message;  // the whole message
    } cases[] = {
        {{"status", "extra"}, 2, commands},
        {{"--once", "run"}, 2, commands},
        {{"run", "--", "--once"}, 2, commands},
        {{"run", "-"}, 2, commands},
        {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + usage()},
        {{"run", "--wow"}, 2, "flag needs an argument: -wow\n" + usage()},
        {{"run", "---wow=x"}, 2, "bad flag syntax: ---wow=x\n" + usage()},
        {{"run", "-=x"}, 2, "bad flag syntax: -=x\n" + usage()},
        {{"run", "--once=maybe"}, 2, "invalid boolean value \"maybe\" for -once: parse error\n" + usage()},
        {{"-h"}, 0, helpText()},
        {{"--help"}, 0, helpText()},
        {{"help"}, 0, helpText()},
        {{"status", "--help"}, 0, *commandHelp("status")},
        {{"uninstall", "-h"}, 0, *commandHelp("uninstall")},
        {{"help", "link"}, 0, *commandHelp("link")},
        {{"help", "statsu"}, 2, unknown("statsu")},
        {{"help", "link", "run"}, 2, unknown("run")},
        {{"version"}, 0, version},
        {{"--version"}, 0, version},
        {{"status", "-version"}, 0, version},
        {{"bogus"}, 2, unknown("bogus")},
        {{"", "--once"}, 2, unknown("")},
    };
    for (const auto& c : cases) {
        // Terminal is false for every case: none of these arguments depend on it.
        auto parsed = parseArgs(c.in, false);
        std::string label = ::testing::PrintToString(c.in);
        EXPECT_EQ(parsed.exitStatus, c.status) << label;
        EXPECT_EQ(parsed.message, c.message) << label;
    }
}

// Every name, including check, help and version, has its own page. Each page opens with a usage
// line and gives the log path, and the overview lists the name indented by two with its paragraph
// indented by four.
TEST(Help, EveryCommandHasAParagraphAndTheStateFolder) {
    std::string all = helpText();
    for (const char* name : {"setup", "install", "link", "run", "status", "uninstall", "check", "help", "version"}) {
        auto one = commandHelp(name);
        ASSERT_TRUE(one) << name;
        EXPECT_EQ(one->rfind("Usage: orvane-vellik " + std::string(name) + " [options]\n\n", 0), 0u) << *one;
        EXPECT_NE(one->find("/orvane-vellik/uploader.log\n"), std::string::npos) << *one;
        EXPECT_NE(all.find("\n  " + std::string(name) + "\n    "), std::string::npos) << name;
    }
    EXPECT_FALSE(commandHelp("statsu"));
    for (const auto& text : {all, *commandHelp("setup")}) {
        // Only the wrapped paragraphs before "options:" are held to 80 columns; the option list
        // below them is not checked.
        std::istringstream lines(text.substr(0, text.find("options:\n")));  // the paragraphs are wrapped
        for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
    }
}

TEST(ParseArgs, UsageListsEveryOption) {
    std::string text = usage();
    for (const char* part : {"-wow string", "World of Warcraft install directory", "-endpoint string",
                             "URL the saves are sent to", "-once", "make one pass, then exit", "orvane-vellik"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_NE(text.find("(default \"" + defaultEndpoint() + "\")"), std::string::npos);
    // The default endpoint is built from the build's primary host, and usage shows it as the
    // -endpoint default.
    EXPECT_EQ(defaultEndpoint(), std::string("https://") + build::primaryHost + "/api/contrib/vellik");
}

TEST(WithWow, ReplacesTheForwardedFolder) {
    EXPECT_EQ(withWow({"--endpoint=X", "--wow=A"}, "B"), (Args{"--endpoint=X", "--wow=B"}));
    // The old --wow is dropped wherever it stood, and the new one is appended after --endpoint.
    EXPECT_EQ(withWow({"--wow=A", "--endpoint=X"}, "B"), (Args{"--endpoint=X", "--wow=B"}));
    EXPECT_EQ(withWow({}, "B"), (Args{"--wow=B"}));
}

}  // namespace
}  // namespace vellik
