/*
 * Checks the text the platform layer writes for a login agent (a property list, a systemd unit and
 * a drop-in) byte for byte, then runs registration, login-item, browser, dialog and computer-name
 * code in a sandbox whose desktop programs are fakes. The Desktop fixture points XDG_CONFIG_HOME,
 * HOME and PATH into the sandbox and unsets the display variables, so each test sets only what it
 * needs. Each fake appends its call to one log, and tests compare that whole log, so the order and
 * number of systemctl calls are part of what is checked.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/build_config.h"
#include "platform/platform.h"
#include "support/support.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;

// Each argument holds characters some format must escape: & < > for XML, spaces for quoting, and ?
// and & inside a URL.
const std::vector<std::string> sampleArgs = {"/Apps/Q&A <1>/orvane-vellik", "run", "--endpoint=https://x.example/a?b=1&c=2",
                                             "--wow=/Games/World of Warcraft"};

TEST(AgentFiles, PropertyListByteForByte) {
    const char* expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>wiki.orvane.vellik-uploader</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>/Apps/Q&amp;A &lt;1&gt;/orvane-vellik</string>\n"
        "\t\t<string>run</string>\n"
        "\t\t<string>--endpoint=https://x.example/a?b=1&amp;c=2</string>\n"
        "\t\t<string>--wow=/Games/World of Warcraft</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<true/>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Background</string>\n"
        "\t<key>AssociatedBundleIdentifiers</key>\n"
        "\t<string>wiki.orvane.vellik-uploader</string>\n"
        "</dict>\n"
        "</plist>\n";
    // The program path comes out as "/Apps/Q&amp;A &lt;1&gt;/orvane-vellik": every argument goes
    // through XML escaping, not only the URL.
    EXPECT_EQ(platform::agentPropertyList(sampleArgs), expected);
}

TEST(AgentFiles, XmlEscape) {
    struct Case {
        // Quote characters become decimal references and tab, line feed and return become hex
        // references. NUL, other control bytes, a cut-off UTF-8 sequence ("\xc3" alone) and a
        // character XML forbids all become the replacement character EF BF BD. Valid multi-byte
        // UTF-8 passes through unchanged.
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
        {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {std::string("nul\0x", 5), "nul\xef\xbf\xbdx"},
        {"\x01", "\xef\xbf\xbd"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad \xc3", "bad \xef\xbf\xbd"},
        {"\xef\xbf\xbe", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::xmlEscape(c.in), c.out) << c.in;
}

// ExecStart puts each argument in double quotes, while ConditionFileIsExecutable carries the path
// unquoted.
TEST(AgentFiles, UnitByteForByte) {
    const char* expected =
        "[Unit]\n"
        "Description=Quillmere uploader\n"
        "PartOf=graphical-session.target\n"
        "After=graphical-session.target\n"
        "StartLimitIntervalSec=0\n"
        "ConditionFileIsExecutable=/Apps/Q&A <1>/orvane-vellik\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "Environment=ORVANE_VELLIK_AGENT=1\n"
        "ExecStart=\"/Apps/Q&A <1>/orvane-vellik\" \"run\" \"--endpoint=https://x.example/a?b=1&c=2\" "
        "\"--wow=/Games/World of Warcraft\"\n"
        "Restart=always\n"
        "RestartSec=10\n"
        "\n"
        "[Install]\n"
        "WantedBy=graphical-session.target\n";
    EXPECT_EQ(platform::agentUnit(sampleArgs), expected);
    EXPECT_EQ(platform::agentUnit({"/x", "--wow=/a \"b\" 100%$HOME\\\n"}).find("ExecStart=\"/x\" \"--wow=/a \\\"b\\\" 100%%$$HOME\\\\\\n\"\n") !=
                  std::string::npos,
              true);
    // The condition line doubles % as well, though it is not quoted.
    EXPECT_NE(platform::agentUnit({"/opt/100% sure/orvane-vellik"}).find("\nConditionFileIsExecutable=/opt/100%% sure/orvane-vellik\n"),
              std::string::npos);
}

// The package ships the unit the uploader writes for itself, for the
// packaged program.
TEST(AgentFiles, PackagedUnitIsTheProgramsOwn) {
    // The unit shipped in the source tree must equal agentUnit for the packaged program with only
    // "run", so any change to agentUnit's text also needs that file rewritten.
    EXPECT_EQ(testing::readText(VELLIK_SOURCE_DIR "/packaging/linux/wiki.orvane.vellik-uploader.service"),
              platform::agentUnit({build::packagedProgram, "run"}));
}

TEST(AgentFiles, DropInReplacesTheCommand) {
    // The empty ExecStart= clears the command inherited from the package's unit, so the second
    // line replaces it rather than adding a second command.
    EXPECT_EQ(platform::agentDropIn({"/usr/bin/orvane-vellik", "run", "--wow=/g 1"}),
              "[Service]\n"
              "ExecStart=\n"
              "ExecStart=\"/usr/bin/orvane-vellik\" \"run\" \"--wow=/g 1\"\n");
}

// A home folder with fake desktop programs first on PATH.
struct Desktop {
    Sandbox box;
    ScopedEnv xdg{"XDG_CONFIG_HOME", box / "config"};
    ScopedEnv home{"HOME", box / "home"};
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    // Unset here so that registration asks for no import-environment unless a test sets a display
    // itself.
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv xauthority{"XAUTHORITY", std::nullopt};

    Desktop() {
        // Every fake exists and succeeds by default; a test removes one with remove() to check a
        // missing program.
        for (const char* name : {"systemctl", "xdg-open", "zenity", "kdialog", "hostnamectl"}) record(name, 0);
    }
    // name records its arguments, one quoted word per line, prints output
    // and errors (on standard error), and exits with status.
    void record(const std::string& name, int status, const std::string& output = "", const std::string& errors = "") {
        // The output and errors are put inside single quotes in the script, so they must not
        // contain a single quote. Calls append to calls.log, so the log builds up over the whole
        // test.
        testing::fakeProgram(box / "bin", name,
                             "{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                                 box / "calls.log" + "\nprintf '%s' '" + output + "'\nprintf '%s' '" + errors +
                                 "' >&2\nexit " + std::to_string(status));
    }
    void remove(const std::string& name) { ::unlink((box / "bin/" + name).c_str()); }
    std::string calls() const { return testing::readText(box / "calls.log"); }
    // The user unit is looked for under XDG_CONFIG_HOME, which the fixture points into the
    // sandbox.
    std::string unitPath() const { return box / "config/systemd/user/wiki.orvane.vellik-uploader.service"; }
};

TEST(LoginAgent, RegisterWritesStopsEnablesAndStarts) {
    Desktop d;
    d.record("systemctl", 0);
    auto registered = platform::registerAgent("/opt/orvane-vellik", {"run", "--wow=/g"});
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_EQ(testing::readText(d.unitPath()), platform::agentUnit({"/opt/orvane-vellik", "run", "--wow=/g"}));
    // Stop comes before enable --now, so an agent that is already running is started again rather
    // than left running as it was.
    EXPECT_EQ(d.calls(),
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [stop] [wiki.orvane.vellik-uploader.service]\n"
              "systemctl [--user] [enable] [--now] [wiki.orvane.vellik-uploader.service]\n");
    EXPECT_TRUE(platform::loginItemExists());
}

TEST(LoginAgent, RegisterHandsTheDisplayToTheServiceManager) {
    Desktop d;
    ScopedEnv display("DISPLAY", ":1");
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_TRUE(platform::registerAgent("/opt/orvane-vellik", {"run"}));
    // import-environment sits between stop and enable and names only the display variables that
    // are set; with neither set (test above) it does not appear.
    EXPECT_EQ(d.calls(),
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [stop] [wiki.orvane.vellik-uploader.service]\n"
              "systemctl [--user] [import-environment] [DISPLAY] [WAYLAND_DISPLAY]\n"
              "systemctl [--user] [enable] [--now] [wiki.orvane.vellik-uploader.service]\n");
}

TEST(LoginAgent, RegisterFailsWhenTheAgentCannotStart) {
    Desktop d;
    d.record("systemctl", 1);
    auto registered = platform::registerAgent("/opt/orvane-vellik", {"run"});
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message,
              "The service manager of this user (systemctl --user) did not start the uploader (systemctl: exit status "
              "1). Run setup as yourself in your desktop session; a root shell or a remote login without one has no "
              "service manager to start it.");
    // What systemctl says of it is part of the one message, not lines of its own.
    d.record("systemctl", 1, "", "Failed to connect to bus: No medium found");
    registered = platform::registerAgent("/opt/orvane-vellik", {"run"});
    ASSERT_FALSE(registered);
    // systemctl's standard error, here its one line, goes inside the parentheses of the single
    // message.
    EXPECT_EQ(registered.error().message,
              "The service manager of this user (systemctl --user) did not start the uploader (systemctl: exit status "
              "1: Failed to connect to bus: No medium found). Run setup as yourself in your desktop session; a root "
              "shell or a remote login without one has no service manager to start it.");
}

TEST(LoginAgent, SetLoginItemOnAndOff) {
    Desktop d;
    ASSERT_TRUE(platform::setLoginItem(false, "", {}));  // nothing to remove: no error
    EXPECT_FALSE(platform::loginItemExists());

    ASSERT_TRUE(platform::setLoginItem(true, "/opt/orvane-vellik", {"run"}));
    EXPECT_TRUE(platform::loginItemExists());
    // The log covers both the off call above and this on call: two daemon-reloads and an enable
    // without --now.
    EXPECT_EQ(d.calls(),
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [enable] [wiki.orvane.vellik-uploader.service]\n");

    ASSERT_TRUE(platform::setLoginItem(false, "", {}));
    EXPECT_FALSE(platform::loginItemExists());
    // Turning the login item on or off never starts or stops the service; only register and
    // unregister do that.
    EXPECT_EQ(d.calls().find("start"), std::string::npos);
    EXPECT_EQ(d.calls().find("stop"), std::string::npos);
}

TEST(LoginAgent, UnregisterWithAndWithoutAnAgent) {
    Desktop d;
    ASSERT_TRUE(platform::writeAgent("/opt/orvane-vellik", {"run"}));
    ASSERT_TRUE(platform::unregisterAgent());
    EXPECT_FALSE(platform::loginItemExists());
    // Unregister order: disable, then daemon-reload once the unit file is gone, then stop.
    EXPECT_EQ(d.calls(),
              "systemctl [--user] [disable] [wiki.orvane.vellik-uploader.service]\n"
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [stop] [wiki.orvane.vellik-uploader.service]\n");

    // No agent file and a service manager that fails: still stopped, still no error.
    d.record("systemctl", 5);
    // A failing systemctl (status 5) with no unit file still gives success, and the stop is still
    // tried.
    ASSERT_TRUE(platform::unregisterAgent());
    EXPECT_NE(d.calls().rfind("systemctl [--user] [stop] [wiki.orvane.vellik-uploader.service]\n"), std::string::npos);
}

// The packaged program runs under the package's unit: setup gives it the
// forwarded options in a drop-in and removes a user unit of the same name,
// which would hide the package's.
TEST(LoginAgent, PackagedProgramEnablesThePackagesUnit) {
    Desktop d;
    ASSERT_TRUE(platform::writeAgent("/opt/orvane-vellik", {"run"}));
    std::string dropIn = d.box / "config/systemd/user/wiki.orvane.vellik-uploader.service.d/arguments.conf";

    // Registering the packaged program deletes the user unit written at 406, because a user unit
    // of the same name would hide the package's unit.
    auto registered = platform::registerAgent(build::packagedProgram, {"run", "--wow=/g"});
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_FALSE(testing::exists(d.unitPath()));
    EXPECT_EQ(testing::readText(dropIn), platform::agentDropIn({build::packagedProgram, "run", "--wow=/g"}));
    EXPECT_EQ(d.calls(),
              "systemctl [--user] [daemon-reload]\n"
              "systemctl [--user] [stop] [wiki.orvane.vellik-uploader.service]\n"
              "systemctl [--user] [enable] [--now] [wiki.orvane.vellik-uploader.service]\n");
    EXPECT_TRUE(platform::loginItemExists());

    // A copy set up afterwards has its own unit again, without the drop-in.
    ASSERT_TRUE(platform::writeAgent("/opt/orvane-vellik", {"run"}));
    // Writing for any other path removes the drop-in and writes a full user unit again.
    EXPECT_FALSE(testing::exists(dropIn));
    EXPECT_TRUE(testing::exists(d.unitPath()));

    ASSERT_TRUE(platform::writeAgent(build::packagedProgram, {"run"}));
    ASSERT_TRUE(platform::unregisterAgent());
    EXPECT_FALSE(platform::loginItemExists());
    // Unregistering removes the whole drop-in folder, not only arguments.conf.
    EXPECT_FALSE(testing::exists(d.box / "config/systemd/user/wiki.orvane.vellik-uploader.service.d"));
}

TEST(Desktop, BrowserDialogsAndName) {
    Desktop d;
    ASSERT_TRUE(platform::openBrowser("https://x.example/a?b&c"));
    d.record("xdg-open", 3);
    auto failed = platform::openBrowser("https://x.example/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "xdg-open: exit status 3");

    // --no-markup makes zenity show the text exactly as given.
    platform::showDialog("Saved <b>&</b>", false);
    platform::showDialog("Broken", true);
    d.remove("zenity");
    // With zenity gone, kdialog is used instead, with its own argument order; with neither present
    // the call gives no error and logs nothing.
    platform::showDialog("Via kdialog", true);
    d.remove("kdialog");
    platform::showDialog("Nobody shows this", false);  // neither present: nothing happens

    EXPECT_EQ(d.calls(),
              "xdg-open [https://x.example/a?b&c]\n"
              "xdg-open [https://x.example/]\n"
              "zenity [--info] [--title=Quillmere] [--no-markup] [--text=Saved <b>&</b>]\n"
              "zenity [--error] [--title=Quillmere] [--no-markup] [--text=Broken]\n"
              "kdialog [--title] [Quillmere] [--error] [Via kdialog]\n");
}

TEST(Desktop, ComputerNameFromMachineInfoWithoutAProgram) {
    Desktop d;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string hostName = host;
    // The expected fallback is the host name with a trailing ".local" removed; the size check
    // keeps a name that is only ".local" from being emptied.
    if (hostName.size() > 6 && hostName.ends_with(".local")) hostName.resize(hostName.size() - 6);
    struct Case {
        const char* content;   // nullptr: no file
        std::string name;
    };
    // The file is parsed like shell assignments: quotes and backslash escapes are resolved, spaces
    // around the name and '=' and trailing spaces are trimmed, a trailing return is dropped, and
    // the last PRETTY_HOSTNAME wins. An empty or blank value, a missing key, an empty file and no
    // file all fall back to the host name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Ada\n", "Ada"},
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\n", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='Ada \"the\" Laptop'\n", "Ada \"the\" Laptop"},
        {"PRETTY_HOSTNAME=\"Back\\\\slash \\\"quoted\\\"\"\n", "Back\\slash \"quoted\""},
        {"PRETTY_HOSTNAME=Ada\\ Laptop  \n", "Ada Laptop"},
        {"PRETTY_HOSTNAME=\"Zoë’s Mac 🍎\"", "Zoë’s Mac 🍎"},
        {"# a comment\nICON_NAME=computer-laptop\n  PRETTY_HOSTNAME = \"Spaced\"\nCHASSIS=laptop\n", "Spaced"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"PRETTY_HOSTNAME=\"Windows line\"\r\n", "Windows line"},
        {"PRETTY_HOSTNAME=\n", hostName},
        {"PRETTY_HOSTNAME=\"  \"\n", hostName},
        {"ICON_NAME=computer\n", hostName},
        {"", hostName},
        {nullptr, hostName},
    };
    for (const auto& c : cases) {
        std::string file = d.box / "machine-info";
        ::unlink(file.c_str());
        if (c.content != nullptr) d.box.write("machine-info", c.content);
        EXPECT_EQ(platform::computerName(file), c.name) << (c.content ? c.content : "(no file)");
    }
    // A file far longer than any machine-info is not read as one.
    d.box.write("machine-info", "PRETTY_HOSTNAME=Huge\n" + std::string(100 * 1024, '#') + "\n");
    // About 100 KiB of padding makes the whole file rejected, so even its valid first line is
    // ignored.
    EXPECT_EQ(platform::computerName(d.box / "machine-info"), hostName);
    // calls.log was never created, so reading it gives "" and the name came from the file alone,
    // not from hostnamectl.
    EXPECT_EQ(d.calls(), "") << "no program asked";
}

}  // namespace
}  // namespace vellik
