// The status document over real files: a state folder and a game folder in
// a sandbox, the daemon's fields set as a pass and a link would leave them.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/status.h"
#include "discovery/game_folder.h"
#include "common/build_config.h"
#include "common/digest.h"
#include "state/settings.h"
#include "installation/update.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "service/daemon.h"
#include "control/daemon_steps.h"

namespace vellik {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;

// Checks the status document built from a State opened in a sandbox and a Daemon whose fields are
// set by hand under its mutex, as a pass or a link would leave them. SetUp opens the state folder,
// lays out the usual game folder and puts logging fake name programs first on PATH. daemon() then
// makes the Daemon a test uses, and TearDown deletes it before the State it was built over.
// saveState and folderState are checked alone; status() is checked whole, including its merging of
// unrecorded sends and its member order.
struct Document : ::testing::Test {
    Sandbox box;
    ScopedEnv home{"HOME", box / "home"};
    ScopedEnv config{"XDG_CONFIG_HOME", box / "home/.config"};
    // Programs that could tell a computer's name, first on the path: each
    // records its call and answers a name no computer here has.
    ScopedEnv path{"PATH", testing::hermeticPath(box / "bin")};
    testing::ScopedContract contract{testing::usualContract()};
    // Both are owned by the fixture; d stays null until daemon() runs, and deleting a null pointer
    // in TearDown does nothing.
    State* state = nullptr;
    Daemon* d = nullptr;
    std::string root;

