// The game folder choice with a fake folder picker first on PATH: a shell
// script that answers from a list, one line per run, and keeps each run's
// arguments.
#include <gtest/gtest.h>

#include "discovery/choice.h"
#include "discovery/installation.h"
#include "game_folder.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;

// A picker program named name that gives the answers in order: a folder,
// CANCEL (exit status 1) or BROKEN (exit status 3).
struct FakePicker {
    // Holds bin, the answers list, the run counter and each run's args.N file.
    Sandbox box;
    // PATH is only the sandbox's bin, so the fake picker is what gets found, and its script names
    // /bin/cat and /bin/sed by full path for that reason.
    ScopedEnv path;
    ScopedEnv config;
    // Without DISPLAY or WAYLAND_DISPLAY the picker is never run, as PickerFailures shows, so one
    // is set here.
    ScopedEnv display;  // a desktop session's

    // The name is zenity unless given; KdialogWhenThereIsNoZenity passes kdialog to check that
    // program's arguments.
    FakePicker(const std::vector<std::string>& answers, const std::string& name = "zenity")
        : path("PATH", box / "bin"), config("XDG_CONFIG_HOME", box / "config"), display("DISPLAY", ":7") {
        std::string list;
        // Run n answers line n, so a run past the list's end gets an empty line from sed and
        // prints only a line feed.
        for (const auto& a : answers) list += a + "\n";
        box.write("answers", list);
        // The script bumps the count file, writes each argument on its own line to args.N, then
        // answers line N: CANCEL and BROKEN become exit statuses, anything else is printed as the
        // chosen folder.
        testing::fakeProgram(box / "bin", name,
                             "d='" + box.path() + "'\n"
                             "n=$(($(/bin/cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
                             "echo $n > \"$d/count\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.$n\"\n"
                             "line=$(/bin/sed -n \"${n}p\" \"$d/answers\")\n"
                             "case \"$line\" in CANCEL) exit 1;; BROKEN) exit 3;; esac\n"
                             "printf '%s\\n' \"$line\"\n");
    }
    // No count file means the picker was never run.
    int runs() const { return testing::exists(box / "count") ? std::stoi(testing::readText(box / "count")) : 0; }
    // Each argument ends with a line feed, which is why the expected strings end with "\n".
    std::string args(int run) const { return testing::readText(box / ("args." + std::to_string(run))); }
};

// The hint that usualContract's folders give; titles are a reason, a space, then this hint.
const std::string hint = "Select the World of Warcraft folder or its _retail_ or _classic_era_ folder.";

// The hint names each distinct flavor once, in contract order: the third case lists _retail_ twice
// but names it once, and an empty contract drops the "or its" part.
TEST(PickerHint, NamesEachContractFolderOnce) {
    struct Case {
        std::vector<GameClient> contract;
        std::string hint;
    } cases[] = {
        {{}, "Select the World of Warcraft folder."},
        {{testing::contractClient("wow", "_retail_", {"11.2."})}, "Select the World of Warcraft folder or its _retail_ folder."},
        {{testing::contractClient("wow", "_retail_", {"11.2."}), testing::contractClient("wowt", "_ptr_", {"11.2."}),
          testing::contractClient("wowz", "_retail_", {"11.1."})},
         "Select the World of Warcraft folder or its _retail_ or _ptr_ folder."},
    };
    // A fresh ScopedContract per case sets the list pickerHint reads.
    for (const auto& c : cases) {
        testing::ScopedContract contract(c.contract);
        EXPECT_EQ(pickerHint(), c.hint);
    }
}

// Four pairs: the game folder named, its _classic_era_ client folder named, only a saved folder,
// and a named folder with an unusable saved one.
TEST(ChooseInstall, NamedUsableFolderNeedsNoPicker) {
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({});
    std::string root = testing::usualGame(picker.box);
    // A client folder stands for its game folder; a saved folder yields to the named one.
    for (const auto& [named, saved] : std::vector<std::pair<std::string, std::string>>{
             {root, ""}, {root + "/_classic_era_", ""}, {"", root}, {root, "/nowhere"}}) {
        auto chosen = chooseInstall(named, saved);
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(*chosen, root);
    }
    EXPECT_EQ(picker.runs(), 0);
}

