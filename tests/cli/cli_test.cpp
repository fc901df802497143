// The program as a user runs it: a real process with its own HOME.
#include <gtest/gtest.h>

#include "support/support.h"

namespace vellik {
namespace {

using testing::ProcessOptions;
using testing::Sandbox;
using testing::runProcess;

struct Cli {
    Sandbox box;
    ProcessOptions options;

    Cli() {
        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        // Fake desktop programs record their arguments instead of acting.
        options.env["PATH"] = testing::hermeticPath(box / "bin");
        options.unset = {"XPC_SERVICE_NAME"};
        for (const char* name : {"systemctl", "zenity", "kdialog", "xdg-open", "hostnamectl"}) {
            testing::fakeProgram(box / "bin", name, "echo \"$0 $*\" >> " + box / "calls.log");
        }
    }

    testing::ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), testing::programPath());
        return runProcess(args, options);
    }
    std::string stateDir() const { return box / "home/.config/orvane-vellik"; }
    std::string calls() const { return testing::readText(box / "calls.log"); }
};

// A site address on this machine that refuses connections, so that the
// contract refresh fails at once without asking any name server.
const std::string offline = "--endpoint=http://127.0.0.1:9/api/contrib/vellik";

TEST(Cli, StatusWithExtraArgumentPrintsCommandsAndOpensNothing) {
    Cli cli;
    auto result = cli.run({"status", "extra"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "commands: setup, install, link, run, status, uninstall\n");
    EXPECT_FALSE(testing::exists(cli.stateDir()));
}

TEST(Cli, OptionErrorsExitTwoBeforeAnythingElse) {
    Cli cli;
    auto result = cli.run({"run", "--bogus"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("flag provided but not defined: -bogus\n", 0), 0u);
    EXPECT_NE(result.err.find("World of Warcraft install directory"), std::string::npos);
    EXPECT_FALSE(testing::exists(cli.stateDir()));

    auto help = cli.run({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("URL the saves are sent to"), std::string::npos);
}

// Asking what the program is never touches the network nor creates anything.
TEST(Cli, HelpVersionAndUnknownCommandsCreateNothing) {
    const std::string unknown = "unknown command \"statsu\"; \"orvane-vellik help\" lists the commands\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a start of standard output
        std::string err;
    } cases[] = {
        {{"--version"}, 0, "orvane-vellik 1.7.7\n", ""},
        {{"version"}, 0, "orvane-vellik 1.7.7\n", ""},
        {{"help"}, 0, "orvane-vellik uploads the records of the Quillmere addon to your site account.\n", ""},
        {{"setup", "--help"}, 0, "Usage: orvane-vellik setup [options]\n\nSets the uploader up", ""},
        {{"help", "uninstall"}, 0, "Usage: orvane-vellik uninstall [options]\n\nStops the background", ""},
        {{"statsu", offline}, 2, "", unknown},
        {{"help", "statsu"}, 2, "", unknown},
    };
    for (const auto& c : cases) {
        Cli cli;
        auto result = cli.run(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(result.status, c.status) << label;
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << label << result.out;
        EXPECT_EQ(result.err, c.err) << label;
        EXPECT_TRUE(testing::listDir(cli.box / "home").empty()) << label;
        EXPECT_EQ(cli.calls(), "") << label;
    }
    Cli cli;
    auto help = cli.run({"help"});
    EXPECT_NE(help.out.find("State folder: " + cli.stateDir() + "\nLog: " + cli.stateDir() + "/uploader.log\n"),
              std::string::npos)
        << help.out;
}

TEST(Cli, StatusReportsInstallIdAndLink) {
    Cli cli;
    auto result = cli.run({"status", offline});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string id = testing::readText(cli.stateDir() + "/install-id");
    id.pop_back();
    EXPECT_EQ(result.out.rfind("install id: " + id + "\n", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("\nlinked: no (\"orvane-vellik link\" links this computer)\n"), std::string::npos)
        << result.out;

    testing::writeText(cli.stateDir() + "/key", "abc\n");
    result = cli.run({"status", offline});
    EXPECT_NE(result.out.find("\nlinked: yes\n"), std::string::npos) << result.out;
}

TEST(Cli, BrokenStateFolderStopsCommandsButNotUninstall) {
    Cli cli;
    // A file where the state folder belongs; a damaged file inside it would
    // only be kept aside.
    cli.box.write("home/.config/orvane-vellik", "");
    auto status = cli.run({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err, "The state folder " + cli.box / "home/.config/orvane-vellik" +
                              " cannot be created (mkdir: not a directory). Remove what stands in its place or make "
                              "its parent folder writable, then start again.\n");

    cli.box.write("home/.config/systemd/user/wiki.orvane.vellik-uploader.service", "[Unit]\n");
    auto uninstall = cli.run({"uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_FALSE(testing::exists(cli.box / "home/.config/systemd/user/wiki.orvane.vellik-uploader.service"));
    EXPECT_NE(cli.calls().find("systemctl --user stop wiki.orvane.vellik-uploader.service"), std::string::npos);
    EXPECT_EQ(uninstall.out,
              "Removed the background service: it no longer starts at login. Left in place: the Quillmere addon in "
              "the game's AddOns folders, and " + cli.stateDir() + " with the account key, the log and the program "
              "copy.\n");

    // Again: nothing left to remove, and it says so.
    auto again = cli.run({"uninstall"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "The background service was not set up for this user; nothing was removed. The Quillmere "
                         "addon and " + cli.stateDir() + " stay as they are.\n");
}

TEST(Cli, CommandChosenWhenNoneIsGiven) {
    // From the file manager (standard input is the null device) of a
    // desktop session: setup.
    Cli cli;
    cli.options.env["DISPLAY"] = ":7";
    // It asks for the game folder, and the (fake) picker's empty answer cancels.
    auto setup = cli.run({});
    EXPECT_EQ(setup.status, 1);
    EXPECT_NE(setup.err.find("installation cancelled"), std::string::npos) << setup.err;
    EXPECT_NE(cli.calls().find("zenity --file-selection"), std::string::npos) << cli.calls();

    // From a terminal: run, the background service, which serves until it
    // is stopped and then ends with status 0.
    cli.options.stdinTerminal = true;
    cli.options.stopAfter = std::chrono::seconds(3);
    auto run = cli.run({offline});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(testing::exists(cli.stateDir() + "/control-token"));  // written as the service starts
    EXPECT_EQ(run.err.rfind("orvane-vellik is serving in the foreground; press Ctrl+C to stop it.\n", 0), 0u) << run.err;
    cli.options.stopAfter.reset();

    // A first argument with a dash: run with those options.
    cli.options.stdinTerminal = false;
    auto once = cli.run({"--once", offline});
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.err.find(" game folder result=refused: "), std::string::npos) << once.err;
}

}  // namespace
}  // namespace vellik