    void SetUp() override {
        auto opened = openStateAt(box / "state");
        // A failed open stops SetUp here, so no test body runs without a State.
        ASSERT_TRUE(opened) << opened.error().message;
        state = new State(*opened);
        root = testing::usualGame(box);
        // Each fake appends its own name to calls.log and prints 'Test Box', so a test can tell
        // from the log whether any of them ran and from the name whether its answer was used.
        for (const char* name : {"hostnamectl", "hostname", "scutil", "uname"}) {
            testing::fakeProgram(box / "bin", name,
                                 std::string("echo ") + name + " >> '" + box / "calls.log" + "'\necho 'Test Box'");
        }
    }
    void TearDown() override {
        // The Daemon was constructed over *state, so it goes first and never outlives it.
        delete d;
        delete state;
    }
    Daemon& daemon(const std::string& wow) {
        RunConfig options;
        options.wow = wow;
        d = new Daemon(*state, options);
        d->steps = daemonSteps();
        return *d;
    }
    std::string save(const std::string& account, const std::string& text) {
        return box.write("game/_retail_/WTF/Account/" + account + "/SavedVariables/Quillmere.lua", text);
    }
};

TEST_F(Document, SaveStates) {
    std::string path = save("A", "Quillmere = {}\n");
    std::string id = digest(path);
    FileState now = stat(path);
    // Same size but a modTime three seconds earlier, so a result holding it no longer matches the
    // file on disk.
    FileState before{now.size, now.modTime - std::chrono::seconds(3)};
    // A non-empty code also yields the reason "why: <code>"; a retryAt of 0 is later shown as
    // null.
    auto result = [&](const std::string& state, FileState file, std::string code = "", int64_t retryAt = 0) {
        return SaveResult{{"_retail_", path, {}}, file, state, false, code, code.empty() ? "" : "why: " + code, retryAt};
    };
    // Listed newest first: the 3000 send belongs to another save and 2000 failed, so 1000 is the
    // sentAt every entry reports, ahead of the older 500 duplicate.
    std::vector<SendRecord> sends = {{3000, digest("/other"), 10, "accepted"},
                                     {2000, id, 12, "failed"},
                                     {1000, id, 11, "accepted"},
                                     {500, id, 9, "duplicate"}};
    // With no key a save is unlinked. A result whose size or modTime differs from the listed file
    // is pending and loses its reason. Matching failed or invalid results keep reasonCode, reason
    // and retryAt.
    struct Case {
        std::string key;
        SaveResult last;
        std::string state;
        std::string reason{};  // the three reason members as JSON
    } cases[] = {
        {"", result("sent", now), "unlinked"},          // not linked, whatever the pass said
        {"k", SaveResult{}, "pending"},                   // not looked at yet
        {"k", result("sent", now), "sent"},
        {"k", result("sent", before), "pending"},         // rewritten after the pass
        {"k", result("sent", {now.size + 1, now.modTime}), "pending"},
        {"k", result("failed", now), "failed"},
        {"k", result("failed", now, "server", 1234), "failed",
         R"("reasonCode":"server","reason":"why: server","retryAt":1234)"},
        {"k", result("failed", now, "rejected"), "failed", R"("reasonCode":"rejected","reason":"why: rejected","retryAt":null)"},
        {"k", result("failed", before, "server", 1234), "pending"},  // changed since: the old reason is gone
        {"", result("failed", now, "network", 1234), "unlinked"},
        {"k", result("invalid", now, "invalid"), "invalid", R"("reasonCode":"invalid","reason":"why: invalid","retryAt":null)"},
        {"k", result("refused", now), "refused"},
        {"k", result("unlinked", now, "key"), "pending"},  // linked since
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.last.state + " " + c.last.reasonCode);
        // The listed file state (now) is passed apart from c.last, and comparing the two decides
        // the cases above.
        Json entry = saveState({"_retail_", path, now}, c.key, sends, c.last);
        EXPECT_EQ(entry["state"], c.state);
        // The newest upload that did not fail.
        std::string reason = c.reason.empty() ? R"("reasonCode":null,"reason":null,"retryAt":null)" : c.reason;
        // Members come in this fixed order. bytes is the file's size, 15 for "Quillmere = {}\n",
        // and writtenAt is now's modTime in milliseconds.
        EXPECT_EQ(entry.dump(), R"({"id":")" + id + R"(","flavor":"_retail_","writtenAt":)" + std::to_string(millis(now)) +
                                    R"(,"state":")" + c.state + R"(","sentAt":1000,"bytes":15,)" + reason + "}");
    }
    // With no sends and no result there is nothing to take sentAt from, so it is null.
    EXPECT_EQ(saveState({"_retail_", path, now}, "k", {}, SaveResult{})["sentAt"], nullptr);
    // A file that could not be looked up when it was listed.
    Json gone = saveState({"_retail_", path, FileState{}}, "k", sends, result("sent", now));
    // FileState{} gives size 0 and writtenAt is the millis of its default time. The result still
    // holds now, which no longer matches, so the save is pending.
    EXPECT_EQ(gone["bytes"], 0);
    EXPECT_EQ(gone["writtenAt"], -62135596800000);
    EXPECT_EQ(gone["state"], "pending");
}

TEST_F(Document, FolderStates) {
    // An empty root gives the fixed error with root and unknown null; the usual game folder gives
    // no error.
    EXPECT_EQ(folderState("").dump(), R"({"root":null,"error":"No game folder was selected.","unknown":null})");
    EXPECT_EQ(folderState(root).dump(), R"({"root":")" + root + R"(","error":null,"unknown":null})");

    // clientsIn fails on this folder. folderState repeats its message and lists each client's
    // version and folder under unknown, not in the build info's order.
    box.write("old/.build.info", testing::buildInfo({{"wow", "10.1.0.1"}, {"wow_classic_era", "1.14.0.2"}}));
    testing::makeClient(box / "old", "_retail_", "wow");
    testing::makeClient(box / "old", "_classic_era_", "wow_classic_era");
    Json old = folderState(box / "old");
    EXPECT_EQ(old["root"], box / "old");
    EXPECT_EQ(old["error"], clientsIn(box / "old").error().message);
    EXPECT_EQ(old["unknown"].dump(),
              R"([{"version":"1.14.0.2","folder":"_classic_era_"},{"version":"10.1.0.1","folder":"_retail_"}])");

    // For a folder that does not exist the error still comes from clientsIn, but unknown stays
    // null.
    Json missing = folderState(box / "nowhere");
    EXPECT_EQ(missing["error"], clientsIn(box / "nowhere").error().message);
    EXPECT_EQ(missing["unknown"], nullptr);
}

