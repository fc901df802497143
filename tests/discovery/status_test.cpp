// The "status" command as a user runs it: the built program as a process with
// its own HOME, the stand-in site serving the contract.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands.h"
#include "common/digest.h"
#include "game_folder.h"
#include "platform/platform.h"
#include "support/site.h"

namespace vellik {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// The save's path below an account folder; the tests append it to WTF/Account/NAME/.
constexpr const char* save = "SavedVariables/Quillmere.lua";

// Runs the built program as a child process whose HOME, XDG_CONFIG_HOME and PATH point into its
// own Sandbox, so its state and config land there.
struct Program {
    Sandbox box;
    testing::ProcessOptions options;

    Program() {
        options.env["HOME"] = box / "home";
        options.env["XDG_CONFIG_HOME"] = box / "home/.config";
        options.env["PATH"] = testing::hermeticPath(box / "bin");
        options.unset = {"XPC_SERVICE_NAME"};
    }
    testing::ProcessResult run(std::vector<std::string> args) {
        // The program's path becomes the first argument, ahead of the given ones.
        args.insert(args.begin(), testing::programPath());
        return testing::runProcess(args, options);
    }
    // This follows from XDG_CONFIG_HOME as set above; the tests read clients.json and write
    // game-folder here.
    std::string stateDir() const { return box / "home/.config/orvane-vellik"; }
    // The report after its install id, game folder, service and link lines.
    static std::string rest(const std::string& out) {
        // Returns everything after the line that starts with "linked: ", which is the save and
        // addon part of the report. If there is no such line, the whole output is returned.
        size_t linked = out.find("linked: ");
        return linked == std::string::npos ? out : out.substr(out.find('\n', linked) + 1);
    }
    // The report's line that starts with start, without its line feed.
    static std::string line(const std::string& out, const std::string& start) {
        // Searching for a line feed plus start matches only lines after the first one, and rfind
        // takes the last such line. A final line without a line feed runs to the end, because find
        // returns npos.
        size_t at = out.rfind("\n" + start);
        if (at == std::string::npos) return "";
        return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    }

    // A game folder with retail and classic era clients.
    std::string game() const { return testing::usualGame(box, "World of Warcraft"); }
};

TEST(StatusCommand, ListsTheSavesOfEveryClient) {
    Program program;
    std::string root = program.game();
    // B#2 is written before A#1, yet the report lists A#1 first. setAge backdates each save by 60.
    testing::setAge(program.box.write("World of Warcraft/_retail_/WTF/Account/B#2/" + std::string(save), "Quillmere = {}\n"), 60);
    testing::setAge(program.box.write("World of Warcraft/_retail_/WTF/Account/A#1/" + std::string(save), "Quillmere = {}\n"), 60);
    testing::setAge(program.box.write("World of Warcraft/_classic_era_/WTF/Account/A#1/" + std::string(save), "Quillmere = {}\n"), 60);
    testing::Site site;

    auto result = program.run({"status", "--wow", root, "--endpoint", site.endpoint()});
    EXPECT_EQ(result.status, 0) << result.err;
    // rfind from position 0 can only match at the start, so this checks that stdout begins with
    // the install id line.
    EXPECT_EQ(result.out.rfind("install id: ", 0), 0u) << result.out;
    // Two accounts of one client are told apart by their folders.
    EXPECT_EQ(Program::rest(result.out),
              "1. _retail_ A#1: not sent\n"
              "2. _retail_ B#2: not sent\n"
              "3. _classic_era_ A#1: not sent\n"
              "addon in _retail_: missing (\"orvane-vellik setup\" installs it)\n"
              "addon in _classic_era_: missing (\"orvane-vellik setup\" installs it)\n");
    EXPECT_EQ(Program::line(result.out, "game folder: "), "game folder: " + root + " (given with --wow)");
    EXPECT_EQ(Program::line(result.out, "service: "),
              "service: not running (\"orvane-vellik setup\" starts it at every login)");
    EXPECT_EQ(Program::line(result.out, "linked: "), "linked: no (\"orvane-vellik link\" links this computer)");
    EXPECT_EQ(result.err, "");
    // The run leaves clients.json in the state directory, which the later runs and the kept-copy
    // test rely on.
    EXPECT_TRUE(testing::exists(program.stateDir() + "/clients.json"));

    // The saved game folder serves when none is named.
    program.box.write("home/.config/orvane-vellik/game-folder", program.box / "World of Warcraft/_retail_\n");
    // The remembered folder names the _retail_ client folder, yet the report shows the game root
    // above it.
    auto saved = program.run({"status", "--endpoint", site.endpoint()});
    EXPECT_EQ(Program::rest(saved.out), Program::rest(result.out));
    EXPECT_EQ(Program::line(saved.out, "game folder: "), "game folder: " + root + " (remembered from setup)");
}

TEST(StatusCommand, KeptContractWhenTheSiteIsDown) {
    Program program;
    std::string root = program.game();
    testing::setAge(program.box.write("World of Warcraft/_classic_era_/WTF/Account/A#1/" + std::string(save), "Quillmere = {}\n"), 60);
    std::string endpoint;
    {
        testing::Site site;
        endpoint = site.endpoint();
        auto first = program.run({"status", "--wow", root, "--endpoint", endpoint});
        ASSERT_EQ(first.status, 0) << first.err;
    }
    auto result = program.run({"status", "--wow", root, "--endpoint", endpoint});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Program::rest(result.out), "1. _classic_era_ A#1: not sent\n" "addon in _retail_: missing (\"orvane-vellik setup\" installs it)\n"
              "addon in _classic_era_: missing (\"orvane-vellik setup\" installs it)\n");
    // stderr logs the fallback with result=kept copy.
    EXPECT_NE(result.err.find(" clients result=kept copy: "), std::string::npos) << result.err;
}