TEST(ChooseInstall, UnusableNamedFolderAsksWithItsReason) {
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({"/also/missing", ""});
    std::string root = testing::usualGame(picker.box);
    picker.box.write("empty/notes.txt", "");
    // The answers are written again because root exists only after usualGame has built it; its
    // trailing slash is dropped from the result, as the comparison with root shows.
    testing::writeText(picker.box / "answers", "/also/missing\n" + root + "/\n");

    auto chosen = chooseInstall(picker.box / "empty", "");
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, root);
    ASSERT_EQ(picker.runs(), 2);
    // The two reasons must differ, or the titles would not show that each run carries the reason
    // of the folder just refused.
    std::string first = clientsIn(picker.box / "empty").error().message;
    std::string second = clientsIn("/also/missing").error().message;
    EXPECT_NE(first, second);
    // The picker starts in the refused folder: --filename is that folder with a trailing slash.
    EXPECT_EQ(picker.args(1), "--file-selection\n--directory\n--title=" + first + " " + hint + "\n--filename=" +
                                  picker.box.path() + "/empty/\n");
    EXPECT_EQ(picker.args(2), "--file-selection\n--directory\n--title=" + second + " " + hint +
                                  "\n--filename=/also/missing/\n");
}

// With HOME in an empty sandbox nothing is found, so the title uses the not-found reason and no
// --filename is passed; cancelling gives errSelectionCancelled.
TEST(ChooseInstall, NothingFoundAsksWithoutAStartingFolder) {
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({"CANCEL"});
    ScopedEnv home("HOME", picker.box / "home");
    auto chosen = chooseInstall("", "");
    ASSERT_FALSE(chosen);
    EXPECT_TRUE(is(chosen.error(), errSelectionCancelled));
    EXPECT_EQ(chosen.error().message, "installation cancelled");
    EXPECT_EQ(picker.args(1), "--file-selection\n--directory\n--title=WoW Forever was not found automatically. " + hint + "\n");
}

// A command without dialogs names what is wrong and what to give instead of asking.
TEST(ChooseInstall, NeverAskingNamesTheProblem) {
    // Asking::never turns each unusable choice into an error naming the folder, clientsIn's reason
    // and the --wow option, without running the picker and without a cancellation.
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({});
    ScopedEnv home("HOME", picker.box / "home");
    picker.box.write("empty/notes.txt", "");
    const std::string giveIt = " Give the game folder with --wow=FOLDER.";
    struct Case {
        std::string named, saved, message;
    } cases[] = {
        {"/missing/wow", "", "The game folder /missing/wow cannot be used: " + clientsIn("/missing/wow").error().message + giveIt},
        {"", picker.box / "empty", "The game folder " + picker.box / "empty" + " cannot be used: " +
                                       clientsIn(picker.box / "empty").error().message + giveIt},
        {"", "", "WoW Forever was not found automatically." + giveIt},
    };
    for (const auto& c : cases) {
        auto chosen = chooseInstall(c.named, c.saved, Asking::never);
        ASSERT_FALSE(chosen) << c.named;
        EXPECT_EQ(chosen.error().message, c.message);
        EXPECT_FALSE(is(chosen.error(), errSelectionCancelled));
    }
    EXPECT_EQ(picker.runs(), 0);
}

TEST(PickInstall, KeepsAskingUntilAUsableFolder) {
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({});
    std::string root = testing::usualGame(picker.box);
    std::string unsupported = picker.box / "old";
    picker.box.write("old/.build.info", testing::buildInfo({{"wow", "10.0.0.1"}}));
    testing::makeClient(unsupported, "_retail_", "wow");
    picker.box.write("answers", "  " + picker.box.path() + "/nothing  \n" + unsupported + "\n" + root + "/_retail_\n");

    // The first title is the given reason followed by the hint.
    auto chosen = pickInstall("", "Choose the WoW Forever folder Quillmere reads.");
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, root);
    ASSERT_EQ(picker.runs(), 3);
    EXPECT_NE(picker.args(1).find("--title=Choose the WoW Forever folder Quillmere reads. " + hint), std::string::npos);
    EXPECT_NE(picker.args(2).find("--title=" + clientsIn(picker.box / "nothing").error().message + " " + hint),
              std::string::npos);
    EXPECT_NE(picker.args(3).find("--title=" + clientsIn(unsupported).error().message + " " + hint), std::string::npos);
}