// A build installs releases when they carry a program for it, unless it is
// the packaged program, which its package manager updates.
TEST(CanUpdate, FollowsTheAssetAndThePackage) {
    // asset is the program asset set for the build, exe the running program's path, installs the
    // expected answer.
    struct Case {
        std::string asset, exe;
        bool installs;
    } cases[] = {
        {"", "/home/a/.config/orvane-vellik/orvane-vellik", false},
        {"darwin", "/Users/a/Library/Application Support/orvane-vellik/Quillmere.app/Contents/MacOS/orvane-vellik", true},
        {"windows", "/opt/orvane-vellik", true},
    };
    for (const auto& c : cases) {
        useProgramAsset(c.asset);
        EXPECT_EQ(installsReleases(c.exe), c.installs) << c.asset << " " << c.exe;
    }
    // Checked only when the build names a packaged program; that path never installs, even with an
    // asset set.
    if (build::packagedProgram[0] != '\0') {
        useProgramAsset("darwin");
        EXPECT_FALSE(installsReleases(build::packagedProgram));
    }
    // useProgramAsset changes process-wide state, so the build's own asset is put back for the
    // tests that follow.
    useProgramAsset(build::updateAsset);
}

TEST_F(Document, WholeDocument) {
    std::string a = save("A", "Quillmere = {}\n");
    std::string b = save("B", "Quillmere = { x = 1 }\n");
    box.write("game/_retail_/Interface/AddOns/Quillmere/Quillmere.toc", "## Title: Quillmere\n## Version: 1.7.5\n");
    ASSERT_TRUE(state->storeKey("secret-key"));
    // status reports this as paused true and autoUpdate false.
    ASSERT_TRUE(writeSettings(*state, Settings{true, false}));
    recordSend(*state, {1000, digest(a), 40, "accepted"});
    recordSend(*state, {2000, digest(b), 50, "failed"});
    Daemon& dm = daemon(root);
    {
        std::lock_guard lock(dm.mu);
        // Results are keyed by save path: a holds a sent result matching its file, b a failed one.
        dm.results[a] = SaveResult{{"_retail_", a, {}}, stat(a), "sent", true};
        dm.results[b] = SaveResult{{"_retail_", b, {}}, stat(b), "failed", false};
        dm.linking = true;
        auto release = std::make_shared<Release>();
        release->version = "1.8.0";
        dm.update = release;
    }
    Json doc = status(dm);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // The keys are compared as the document iterates them, so their order is part of what is
    // checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "api", "version", "platform", "computer", "key", "paused", "autoUpdate",
                                              "canUpdate", "startAtLogin", "folder", "addon", "saves", "sends", "busy",
                                              "update", "stateError"}));
    EXPECT_EQ(doc["app"], "quillmere");
    EXPECT_EQ(doc["api"], 1);
    EXPECT_EQ(doc["version"], "1.7.7");
    EXPECT_EQ(doc["platform"], "linux");
    EXPECT_EQ(doc["computer"], platform::computerName());
    EXPECT_EQ(doc["key"], digest("secret-key"));
    // Only the digest of the stored key is shown; the key itself appears nowhere in the dump.
    EXPECT_EQ(doc.dump().find("secret-key"), std::string::npos);
    EXPECT_EQ(doc["paused"], true);
    EXPECT_EQ(doc["autoUpdate"], false);
    EXPECT_EQ(doc["canUpdate"], installsReleases(dm.exe));
    EXPECT_EQ(doc["startAtLogin"], false);
    EXPECT_EQ(doc["folder"]["root"], root);
    EXPECT_EQ(doc["addon"].dump(), R"({"bundled":"1.7.7","installed":"1.7.5"})");
    ASSERT_EQ(doc["saves"].size(), 2u);
    EXPECT_EQ(doc["saves"][0]["id"], digest(a));
    EXPECT_EQ(doc["saves"][0]["state"], "sent");
    // a's sentAt comes from its accepted 1000 send; b's only send failed, so its sentAt is null.
    EXPECT_EQ(doc["saves"][0]["sentAt"], 1000);
    EXPECT_EQ(doc["saves"][1]["state"], "failed");
    EXPECT_EQ(doc["saves"][1]["sentAt"], nullptr);
    // The history comes newest first and without the save ids.
    EXPECT_EQ(doc["sends"].dump(), R"([{"at":2000,"bytes":50,"result":"failed"},{"at":1000,"bytes":40,"result":"accepted"}])");
    EXPECT_EQ(doc["busy"], "link");
    EXPECT_EQ(doc["update"].dump(), R"({"version":"1.8.0"})");
    EXPECT_EQ(doc["stateError"], nullptr);

    // A pass outranks the link; without a key every save is unlinked.
    setBusy(dm, "pass");
    // Without a key both saves turn unlinked, the sent one included.
    state->dropKey("secret-key");
    doc = status(dm);
    EXPECT_EQ(doc["busy"], "pass");
    EXPECT_EQ(doc["key"], nullptr);
    EXPECT_EQ(doc["saves"][0]["state"], "unlinked");
    EXPECT_EQ(doc["saves"][1]["state"], "unlinked");
}