TEST(StatusCommand, FolderReasons) {
    Program program;
    std::string root = program.game();
    testing::Site site;

    // Clients but no saves.
    auto empty = program.run({"status", "--wow", root, "--endpoint", site.endpoint()});
    EXPECT_EQ(Program::rest(empty.out), "no Quillmere saves found\n" "addon in _retail_: missing (\"orvane-vellik setup\" installs it)\n"
              "addon in _classic_era_: missing (\"orvane-vellik setup\" installs it)\n");

    // Builds the contract does not cover.
    program.box.write("World of Warcraft/.build.info",
                      testing::buildInfo({{"wow", "12.0.0.1"}, {"wow_classic_era", "1.16.0.1"}}));
    // .build.info now names versions the contract does not cover, so no client is read. The addon
    // lines disappear and the game folder line explains the versions instead.
    auto unknown = program.run({"status", "--wow", root, "--endpoint", site.endpoint()});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(Program::rest(unknown.out), "no Quillmere saves found\n");
    EXPECT_EQ(Program::line(unknown.out, "game folder: "),
              "game folder: This folder holds World of Warcraft 1.16.0.1 in its _classic_era_ folder and World of "
              "Warcraft 12.0.0.1 in its _retail_ folder, which Quillmere does not read yet.");

    // A folder that does not exist is explained in the game folder line, which tells the user to
    // choose it again or pass --wow.
    auto gone = program.run({"status", "--wow", program.box / "gone", "--endpoint", site.endpoint()});
    EXPECT_EQ(Program::rest(gone.out), "no Quillmere saves found\n");
    EXPECT_EQ(Program::line(gone.out, "game folder: "),
              "game folder: " + std::string("The game folder \"" + program.box / "gone" + "\" does not exist. Choose the World of Warcraft folder again, or give it with --wow=FOLDER."));

    // Automatic discovery is checked only when this machine has neither a product database nor a
    // default game folder, since either one could let the program find a game.
    if (!testing::exists(platform::productDatabasePath()) && !testing::exists(platform::defaultGameFolder())) {
        auto none = program.run({"status", "--endpoint", site.endpoint()});
        EXPECT_EQ(Program::rest(none.out), "no Quillmere saves found\n");
        EXPECT_EQ(Program::line(none.out, "game folder: "), "game folder: WoW Forever was not found automatically.");
    }
}

TEST(StatusCommand, NoContractYet) {
    Program program;
    std::string root = program.game();
    testing::setAge(program.box.write("World of Warcraft/_retail_/WTF/Account/A#1/" + std::string(save), "Quillmere = {}\n"), 60);
    // Nothing answers at this endpoint and the fresh sandbox holds no kept contract. No client is
    // known, so even the retail save written above is not listed.
    auto result = program.run({"status", "--wow", root, "--endpoint", "http://127.0.0.1:1/api/contrib/vellik"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Program::rest(result.out), "no Quillmere saves found\n");
    EXPECT_EQ(Program::line(result.out, "game folder: "),
              "game folder: Quillmere has not read the WoW Forever versions it supports from Ambrel yet. Connect to "
              "the internet and open Quillmere again.");
    EXPECT_NE(result.err.find(" clients result=failed: "), std::string::npos) << result.err;
}

TEST(SaveStatus, ConvertedAndComparedWithTheLedger) {
    Sandbox box;
    auto state = openStateAt(box / "state");
    ASSERT_TRUE(state) << state.error().message;
    // Writes a file, backdates it by 60 through setAge and returns its path.
    auto old = [&](const std::string& name, const std::string& text) {
        std::string file = box.write(name, text);
        testing::setAge(file, 60);
        return file;
    };
    std::string file = old("Quillmere.lua", "Quillmere = {}\n");
    EXPECT_EQ(saveStatus(*state, {"_retail_", file, {}}), "not sent");
    ASSERT_TRUE(state->storeKey("k"));
    // The ledger is given the digest of the save converted to JSON, {"Quillmere":{}} for this Lua
    // text, under key k. With that entry the status becomes sent.
    ASSERT_TRUE(state->acknowledge(file, "k", digest("{\"Quillmere\":{}}")));
    EXPECT_EQ(saveStatus(*state, {"_retail_", file, {}}), "sent");
    // A missing file reports its stat error. Lua that does not parse reports the line where
    // parsing failed.
    EXPECT_EQ(saveStatus(*state, {"_retail_", box / "gone.lua", {}}), "unreadable: stat: no such file or directory");
    std::string broken = old("Broken.lua", "Quillmere = {\n");
    EXPECT_EQ(saveStatus(*state, {"_retail_", broken, {}}).rfind("unreadable: line ", 0), 0u);
}

}  // namespace
}  // namespace vellik
