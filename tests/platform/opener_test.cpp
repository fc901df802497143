// Programs the uploader starts: the browser opener, started detached and
// waited for only briefly, and dialogs, whose answer is taken when the
// dialog program itself ends. Fake programs stand first on an explicit PATH.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/picker.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/support.h"

namespace vellik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sandbox;
using testing::ScopedEnv;

std::string firstLine(const std::string& path) {
    if (!testing::exists(path)) return "";
    std::string text = testing::readText(path);
    return text.substr(0, text.find('\n'));
}

// Kills a process the test's fakes left behind, by the id they wrote down.
void killRecorded(const std::string& path) {
    std::string pid = firstLine(path);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

struct OpenerTest : ::testing::Test {
    Sandbox box;
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    void TearDown() override {
        for (const char* name : {"child", "opener"}) killRecorded(box / name);
    }
};

TEST_F(OpenerTest, TheOpenersOwnStatusWithinItsWait) {
    struct Case {
        const char* name;
        const char* script;   // nullptr: no opener on PATH
        const char* error;    // "" when it succeeds
    } cases[] = {
        {"opened", "exit 0", ""},
        {"failed", "exit 3", "xdg-open: exit status 3"},
        {"killed", "kill -9 $$", "xdg-open: signal 9"},
        {"missing", nullptr, "exec xdg-open: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((box / "bin/xdg-open").c_str());
        if (c.script) testing::fakeProgram(box / "bin", "xdg-open", c.script);
        auto began = Clock::now();
        Status opened = platform::openBrowser("/run/page.html");
        EXPECT_LT(Clock::now() - began, 2s);
        if (*c.error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message, c.error);
        } else {
            EXPECT_TRUE(opened) << opened.error().message;
        }
    }
}

// An opener that starts the browser itself and stays with it, as xdg-open
// does when no browser runs yet, and leaves a child behind: the caller goes
// on after the opener's wait, and neither of them has anything of the
// caller's (streams, descriptors, session).
TEST_F(OpenerTest, AnOpenerThatStaysNeitherHoldsNorShares) {
    testing::fakeProgram(box / "bin", "xdg-open",
                         "echo $$ > '" + box / "opener" + "'\n"
                         "echo \"$1\" > '" + box / "argument" + "'\n"
                         "cut -d' ' -f6 /proc/$$/stat > '" + box / "session" + "'\n"
                         "for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink $fd)\"; done > '" + box / "fds" + "'\n"
                         "sleep 60 &\n"
                         "echo $! > '" + box / "child" + "'\n"
                         "exec sleep 60");
    // A descriptor that would leak into a child unless the start closes it.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    std::string pipeName(64, '\0');
    pipeName.resize(static_cast<size_t>(
        ::readlink(("/proc/self/fd/" + std::to_string(leaky[0])).c_str(), pipeName.data(), pipeName.size())));

    auto began = Clock::now();
    Status opened = platform::openBrowser("/run/user/page.html");
    auto took = Clock::now() - began;
    ::close(leaky[0]);
    ::close(leaky[1]);

    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_GE(took, platform::browserOpenerWait - 100ms);
    EXPECT_LT(took, platform::browserOpenerWait + 1500ms);
    ASSERT_TRUE(testing::waitFor([&] { return !firstLine(box / "child").empty(); }, 5s));
    EXPECT_EQ(firstLine(box / "argument"), "/run/user/page.html");
    EXPECT_EQ(firstLine(box / "session"), firstLine(box / "opener"));

    std::string fds = testing::readText(box / "fds");
    for (const char* stream : {"0 /dev/null\n", "1 /dev/null\n", "2 /dev/null\n"}) {
        EXPECT_NE(fds.find(stream), std::string::npos) << fds;
    }
    EXPECT_EQ(fds.find(pipeName), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// A dialog's answer is needed, so the dialog is waited for; but a child it
// leaves holding its output does not hold the answer back.
TEST_F(OpenerTest, ADialogIsAnsweredWhenItEnds) {
    ScopedEnv display("DISPLAY", ":7");
    struct Case {
        const char* name;
        std::string script;
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {"leaves a child on its output",
         "echo /Games/WoW\nsleep 60 &\necho $! > '" + box / "child" + "'\nexit 0", 0ms},
        {"takes its time", "sleep 1\necho /Games/WoW", 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::fakeProgram(box / "bin", "zenity", c.script);
        auto began = Clock::now();
        auto chosen = platform::pickFolder("Choose", "");
        auto took = Clock::now() - began;
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(*chosen, "/Games/WoW\n");
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atLeast + 2s);
        killRecorded(box / "child");
    }
    // The answer of a program that keeps writing after its end is what it
    // wrote before, and the wait for it stays short.
    testing::fakeProgram(box / "bin", "chatty", "echo first\n(while :; do echo more; sleep 0.01; done) &\necho $! > '" +
                                                    box / "child" + "'");
    auto began = Clock::now();
    auto said = platform::runProgram({"chatty"});
    EXPECT_LT(Clock::now() - began, 2s);
    ASSERT_TRUE(said) << said.error().message;
    EXPECT_EQ(said->rfind("first\n", 0), 0u) << *said;
}

// What a program writes to its standard error is for its caller: the last
// line of it goes into the failure, and none of it reaches the uploader's
// own standard error (the player's terminal, the service's journal).
TEST_F(OpenerTest, AProgramsErrorsGoIntoItsFailureNotOurOutput) {
    const std::string longLine(1000, 'w');
    struct Case {
        const char* name;
        std::string script;
        std::string want;  // the failure's message, or the answer on success
        bool fails;
    } cases[] = {
        {"last line of several", "printf 'warning: noise\\nFailed to connect to bus: No medium found\\n\\n' >&2\nexit 1",
         "tool: exit status 1: Failed to connect to bus: No medium found", true},
        {"nothing said", "exit 4", "tool: exit status 4", true},
        {"control bytes and a long line",
         "printf 'a\\tb\\033[31mred\\r %s\\n' " + longLine + " >&2\nexit 2",
         "tool: exit status 2: a b [31mred  " + std::string(300 - 13, 'w') + "...", true},
        {"a megabyte of errors",
         "i=0; while [ $i -lt 1024 ]; do printf '%01023d\\n' $i >&2; i=$((i+1)); done\necho the end >&2\nexit 3",
         "tool: exit status 3: the end", true},
        {"noise on success", "echo answer\necho 'Gtk-WARNING: cannot open display' >&2", "answer\n", false},
    };
    // Our own standard error goes to a file while the programs run.
    const std::string ours = box / "stderr";
    int saved = ::dup(2);
    int file = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    std::vector<Result<std::string>> results;
    for (const auto& c : cases) {
        testing::fakeProgram(box / "bin", "tool", c.script);
        results.push_back(platform::runProgram({"tool"}));
    }
    ::dup2(saved, 2);
    ::close(saved);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(!results[i], cases[i].fails);
        EXPECT_EQ(cases[i].fails ? results[i].error().message : *results[i], cases[i].want);
    }
    EXPECT_EQ(testing::readText(ours), "");
}

}  // namespace
}  // namespace vellik
