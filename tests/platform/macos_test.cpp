// The macOS platform actions, run here against stand-in launchctl,
// osascript, open and scutil programs that record their arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/macos.h"
#include "platform/platform.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;
using Calls = std::vector<std::vector<std::string>>;

struct Mac {
    Sandbox box;
    ScopedEnv home{"HOME", box / "home"};
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    // What each stand-in exits with and prints, set per test.
    ScopedEnv status{"FAKE_STATUS", "0"};
    ScopedEnv output{"FAKE_OUTPUT", ""};
    ScopedEnv bootout{"FAKE_BOOTOUT_STATUS", "0"};

    Mac() {
        // One record per call: the name and each argument after a unit
        // separator, a record separator at the end (arguments may hold line feeds).
        for (const char* name : {"launchctl", "osascript", "open", "scutil"}) {
            // A bootout exits with FAKE_BOOTOUT_STATUS and prints nothing. Every other call prints
            // FAKE_OUTPUT through %b, so a "\\n" in a case's output becomes a real line feed, then
            // exits with FAKE_STATUS.
            testing::fakeProgram(box / "bin", name,
                                 "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                                 "printf '\\036'; } >> '" + box / "calls" + "'\n"
                                 "[ \"$1\" = bootout ] && exit \"$FAKE_BOOTOUT_STATUS\"\n"
                                 "printf '%b' \"$FAKE_OUTPUT\"\n"
                                 "exit \"$FAKE_STATUS\"");
        }
    }

    Calls calls() {
        Calls out;
        std::string text = testing::exists(box / "calls") ? testing::readText(box / "calls") : "";
        ::unlink((box / "calls").c_str());
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\x1e', at);
            std::string record = text.substr(at, end - at);
            at = end + 1;
            std::vector<std::string> words;
            size_t w = 0;
            for (;;) {
                size_t sep = record.find('\x1f', w);
                // The last word has no separator after it, so npos takes the rest of the record; a
                // call with no arguments yields just the program name.
                words.push_back(record.substr(w, sep == std::string::npos ? std::string::npos : sep - w));
                if (sep == std::string::npos) break;
                w = sep + 1;
            }
            out.push_back(words);
        }
        return out;
    }
    std::string plist() const { return box / "home/Library/LaunchAgents/wiki.orvane.vellik-uploader.plist"; }
};

// bootout and kickstart address the agent's service target; bootstrap takes the bare domain along
// with the plist path.
const std::string target = "gui/" + std::to_string(::getuid()) + "/wiki.orvane.vellik-uploader";
const std::string domain = "gui/" + std::to_string(::getuid());

// Keeps the permission bits plus the setuid, setgid and sticky bits, and drops the file-type bits,
// so the result compares directly with 0644 or 0755.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(MacAgent, RegisterWritesTheListBootsOutAndBootstraps) {
    Mac mac;
    const std::vector<std::string> args{"run", "--endpoint=https://x.example/a?b=1&c=2", "--wow=/Games/W o W"};
    // Nothing was loaded yet: the bootout fails and is ignored.
    setenv("FAKE_BOOTOUT_STATUS", "3", 1);
    auto registered = platform::macos::registerAgent("/Apps/Quillmere.app/Contents/MacOS/orvane-vellik", args);
    ASSERT_TRUE(registered) << registered.error().message;
    // The bootout always comes before the bootstrap. With FAKE_BOOTOUT_STATUS at 3 the bootout
    // fails, yet registering still succeeds.
    EXPECT_EQ(mac.calls(), (Calls{{"launchctl", "bootout", target}, {"launchctl", "bootstrap", domain, mac.plist()}}));
    EXPECT_EQ(testing::readText(mac.plist()),
              platform::agentPropertyList({"/Apps/Quillmere.app/Contents/MacOS/orvane-vellik", "run",
                                           "--endpoint=https://x.example/a?b=1&c=2", "--wow=/Games/W o W"}));
    EXPECT_EQ(modeOf(mac.plist()), 0644u);
    EXPECT_EQ(modeOf(mac.box / "home/Library/LaunchAgents"), 0755u);
    EXPECT_TRUE(platform::macos::loginItemExists());

    // A bootstrap that fails is the register's failure.
    setenv("FAKE_STATUS", "5", 1);
    // The bootout still exits 3 and is ignored. The bootstrap now exits 5, and that status becomes
    // the error text.
    auto refused = platform::macos::registerAgent("/x", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "launchctl: exit status 5");
}