TEST_F(Document, SendsTheStateFolderCouldNotTakeAreShownInOrder) {
    std::string a = save("A", "Quillmere = {}\n");
    ASSERT_TRUE(state->storeKey("secret-key"));
    recordSend(*state, {1000, digest(a), 40, "accepted"});
    recordSend(*state, {3000, digest(a), 60, "failed"});
    Daemon& dm = daemon(root);
    {
        std::lock_guard lock(dm.mu);
        // unwritable is shown verbatim as stateError.
        dm.unwritable = "open: read-only file system";
        // One of them did reach the history file; it is shown once.
        dm.unrecorded = {{2000, digest(a), 50, "failed"}, {3000, digest(a), 60, "failed"}, {4000, digest(a), 70, "accepted"}};
    }
    Json doc = status(dm);
    EXPECT_EQ(doc["stateError"], "open: read-only file system");
    // The 3000 send, in both the history file and dm.unrecorded, appears once, and all four are
    // merged newest first.
    EXPECT_EQ(doc["sends"].dump(), R"([{"at":4000,"bytes":70,"result":"accepted"},{"at":3000,"bytes":60,"result":"failed"},)"
                                   R"({"at":2000,"bytes":50,"result":"failed"},{"at":1000,"bytes":40,"result":"accepted"}])");
    // sentAt can come from a send held only in memory.
    EXPECT_EQ(doc["saves"][0]["sentAt"], 4000);
}

TEST_F(Document, TheComputerIsNamedWithoutStartingAProgram) {
    save("A", "Quillmere = {}\n");
    Daemon& dm = daemon(root);
    // Asked three times, so later calls must not start a program either.
    for (int i = 0; i < 3; ++i) {
        Json doc = status(dm);
        EXPECT_EQ(doc["computer"], platform::computerName());
        EXPECT_NE(doc["computer"], "Test Box");
    }
    // Any fake name program that ran would have created calls.log.
    EXPECT_FALSE(std::filesystem::exists(box / "calls.log")) << testing::readText(box / "calls.log");
}

TEST_F(Document, NoFolderChosen) {
    // Nothing named, nothing saved: the document still comes, with the reason.
    Json doc = status(daemon(""));
    EXPECT_EQ(doc["folder"].dump(), R"({"root":null,"error":"No game folder was selected.","unknown":null})");
    EXPECT_EQ(doc["addon"]["installed"], nullptr);
    // With no folder chosen, no saves are listed.
    EXPECT_EQ(doc["saves"], Json::array());
    EXPECT_EQ(doc["sends"], Json::array());
    EXPECT_EQ(doc["busy"], nullptr);
    EXPECT_EQ(doc["update"], nullptr);
    EXPECT_EQ(doc["key"], nullptr);
}

}  // namespace
}  // namespace vellik