TEST(PickInstall, CancelAfterAWrongFolder) {
    testing::ScopedContract contract(testing::usualContract());
    FakePicker picker({"/nowhere", "CANCEL"});
    // A wrong folder then a cancel: the cancel still ends it as errSelectionCancelled, after
    // exactly two runs.
    auto chosen = pickInstall("", "why");
    ASSERT_FALSE(chosen);
    EXPECT_TRUE(is(chosen.error(), errSelectionCancelled));
    EXPECT_EQ(picker.runs(), 2);
}

TEST(SelectGameFolder, PickerFailures) {
    // An empty contract, so the hint is plain "Select the World of Warcraft folder.", as the
    // kdialog test's titles show.
    testing::ScopedContract contract({});
    {
        FakePicker picker({"BROKEN"});
        auto chosen = selectGameFolder("", "why");
        ASSERT_FALSE(chosen);
        EXPECT_FALSE(is(chosen.error(), errSelectionCancelled));
        // An exit status other than the cancel's is a failure naming the program and its status,
        // not a cancellation.
        EXPECT_EQ(chosen.error().message, "The game folder picker could not open: zenity: exit status 3.");
    }
    {
        // No desktop (a remote login): the picker is not run, since it would end as if cancelled.
        FakePicker picker({"CANCEL"});
        // Passing std::nullopt leaves both variables unset for this block, as the expected message
        // states.
        ScopedEnv x11("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
        auto chosen = selectGameFolder("", "why");
        ASSERT_FALSE(chosen);
        EXPECT_FALSE(is(chosen.error(), errSelectionCancelled));
        EXPECT_EQ(chosen.error().message,
                  "The game folder picker could not open: there is no desktop display to show it on (DISPLAY and "
                  "WAYLAND_DISPLAY are not set).");
        EXPECT_EQ(picker.runs(), 0);
        // Setup then says what to give instead.
        auto setup = chooseInstall("", "");
        ASSERT_FALSE(setup);
        EXPECT_EQ(setup.error().message, "The game folder picker could not open: there is no desktop display to show it "
                                         "on (DISPLAY and WAYLAND_DISPLAY are not set). Give the game folder with "
                                         "--wow=FOLDER.");
        // A display of Wayland's alone is a display.
        ScopedEnv only("WAYLAND_DISPLAY", "wayland-0");
        // With WAYLAND_DISPLAY set the picker runs and its CANCEL answer comes back as a
        // cancellation; the run count of 1 confirms it ran this once.
        EXPECT_TRUE(is(selectGameFolder("", "why").error(), errSelectionCancelled));
        EXPECT_EQ(picker.runs(), 1);
    }
    {
        // Neither chooser installed.
        Sandbox empty;
        // PATH is an empty folder, so neither zenity nor kdialog is found; only the message's
        // opening words are fixed by the test.
        ScopedEnv path("PATH", empty.path());
        auto chosen = selectGameFolder("", "why");
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().message.rfind("The game folder picker could not open: ", 0), 0u) << chosen.error().message;
    }
}

// kdialog takes --title and its value as separate arguments, then --getexistingdirectory, then the
// starting folder only when one is given, as the second run shows.
TEST(SelectGameFolder, KdialogWhenThereIsNoZenity) {
    testing::ScopedContract contract({});
    FakePicker picker({"/games/wow", "CANCEL"}, "kdialog");
    auto chosen = selectGameFolder("/start", "why");
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(*chosen, "/games/wow");
    EXPECT_EQ(picker.args(1), "--title\nwhy Select the World of Warcraft folder.\n--getexistingdirectory\n/start\n");
    EXPECT_TRUE(is(selectGameFolder("", "why").error(), errSelectionCancelled));
    EXPECT_EQ(picker.args(2), "--title\nwhy Select the World of Warcraft folder.\n--getexistingdirectory\n");
}

}  // namespace
}  // namespace vellik