TEST(MacAgent, LoginItemOnlyWritesOrRemovesTheFile) {
    Mac mac;
    EXPECT_FALSE(platform::macos::loginItemExists());
    ASSERT_TRUE(platform::macos::setLoginItem(true, "/x/orvane-vellik", {"run"}));
    EXPECT_EQ(testing::readText(mac.plist()), platform::agentPropertyList({"/x/orvane-vellik", "run"}));
    EXPECT_TRUE(platform::macos::loginItemExists());
    ASSERT_TRUE(platform::macos::setLoginItem(false, "", {}));
    EXPECT_FALSE(testing::exists(mac.plist()));
    // Already off: no error.
    EXPECT_TRUE(platform::macos::setLoginItem(false, "", {}));
    EXPECT_EQ(mac.calls(), Calls{});
}

TEST(MacAgent, UnregisterRemovesTheFileThenBootsOut) {
    Mac mac;
    ASSERT_TRUE(platform::macos::setLoginItem(true, "/x", {}));
    ASSERT_TRUE(platform::macos::unregisterAgent());
    EXPECT_FALSE(testing::exists(mac.plist()));
    EXPECT_EQ(mac.calls(), (Calls{{"launchctl", "bootout", target}}));

    // No file and nothing loaded: still booted out, still no error.
    setenv("FAKE_BOOTOUT_STATUS", "3", 1);
    EXPECT_TRUE(platform::macos::unregisterAgent());
    EXPECT_EQ(mac.calls(), (Calls{{"launchctl", "bootout", target}}));
}

TEST(MacAgent, KickstartRestartsTheLoadedAgent) {
    Mac mac;
    EXPECT_TRUE(platform::macos::kickstartAgent());
    EXPECT_EQ(mac.calls(), (Calls{{"launchctl", "kickstart", "-k", target}}));
    setenv("FAKE_STATUS", "113", 1);
    auto failed = platform::macos::kickstartAgent();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "launchctl: exit status 113");
}

// Both folders are built from HOME. Once HOME is unset, each fails with the same message, and
// registering or unregistering fails without launchctl ever running.
TEST(MacAgent, FoldersComeFromHome) {
    Mac mac;
    EXPECT_EQ(*platform::macos::configDir(), mac.box / "home/Library/Application Support");
    EXPECT_EQ(*platform::macos::agentPath(), mac.plist());
    EXPECT_EQ(platform::macos::serviceTarget(), target);
    ScopedEnv noHome("HOME", std::nullopt);
    for (auto result : {platform::macos::configDir(), platform::macos::agentPath()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "$HOME is not defined");
    }
    EXPECT_FALSE(platform::macos::registerAgent("/x", {}));
    EXPECT_FALSE(platform::macos::unregisterAgent());
    EXPECT_EQ(mac.calls(), Calls{});
}

