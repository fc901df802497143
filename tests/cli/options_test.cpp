#include <gtest/gtest.h>

#include "frame/build_config.h"
#include "cli/options.h"

namespace vellik {
namespace {

using Args = std::vector<std::string>;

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
        {{"", "--once"}, false, "", "", defaultEndpoint(), true, {}},
        {{"status", "--", }, false, "status", "", defaultEndpoint(), false, {}},
        {{"bogus"}, false, "bogus", "", defaultEndpoint(), false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parseArgs(c.in, c.terminal);
        std::string label = ::testing::PrintToString(c.in);
        ASSERT_EQ(parsed.exitStatus, -1) << label << parsed.message;
        EXPECT_EQ(parsed.command, c.command) << label;
        EXPECT_EQ(parsed.options.wow, c.wow) << label;
        EXPECT_EQ(parsed.options.endpoint, c.endpoint) << label;
        EXPECT_EQ(parsed.options.once, c.once) << label;
        EXPECT_EQ(parsed.options.args, c.forwarded) << label;
    }
}

TEST(ParseArgs, ExitsEarly) {
    const std::string commands = "commands: setup, install, link, run, status, uninstall\n";
    struct Case {
        Args in;
        int status;
        std::string firstLine;  // of the message; "usage" for the usage listing alone
    } cases[] = {
        {{"status", "extra"}, 2, commands},
        {{"--once", "run"}, 2, commands},
        {{"run", "--", "--once"}, 2, commands},
        {{"run", "-"}, 2, commands},
        {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
        {{"run", "--wow"}, 2, "flag needs an argument: -wow\n"},
        {{"run", "---wow=x"}, 2, "bad flag syntax: ---wow=x\n"},
        {{"run", "-=x"}, 2, "bad flag syntax: -=x\n"},
        {{"run", "--once=maybe"}, 2, "invalid boolean value \"maybe\" for -once: parse error\n"},
        {{"-h"}, 0, "usage"},
        {{"status", "--help"}, 0, "usage"},
    };
    for (const auto& c : cases) {
        auto parsed = parseArgs(c.in, false);
        std::string label = ::testing::PrintToString(c.in);
        EXPECT_EQ(parsed.exitStatus, c.status) << label;
        if (c.firstLine == "usage") {
            EXPECT_EQ(parsed.message, usage()) << label;
        } else if (c.firstLine == commands) {
            EXPECT_EQ(parsed.message, commands) << label;
        } else {
            EXPECT_EQ(parsed.message, c.firstLine + usage()) << label;
        }
    }
}

TEST(ParseArgs, UsageListsEveryOption) {
    std::string text = usage();
    for (const char* part : {"-wow string", "World of Warcraft install directory", "-endpoint string",
                             "URL the saves are sent to", "-once", "make one pass, then exit", "orvane-vellik"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_NE(text.find("(default \"" + defaultEndpoint() + "\")"), std::string::npos);
    EXPECT_EQ(defaultEndpoint(), std::string("https://") + build::primaryHost + "/api/contrib/vellik");
}

TEST(WithWow, ReplacesTheForwardedFolder) {
    EXPECT_EQ(withWow({"--endpoint=X", "--wow=A"}, "B"), (Args{"--endpoint=X", "--wow=B"}));
    EXPECT_EQ(withWow({"--wow=A", "--endpoint=X"}, "B"), (Args{"--endpoint=X", "--wow=B"}));
    EXPECT_EQ(withWow({}, "B"), (Args{"--wow=B"}));
}

}  // namespace
}  // namespace vellik