TEST(MacActions, DialogsPassTheTextUntouched) {
    Mac mac;
    // Quotes, backslashes, a line feed, "end run" and "-e" all reach osascript as the argument
    // after the script. The script reads the text as item 1 of argv, so none of it is parsed as
    // AppleScript.
    const std::string text = "Say \"hi\" to C:\\Games\\ & <friends>\nend run\n-e";
    platform::macos::showDialog(text, true);
    platform::macos::showDialog("Done.", false);
    const std::string line = "display dialog (item 1 of argv) with title \"Quillmere\" buttons {\"OK\"} default button "
                             "\"OK\" with icon ";
    EXPECT_EQ(mac.calls(),
              (Calls{{"osascript", "-e", "on run argv", "-e", "activate", "-e", line + "stop", "-e", "end run", text},
                     {"osascript", "-e", "on run argv", "-e", "activate", "-e", line + "note", "-e", "end run", "Done."}}));
    // A dialog that fails is ignored.
    setenv("FAKE_STATUS", "1", 1);
    platform::macos::showDialog("x", false);
    // The failing dialog was still run once; its exit status is not reported.
    EXPECT_EQ(mac.calls().size(), 1u);
}

TEST(MacActions, FolderPicker) {
    const std::string script =
        "on run argv\ntry\nset selectedFolder to choose folder with prompt (item 1 of argv)\n"
        "return POSIX path of selectedFolder\non error number -128\nreturn \"\"\nend try\nend run";
    const std::string prompt = "WoW Forever was not found automatically. Select the World of Warcraft folder.";
    struct Case {
        const char* name;
        const char* output;
        const char* status;
        std::string want;   // the folder, or "error: " and the message
    } cases[] = {
        {"chosen", "/Applications/World of Warcraft/\\n", "0", "/Applications/World of Warcraft/"},
        {"cancelled", "\\n", "0", ""},
        {"failing", "", "1", "error: osascript: exit status 1"},
    };
    // Each case builds its own Mac, so the status and output from the previous case never carry
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mac mac;
        setenv("FAKE_OUTPUT", c.output, 1);
        setenv("FAKE_STATUS", c.status, 1);
        auto picked = platform::macos::pickFolder(prompt);
        // The trailing line feed is trimmed: "/Applications/World of Warcraft/\n" gives the path
        // with its final slash kept, and a lone line feed gives an empty choice.
        EXPECT_EQ(picked ? *picked : "error: " + picked.error().message, c.want);
        EXPECT_EQ(mac.calls(), (Calls{{"osascript", "-e", script, prompt}}));
    }
    Mac mac;
    ::unlink((mac.box / "bin/osascript").c_str());
    EXPECT_FALSE(platform::macos::pickFolder(prompt));
}

TEST(MacActions, BrowserAndComputerName) {
    Mac mac;
    EXPECT_TRUE(platform::macos::openBrowser("https://ambrel.example/link?vellik=a&b"));
    EXPECT_EQ(mac.calls(), (Calls{{"open", "https://ambrel.example/link?vellik=a&b"}}));
    setenv("FAKE_STATUS", "1", 1);
    EXPECT_FALSE(platform::macos::openBrowser("https://ambrel.example/"));
    // Throws away the two open records so the scutil checks below see only their own call.
    mac.calls();

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string hostName = host;
    // Strips ".local" only when something comes before it, so "jo-mac.local" becomes "jo-mac"
    // while a bare ".local" stays as it is.
    if (hostName.size() > 6 && hostName.ends_with(".local")) hostName.resize(hostName.size() - 6);
    struct Case {
        const char* output;
        const char* status;
        std::string want;
    } cases[] = {
        {"  Jo's MacBook Air \\n", "0", "Jo's MacBook Air"},
        {"\\n", "0", hostName},
        {"Jo's Mac\\n", "1", hostName},
    };
    // Surrounding spaces are trimmed from the name. An empty answer, or a nonzero exit even with
    // text printed, falls back to the host name, yet scutil is asked every time.
    for (const auto& c : cases) {
        setenv("FAKE_OUTPUT", c.output, 1);
        setenv("FAKE_STATUS", c.status, 1);
        EXPECT_EQ(platform::macos::computerName(), c.want) << c.output;
        EXPECT_EQ(mac.calls(), (Calls{{"scutil", "--get", "ComputerName"}}));
    }
}

}  // namespace
}  // namespace vellik
